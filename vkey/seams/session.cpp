// One connection's open handle, and the report-style reads and writes the HID and
// FIDO HID seams share.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "vkey/seams/session.hpp"

namespace varkel::vkey::seams {

namespace {

// Waits for one FIDO input report, in slices so that a vanished client ends the wait.
int wait_report(const Session& s, PacketQueue& q, Packet& out, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int slice = 200;
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      slice = static_cast<int>(std::min<long long>(left, 200));
    }
    int r = q.pop(out, slice);
    if (r != 0) return r;
    if (s.peer_closed()) return -1;
  }
}

}  // namespace

void Session::close() {
  if (kind == Card) key->ccid_release(holder);
  kind = None;
  key.reset();
  iface = HidInterface{};
  gen = 0;
  queue.reset();
  card = CardSession{};
  protocol = 0;
}

bool Session::peer_closed() const {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int Session::open_path(const Bus& bus, const std::string& path, Kind as) {
  close();
  auto t = bus.hid_lookup(path);
  if (!t) return path == Bus::MOUSE_PATH ? EACCES : ENOENT;
  kind = as;
  key = t->key;
  iface = t->iface;
  gen = t->generation;
  if (t->iface.kind == HidInterface::Fido) queue = t->key->subscribe(t->generation);
  return 0;
}

int Session::write_report(Kind as, std::span<const std::uint8_t> data) {
  if (kind != as || !live() || data.empty()) return -(kind == None ? EBADF : ENODEV);
  if (iface.kind == HidInterface::Fido && !key->fido_write(gen, data.subspan(1))) return -ENODEV;
  return static_cast<int>(data.size());
}

int Session::read_report(Kind as, int timeout_ms, std::uint32_t max, std::vector<std::uint8_t>& data) {
  data.clear();
  if (kind != as || (!queue && !live())) return -(kind == None ? EBADF : ENODEV);
  if (!queue) {  // keyboard or vendor interface: nothing to read
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 1000)));
    return 0;
  }
  Packet p;
  int r = wait_report(*this, *queue, p, timeout_ms);
  if (r <= 0) return r < 0 ? -ENODEV : 0;
  std::size_t n = std::min<std::size_t>(max, p.size());
  data.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

Outcome dispatch(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out) {
  switch (type) {
    case wire::HID_ENUMERATE:
    case wire::HID_OPEN:
    case wire::HID_WRITE:
    case wire::HID_READ:
    case wire::HID_SET_FEATURE:
    case wire::HID_GET_FEATURE:
      return hid(bus, s, type, in, out);
    case wire::USB_LIST:
    case wire::USB_OPEN:
    case wire::USB_CONTROL:
      return usb(bus, s, type, in, out);
    case wire::PCSC_LIST:
    case wire::PCSC_CONNECT:
    case wire::PCSC_TRANSMIT:
    case wire::PCSC_DISCONNECT:
    case wire::PCSC_BEGIN_TRANSACTION:
    case wire::PCSC_END_TRANSACTION:
      return pcsc(bus, s, type, in, out);
    case wire::FIDO_LIST:
    case wire::FIDO_DESCRIBE:
    case wire::FIDO_OPEN:
    case wire::FIDO_WRITE:
    case wire::FIDO_READ:
      return fido_hid(bus, s, type, in, out);
    default:
      return Outcome::unknown();
  }
}

}  // namespace varkel::vkey::seams
