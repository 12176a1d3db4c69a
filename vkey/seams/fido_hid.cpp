// The FIDO HID seam (the FIDO client's device nodes, as libfido2's transport sees
// hidraw): node list, describe, open, reports. Failures answer errno values.
#include "vkey/seams/session.hpp"

#include <cerrno>

#include "channel/maker.hpp"

namespace varkel::vkey::seams {

namespace {

void describe(const Bus& bus, const std::string& path, wire::Writer& out) {
  if (path == Bus::MOUSE_PATH) {
    out.i32(EACCES);
    return;
  }
  auto t = bus.hid_lookup(path);
  if (!t) {
    out.i32(ENOENT);
    return;
  }
  const auto& p = t->key->profile();
  out.i32(0).u16(maker::VENDOR_ID).u16(p.product_id);
  out.u8(1).str(p.manufacturer + " " + t->iface.product);
  out.u8(1).str(t->key->serial());
  out.bytes(t->iface.report_descriptor);
}

}  // namespace

Outcome fido_hid(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out) {
  switch (type) {
    case wire::FIDO_LIST: {
      auto list = bus.hid_enumerate();
      out.u32(static_cast<std::uint32_t>(list.size()));
      for (auto& d : list) out.str(d.path);
      return Outcome::answer();
    }
    case wire::FIDO_DESCRIBE:
      describe(bus, in.str(), out);
      return Outcome::answer();
    case wire::FIDO_OPEN:
      out.i32(s.open_path(bus, in.str(), Session::Node));
      return Outcome::answer();
    case wire::FIDO_WRITE:
      out.i32(s.write_report(Session::Node, in.bytes(4096)));
      return Outcome::answer();
    case wire::FIDO_READ: {
      int timeout = in.i32();
      std::uint32_t max = in.u32();
      std::vector<std::uint8_t> data;
      int r = s.read_report(Session::Node, timeout, max, data);
      out.i32(r < 0 ? r : 0).bytes(data);
      return Outcome::answer();
    }
    default:
      return Outcome::unknown();
  }
}

}  // namespace varkel::vkey::seams
