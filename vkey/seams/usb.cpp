// The USB seam (libusb's calls): the device list, open by vendor and product ID, and
// control transfers, of which the keyboard interface's feature report
// (SET_REPORT / GET_REPORT, wValue 0x0300) is answered and every other one stalls.
#include "vkey/seams/session.hpp"

namespace varkel::vkey::seams {

namespace usb_error = platform::usb_error;

namespace {

struct ControlTransfer {
  std::uint8_t request_type, request;
  std::uint16_t value, index;
  std::uint32_t length;
  std::vector<std::uint8_t> data;
};

bool feature_report(const Session& s, const ControlTransfer& t) {
  int kb = -1;
  for (auto& h : s.key->hid_interfaces())
    if (h.kind == HidInterface::Keyboard) kb = h.number;
  return t.value == 0x0300 && kb >= 0 && t.index == kb;
}

Outcome control_transfer(Session& s, const ControlTransfer& t, wire::Writer& out) {
  if (s.kind != Session::Usb) {
    out.i32(usb_error::INVALID_PARAM).bytes({});
    return Outcome::answer();
  }
  if (!s.live()) {
    out.i32(usb_error::NO_DEVICE).bytes({});
    return Outcome::answer();
  }
  const bool feature = feature_report(s, t);
  if (t.request_type == 0x21 && t.request == 0x09 && feature && !t.data.empty()) {  // SET_REPORT
    int r = s.key->set_feature(s.gen, t.data);
    out.i32(r < 0 ? usb_error::PIPE : r).bytes({});
    return Outcome::answer();
  }
  if (t.request_type == 0xA1 && t.request == 0x01 && feature && t.length > 0 && t.length <= 4096) {  // GET_REPORT
    std::vector<std::uint8_t> buf(std::min<std::uint32_t>(t.length, 64));
    int r = s.key->get_feature(s.gen, buf);
    if (r < 0) {
      out.i32(usb_error::PIPE).bytes({});
      return Outcome::answer();
    }
    buf.resize(static_cast<std::size_t>(r));
    out.i32(r).bytes(buf);
    return Outcome::answer(s.key);
  }
  out.i32(usb_error::PIPE).bytes({});
  return Outcome::answer();
}

}  // namespace

Outcome usb(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out) {
  switch (type) {
    case wire::USB_LIST: {
      auto ids = bus.usb_list();
      out.u32(static_cast<std::uint32_t>(ids.size()));
      for (auto& d : ids) out.u16(d.vendor_id).u16(d.product_id);
      return Outcome::answer();
    }
    case wire::USB_OPEN: {
      std::uint16_t vid = in.u16(), pid = in.u16();
      s.close();
      if (auto k = bus.usb_lookup(vid, pid)) {
        s.kind = Session::Usb;
        s.key = k;
        s.gen = k->generation();
        out.i32(0);
      } else {
        out.i32(usb_error::NOT_FOUND);
      }
      return Outcome::answer();
    }
    case wire::USB_CONTROL: {
      ControlTransfer t;
      t.request_type = in.u8();
      t.request = in.u8();
      t.value = in.u16();
      t.index = in.u16();
      t.length = in.u32();
      t.data = in.bytes(4096);
      return control_transfer(s, t, out);
    }
    default:
      return Outcome::unknown();
  }
}

}  // namespace varkel::vkey::seams
