/*
 * Implements the HID, USB, PC/SC and FIDO interfaces by sending requests to a virtual key over a
 * socket and decoding its replies. A Link carries one request at a time, parse() turns the payload
 * into values or std::nullopt, and the calling class reports a nullopt in its interface's terms:
 * an error text, a code, an empty result or an exception. Listings share the Link of their
 * interface object, which may reconnect. Opening a device creates a separate Link that must then
 * pass to the device object, since the key ties the device to that connection.
 */
#include "platform/vkey_backends.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <tuple>

#include "platform/vkey_connect.hpp"
#include "platform/vkey_wire.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"

namespace varkel::platform {

namespace {

constexpr int ANSWER_MS = 30000;          // longest a plain request may wait for its answer
constexpr int TRANSFER_MARGIN_MS = 1000;  // what the key may add to a transfer's own timeout

// One connection to the virtual key; requests on it are serialised. A shared link (listings)
// connects again after a failure. A link of one opened device (a card, a HID handle, a USB
// handle, a FIDO node) is bound to its first connection: the key keeps that device's state for
// that connection alone, so once it is dropped (a failure, an interrupted wait) every further
// request fails at once, and the close that follows says nothing more to the key.
class Link {
 public:
  enum class Kind { Shared, Device };
  explicit Link(std::string socket, Kind kind = Kind::Shared) : socket_(std::move(socket)), kind_(kind) {}
  ~Link() { drop(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Sends one request and returns the reply payload; std::nullopt when the key cannot be
  // reached or answered with an error (the link is then dropped and made anew next time).
  // With `interruptible`, a console interrupt abandons the wait (see wait_for_answer): for the
  // requests whose answer may take long (card exchanges, control transfers).
  std::optional<std::vector<std::uint8_t>> call(const wire::Writer& req, int wait_ms = ANSWER_MS,
                                                bool interruptible = false) {
    // Held from sending until the reply is in, so a reply can only belong to the request just
    // sent; a second thread waits here for as long as the first one's answer takes.
    std::lock_guard lk(m_);
    if (s_ == wire::NO_SOCKET) {
      if (kind_ == Kind::Device && used_) return std::nullopt;
      // Set before the attempt, not after it: a Device link whose first connection fails is spent
      // too, and later calls return at once.
      used_ = true;
      if ((s_ = connect()) == wire::NO_SOCKET) return std::nullopt;
    }
    try {
      if (!wire::send_frame(s_, req.body())) return fail();
      if (interruptible && !wait_for_answer(wait_ms)) return fail();
      auto f = wire::recv_frame(s_, wait_ms);
      // The first byte of a frame is its type, and a reply repeats the request's type with the
      // REPLY bits added. Any other type drops the link, since later frames could no longer be
      // matched to requests.
      if (!f || (*f)[0] != (req.body()[0] | wire::REPLY)) return fail();
      f->erase(f->begin());
      return f;
    } catch (const wire::WireError&) {
      return fail();
    }
  }
  bool connected() const { return s_ != wire::NO_SOCKET; }

 private:
  // Waits until the answer starts to arrive, noticing a console interrupt within 100 ms. The
  // interrupted request is abandoned with the connection (the key sees its peer go, as it
  // would see a program end), and console::Interrupted is raised.
  bool wait_for_answer(int wait_ms) {
    constexpr int step_ms = 100;
    // With a negative wait_ms this deadline is already past but is never looked at: the loop then
    // ends only on an answer, a socket failure or an interrupt.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      if (console::interrupt_requested()) {
        drop();
        throw console::Interrupted{};
      }
      int slice = step_ms;
      if (wait_ms >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // With wait_ms 250 the slices are about 100, 100 and 50 ms; then nothing is left and the
        // wait gives up.
        slice = static_cast<int>(std::min<long long>(left.count(), step_ms));
      }
      const int r = wire::socket_wait_readable(s_, slice);
      if (r > 0) return true;
      if (r == -1) return false;
    }
  }
  // A socket that is not this user's is never spoken to, nor is a TCP address off the loopback
  // network or a key that does not take the token: the refusal goes to the debug log each time,
  // and once per process to standard error, where the user sees why no key answers.
  wire::Handle connect() {
    std::string refused;
    const wire::Handle s = wire::connect_vkey(socket_, refused);
    if (s == wire::NO_SOCKET && !refused.empty()) {
      VQ_Logger::d("VQ_VKEY", refused);
      static std::once_flag told;
      std::call_once(told, [&] { std::fprintf(stderr, "varkel: %s\n", refused.c_str()); });
    }
    return s;
  }
  std::nullopt_t fail() {
    drop();
    return std::nullopt;
  }
  void drop() {
    wire::socket_close(s_);
    // Forgetting the handle makes the next call connect again or, on a Device link, fail, and
    // keeps a closed handle from being used.
    s_ = wire::NO_SOCKET;
  }
  std::string socket_;
  Kind kind_;
  bool used_ = false;  // a connection was made (or tried) once
  std::mutex m_;
  wire::Handle s_ = wire::NO_SOCKET;
};

// Parses a reply, turning a malformed one into std::nullopt.
template <class F>
auto parse(const std::optional<std::vector<std::uint8_t>>& payload, F f)
    -> std::optional<decltype(f(std::declval<wire::Reader&>()))> {
  if (!payload) return std::nullopt;
  try {
    wire::Reader r(*payload);
    return f(r);
  } catch (const wire::WireError&) {
    // The link stays connected here: call() has already taken the whole frame off the socket, so
    // the next request starts at a frame boundary.
    return std::nullopt;
  }
}

// ---- HID ----

class VkeyHidDevice final : public HidDevice {
 public:
  explicit VkeyHidDevice(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  int write(std::span<const std::uint8_t> data) override {
    auto r = parse(link_->call(wire::Writer(wire::HID_WRITE).bytes(data)), [](wire::Reader& r) { return r.i32(); });
    return result(r, "write failed");
  }
  int read_timeout(std::span<std::uint8_t> buf, int timeout_ms) override {
    // The key does the waiting for timeout_ms, so the socket has to wait longer, or the link could
    // be dropped just before the key reports that nothing came: 500 becomes 30500 ms. A negative
    // timeout waits without limit.
    int wait = timeout_ms < 0 ? -1 : timeout_ms + ANSWER_MS;
    auto r = parse(
        link_->call(wire::Writer(wire::HID_READ).i32(timeout_ms).u32(static_cast<std::uint32_t>(buf.size())), wait),
        [](wire::Reader& r) {
          // Read into a local first: the arguments of make_pair may be evaluated in either order,
          // and the code precedes the bytes on the wire.
          auto rc = r.i32();
          return std::make_pair(rc, r.bytes(4096));
        });
    if (!r) return result(std::optional<int>(), "");
    if (r->first < 0) return result(std::optional<int>(-1), "read failed: device gone");
    // What is returned is the number of bytes copied, not the key's code: a 64-byte report read
    // into an 8-byte buffer gives 8 and the rest is dropped. An empty report gives 0.
    std::size_t n = std::min(buf.size(), r->second.size());
    std::copy_n(r->second.begin(), n, buf.begin());
    err_.clear();
    return static_cast<int>(n);
  }
  int send_feature_report(std::span<const std::uint8_t> data) override {
    auto r =
        parse(link_->call(wire::Writer(wire::HID_SET_FEATURE).bytes(data)), [](wire::Reader& r) { return r.i32(); });
    return result(r, "send feature report failed");
  }
  int get_feature_report(std::span<std::uint8_t> buf) override {
    // buf[0] names the report to fetch, so an empty buffer must be turned away before the request
    // is built.
    if (buf.empty()) return -1;
    auto r =
        parse(link_->call(wire::Writer(wire::HID_GET_FEATURE).u8(buf[0]).u32(static_cast<std::uint32_t>(buf.size()))),
              [](wire::Reader& r) {
                auto rc = r.i32();
                return std::make_pair(rc, r.bytes(4096));
              });
    if (!r) return result(std::optional<int>(), "");
    if (r->first < 0) return result(std::optional<int>(-1), "get feature report failed");
    std::size_t n = std::min(buf.size(), r->second.size());
    std::copy_n(r->second.begin(), n, buf.begin());
    err_.clear();
    return static_cast<int>(n);
  }
  std::string error() const override { return err_; }

 private:
  int result(std::optional<int> r, const char* what) {
    if (!r) {
      err_ = "virtual key not reachable";
      return -1;
    }
    if (*r < 0)
      err_ = what;
    else
      err_.clear();
    return *r < 0 ? -1 : *r;
  }
  std::unique_ptr<Link> link_;
  std::string err_;
};

// link_ serves listings alone; open_path gives each device its own, so a device that breaks or is
// interrupted leaves listings working. m_ guards only err_, as Link has its own lock.
class VkeyHidApi final : public HidApi {
 public:
  explicit VkeyHidApi(std::string socket) : socket_(std::move(socket)), link_(socket_) {}
  std::vector<HidDeviceInfo> enumerate(std::uint16_t vid, std::uint16_t pid) override {
    auto list = parse(link_.call(wire::Writer(wire::HID_ENUMERATE)), [](wire::Reader& r) {
      std::vector<HidDeviceInfo> v;
      std::uint32_t n = r.u32();
      // The count comes from the other side, so it is bounded before the loop; parse() turns the
      // throw into std::nullopt and the listing fails as a whole.
      if (n > 1024) throw wire::WireError("too many devices");
      for (std::uint32_t i = 0; i < n; ++i) {
        HidDeviceInfo d;
        d.path = r.str();
        d.vendor_id = r.u16();
        d.product_id = r.u16();
        d.serial_number = r.str();
        d.release_number = r.u16();
        d.manufacturer_string = r.str();
        d.product_string = r.str();
        d.usage_page = r.u16();
        d.usage = r.u16();
        d.interface_number = r.i32();
        v.push_back(std::move(d));
      }
      return v;
    });
    std::lock_guard lk(m_);
    if (!list) {
      err_ = "virtual key not reachable";
      return {};
    }
    err_.clear();
    std::vector<HidDeviceInfo> out;
    // Zero matches any ID: vid 0x1234 with pid 0 keeps all products of that vendor, and 0 with 0
    // keeps the whole list.
    for (auto& d : *list)
      if ((vid == 0 || d.vendor_id == vid) && (pid == 0 || d.product_id == pid)) out.push_back(std::move(d));
    return out;
  }
  std::unique_ptr<HidDevice> open_path(const std::string& path) override {
    auto link = std::make_unique<Link>(socket_, Link::Kind::Device);
    auto r = parse(link->call(wire::Writer(wire::HID_OPEN).str(path)), [](wire::Reader& r) {
      auto rc = r.i32();
      return std::make_pair(rc, r.str());
    });
    std::lock_guard lk(m_);
    if (!r) {
      err_ = "virtual key not reachable";
      return nullptr;
    }
    if (r->first != 0) {
      err_ = r->second;
      return nullptr;
    }
    err_.clear();
    return std::make_unique<VkeyHidDevice>(std::move(link));
  }
  std::string error() const override {
    std::lock_guard lk(m_);
    return err_;
  }

