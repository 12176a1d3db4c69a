#pragma once
// The Windows calls that reach a HID interface (SetupAPI, hid.dll, the file functions), one
// method each, so that the FIDO client's Windows backend is plain C++ that runs over a scripted
// stand-in on any system. Each method makes exactly its one call and hands its results back
// unchanged; no method retries, checks or decides anything. The types are this header's own:
// no Windows header is needed to use it. win_hid_calls_win.cpp makes the real calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace varkel::platform::win {

// Handles, carried as their bits. Each kind is its own type.
enum class FileHandle : std::uintptr_t {};     // HANDLE of CreateFileA
enum class DeviceInfoSet : std::uintptr_t {};  // HDEVINFO of SetupDiGetClassDevsA
enum class PreparsedData : std::uintptr_t {};  // PHIDP_PREPARSED_DATA

// INVALID_HANDLE_VALUE, the failure result of CreateFileA and of SetupDiGetClassDevsA.
inline constexpr FileHandle INVALID_FILE = static_cast<FileHandle>(~std::uintptr_t{0});
inline constexpr DeviceInfoSet INVALID_SET = static_cast<DeviceInfoSet>(~std::uintptr_t{0});

// The system's constants, under names of our own (the system's names are macros of its headers,
// which win_hid_calls_win.cpp checks these values against).
// CreateFileA's access (GENERIC_READ, GENERIC_WRITE), sharing (FILE_SHARE_READ,
// FILE_SHARE_WRITE) and creation (OPEN_EXISTING) values.
inline constexpr std::uint32_t ACCESS_READ = 0x80000000;
inline constexpr std::uint32_t ACCESS_WRITE = 0x40000000;
inline constexpr std::uint32_t SHARE_READ = 0x1;
inline constexpr std::uint32_t SHARE_WRITE = 0x2;
inline constexpr std::uint32_t CREATE_OPEN_EXISTING = 3;
// SetupDiGetClassDevsA's flags DIGCF_PRESENT and DIGCF_DEVICEINTERFACE.
inline constexpr std::uint32_t DEVS_PRESENT = 0x02;
inline constexpr std::uint32_t DEVS_DEVICE_INTERFACE = 0x10;
// HidP_GetCaps's success status, HIDP_STATUS_SUCCESS.
inline constexpr std::int32_t CAPS_SUCCESS = 0x00110000;

// A GUID, field by field.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};

// SP_DEVICE_INTERFACE_DATA, laid out as the system lays it out (the real calls check that the
// sizes agree), so that sizeof(DeviceInterfaceData) is the value its size field must hold.
struct DeviceInterfaceData {
  std::uint32_t size = 0;  // set by the caller before enumeration
  Guid class_guid;
  std::uint32_t flags = 0;
  std::uintptr_t reserved = 0;
};

// SP_DEVICE_INTERFACE_DETAIL_DATA_A is a size field (4 bytes, little-endian) followed by the
// device path as NUL-terminated ANSI text. The size field holds the size of the record's fixed
// part, which is the record's own size as the system declares it: 8 in a 64-bit process (the
// record is padded to pointer alignment), 5 in a 32-bit one (packed). It is never the size of
// the caller's buffer.
inline constexpr std::uint32_t DETAIL_FIXED_SIZE = sizeof(void*) == 8 ? 8 : 5;
inline constexpr std::size_t DETAIL_PATH_OFFSET = 4;

// HIDP_CAPS, the fields of it that matter here.
struct HidCaps {
  std::uint16_t usage = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t input_report_byte_length = 0;
  std::uint16_t output_report_byte_length = 0;
  std::uint16_t feature_report_byte_length = 0;
};

// HIDD_ATTRIBUTES.
struct HidAttributes {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version_number = 0;
};

class WinHidCalls {
 public:
  virtual ~WinHidCalls() = default;

  // HidD_GetHidGuid.
  virtual Guid hid_guid() = 0;
  // SetupDiGetClassDevsA(&guid, NULL, NULL, flags).
  virtual DeviceInfoSet get_class_devs(const Guid& guid, std::uint32_t flags) = 0;
  // SetupDiEnumDeviceInterfaces(set, NULL, &guid, index, &data); data.size as the caller set it.
  virtual bool enum_device_interfaces(DeviceInfoSet set, const Guid& guid, std::uint32_t index,
                                      DeviceInterfaceData& data) = 0;
  // SetupDiGetDeviceInterfaceDetailA(set, &data, detail, detail size, &required, NULL), where an
  // empty detail is passed as NULL and 0. A non-empty detail is the caller's buffer for the
  // record, its size field already set; the call is given the buffer's size.
  virtual bool get_device_interface_detail(DeviceInfoSet set, const DeviceInterfaceData& data,
                                           std::span<std::uint8_t> detail, std::uint32_t& required) = 0;
  // SetupDiDestroyDeviceInfoList.
  virtual bool destroy_device_info_list(DeviceInfoSet set) = 0;

  // CreateFileA(path, access, share, NULL, creation, flags, NULL).
  virtual FileHandle create_file(const std::string& path, std::uint32_t access, std::uint32_t share,
                                 std::uint32_t creation, std::uint32_t flags) = 0;
  // ReadFile / WriteFile, synchronous (no OVERLAPPED); the count done is stored in done.
  virtual bool read_file(FileHandle file, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) = 0;
  virtual bool write_file(FileHandle file, const std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) = 0;
  // CloseHandle.
  virtual bool close_handle(FileHandle file) = 0;

  // HidD_GetPreparsedData / HidP_GetCaps (its NTSTATUS) / HidD_FreePreparsedData.
  virtual bool get_preparsed_data(FileHandle file, PreparsedData& data) = 0;
  virtual std::int32_t get_caps(PreparsedData data, HidCaps& caps) = 0;
  virtual bool free_preparsed_data(PreparsedData data) = 0;
  // HidD_GetAttributes.
  virtual bool get_attributes(FileHandle file, HidAttributes& attributes) = 0;
  // HidD_GetProductString / HidD_GetSerialNumberString(file, buffer, buffer_bytes): the text in
  // UTF-16 code units; buffer_bytes is the buffer's length in bytes.
  virtual bool get_product_string(FileHandle file, char16_t* buffer, std::uint32_t buffer_bytes) = 0;
  virtual bool get_serial_number_string(FileHandle file, char16_t* buffer, std::uint32_t buffer_bytes) = 0;

  // GetLastError, and the system's message text for an error code (FormatMessage, from the
  // system's table, without the trailing line end).
  virtual std::uint32_t last_error() = 0;
  virtual std::string error_message(std::uint32_t code) = 0;
};

// The real calls (built on Windows only).
std::unique_ptr<WinHidCalls> make_win_hid_calls();

}  // namespace varkel::platform::win
