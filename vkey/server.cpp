#include "vkey/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "channel/maker.hpp"
#include "platform/vkey_wire.hpp"

namespace varkel::vkey {

namespace wire = platform::wire;
namespace sc = platform::scard;

namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool peer_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Names every connection's card handle to its key's transaction keeping; unique across
// the servers of one process (several may share a bus).
std::atomic<std::uint64_t> next_holder{1};

// What one connection has open: at most one thing at a time.
struct Open {
  enum Kind { None, Hid, Usb, Card, Node } kind = None;
  std::shared_ptr<Key> key;
  HidInterface iface;
  std::uint64_t gen = 0;
  std::shared_ptr<PacketQueue> queue;
  CardSession session;
  unsigned protocol = 0;
  bool live() const { return key && key->attached() && key->generation() == gen; }
};

// Whatever the connection had open ends; a card handle frees its transaction.
void close_open(Open& open, std::uint64_t holder) {
  if (open.kind == Open::Card) open.key->ccid_release(holder);
  open = Open{};
}

// Waits for one FIDO input report, in slices so that a vanished client ends the wait.
int wait_report(int fd, PacketQueue& q, Packet& out, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int slice = 200;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return 0;
      slice = static_cast<int>(std::min<long long>(left, 200));
    }
    int r = q.pop(out, slice);
    if (r != 0) return r;
    if (peer_closed(fd)) return -1;
  }
}

}  // namespace

Server::~Server() {
  stop();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void Server::listen(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::string dir = dir_of(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error("socket directory missing: " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    throw std::runtime_error("socket directory must be owned by this user and not writable by others: " + dir);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) throw std::runtime_error("path exists: " + path);
    int probe = wire::connect_unix(path);
    if (probe >= 0) {
      ::close(probe);
      throw std::runtime_error("a virtual key already serves " + path);
    }
    ::unlink(path.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  mode_t old = ::umask(0177);
  int b = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (b != 0) throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  ::chmod(path.c_str(), 0600);
  path_ = path;
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

void Server::stop() {
  if (stop_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
  }
  std::lock_guard lk(m_);
  for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
}

void Server::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lk(m_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

void Server::run() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    reap(false);
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // only this user's processes may talk to the key
      continue;
    }
    std::lock_guard lk(m_);
    if (stop_) {
      ::close(fd);
      break;
    }
    auto& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] {
      serve(c);
      c.done = true;
    });
  }
  reap(true);
}