 private:
  // Must stay declared before link_: members are initialised in declaration order, and the
  // constructor builds link_ from this string after the parameter has been moved away.
  std::string socket_;
  Link link_;
  mutable std::mutex m_;
  std::string err_;
};

// ---- USB ----

class VkeyUsbHandle final : public UsbDeviceHandle {
 public:
  explicit VkeyUsbHandle(std::unique_ptr<Link> link) : link_(std::move(link)) {}
  int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::span<std::uint8_t> data, unsigned timeout_ms) override {
    // The length field of a USB control transfer has 16 bits, so 65535 bytes is the most one can
    // ask for.
    if (data.size() > 0xFFFF) return usb_error::INVALID_PARAM;
    const bool in = request_type & 0x80;
    wire::Writer w(wire::USB_CONTROL);
    w.u8(request_type).u8(request).u16(value).u16(index).u32(static_cast<std::uint32_t>(data.size()));
    // For a read only the wanted length goes out, with an empty data part; for a write the data
    // follows. 0xC0 has bit 7 set and reads, 0x40 writes.
    w.bytes(in ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data));
    // The transfer has its own timeout at the key, so the socket waits a little longer to let the
    // key's answer arrive first: 2000 becomes 3000 ms. Zero means no limit and becomes -1.
    int wait = timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms) + TRANSFER_MARGIN_MS;
    auto r = parse(link_->call(w, wait, true), [](wire::Reader& r) {
      auto rc = r.i32();
      return std::make_pair(rc, r.bytes(0xFFFF));
    });
    if (!r) return usb_error::NO_DEVICE;
    if (r->first < 0) return r->first;
    if (in) {
      std::size_t n = std::min(data.size(), r->second.size());
      std::copy_n(r->second.begin(), n, data.begin());
      return static_cast<int>(n);
    }
    return r->first;
  }

