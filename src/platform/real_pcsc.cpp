/*
 * Implements the PC/SC seam over winscard. One context, established on first need, serves reader
 * listing and connecting, both under one mutex; when a result shows the context is dead it is
 * dropped, and a later call establishes another. Connecting also reads the ATR, then hands handle,
 * protocol and ATR to a card object that owns the connection and ends it when destroyed. Card
 * calls use the handle alone and do not take that mutex, so waiting for a transaction does not
 * hold up listing.
 */
#include <winscard.h>

#include <mutex>

#include "platform/real_backends.hpp"

// pcsc-lite names the largest answer and ATR; Windows' winscard has no such names.
#ifndef MAX_BUFFER_SIZE_EXTENDED
#define MAX_BUFFER_SIZE_EXTENDED (4 + 3 + (1 << 16) + 3 + 2)
#endif
#ifndef MAX_ATR_SIZE
#define MAX_ATR_SIZE 36
#endif

namespace varkel::platform {

// Library results go back to callers unconverted, so the seam's own constants must equal the
// system's; a difference in one checked here stops the build.
static_assert(scard::S_SUCCESS == SCARD_S_SUCCESS);
static_assert(scard::E_NO_SMARTCARD == SCARD_E_NO_SMARTCARD);
static_assert(scard::E_NO_READERS_AVAILABLE == SCARD_E_NO_READERS_AVAILABLE);
static_assert(scard::W_REMOVED_CARD == SCARD_W_REMOVED_CARD);
static_assert(scard::E_NOT_TRANSACTED == SCARD_E_NOT_TRANSACTED);
static_assert(scard::E_SHARING_VIOLATION == SCARD_E_SHARING_VIOLATION);
static_assert(scard::E_PROTO_MISMATCH == SCARD_E_PROTO_MISMATCH);
static_assert(scard::E_NO_SERVICE == SCARD_E_NO_SERVICE);
static_assert(scard::PROTOCOL_T0 == SCARD_PROTOCOL_T0 && scard::PROTOCOL_T1 == SCARD_PROTOCOL_T1);

namespace {

class RealCard final : public PcscCard {
 public:
  RealCard(SCARDHANDLE h, DWORD protocol, std::vector<std::uint8_t> atr)
      : h_(h), protocol_(protocol), atr_(std::move(atr)) {}
  ~RealCard() override { disconnect(); }
  unsigned protocol() const override { return static_cast<unsigned>(protocol_); }
  std::vector<std::uint8_t> atr() const override { return atr_; }
  PcscResult transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) override {
    response.clear();
    if (!open_) return scard::E_INVALID_HANDLE;
    // The protocol's header, made here rather than taken from the library's SCARD_PCI_T0/T1: those
    // are data of the library, which Windows cannot import from a DLL loaded on first use.
    SCARD_IO_REQUEST pci{};
    pci.dwProtocol = protocol_;
    pci.cbPciLength = sizeof pci;
    // Room for the largest extended answer: 4 + 3 + 65536 + 3 + 2 = 65548 bytes. len goes in as
    // this capacity and comes back as the answer's length.
    std::vector<std::uint8_t> buf(MAX_BUFFER_SIZE_EXTENDED);
    DWORD len = static_cast<DWORD>(buf.size());
    LONG r = SCardTransmit(h_, &pci, command.data(), static_cast<DWORD>(command.size()), nullptr, buf.data(), &len);
    if (r == SCARD_S_SUCCESS) response.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    return r;
  }
  PcscResult begin_transaction() override {
    if (!open_) return scard::E_INVALID_HANDLE;
    return SCardBeginTransaction(h_);
  }
  PcscResult end_transaction() override {
    if (!open_) return scard::E_INVALID_HANDLE;
    return SCardEndTransaction(h_, SCARD_LEAVE_CARD);
  }
  PcscResult disconnect() override {
    if (!open_) return scard::E_INVALID_HANDLE;
    // Cleared before the call and whatever it returns, so the handle is disconnected at most once:
    // after an explicit disconnect, the destructor's call stops at the check above.
    open_ = false;
    return SCardDisconnect(h_, SCARD_LEAVE_CARD);
  }

 private:
  SCARDHANDLE h_;
  DWORD protocol_;
  std::vector<std::uint8_t> atr_;
  bool open_ = true;
};

class RealPcsc final : public Pcsc {
 public:
  ~RealPcsc() override {
    if (have_) SCardReleaseContext(ctx_);
  }
  PcscResult list_readers(std::vector<std::string>& readers) override {
    readers.clear();
    std::lock_guard lk(m_);
    LONG r = ensure();
    if (r != SCARD_S_SUCCESS) return r;
    DWORD len = 0;
    // Without a buffer the call only reports the length needed. If the list grows before the
    // second call, that one can fail, and its code is returned with readers empty.
    r = SCardListReaders(ctx_, nullptr, nullptr, &len);
    if (r == SCARD_S_SUCCESS && len > 0) {
      std::vector<char> buf(len);
      r = SCardListReaders(ctx_, nullptr, buf.data(), &len);
      if (r == SCARD_S_SUCCESS) {
        // The names lie end to end, each closed by a NUL, and an empty name ends the list. For
        // readers A and BC, len is 6: names start at 0 and 2, and the NUL at 5 stops the loop.
        for (std::size_t i = 0; i < len && buf[i];) {
          std::string name(&buf[i]);
          i += name.size() + 1;
          readers.push_back(std::move(name));
        }
      }
    }
    drop_if_dead(r);
    return r;
  }
  PcscResult connect(const std::string& reader, unsigned protocols, std::unique_ptr<PcscCard>& card) override {
    card.reset();
    std::lock_guard lk(m_);
    LONG r = ensure();
    if (r != SCARD_S_SUCCESS) return r;
    SCARDHANDLE h = 0;
    DWORD active = 0;
    r = SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED, protocols, &h, &active);
    if (r != SCARD_S_SUCCESS) {
      drop_if_dead(r);
      return r;
    }
    std::uint8_t atr[MAX_ATR_SIZE];
    DWORD atr_len = sizeof atr, state = 0, proto = 0, name_len = 0;
    r = SCardStatus(h, nullptr, &name_len, &state, &proto, atr, &atr_len);
    if (r != SCARD_S_SUCCESS) {
      // No RealCard owns the handle yet, so it must be disconnected here or the connection would
      // leak.
      SCardDisconnect(h, SCARD_LEAVE_CARD);
      return r;
    }
    card = std::make_unique<RealCard>(h, active, std::vector<std::uint8_t>(atr, atr + atr_len));
    return SCARD_S_SUCCESS;
  }

 private:
  // Call with m_ held. A failure leaves have_ false, so the next call tries again.
  LONG ensure() {
    if (have_) return SCARD_S_SUCCESS;
    LONG r = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx_);
    have_ = r == SCARD_S_SUCCESS;
    return r;
  }
  // A restarted resource manager invalidates the context: make a new one next time.
  void drop_if_dead(LONG r) {
    if (r == SCARD_E_NO_SERVICE || r == SCARD_E_INVALID_HANDLE || r == SCARD_E_SERVICE_STOPPED) {
      SCardReleaseContext(ctx_);
      // Makes ensure() establish a new context, and keeps the destructor from releasing this one
      // twice.
      have_ = false;
    }
  }
  std::mutex m_;
  SCARDCONTEXT ctx_ = 0;
  bool have_ = false;
};

}  // namespace

std::unique_ptr<Pcsc> make_pcsclite() { return std::make_unique<RealPcsc>(); }

}  // namespace varkel::platform
