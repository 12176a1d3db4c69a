/*
 * Implements the HID seam over hidapi. Enumeration copies the library's linked list into plain
 * structs, and opening a path yields an object that owns the hidapi handle until it is destroyed.
 * I/O calls pass hidapi's counts and its -1 straight through, while its wide strings, error texts
 * included, become UTF-8 on the way out. When the library fails to start, enumeration gives an
 * empty list, opening gives nullptr and the error text says so.
 */
#include <hidapi.h>

#include <mutex>

#include "platform/real_backends.hpp"

namespace varkel::platform {

namespace {

// Encodes each wchar_t as one code point. A null pointer gives an empty string, so callers need no
// check for an absent serial, name or error. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 |
// 0x29 give C3 A9.
std::string utf8(const wchar_t* w) {
  std::string s;
  if (!w) return s;
  for (; *w; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD; the unsigned
    // cast puts a negative wchar_t past that limit too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | c >> 6);
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | c >> 12);
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | c >> 18);
      s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

class RealHidDevice final : public HidDevice {
 public:
  explicit RealHidDevice(hid_device* d) : d_(d) {}
  ~RealHidDevice() override { hid_close(d_); }
  int write(std::span<const std::uint8_t> data) override { return hid_write(d_, data.data(), data.size()); }
  int read_timeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    return hid_read_timeout(d_, buf.data(), buf.size(), timeout_ms);
  }
  int send_feature_report(std::span<const std::uint8_t> data) override {
    return hid_send_feature_report(d_, data.data(), data.size());
  }
  int get_feature_report(std::span<std::uint8_t> buf) override {
    return hid_get_feature_report(d_, buf.data(), buf.size());
  }
  std::string error() const override { return utf8(hid_error(d_)); }

 private:
  hid_device* d_;
};

class RealHidApi final : public HidApi {
 public:
  RealHidApi() { ok_ = hid_init() == 0; }
  ~RealHidApi() override { hid_exit(); }
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vid, std::uint16_t pid) override {
    std::vector<HidDeviceInfo> v;
    if (!ok_) return v;
    std::lock_guard lk(m_);
    hid_device_info* list = hid_enumerate(vid, pid);
    for (auto* d = list; d; d = d->next) {
      HidDeviceInfo i;
      i.path = d->path ? d->path : "";
      i.vendor_id = d->vendor_id;
      i.product_id = d->product_id;
      i.serial_number = utf8(d->serial_number);
      i.release_number = d->release_number;
      i.manufacturer_string = utf8(d->manufacturer_string);
      i.product_string = utf8(d->product_string);
      i.usage_page = d->usage_page;
      i.usage = d->usage;
      i.interface_number = d->interface_number;
      v.push_back(std::move(i));
    }
    // Frees the strings along with the nodes, so it has to come after the loop has copied them.
    hid_free_enumeration(list);
    return v;
  }
  std::unique_ptr<HidDevice> open_path(const std::string& path) override {
    if (!ok_) return nullptr;
    hid_device* d = hid_open_path(path.c_str());
    if (!d) return nullptr;
    return std::make_unique<RealHidDevice>(d);
  }
  std::string error() const override { return ok_ ? utf8(hid_error(nullptr)) : "hidapi failed to start"; }

 private:
  bool ok_ = false;
  std::mutex m_;
};

}  // namespace

std::unique_ptr<HidApi> make_hidapi() { return std::make_unique<RealHidApi>(); }

}  // namespace varkel::platform