 private:
  std::unique_ptr<Link> link_;
};

class VkeyUsbContext final : public UsbContext {
 public:
  explicit VkeyUsbContext(std::string socket) : socket_(std::move(socket)), link_(socket_) {}
  std::optional<std::vector<UsbDeviceId>> list_devices() override {
    // std::nullopt for a failed listing stays distinct from an empty list, which means that the
    // key answered and has no device.
    return parse(link_.call(wire::Writer(wire::USB_LIST)), [](wire::Reader& r) {
      std::vector<UsbDeviceId> v;
      std::uint32_t n = r.u32();
      if (n > 1024) throw wire::WireError("too many devices");
      for (std::uint32_t i = 0; i < n; ++i) {
        UsbDeviceId d;
        d.vendor_id = r.u16();
        d.product_id = r.u16();
        v.push_back(d);
      }
      return v;
    });
  }
  std::unique_ptr<UsbDeviceHandle> open_device_with_vid_pid(std::uint16_t vid, std::uint16_t pid) override {
    auto link = std::make_unique<Link>(socket_, Link::Kind::Device);
    auto r = parse(link->call(wire::Writer(wire::USB_OPEN).u16(vid).u16(pid)), [](wire::Reader& r) { return r.i32(); });
    if (!r || *r != 0) return nullptr;
    return std::make_unique<VkeyUsbHandle>(std::move(link));
  }

