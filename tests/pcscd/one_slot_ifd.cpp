// A PC/SC reader driver for the test pcscd: the vpcd driver with one slot instead of two. A key
// attached over USB shows one reader; vpcd's always-present second slot would make every single
// key look like two key readers. Everything else is vpcd's own code, loaded at run time.
#include <dlfcn.h>

extern "C" {
#include <ifdhandler.h>
}

namespace {

void* vpcd() {
  static void* const handle = ::dlopen(VPCD_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F entry(const char* name) {
  void* h = vpcd();
  return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

}  // namespace

#define FORWARD(name, ...)                \
  auto f = entry<decltype(&name)>(#name); \
  return f ? f(__VA_ARGS__) : IFD_COMMUNICATION_ERROR

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) { FORWARD(IFDHCreateChannelByName, Lun, DeviceName); }

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  FORWARD(IFDHControl, Lun, dwControlCode, TxBuffer, TxLength, RxBuffer, RxLength, pdwBytesReturned);
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) { FORWARD(IFDHCreateChannel, Lun, Channel); }

RESPONSECODE IFDHCloseChannel(DWORD Lun) { FORWARD(IFDHCloseChannel, Lun); }

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  if (Tag == TAG_IFD_SLOTS_NUMBER) {
    if (*Length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
    *Length = 1;
    *Value = 1;
    return IFD_SUCCESS;
  }
  FORWARD(IFDHGetCapabilities, Lun, Tag, Length, Value);
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
  FORWARD(IFDHSetCapabilities, Lun, Tag, Length, Value);
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3) {
  FORWARD(IFDHSetProtocolParameters, Lun, Protocol, Flags, PTS1, PTS2, PTS3);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  FORWARD(IFDHPowerICC, Lun, Action, Atr, AtrLength);
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  FORWARD(IFDHTransmitToICC, Lun, SendPci, TxBuffer, TxLength, RxBuffer, RxLength, RecvPci);
}

RESPONSECODE IFDHICCPresence(DWORD Lun) { FORWARD(IFDHICCPresence, Lun); }

}  // extern "C"
