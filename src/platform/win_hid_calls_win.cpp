// The Windows HID calls, made for real: SetupAPI (setupapi.dll), the HID library (hid.dll) and
// the kernel's file functions. Each method is its one call; results go back unchanged.
#include "platform/win_hid_calls.hpp"

// clang-format off
#include <windows.h>
#include <setupapi.h>
// The HID library's header declares its functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <cstddef>

namespace varkel::platform::win {

namespace {

// Our names and records against the system's.
static_assert(ACCESS_READ == GENERIC_READ && ACCESS_WRITE == GENERIC_WRITE);
static_assert(SHARE_READ == FILE_SHARE_READ && SHARE_WRITE == FILE_SHARE_WRITE);
static_assert(CREATE_OPEN_EXISTING == OPEN_EXISTING);
static_assert(DEVS_PRESENT == DIGCF_PRESENT && DEVS_DEVICE_INTERFACE == DIGCF_DEVICEINTERFACE);
static_assert(CAPS_SUCCESS == HIDP_STATUS_SUCCESS);
static_assert(sizeof(Guid) == sizeof(GUID));
static_assert(sizeof(DeviceInterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(DeviceInterfaceData, flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(DeviceInterfaceData, reserved) == offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));
static_assert(DETAIL_FIXED_SIZE == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(DETAIL_PATH_OFFSET == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(sizeof(HANDLE) == sizeof(std::uintptr_t));

HANDLE handle(FileHandle f) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(f)); }
HDEVINFO devinfo(DeviceInfoSet s) { return reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(s)); }
PHIDP_PREPARSED_DATA preparsed(PreparsedData p) {
  return reinterpret_cast<PHIDP_PREPARSED_DATA>(static_cast<std::uintptr_t>(p));
}

GUID to_system(const Guid& g) {
  GUID s{};
  s.Data1 = g.data1;
  s.Data2 = g.data2;
  s.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) s.Data4[i] = g.data4[i];
  return s;
}

Guid from_system(const GUID& s) {
  Guid g;
  g.data1 = s.Data1;
  g.data2 = s.Data2;
  g.data3 = s.Data3;
  for (int i = 0; i < 8; ++i) g.data4[i] = s.Data4[i];
  return g;
}

SP_DEVICE_INTERFACE_DATA to_system(const DeviceInterfaceData& d) {
  SP_DEVICE_INTERFACE_DATA s{};
  s.cbSize = d.size;
  s.InterfaceClassGuid = to_system(d.class_guid);
  s.Flags = d.flags;
  s.Reserved = d.reserved;
  return s;
}

class RealWinHidCalls final : public WinHidCalls {
 public:
  Guid hid_guid() override {
    GUID g{};
    ::HidD_GetHidGuid(&g);
    return from_system(g);
  }

  DeviceInfoSet get_class_devs(const Guid& guid, std::uint32_t flags) override {
    const GUID g = to_system(guid);
    HDEVINFO set = ::SetupDiGetClassDevsA(&g, nullptr, nullptr, flags);
    return static_cast<DeviceInfoSet>(reinterpret_cast<std::uintptr_t>(set));
  }

  bool enum_device_interfaces(DeviceInfoSet set, const Guid& guid, std::uint32_t index,
                              DeviceInterfaceData& data) override {
    const GUID g = to_system(guid);
    SP_DEVICE_INTERFACE_DATA s = to_system(data);
    const BOOL ok = ::SetupDiEnumDeviceInterfaces(devinfo(set), nullptr, &g, index, &s);
    data.size = s.cbSize;
    data.class_guid = from_system(s.InterfaceClassGuid);
    data.flags = s.Flags;
    data.reserved = s.Reserved;
    return ok != FALSE;
  }