 private:
  std::string socket_;
  Link link_;
};

// ---- PC/SC ----

class VkeyCard final : public PcscCard {
 public:
  VkeyCard(std::unique_ptr<Link> link, unsigned protocol, std::vector<std::uint8_t> atr)
      : link_(std::move(link)), protocol_(protocol), atr_(std::move(atr)) {}
  // An exception that left a destructor would end the program, so all are swallowed. After an
  // explicit disconnect() this one sends nothing, as open_ is already false.
  ~VkeyCard() override {
    try {
      disconnect();
    } catch (...) {
    }
  }
  unsigned protocol() const override { return protocol_; }
  std::vector<std::uint8_t> atr() const override { return atr_; }
  PcscResult transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) override {
    response.clear();
    if (!open_) return scard::E_INVALID_HANDLE;
    // An interrupt here drops the link but leaves open_ true: later exchanges still go to the
    // Link, which refuses them, and come back as F_COMM_ERROR.
    auto r = parse(link_->call(wire::Writer(wire::PCSC_TRANSMIT).bytes(command), ANSWER_MS, true), [](wire::Reader& r) {
      auto rc = r.i32();
      return std::make_pair(rc, r.bytes(wire::MAX_FRAME));
    });
    if (!r) return scard::F_COMM_ERROR;
    if (r->first == 0) response = std::move(r->second);
    // The code travels as a signed 32-bit number. Going through uint32_t keeps its bits as they
    // are: -2146435053 becomes 0x80100013 rather than a sign-extended value in a wider type.
    return static_cast<PcscResult>(static_cast<std::uint32_t>(r->first));
  }
  // Beginning may wait for another program's transaction, so a console interrupt ends that wait.
  // Ending is part of closing the card, which never raises: it is answered at once.
  PcscResult begin_transaction() override { return simple(wire::PCSC_BEGIN_TRANSACTION, -1, true); }
  PcscResult end_transaction() override { return simple(wire::PCSC_END_TRANSACTION, ANSWER_MS, false); }
  PcscResult disconnect() override {
    if (!open_) return scard::E_INVALID_HANDLE;
    // Cleared before the request, so the card counts as closed whatever the outcome and no second
    // disconnect is sent.
    open_ = false;
    auto r = parse(link_->call(wire::Writer(wire::PCSC_DISCONNECT)), [](wire::Reader& r) { return r.i32(); });
    // No reply counts as success: the key keeps the card's state for this connection alone, so
    // nothing is left to disconnect once it is gone.
    return r ? static_cast<PcscResult>(static_cast<std::uint32_t>(*r)) : scard::S_SUCCESS;
  }

 private:
  // A request with no arguments answered by a result code alone.
  PcscResult simple(wire::Type type, int wait_ms, bool interruptible) {
    if (!open_) return scard::E_INVALID_HANDLE;
    auto r = parse(link_->call(wire::Writer(type), wait_ms, interruptible), [](wire::Reader& r) { return r.i32(); });
    return r ? static_cast<PcscResult>(static_cast<std::uint32_t>(*r)) : scard::F_COMM_ERROR;
  }
  std::unique_ptr<Link> link_;
  unsigned protocol_;
  std::vector<std::uint8_t> atr_;
  bool open_ = true;
};

