#include "fido2/hid/util.hpp"

#include <system_error>

#include "fido2/cbor.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2::hid {

std::string utf8_text(std::string text) {
  if (!cbor::valid_utf8(text)) throw Failure(_("Device string is not valid UTF-8"));
  return text;
}

std::vector<HidDescriptor> collect_descriptors(const std::vector<std::string>& paths,
                                               const std::function<HidDescriptor(const std::string&)>& describe) {
  std::vector<HidDescriptor> found;
  for (const auto& path : paths) {
    try {
      found.push_back(describe(path));
    } catch (const NotFidoDevice&) {
      // another kind of HID interface
    } catch (const std::system_error&) {
      // no permission, or the node went away
    } catch (const std::exception&) {
      // unreadable for another reason
    }
  }
  return found;
}

}  // namespace varkel::fido2::hid
