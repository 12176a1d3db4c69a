#include "platform/backends.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/real_backends.hpp"
#include "platform/vkey_backends.hpp"

namespace varkel::platform {

std::string pcsc_result_text(PcscResult r) {
  switch (r) {
    case scard::S_SUCCESS:
      return "SCARD_S_SUCCESS";
    case scard::E_INVALID_HANDLE:
      return "SCARD_E_INVALID_HANDLE";
    case scard::E_INVALID_PARAMETER:
      return "SCARD_E_INVALID_PARAMETER";
    case scard::E_NO_MEMORY:
      return "SCARD_E_NO_MEMORY";
    case scard::E_INSUFFICIENT_BUFFER:
      return "SCARD_E_INSUFFICIENT_BUFFER";
    case scard::E_UNKNOWN_READER:
      return "SCARD_E_UNKNOWN_READER";
    case scard::E_TIMEOUT:
      return "SCARD_E_TIMEOUT";
    case scard::E_NO_SMARTCARD:
      return "SCARD_E_NO_SMARTCARD";
    case scard::E_PROTO_MISMATCH:
      return "SCARD_E_PROTO_MISMATCH";
    case scard::F_COMM_ERROR:
      return "SCARD_F_COMM_ERROR";
    case scard::E_NOT_TRANSACTED:
      return "SCARD_E_NOT_TRANSACTED";
    case scard::E_SHARING_VIOLATION:
      return "SCARD_E_SHARING_VIOLATION";
    case scard::E_READER_UNAVAILABLE:
      return "SCARD_E_READER_UNAVAILABLE";
    case scard::E_NO_SERVICE:
      return "SCARD_E_NO_SERVICE";
    case scard::E_NO_READERS_AVAILABLE:
      return "SCARD_E_NO_READERS_AVAILABLE";
    case scard::W_UNRESPONSIVE_CARD:
      return "SCARD_W_UNRESPONSIVE_CARD";
    case scard::W_REMOVED_CARD:
      return "SCARD_W_REMOVED_CARD";
    default: {
      char b[24];
      std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(r) & 0xFFFFFFFFUL);
      return b;
    }
  }
}

BackendChoice BackendChoice::from_environment() {
  BackendChoice c;
  if (const char* s = std::getenv("VARKEL_VKEY"); s && *s) c.vkey_socket = s;
  if (const char* p = std::getenv("VARKEL_PCSC"); p && std::string(p) == "system") c.system_pcsc = true;
  return c;
}

namespace {

class Chosen final : public Backends {
 public:
  explicit Chosen(BackendChoice c) : c_(std::move(c)) {}
  HidApi& hid() override {
    std::call_once(hid_once_, [&] { hid_ = c_.vkey_socket.empty() ? make_hidapi() : make_vkey_hid(c_.vkey_socket); });
    return *hid_;
  }
  std::unique_ptr<UsbContext> usb_context() override {
    return c_.vkey_socket.empty() ? make_libusb_context() : make_vkey_usb_context(c_.vkey_socket);
  }
  Pcsc& pcsc() override {
    std::call_once(pcsc_once_, [&] {
      pcsc_ = c_.vkey_socket.empty() || c_.system_pcsc ? make_pcsclite() : make_vkey_pcsc(c_.vkey_socket);
    });
    return *pcsc_;
  }
  FidoHid& fido_hid() override {
    std::call_once(fido_once_,
                   [&] { fido_ = c_.vkey_socket.empty() ? make_hidraw() : make_vkey_fido_hid(c_.vkey_socket); });
    return *fido_;
  }
  std::string describe() const override {
    std::string v = c_.vkey_socket.empty() ? "system" : "vkey:" + c_.vkey_socket;
    return v + ", pcsc " + (c_.vkey_socket.empty() || c_.system_pcsc ? std::string("system") : v);
  }

 private:
  BackendChoice c_;
  std::once_flag hid_once_, pcsc_once_, fido_once_;
  std::unique_ptr<HidApi> hid_;
  std::unique_ptr<Pcsc> pcsc_;
  std::unique_ptr<FidoHid> fido_;
};

std::atomic<Backends*> g_override{nullptr};

}  // namespace

std::unique_ptr<Backends> make_backends(const BackendChoice& choice) { return std::make_unique<Chosen>(choice); }

Backends& backends() {
  if (Backends* o = g_override.load()) return *o;
  static std::unique_ptr<Backends> from_env = make_backends(BackendChoice::from_environment());
  return *from_env;
}

void set_backends(Backends* replacement) { g_override.store(replacement); }

}  // namespace varkel::platform