class VkeyPcsc final : public Pcsc {
 public:
  explicit VkeyPcsc(std::string socket) : socket_(std::move(socket)), link_(socket_) {}
  PcscResult list_readers(std::vector<std::string>& readers) override {
    readers.clear();
    auto r = parse(link_.call(wire::Writer(wire::PCSC_LIST)), [](wire::Reader& r) {
      auto rc = r.i32();
      std::uint32_t n = r.u32();
      if (n > 256) throw wire::WireError("too many readers");
      std::vector<std::string> names;
      for (std::uint32_t i = 0; i < n; ++i) names.push_back(r.str());
      return std::make_pair(rc, names);
    });
    if (!r) return scard::E_NO_SERVICE;
    readers = std::move(r->second);
    return static_cast<PcscResult>(static_cast<std::uint32_t>(r->first));
  }
  PcscResult connect(const std::string& reader, unsigned protocols, std::unique_ptr<PcscCard>& card) override {
    // Letting go of the caller's earlier card first means that card is set on return only with
    // S_SUCCESS; an earlier VkeyCard is disconnected by this.
    card.reset();
    auto link = std::make_unique<Link>(socket_, Link::Kind::Device);
    auto r = parse(link->call(wire::Writer(wire::PCSC_CONNECT).str(reader).u32(protocols)), [](wire::Reader& r) {
      auto rc = r.i32();
      auto proto = r.u32();
      return std::make_tuple(rc, proto, r.bytes(64));
    });
    if (!r) return scard::E_NO_SERVICE;
    auto rc = static_cast<PcscResult>(static_cast<std::uint32_t>(std::get<0>(*r)));
    if (rc == scard::S_SUCCESS) card = std::make_unique<VkeyCard>(std::move(link), std::get<1>(*r), std::get<2>(*r));
    return rc;
  }

 private:
  std::string socket_;
  Link link_;
};

// ---- FIDO HID nodes ----

class VkeyNode final : public HidNode {
 public:
  VkeyNode(std::unique_ptr<Link> link, std::string path) : link_(std::move(link)), path_(std::move(path)) {}
  std::size_t write(std::span<const std::uint8_t> data) override {
    check_open();
    auto r = parse(link_->call(wire::Writer(wire::FIDO_WRITE).bytes(data)), [](wire::Reader& r) { return r.i32(); });
    if (!r) throw std::system_error(EIO, std::generic_category(), path_);
    // The key sends errno values negated: -5 is thrown as a system_error with code 5.
    if (*r < 0) throw std::system_error(-*r, std::generic_category(), path_);
    return static_cast<std::size_t>(*r);
  }
  std::vector<std::uint8_t> read(std::size_t max_size, int timeout_ms) override {
    check_open();
    int wait = timeout_ms < 0 ? -1 : timeout_ms + ANSWER_MS;
    auto r = parse(
        link_->call(wire::Writer(wire::FIDO_READ).i32(timeout_ms).u32(static_cast<std::uint32_t>(max_size)), wait),
        [](wire::Reader& r) {
          auto rc = r.i32();
          return std::make_pair(rc, r.bytes(4096));
        });
    if (!r) throw std::system_error(EIO, std::generic_category(), path_);
    if (r->first < 0) throw std::system_error(-r->first, std::generic_category(), path_);
    if (r->second.size() > max_size) r->second.resize(max_size);
    return std::move(r->second);
  }
  // No request is sent: destroying the Link closes the socket, and the key sees its peer go. Later
  // reads and writes fail with EBADF, and a second close does nothing.
  void close() override { link_.reset(); }