void Server::serve(Conn& c) {
  const int fd = c.fd;
  const std::uint64_t holder = next_holder.fetch_add(1);
  Open open;
  struct Closer {  // the connection ending frees its transaction, however serve() leaves
    Open& open;
    std::uint64_t holder;
    ~Closer() { close_open(open, holder); }
  } closer{open, holder};
  auto reply = [&](const wire::Writer& w) { return wire::send_frame(fd, w.body()); };
  for (;;) {
    std::vector<std::uint8_t> frame;
    try {
      auto f = wire::recv_frame(fd);
      if (!f) return;
      frame = std::move(*f);
    } catch (const wire::WireError& e) {
      reply(wire::Writer(wire::ERROR).str(e.what()));
      return;  // the stream cannot be trusted any more
    }
    const std::uint8_t type = frame[0];
    wire::Reader in{std::span<const std::uint8_t>(frame).subspan(1)};
    wire::Writer out(static_cast<std::uint8_t>(type | wire::REPLY));
    std::shared_ptr<Key> answered;  // a key whose pending switch may follow this reply
    try {
      switch (type) {
        case wire::CONTROL: {
          std::string line = in.str();
          bool ok = false;
          std::string text;
          if (line == "shutdown") {
            ok = true;
            text = "bye";
          } else {
            text = bus_.control(line, ok);
          }
          out.u8(ok ? 1 : 0).str(text);
          reply(out);
          if (line == "shutdown") stop();
          continue;
        }
        case wire::HID_ENUMERATE: {
          auto list = bus_.hid_enumerate();
          out.u32(static_cast<std::uint32_t>(list.size()));
          for (auto& d : list) {
            out.str(d.path).u16(d.vendor_id).u16(d.product_id).str(d.serial_number).u16(d.release_number);
            out.str(d.manufacturer_string).str(d.product_string).u16(d.usage_page).u16(d.usage);
            out.i32(d.interface_number);
          }
          break;
        }
        case wire::HID_OPEN:
        case wire::FIDO_OPEN: {
          std::string path = in.str();
          close_open(open, holder);
          auto t = bus_.hid_lookup(path);
          if (!t) {
            if (type == wire::HID_OPEN) out.i32(-1).str(path == "vkey:mouse:0" ? "Permission denied" : "No such device");
            else out.i32(path == "vkey:mouse:0" ? EACCES : ENOENT);
            break;
          }
          open.kind = type == wire::HID_OPEN ? Open::Hid : Open::Node;
          open.key = t->key;
          open.iface = t->iface;
          open.gen = t->generation;
          if (t->iface.kind == HidInterface::Fido) open.queue = t->key->subscribe(t->generation);
          if (type == wire::HID_OPEN) out.i32(0).str("");
          else out.i32(0);
          break;
        }
        case wire::HID_WRITE:
        case wire::FIDO_WRITE: {
          auto data = in.bytes(4096);
          bool ok_kind = (type == wire::HID_WRITE && open.kind == Open::Hid) || (type == wire::FIDO_WRITE && open.kind == Open::Node);
          if (!ok_kind || !open.live() || data.empty()) {
            out.i32(type == wire::HID_WRITE ? -1 : -(open.kind == Open::None ? EBADF : ENODEV));
            break;
          }
          if (open.iface.kind == HidInterface::Fido && !open.key->fido_write(open.gen, std::span(data).subspan(1))) {
            out.i32(type == wire::HID_WRITE ? -1 : -ENODEV);
            break;
          }
          out.i32(static_cast<std::int32_t>(data.size()));
          break;
        }
        case wire::HID_READ:
        case wire::FIDO_READ: {
          int timeout = in.i32();
          std::uint32_t max = in.u32();
          bool ok_kind = (type == wire::HID_READ && open.kind == Open::Hid) || (type == wire::FIDO_READ && open.kind == Open::Node);
          // A FIDO interface's queue still hands out what the key sent before it left.
          if (!ok_kind || (!open.queue && !open.live())) {
            out.i32(type == wire::HID_READ ? -1 : -(open.kind == Open::None ? EBADF : ENODEV)).bytes({});
            break;
          }
          if (!open.queue) {  // keyboard or vendor interface: nothing to read
            if (timeout > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout, 1000)));
            out.i32(0).bytes({});
            break;
          }
          Packet p;
          int r = wait_report(fd, *open.queue, p, timeout);
          if (r < 0) {
            out.i32(type == wire::HID_READ ? -1 : -ENODEV).bytes({});
          } else if (r == 0) {
            out.i32(0).bytes({});
          } else {
            std::size_t n = std::min<std::size_t>(max, p.size());
            out.i32(type == wire::HID_READ ? static_cast<std::int32_t>(n) : 0).bytes(std::span(p).first(n));
          }
          break;
        }
        case wire::HID_SET_FEATURE: {
          auto data = in.bytes(4096);
          if (open.kind != Open::Hid || !open.live() || open.iface.kind != HidInterface::Keyboard || data.size() < 2 ||
              data[0] != 0) {
            out.i32(-1);
            break;
          }
          int r = open.key->set_feature(open.gen, std::span(data).subspan(1));
          out.i32(r < 0 ? -1 : r + 1);
          break;
        }
        case wire::HID_GET_FEATURE: {
          std::uint8_t id = in.u8();
          std::uint32_t len = in.u32();
          if (open.kind != Open::Hid || !open.live() || open.iface.kind != HidInterface::Keyboard || id != 0 || len < 2 ||
              len > 4096) {
            out.i32(-1).bytes({});
            break;
          }
          std::vector<std::uint8_t> buf(std::min<std::uint32_t>(len - 1, 64));
          int r = open.key->get_feature(open.gen, buf);
          if (r < 0) {
            out.i32(-1).bytes({});
            break;
          }
          std::vector<std::uint8_t> ans{0};
          ans.insert(ans.end(), buf.begin(), buf.begin() + r);
          out.i32(static_cast<std::int32_t>(ans.size())).bytes(ans);
          answered = open.key;
          break;
        }
        case wire::USB_LIST: {
          auto ids = bus_.usb_list();
          out.u32(static_cast<std::uint32_t>(ids.size()));
          for (auto& d : ids) out.u16(d.vendor_id).u16(d.product_id);
          break;
        }
        case wire::USB_OPEN: {
          std::uint16_t vid = in.u16(), pid = in.u16();
          close_open(open, holder);
          if (auto k = bus_.usb_lookup(vid, pid)) {
            open.kind = Open::Usb;
            open.key = k;
            open.gen = k->generation();
            out.i32(0);
          } else {
            out.i32(platform::usb_error::NOT_FOUND);
          }
          break;
        }
        case wire::USB_CONTROL: {
          std::uint8_t rt = in.u8(), req = in.u8();
          std::uint16_t value = in.u16(), index = in.u16();
          std::uint32_t length = in.u32();
          auto data = in.bytes(4096);
          if (open.kind != Open::Usb) {
            out.i32(platform::usb_error::INVALID_PARAM).bytes({});
            break;
          }
          if (!open.live()) {
            out.i32(platform::usb_error::NO_DEVICE).bytes({});
            break;
          }
          int kb = -1;
          for (auto& h : open.key->hid_interfaces())
            if (h.kind == HidInterface::Keyboard) kb = h.number;
          bool feature0 = value == 0x0300 && kb >= 0 && index == kb;
          if (rt == 0x21 && req == 0x09 && feature0 && !data.empty()) {
            int r = open.key->set_feature(open.gen, data);
            out.i32(r < 0 ? platform::usb_error::PIPE : r).bytes({});
          } else if (rt == 0xA1 && req == 0x01 && feature0 && length > 0 && length <= 4096) {
            std::vector<std::uint8_t> buf(std::min<std::uint32_t>(length, 64));
            int r = open.key->get_feature(open.gen, buf);
            if (r < 0) {
              out.i32(platform::usb_error::PIPE).bytes({});
            } else {
              buf.resize(static_cast<std::size_t>(r));
              out.i32(r).bytes(buf);
              answered = open.key;
            }
          } else {
            out.i32(platform::usb_error::PIPE).bytes({});
          }
          break;
        }
        case wire::PCSC_LIST: {
          auto names = bus_.readers();
          out.i32(static_cast<std::int32_t>(names.empty() ? sc::E_NO_READERS_AVAILABLE : sc::S_SUCCESS));
          out.u32(static_cast<std::uint32_t>(names.size()));
          for (auto& n : names) out.str(n);
          break;
        }
        case wire::PCSC_CONNECT: {
          std::string reader = in.str();
          unsigned protocols = in.u32();
          close_open(open, holder);
          auto k = bus_.reader_lookup(reader);
          if (!k) {
            out.i32(static_cast<std::int32_t>(sc::E_UNKNOWN_READER)).u32(0).bytes({});
            break;
          }
          unsigned chosen = 0;
          auto gen = k->generation();
          auto rc = k->ccid_connect(gen, protocols, chosen);
          if (rc == sc::S_SUCCESS) {
            open.kind = Open::Card;
            open.key = k;
            open.gen = gen;
            open.protocol = chosen;
            open.session.t0 = chosen == sc::PROTOCOL_T0;
          }
          out.i32(static_cast<std::int32_t>(rc)).u32(chosen).bytes(rc == sc::S_SUCCESS ? k->atr() : std::vector<std::uint8_t>{});
          break;
        }
        case wire::PCSC_TRANSMIT: {
          auto apdu = in.bytes(wire::MAX_FRAME);
          if (open.kind != Open::Card) {
            out.i32(static_cast<std::int32_t>(sc::E_INVALID_HANDLE)).bytes({});
            break;
          }
          if (apdu.empty()) {
            out.i32(static_cast<std::int32_t>(sc::E_INVALID_PARAMETER)).bytes({});
            break;
          }
          std::vector<std::uint8_t> resp;
          auto rc = open.key->ccid_transmit(open.gen, open.session, apdu, resp, holder);
          out.i32(static_cast<std::int32_t>(rc)).bytes(resp);
          if (rc == sc::S_SUCCESS) answered = open.key;
          break;
        }
        case wire::PCSC_DISCONNECT: {
          out.i32(static_cast<std::int32_t>(open.kind == Open::Card ? sc::S_SUCCESS : sc::E_INVALID_HANDLE));
          close_open(open, holder);
          break;
        }
        case wire::PCSC_BEGIN_TRANSACTION: {
          if (open.kind != Open::Card) {
            out.i32(static_cast<std::int32_t>(sc::E_INVALID_HANDLE));
            break;
          }
          auto rc = open.key->ccid_begin(open.gen, holder, [fd] { return peer_closed(fd); });
          if (!rc) return;  // nobody is left to answer
          out.i32(static_cast<std::int32_t>(*rc));
          break;
        }
        case wire::PCSC_END_TRANSACTION: {
          out.i32(static_cast<std::int32_t>(open.kind == Open::Card ? open.key->ccid_end(open.gen, holder)
                                                                    : sc::E_INVALID_HANDLE));
          break;
        }
        case wire::FIDO_LIST: {
          auto list = bus_.hid_enumerate();
          out.u32(static_cast<std::uint32_t>(list.size()));
          for (auto& d : list) out.str(d.path);
          break;
        }
        case wire::FIDO_DESCRIBE: {
          std::string path = in.str();
          if (path == "vkey:mouse:0") {
            out.i32(EACCES);
            break;
          }
          auto t = bus_.hid_lookup(path);
          if (!t) {
            out.i32(ENOENT);
            break;
          }
          const auto& p = t->key->profile();
          out.i32(0).u16(maker::VENDOR_ID).u16(p.product_id);
          out.u8(1).str(p.manufacturer + " " + t->iface.product);
          out.u8(1).str(t->key->serial());
          out.bytes(t->iface.report_descriptor);
          break;
        }
        default:
          reply(wire::Writer(wire::ERROR).str("unknown request"));
          return;
      }
      if (!in.done()) throw wire::WireError("trailing bytes");
    } catch (const std::exception& e) {
      reply(wire::Writer(wire::ERROR).str(std::string("malformed request: ") + e.what()));
      return;
    }
    if (!reply(out)) return;
    if (answered) answered->answered();
  }
}

}  // namespace varkel::vkey