  bool get_device_interface_detail(DeviceInfoSet set, const DeviceInterfaceData& data, std::span<std::uint8_t> detail,
                                   std::uint32_t& required) override {
    SP_DEVICE_INTERFACE_DATA s = to_system(data);
    // The caller's buffer holds the record; its storage is aligned for it (it comes from new).
    auto* record = detail.empty() ? nullptr : reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail.data());
    DWORD needed = 0;
    const BOOL ok = ::SetupDiGetDeviceInterfaceDetailA(devinfo(set), &s, record, static_cast<DWORD>(detail.size()),
                                                       &needed, nullptr);
    required = needed;
    return ok != FALSE;
  }

  bool destroy_device_info_list(DeviceInfoSet set) override {
    return ::SetupDiDestroyDeviceInfoList(devinfo(set)) != FALSE;
  }

  FileHandle create_file(const std::string& path, std::uint32_t access, std::uint32_t share, std::uint32_t creation,
                         std::uint32_t flags) override {
    HANDLE h = ::CreateFileA(path.c_str(), access, share, nullptr, creation, flags, nullptr);
    return static_cast<FileHandle>(reinterpret_cast<std::uintptr_t>(h));
  }

  bool read_file(FileHandle file, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) override {
    DWORD n = 0;
    const BOOL ok = ::ReadFile(handle(file), buffer, size, &n, nullptr);
    done = n;
    return ok != FALSE;
  }

  bool write_file(FileHandle file, const std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) override {
    DWORD n = 0;
    const BOOL ok = ::WriteFile(handle(file), buffer, size, &n, nullptr);
    done = n;
    return ok != FALSE;
  }

  bool close_handle(FileHandle file) override { return ::CloseHandle(handle(file)) != FALSE; }

  bool get_preparsed_data(FileHandle file, PreparsedData& data) override {
    PHIDP_PREPARSED_DATA p = nullptr;
    const BOOLEAN ok = ::HidD_GetPreparsedData(handle(file), &p);
    data = static_cast<PreparsedData>(reinterpret_cast<std::uintptr_t>(p));
    return ok != FALSE;
  }

  std::int32_t get_caps(PreparsedData data, HidCaps& caps) override {
    HIDP_CAPS c{};
    const NTSTATUS status = ::HidP_GetCaps(preparsed(data), &c);
    caps.usage = c.Usage;
    caps.usage_page = c.UsagePage;
    caps.input_report_byte_length = c.InputReportByteLength;
    caps.output_report_byte_length = c.OutputReportByteLength;
    caps.feature_report_byte_length = c.FeatureReportByteLength;
    return static_cast<std::int32_t>(status);
  }

  bool free_preparsed_data(PreparsedData data) override { return ::HidD_FreePreparsedData(preparsed(data)) != FALSE; }

  bool get_attributes(FileHandle file, HidAttributes& attributes) override {
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    const BOOLEAN ok = ::HidD_GetAttributes(handle(file), &a);
    attributes.vendor_id = a.VendorID;
    attributes.product_id = a.ProductID;
    attributes.version_number = a.VersionNumber;
    return ok != FALSE;
  }

  bool get_product_string(FileHandle file, char16_t* buffer, std::uint32_t buffer_bytes) override {
    return ::HidD_GetProductString(handle(file), buffer, buffer_bytes) != FALSE;
  }

  bool get_serial_number_string(FileHandle file, char16_t* buffer, std::uint32_t buffer_bytes) override {
    return ::HidD_GetSerialNumberString(handle(file), buffer, buffer_bytes) != FALSE;
  }

  std::uint32_t last_error() override { return ::GetLastError(); }

  // The system's text in UTF-8 (the wide text converted, not the ANSI code page's bytes), so
  // that it can stand in a record; empty when the system has none.
  std::string error_message(std::uint32_t code) override {
    wchar_t text[512];
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                               static_cast<DWORD>(sizeof text / sizeof text[0]), nullptr);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ')) --n;
    if (n == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), utf8.data(), size, nullptr, nullptr);
    return utf8;
  }
};

}  // namespace

std::unique_ptr<WinHidCalls> make_win_hid_calls() { return std::make_unique<RealWinHidCalls>(); }

}  // namespace varkel::platform::win