 private:
  void check_open() {
    if (!link_) throw std::system_error(EBADF, std::generic_category(), path_);
  }
  std::unique_ptr<Link> link_;
  std::string path_;
};

class VkeyFidoHid final : public FidoHid {
 public:
  explicit VkeyFidoHid(std::string socket) : socket_(std::move(socket)), link_(socket_) {}
  std::vector<std::string> list_paths() override {
    auto r = parse(link_.call(wire::Writer(wire::FIDO_LIST)), [](wire::Reader& r) {
      std::uint32_t n = r.u32();
      if (n > 1024) throw wire::WireError("too many devices");
      std::vector<std::string> v;
      for (std::uint32_t i = 0; i < n; ++i) v.push_back(r.str());
      return v;
    });
    // An unreachable key looks the same as one without FIDO nodes: an empty list, with no
    // exception.
    return r ? *r : std::vector<std::string>{};
  }
  HidNodeInfo describe(const std::string& path) override {
    auto r = parse(link_.call(wire::Writer(wire::FIDO_DESCRIBE).str(path)), [&](wire::Reader& r) {
      HidNodeInfo info;
      info.path = path;
      int e = r.i32();
      if (e != 0) return std::make_pair(e, info);
      info.vendor_id = r.u16();
      info.product_id = r.u16();
      // The string is on the wire even when its flag is 0. It has to be read and discarded then,
      // or the next field would start at the wrong byte.
      if (r.u8())
        info.name = r.str();
      else
        r.str();
      if (r.u8())
        info.serial = r.str();
      else
        r.str();
      info.report_descriptor = r.bytes(4096);
      return std::make_pair(0, info);
    });
    if (!r) throw std::system_error(ECONNREFUSED, std::generic_category(), path);
    // Codes are positive errno values here, unlike the negated ones that VkeyNode's reads and
    // writes receive.
    if (r->first != 0) throw std::system_error(r->first, std::generic_category(), path);
    return r->second;
  }
  std::unique_ptr<HidNode> open(const std::string& path) override {
    auto link = std::make_unique<Link>(socket_, Link::Kind::Device);
    auto r = parse(link->call(wire::Writer(wire::FIDO_OPEN).str(path)), [](wire::Reader& r) { return r.i32(); });
    if (!r) throw std::system_error(ECONNREFUSED, std::generic_category(), path);
    if (*r != 0) throw std::system_error(*r, std::generic_category(), path);
    return std::make_unique<VkeyNode>(std::move(link), path);
  }

 private:
  std::string socket_;
  Link link_;
};

}  // namespace

// The four factories only store the socket name: the connection is made at the first request, so
// they succeed with no key running.
std::unique_ptr<HidApi> make_vkey_hid(const std::string& socket) { return std::make_unique<VkeyHidApi>(socket); }
std::unique_ptr<UsbContext> make_vkey_usb_context(const std::string& socket) {
  return std::make_unique<VkeyUsbContext>(socket);
}
std::unique_ptr<Pcsc> make_vkey_pcsc(const std::string& socket) { return std::make_unique<VkeyPcsc>(socket); }
std::unique_ptr<FidoHid> make_vkey_fido_hid(const std::string& socket) { return std::make_unique<VkeyFidoHid>(socket); }

bool vkey_control(const std::string& socket, const std::string& line, std::string& answer) {
  Link link(socket);
  auto r = parse(link.call(wire::Writer(wire::CONTROL).str(line)), [](wire::Reader& r) {
    // Only the value 1 means success. The key's text reaches the caller in either case, so there
    // is something to show for a refusal too.
    bool ok = r.u8() == 1;
    return std::make_pair(ok, r.str(1 << 16));
  });
  if (!r) {
    answer = "virtual key not reachable";
    return false;
  }
  answer = r->second;
  return r->first;
}

}  // namespace varkel::platform
