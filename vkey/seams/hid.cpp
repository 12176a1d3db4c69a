// The HID seam (hidapi's calls): enumeration, open, reports, and the keyboard
// interface's feature report. Failures answer -1 as hidapi does.
#include "vkey/seams/session.hpp"

#include <cerrno>

namespace varkel::vkey::seams {

namespace {

void enumerate(const Bus& bus, wire::Writer& out) {
  auto list = bus.hid_enumerate();
  out.u32(static_cast<std::uint32_t>(list.size()));
  for (auto& d : list) {
    out.str(d.path).u16(d.vendor_id).u16(d.product_id).str(d.serial_number).u16(d.release_number);
    out.str(d.manufacturer_string).str(d.product_string).u16(d.usage_page).u16(d.usage);
    out.i32(d.interface_number);
  }
}

bool keyboard_open(const Session& s) {
  return s.kind == Session::Hid && s.live() && s.iface.kind == HidInterface::Keyboard;
}

// Report ID 0, then the report.
void set_feature(Session& s, wire::Reader& in, wire::Writer& out) {
  auto data = in.bytes(4096);
  if (!keyboard_open(s) || data.size() < 2 || data[0] != 0) {
    out.i32(-1);
    return;
  }
  int r = s.key->set_feature(s.gen, std::span(data).subspan(1));
  out.i32(r < 0 ? -1 : r + 1);
}

// The answer: report ID 0, then the report.
Outcome get_feature(Session& s, wire::Reader& in, wire::Writer& out) {
  std::uint8_t id = in.u8();
  std::uint32_t len = in.u32();
  if (!keyboard_open(s) || id != 0 || len < 2 || len > 4096) {
    out.i32(-1).bytes({});
    return Outcome::answer();
  }
  std::vector<std::uint8_t> buf(std::min<std::uint32_t>(len - 1, 64));
  int r = s.key->get_feature(s.gen, buf);
  if (r < 0) {
    out.i32(-1).bytes({});
    return Outcome::answer();
  }
  std::vector<std::uint8_t> ans{0};
  ans.insert(ans.end(), buf.begin(), buf.begin() + r);
  out.i32(static_cast<std::int32_t>(ans.size())).bytes(ans);
  return Outcome::answer(s.key);
}

}  // namespace

Outcome hid(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out) {
  switch (type) {
    case wire::HID_ENUMERATE:
      enumerate(bus, out);
      return Outcome::answer();
    case wire::HID_OPEN: {
      int e = s.open_path(bus, in.str(), Session::Hid);
      if (e)
        out.i32(-1).str(e == EACCES ? "Permission denied" : "No such device");
      else
        out.i32(0).str("");
      return Outcome::answer();
    }
    case wire::HID_WRITE: {
      int r = s.write_report(Session::Hid, in.bytes(4096));
      out.i32(r < 0 ? -1 : r);
      return Outcome::answer();
    }
    case wire::HID_READ: {
      int timeout = in.i32();
      std::uint32_t max = in.u32();
      std::vector<std::uint8_t> data;
      int r = s.read_report(Session::Hid, timeout, max, data);
      out.i32(r < 0 ? -1 : r).bytes(data);
      return Outcome::answer();
    }
    case wire::HID_SET_FEATURE:
      set_feature(s, in, out);
      return Outcome::answer();
    case wire::HID_GET_FEATURE:
      return get_feature(s, in, out);
    default:
      return Outcome::unknown();
  }
}

}  // namespace varkel::vkey::seams
