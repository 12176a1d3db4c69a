#pragma once
// PC/SC seam: readers, card connections and APDU transmission, shaped like pcsc-lite.
// Results are pcsc-lite's LONG codes (SCARD_*), repeated here so callers need not
// include the system headers.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varkel::platform {

using PcscResult = long;

namespace scard {
inline constexpr PcscResult S_SUCCESS = 0;
inline constexpr PcscResult E_INVALID_HANDLE = 0x80100003L;
inline constexpr PcscResult E_INVALID_PARAMETER = 0x80100004L;
inline constexpr PcscResult E_NO_MEMORY = 0x80100006L;
inline constexpr PcscResult E_INSUFFICIENT_BUFFER = 0x80100008L;
inline constexpr PcscResult E_UNKNOWN_READER = 0x80100009L;
inline constexpr PcscResult E_TIMEOUT = 0x8010000AL;
inline constexpr PcscResult E_NO_SMARTCARD = 0x8010000CL;
inline constexpr PcscResult E_PROTO_MISMATCH = 0x8010000FL;
inline constexpr PcscResult F_COMM_ERROR = 0x80100013L;
inline constexpr PcscResult E_SHARING_VIOLATION = 0x8010000BL;
inline constexpr PcscResult E_NOT_TRANSACTED = 0x80100016L;
inline constexpr PcscResult E_READER_UNAVAILABLE = 0x80100017L;
inline constexpr PcscResult E_NO_SERVICE = 0x8010001DL;
inline constexpr PcscResult E_NO_READERS_AVAILABLE = 0x8010002EL;
inline constexpr PcscResult W_UNRESPONSIVE_CARD = 0x80100066L;
inline constexpr PcscResult W_REMOVED_CARD = 0x80100069L;

inline constexpr unsigned PROTOCOL_T0 = 0x0001;
inline constexpr unsigned PROTOCOL_T1 = 0x0002;
}  // namespace scard

// Short text for a result code, for logs and messages ("SCARD_E_NO_SMARTCARD", ...).
std::string pcsc_result_text(PcscResult r);

// One connection to the card in a reader (SCARDHANDLE).
class PcscCard {
 public:
  virtual ~PcscCard() = default;
  // The protocol chosen at connect: scard::PROTOCOL_T0 or PROTOCOL_T1.
  virtual unsigned protocol() const = 0;
  // The card's answer-to-reset, as read at connect.
  virtual std::vector<std::uint8_t> atr() const = 0;
  // SCardTransmit with the connection's protocol; on success response holds data + SW1 SW2.
  virtual PcscResult transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) = 0;
  // SCardBeginTransaction: no other connection reaches the card until end_transaction()
  // or disconnect(); waits while another connection holds one.
  virtual PcscResult begin_transaction() = 0;
  // SCardEndTransaction, leaving the card powered.
  virtual PcscResult end_transaction() = 0;
  // SCardDisconnect (leave the card powered). Further calls give E_INVALID_HANDLE.
  virtual PcscResult disconnect() = 0;
};

// One resource-manager context (SCARDCONTEXT).
class Pcsc {
 public:
  virtual ~Pcsc() = default;
  // SCardListReaders; E_NO_READERS_AVAILABLE with an empty list when none.
  virtual PcscResult list_readers(std::vector<std::string>& readers) = 0;
  // SCardConnect in shared mode with the given protocols (scard::PROTOCOL_T0 | PROTOCOL_T1).
  virtual PcscResult connect(const std::string& reader, unsigned protocols, std::unique_ptr<PcscCard>& card) = 0;
};

}  // namespace varkel::platform
