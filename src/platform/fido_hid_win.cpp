// Raw HID nodes are a Linux notion: on Windows the FIDO client lists and opens keys with its own
// Windows backend (fido2/hid/windows.hpp), so the system's node seam has no nodes.
#include <cerrno>

#include "platform/real_backends.hpp"

namespace varkel::platform {

namespace {

class NoNodes final : public FidoHid {
 public:
  std::vector<std::string> list_paths() override { return {}; }
  HidNodeInfo describe(const std::string& path) override {
    throw std::system_error(ENODEV, std::generic_category(), path);
  }
  std::unique_ptr<HidNode> open(const std::string& path) override {
    throw std::system_error(ENODEV, std::generic_category(), path);
  }
};

}  // namespace

std::unique_ptr<FidoHid> make_hidraw(const std::string&) { return std::make_unique<NoNodes>(); }

}  // namespace varkel::platform
