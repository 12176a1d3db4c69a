// The Windows HID backend, over a scripted stand-in for the Windows calls.
#include "fido2/hid/windows.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "base/logger.hpp"
#include "fido2/hid/device.hpp"
#include "support/temp_dir.hpp"

namespace varkel::fido2::hid {
namespace {

namespace win = platform::win;

constexpr win::Guid HID_GUID{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// One HID interface of the stand-in system, as its calls describe it.
struct FakeInterface {
  // Serves both as the text of the detail record and as the key create_file() looks up. With
  // duplicate paths the first entry is the one opened.
  std::string path;
  // What the first detail call reports; unset: the record's fixed part plus the path and its NUL.
  std::optional<std::uint32_t> required;
  // The call without a buffer normally fails and reports the needed length. When this is set it
  // reports the length but returns success with error code 0.
  bool first_detail_succeeds = false;         // the call that must fail does not
  std::optional<std::uint32_t> detail_error;  // the second detail call fails with this code
  std::optional<std::uint32_t> open_error;    // CreateFileA fails with this code
  // HidD-style preparsed data is refused with this code, and none is then counted as held.
  std::optional<std::uint32_t> preparsed_error;
  std::int32_t caps_status = win::CAPS_SUCCESS;  // anything else fails with code 13
  // Usage first, then usage page, then the input and output report lengths. The 65 counts the
  // report-ID byte, so a descriptor shows 64.
  win::HidCaps caps{0x01, 0xF1D0, 65, 65, 0};
  std::optional<std::uint32_t> attributes_error;
  win::HidAttributes attributes{0x3D1A, 0x0866, 0x0100};
  std::optional<std::u16string> product = u"Key";  // unset: the call fails
  std::optional<std::u16string> serial = u"0001";
};

// The Windows calls over a table of interfaces. It hands out numbered handles, keeps count of
// what is still open, and notes every call made with a handle it never gave or already took
// back (misuse must stay empty).
class FakeWinHid : public win::WinHidCalls {
 public:
  // Open handles point into this vector, so it must not be replaced or resized while a handle is
  // held.
  std::vector<FakeInterface> interfaces;
  bool no_set = false;  // SetupDiGetClassDevsA fails

  // What the calls were given.
  std::uint32_t class_devs_flags = 0;
  std::vector<std::uint32_t> enum_sizes;  // the size field of each interface record
  struct DetailCall {
    std::size_t buffer_size;
    std::uint32_t size_field;
  };
  // One entry per detail call, failed ones included. The size field is noted as 0 when the buffer
  // is shorter than four bytes.
  std::vector<DetailCall> detail_calls;
  struct Open {
    std::string path;
    std::uint32_t access, share, creation, flags;
  };
  std::vector<Open> opens;
  std::vector<std::uint32_t> string_buffer_bytes;
  std::vector<std::string> misuse;

  // The device behind an opened connection.
  std::vector<Bytes> writes;
  std::vector<std::uint32_t> read_sizes;
  std::deque<Bytes> reports;  // one per ReadFile, cut to the buffer
  std::optional<std::uint32_t> read_error, write_error;
  // Taken off the count that write_file() reports. The call still succeeds and the full report is
  // still recorded, as with a driver that accepts only part of a write.
  std::uint32_t write_short_by = 0;
  // Runs inside write_file() after the report is recorded, so an answer it puts into reports is
  // there before the caller's next read.
  std::function<void(const Bytes&)> on_write;  // a key that answers what it is sent

  // Still held.
  std::size_t open_handles() const { return handles_.size(); }
  std::size_t held_preparsed() const { return preparsed_.size(); }
  // A list counts as held while these two differ.
  std::size_t sets_made = 0, sets_destroyed = 0;

  win::Guid hid_guid() override { return HID_GUID; }

  win::DeviceInfoSet get_class_devs(const win::Guid& guid, std::uint32_t flags) override {
    if (!(guid == HID_GUID)) misuse.push_back("class devs of another GUID");
    class_devs_flags = flags;
    // No list is counted as made here, so a caller that destroys the invalid set is noted as
    // misuse.
    if (no_set) return fail(win::INVALID_SET, 87);
    ++sets_made;
    return SET;
  }

  bool enum_device_interfaces(win::DeviceInfoSet set, const win::Guid& guid, std::uint32_t index,
                              win::DeviceInterfaceData& data) override {
    check_set(set);
    if (!(guid == HID_GUID)) misuse.push_back("interfaces of another GUID");
    enum_sizes.push_back(data.size);
    if (index >= interfaces.size()) return fail(false, 259);  // ERROR_NO_MORE_ITEMS
    data.class_guid = HID_GUID;
    // The index travels in the record's reserved field, which is how get_device_interface_detail()
    // finds the same interface again.
    data.reserved = index;
    return true;
  }

  bool get_device_interface_detail(win::DeviceInfoSet set, const win::DeviceInterfaceData& data,
                                   std::span<std::uint8_t> detail, std::uint32_t& required) override {
    check_set(set);
    const FakeInterface& f = interfaces.at(data.reserved);
    // The path starts at a fixed offset and ends in a NUL: the 11 characters of \\?\hid#key need
    // DETAIL_PATH_OFFSET + 12 bytes.
    const auto needed = static_cast<std::uint32_t>(win::DETAIL_PATH_OFFSET + f.path.size() + 1);
    std::uint32_t size_field = 0;
    // Copied out because a byte span promises no alignment for a 32-bit read.
    if (detail.size() >= 4) std::memcpy(&size_field, detail.data(), 4);
    detail_calls.push_back({detail.size(), size_field});
    if (detail.empty()) {
      // The length is filled in although the call then fails, which is how a caller learns how
      // large a buffer to bring.
      required = f.required.value_or(needed);
      return f.first_detail_succeeds ? fail(true, 0) : fail(false, 122);  // ERROR_INSUFFICIENT_BUFFER
    }
    if (f.detail_error) return fail(false, *f.detail_error);
    // A caller that leaves the size field unset or brings too small a buffer gets an error, not a
    // path.
    if (size_field != win::DETAIL_FIXED_SIZE || detail.size() < needed) return fail(false, 1784);
    std::memcpy(detail.data() + win::DETAIL_PATH_OFFSET, f.path.c_str(), f.path.size() + 1);
    return true;
  }

  bool destroy_device_info_list(win::DeviceInfoSet set) override {
    // Checked before the count goes up: after the increment the list would look already released
    // and a correct call would be noted as misuse.
    check_set(set);
    ++sets_destroyed;
    return true;
  }

  win::FileHandle create_file(const std::string& path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t creation, std::uint32_t flags) override {
    // Recorded before the lookup, so refused opens show up in opens as well.
    opens.push_back({path, access, share, creation, flags});
    const FakeInterface* f = find(path);
    if (!f) return fail(win::INVALID_FILE, 2);
    if (f->open_error) return fail(win::INVALID_FILE, *f->open_error);
    // File handles and preparsed data draw from the same counter, so a value of one kind is never
    // a valid value of the other.
    const auto h = static_cast<win::FileHandle>(next_++);
    handles_[h] = f;
    return h;
  }

  bool read_file(win::FileHandle file, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) override {
    check_file(file);
    read_sizes.push_back(size);
    if (read_error) return fail(false, *read_error);
    // A synchronous ReadFile would block here. Throwing makes a test that reads once too often
    // fail and not hang.
    if (reports.empty()) throw std::logic_error("ReadFile would wait for ever");
    const Bytes r = reports.front();
    reports.pop_front();
    // A short report is still a successful read: one byte into a 65-byte buffer gives done = 1 and
    // true. Noticing the shortfall is left to the caller.
    done = static_cast<std::uint32_t>(std::min<std::size_t>(r.size(), size));
    if (done > 0) std::memcpy(buffer, r.data(), done);  // an empty report has no data to copy
    return true;
  }

  bool write_file(win::FileHandle file, const std::uint8_t* buffer, std::uint32_t size, std::uint32_t& done) override {
    check_file(file);
    if (write_error) return fail(false, *write_error);
    writes.emplace_back(buffer, buffer + size);
    done = size - write_short_by;
    if (on_write) on_write(writes.back());
    return true;
  }

  bool close_handle(win::FileHandle file) override {
    check_file(file);
    // The preparsed data has to be freed before the handle it was taken from. A close in the wrong
    // order is noted but still carried out.
    for (const auto& [p, owner] : preparsed_) {
      if (owner == file) misuse.push_back("handle closed before its preparsed data was freed");
    }
    handles_.erase(file);
    return true;
  }

  bool get_preparsed_data(win::FileHandle file, win::PreparsedData& data) override {
    // For an unknown handle this is a default interface, so the call goes on after the misuse has
    // been noted.
    const FakeInterface& f = check_file(file);
    if (f.preparsed_error) return fail(false, *f.preparsed_error);
    data = static_cast<win::PreparsedData>(next_++);
    preparsed_[data] = file;
    return true;
  }

  std::int32_t get_caps(win::PreparsedData data, win::HidCaps& caps) override {
    auto it = preparsed_.find(data);
    if (it == preparsed_.end()) {
      misuse.push_back("caps of unknown preparsed data");
      return 0;
    }
    // Goes from the preparsed data to its handle and on to the interface. at() throws if that
    // handle has already been closed.
    const FakeInterface& f = *handles_.at(it->second);
    // Unlike its neighbours this call returns a status code and not a bool. The status goes back
    // as it is, while last_error() gives 13.
    if (f.caps_status != win::CAPS_SUCCESS) return fail(f.caps_status, 13);
    caps = f.caps;
    return win::CAPS_SUCCESS;
  }

  bool free_preparsed_data(win::PreparsedData data) override {
    // erase() returns 0 for a value never handed out or already freed, so a double free is caught
    // too.
    if (!preparsed_.erase(data)) misuse.push_back("freed unknown preparsed data");
    return true;
  }

  bool get_attributes(win::FileHandle file, win::HidAttributes& attributes) override {
    const FakeInterface& f = check_file(file);
    if (f.attributes_error) return fail(false, *f.attributes_error);
    attributes = f.attributes;
    return true;
  }

  bool get_product_string(win::FileHandle file, char16_t* buffer, std::uint32_t bytes) override {
    return string_of(check_file(file).product, buffer, bytes);
  }

  bool get_serial_number_string(win::FileHandle file, char16_t* buffer, std::uint32_t bytes) override {
    return string_of(check_file(file).serial, buffer, bytes);
  }

  // Successful calls leave the code alone, so it means something only right after a failure.
  std::uint32_t last_error() override { return error_; }

  std::string error_message(std::uint32_t code) override {
    static const std::map<std::uint32_t, std::string> texts = {
        {0, "The operation completed successfully."},
        {2, "The system cannot find the file specified."},
        {5, "Access is denied."},
        {13, "The data is invalid."},
        {31, "A device attached to the system is not functioning."},
        {122, "The data area passed to a system call is too small."},
        {1167, "The device is not connected."},
    };
    auto it = texts.find(code);
    // Codes without an entry give an empty text. 4242 is such a code, and its message ends after
    // "[WinError 4242]".
    return it == texts.end() ? std::string() : it->second;
  }

 private:
  static constexpr auto SET = static_cast<win::DeviceInfoSet>(0x5E7);

  // Sets the last error and passes the result through, so one line serves calls that return a
  // bool, a handle or a status.
  template <typename T>
  T fail(T result, std::uint32_t code) {
    error_ = code;
    return result;
  }

  void check_set(win::DeviceInfoSet set) {
    // Only one list value exists, so a second list open at the same time could not be told from
    // the first.
    if (set != SET || sets_destroyed == sets_made) misuse.push_back("call on a device-info list not held");
  }

  // Misuse is noted and a default interface returned, so the run continues and the fixture's
  // TearDown reports it.
  const FakeInterface& check_file(win::FileHandle file) {
    auto it = handles_.find(file);
    if (it == handles_.end()) {
      misuse.push_back("call on a handle not held");
      static const FakeInterface none;
      return none;
    }
    return *it->second;
  }

  const FakeInterface* find(const std::string& path) const {
    for (const auto& f : interfaces) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }

  bool string_of(const std::optional<std::u16string>& text, char16_t* buffer, std::uint32_t bytes) {
    string_buffer_bytes.push_back(bytes);
    if (!text) return fail(false, 31);
    // The size comes in bytes and the text is in 16-bit units: 256 bytes hold 128 units, and a
    // text of 129 is refused.
    const std::size_t units = bytes / 2;
    if (text->size() > units) return fail(false, 122);
    std::memcpy(buffer, text->data(), text->size() * 2);
    // The NUL is written only where there is room. A text that fills the buffer exactly has none,
    // so the reader must stop at the buffer's end.
    if (text->size() < units) buffer[text->size()] = 0;
    return true;
  }

  std::uint32_t error_ = 0;
  std::uintptr_t next_ = 0x100;
  std::map<win::FileHandle, const FakeInterface*> handles_;
  // Maps each piece of preparsed data to the handle it came from, which get_caps() and the check
  // in close_handle() need.
  std::map<win::PreparsedData, win::FileHandle> preparsed_;
};

// The debug log's messages of the backend while the object lives.
class LogCapture {
 public:
  // The old path is saved before the log is redirected, so that the destructor can put it back.
  LogCapture() : old_(VQ_Logger::path()) {
    VQ_Logger::setPath(dir_.file("log"));
    VQ_Logger::setDebug(true);
  }
  ~LogCapture() {
    // Debug output goes off before the old path returns, so no debug entry lands in the old log in
    // between.
    VQ_Logger::setDebug(false);
    VQ_Logger::setPath(old_);
  }
  // Each entry is "<time in 30 columns><title>\n<message>\n\n".
  std::vector<std::string> messages() const {
    std::ifstream in(dir_.file("log"));
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
      // The title is whatever follows column 30. Only on a match does the second getline run,
      // replacing the title with the message's first line; entries with other titles are passed
      // over.
      if (line.size() > 30 && line.substr(30) == "FIDO HID" && std::getline(in, line)) found.push_back(line);
    }
    return found;
  }

 private:
  test::TempDir dir_{"winhid"};
  std::string old_;
};

// A table of interfaces goes into calls, the test drives backend, and TearDown checks that every
// handle, preparsed data and device-info list was given back. Locals of the test body, such as
// connections, are already destroyed by then, so releases made in destructors count.
class WindowsHid : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(calls.misuse, std::vector<std::string>{});
    EXPECT_EQ(calls.open_handles(), 0u) << "a handle was left open";
    EXPECT_EQ(calls.held_preparsed(), 0u) << "preparsed data was left";
    EXPECT_EQ(calls.sets_destroyed, calls.sets_made) << "a device-info list was left";
  }

  static FakeInterface key(std::string path) {
    FakeInterface f;
    f.path = std::move(path);
    return f;
  }

  FakeWinHid calls;
  // Built on calls and declared after it, so it is destroyed first.
  WindowsHidBackend backend{calls};
};

TEST_F(WindowsHid, ListingKeepsFidoInterfacesInOrderAndSkipsTheRest) {
  FakeInterface keyboard = key("\\\\?\\hid#vid_046d&pid_c31c&mi_00#kbd");
  // Usage 0x06 on page 0x01 is a keyboard in the HID usage tables. It is left out without a log
  // line.
  keyboard.caps = {0x06, 0x01, 9, 2, 0};
  FakeInterface other_fido_usage = key("\\\\?\\hid#fido_usage_2");
  other_fido_usage.caps.usage = 0x02;
  FakeInterface no_length = key("\\\\?\\hid#no_length");
  // A reported length of 0 leaves nothing to fetch, so the interface is passed over before the
  // second detail call and without a log line.
  no_length.required = 0;
  FakeInterface no_product = key("\\\\?\\hid#no_product");
  // A missing product name or serial number does not drop the interface; only that field stays
  // unset.
  no_product.product.reset();
  FakeInterface no_serial = key("\\\\?\\hid#no_serial");
  no_serial.serial.reset();
  FakeInterface denied = key("\\\\?\\hid#denied");
  denied.open_error = 5;
  FakeInterface no_preparsed = key("\\\\?\\hid#no_preparsed");
  no_preparsed.preparsed_error = 1167;
  FakeInterface bad_caps = key("\\\\?\\hid#bad_caps");
  bad_caps.caps_status = 0xC0110001;  // HIDP_STATUS_INVALID_PREPARSED_DATA
  FakeInterface no_attributes = key("\\\\?\\hid#no_attributes");
  no_attributes.attributes_error = 31;
  FakeInterface second = key("\\\\?\\hid#vid_3d1a&pid_0853#second");
  second.attributes = {0x3D1A, 0x0853, 0x0200};
  second.caps.input_report_byte_length = 33;  // the driver's lengths carry the report-ID byte
  // The two lengths differ so that a mix-up would show: 33 becomes 32 for input and 17 becomes 16
  // for output.
  second.caps.output_report_byte_length = 17;
  // The last character lies outside the 16-bit range: two UTF-16 units in, four UTF-8 bytes out.
  second.product = u"Schl\u00fcssel \U0001F511";
  second.serial = u"";  // read, and empty
  calls.interfaces = {key("\\\\?\\hid#vid_3d1a&pid_0866#first"),
                      keyboard,
                      other_fido_usage,
                      no_length,
                      denied,
                      no_product,
                      no_preparsed,
                      no_serial,
                      bad_caps,
                      no_attributes,
                      second};
  LogCapture log;

  const std::vector<HidDescriptor> found = backend.list_descriptors();

  const std::vector<HidDescriptor> expected = {
      {"\\\\?\\hid#vid_3d1a&pid_0866#first", 0x3D1A, 0x0866, 64, 64, "Key", "0001"},
      {"\\\\?\\hid#no_product", 0x3D1A, 0x0866, 64, 64, std::nullopt, "0001"},
      {"\\\\?\\hid#no_serial", 0x3D1A, 0x0866, 64, 64, "Key", std::nullopt},
      {"\\\\?\\hid#vid_3d1a&pid_0853#second", 0x3D1A, 0x0853, 32, 16, "Schl\xC3\xBCssel \xF0\x9F\x94\x91", ""},
  };
  EXPECT_EQ(found, expected);
  // Eleven interfaces give eight messages, in table order: four found and four failed. The
  // keyboard, the other FIDO usage and the one without a length are not errors and leave none.
  const std::vector<std::string> lines = {
      "Found CTAP device: \\\\?\\hid#vid_3d1a&pid_0866#first",
      "Failed reading HID descriptor: [WinError 5] Access is denied.",
      "Found CTAP device: \\\\?\\hid#no_product",
      "Failed reading HID descriptor: [WinError 1167] The device is not connected.",
      "Found CTAP device: \\\\?\\hid#no_serial",
      "Failed reading HID descriptor: [WinError 13] The data is invalid.",
      "Failed reading HID descriptor: [WinError 31] A device attached to the system is not functioning.",
      "Found CTAP device: \\\\?\\hid#vid_3d1a&pid_0853#second",
  };
  EXPECT_EQ(log.messages(), lines);

  // The calls as the system wants them.
  EXPECT_EQ(calls.class_devs_flags, win::DEVS_DEVICE_INTERFACE | win::DEVS_PRESENT);
  // Twelve calls for eleven interfaces: the last one fails and ends the enumeration. Each must
  // carry the record's size.
  EXPECT_EQ(calls.enum_sizes,
            std::vector<std::uint32_t>(calls.interfaces.size() + 1, sizeof(win::DeviceInterfaceData)));
  // Per interface a call without a buffer, then (with a length) one with a buffer of that length
  // whose size field holds the record's fixed size.
  ASSERT_EQ(calls.detail_calls.size(), 2 * calls.interfaces.size() - 1);
  // i walks the interfaces and c the recorded calls. Interface 3 made one call where the others
  // made two, which gives 2 * 11 - 1 = 21 in all.
  for (std::size_t i = 0, c = 0; i < calls.interfaces.size(); ++i) {
    EXPECT_EQ(calls.detail_calls[c++].buffer_size, 0u);
    if (i == 3) continue;  // no length: skipped before the second call
    const auto& d = calls.detail_calls[c++];
    EXPECT_EQ(d.buffer_size, win::DETAIL_PATH_OFFSET + calls.interfaces[i].path.size() + 1);
    // The record is a 32-bit size followed by one character: 5 bytes when packed on 32-bit
    // Windows, 8 with the padding on 64-bit.
    EXPECT_EQ(d.size_field, sizeof(void*) == 8 ? 8u : 5u);
  }
  // Every interface with a path was opened once, for its attributes only.
  ASSERT_EQ(calls.opens.size(), calls.interfaces.size() - 1);
  for (const auto& open : calls.opens) {
    // Access 0 allows querying the device without asking to read or write it.
    EXPECT_EQ(open.access, 0u) << open.path;
    EXPECT_EQ(open.share, win::SHARE_READ | win::SHARE_WRITE);
    EXPECT_EQ(open.creation, win::CREATE_OPEN_EXISTING);
    EXPECT_EQ(open.flags, 0u);
  }
  // Two strings for each of the four listed devices make eight calls, so no string is asked of an
  // interface that ends up left out.
  EXPECT_EQ(calls.string_buffer_bytes, std::vector<std::uint32_t>(2 * found.size(), 256));
}

// An interface that cannot be opened or described is logged and skipped, but a detail call that
// goes wrong throws out of list_descriptors(), even though a good interface was already found.
TEST_F(WindowsHid, DetailCallsThatMisbehaveFailTheWholeListing) {
  struct Case {
    const char* name;
    std::function<void(FakeInterface&)> fault;
    std::uint32_t code;
    const char* text;
  };
  // In the first case the call that should have failed succeeded, so the error raised carries the
  // last error of that moment, 0.
  const Case cases[] = {
      {"the call without a buffer succeeds", [](FakeInterface& f) { f.first_detail_succeeds = true; }, 0,
       "[WinError 0] The operation completed successfully."},
      {"the call with the buffer fails", [](FakeInterface& f) { f.detail_error = 5; }, 5,
       "[WinError 5] Access is denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWinHid local;
    FakeInterface bad = key("\\\\?\\hid#bad");
    c.fault(bad);
    // The bad interface sits between two good ones: a single open then proves that the first was
    // handled and the third never reached.
    local.interfaces = {key("\\\\?\\hid#good"), bad, key("\\\\?\\hid#after")};
    WindowsHidBackend b(local);
    try {
      b.list_descriptors();
      ADD_FAILURE() << "the listing succeeded";
    } catch (const WindowsError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
    // The list must be released although an exception left the listing.
    EXPECT_EQ(local.sets_destroyed, 1u);
    EXPECT_EQ(local.open_handles(), 0u);
    EXPECT_EQ(local.held_preparsed(), 0u);
    EXPECT_EQ(local.opens.size(), 1u);  // nothing after the failing interface was looked at
    EXPECT_EQ(local.misuse, std::vector<std::string>{});
  }
}

TEST_F(WindowsHid, ListingWithoutAnInterfaceSetIsEmpty) {
  calls.no_set = true;
  calls.interfaces = {key("\\\\?\\hid#key")};
  EXPECT_TRUE(backend.list_descriptors().empty());
  // No enumeration is tried on the invalid set, and it is not passed to the destroy call either.
  EXPECT_TRUE(calls.enum_sizes.empty());
  EXPECT_EQ(calls.sets_destroyed, 0u);
}

// The faults that a listing skips come out of get_descriptor() as exceptions: NotCtapDevice for a
// wrong usage, WindowsError with the system's code for a failed call.
TEST_F(WindowsHid, DescriptorFailuresCarryTheWindowsErrorAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void(FakeInterface&)> fault;
    std::uint32_t code;  // 0: not a CTAP device
    const char* text;
  };
  const Case cases[] = {
      {"keyboard",
       [](FakeInterface& f) {
         f.caps = {0x06, 0x01, 9, 2, 0};
       },
       0, "Not a CTAP device"},
      {"FIDO page, other usage", [](FakeInterface& f) { f.caps.usage = 0x02; }, 0, "Not a CTAP device"},
      {"open refused", [](FakeInterface& f) { f.open_error = 5; }, 5, "[WinError 5] Access is denied."},
      {"no preparsed data", [](FakeInterface& f) { f.preparsed_error = 1167; }, 1167,
       "[WinError 1167] The device is not connected."},
      {"caps refused", [](FakeInterface& f) { f.caps_status = 0xC0110001; }, 13, "[WinError 13] The data is invalid."},
      {"no attributes", [](FakeInterface& f) { f.attributes_error = 4242; }, 4242, "[WinError 4242]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeInterface f = key("\\\\?\\hid#one");
    c.fault(f);
    calls.interfaces = {f};
    try {
      backend.get_descriptor(f.path);
      ADD_FAILURE() << "described";
    } catch (const NotCtapDevice& e) {
      // Fails if a case that expects a Windows error was reported as a foreign device.
      EXPECT_EQ(c.code, 0u);
      EXPECT_STREQ(e.what(), c.text);
    } catch (const WindowsError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
    // Checked after every case, so a leak is pinned to the fault that caused it.
    EXPECT_EQ(calls.open_handles(), 0u);
    EXPECT_EQ(calls.held_preparsed(), 0u);
  }
}

TEST_F(WindowsHid, DeviceStringsBecomeUtf8UpToTheirFirstNul) {
  struct Case {
    std::u16string product;
    std::optional<std::string> name;
  };
  // The second entry gives its length because the plain literal would end at the embedded NUL.
  // Each lone surrogate becomes U+FFFD, the bytes EF BF BD, and the text around it is kept.
  const Case cases[] = {
      {u"Key", "Key"},
      {std::u16string(u"Key\0junk", 8), "Key"},
      {u"", ""},
      {u"\u00e9\u4e2d\U0001F511", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x94\x91"},
      {u"a\xD800z", "a\xEF\xBF\xBDz"},  // a lone surrogate cannot be encoded
      {u"a\xDC00", "a\xEF\xBF\xBD"},
      {std::u16string(128, u'x'), std::string(128, 'x')},  // the whole buffer, no NUL
  };
  for (const Case& c : cases) {
    FakeInterface f = key("\\\\?\\hid#one");
    f.product = c.product;
    calls.interfaces = {f};
    EXPECT_EQ(backend.get_descriptor(f.path).product_name, c.name);
  }
  FakeInterface too_long = key("\\\\?\\hid#one");
  // 129 units need 258 bytes and the buffer has 256, so the call fails. The name is then unset,
  // not cut short, and the descriptor is still returned.
  too_long.product = std::u16string(129, u'x');  // the driver refuses a string the buffer cannot hold
  calls.interfaces = {too_long};
  EXPECT_EQ(backend.get_descriptor(too_long.path).product_name, std::nullopt);
}

TEST_F(WindowsHid, ConnectionAddsAndDropsTheReportId) {
  calls.interfaces = {key("\\\\?\\hid#key")};
  const HidDescriptor d = backend.get_descriptor("\\\\?\\hid#key");
  auto conn = backend.open_connection(d);
  // The first open came from get_descriptor(), the second is the connection's own. Only that one
  // asks for read and write access.
  ASSERT_EQ(calls.opens.size(), 2u);
  EXPECT_EQ(calls.opens[1].access, win::ACCESS_READ | win::ACCESS_WRITE);
  EXPECT_EQ(calls.opens[1].share, win::SHARE_READ | win::SHARE_WRITE);
  EXPECT_EQ(calls.opens[1].creation, win::CREATE_OPEN_EXISTING);
  EXPECT_EQ(calls.opens[1].flags, 0u);  // synchronous

  Bytes packet(64);
  // Runs from 0xA0 to 0xDF and so holds no zero byte, which keeps the report ID put in front apart
  // from the data.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(0xA0 + i);
  conn->write_packet(packet);
  Bytes report = {0x00};
  report.insert(report.end(), packet.begin(), packet.end());
  EXPECT_EQ(calls.writes, std::vector<Bytes>{report});

  Bytes input = {0x00};
  // The data itself starts with 0x00, so stripping every leading zero, and not just the one
  // report-ID byte, would show.
  for (int i = 0; i < 64; ++i) input.push_back(static_cast<std::uint8_t>(i));
  calls.reports = {input};
  EXPECT_EQ(conn->read_packet(), Bytes(input.begin() + 1, input.end()));
  // The read asks for the 64 bytes of the packet and one for the report ID.
  EXPECT_EQ(calls.read_sizes, std::vector<std::uint32_t>{65});

  conn->close();
  EXPECT_EQ(calls.open_handles(), 0u);
  conn->close();  // harmless
  // After close() both directions throw before any Windows call is made: a call with the old
  // handle would be noted as misuse, and the count of writes stays at 1.
  EXPECT_THROW(conn->read_packet(), Failure);
  EXPECT_THROW(conn->write_packet(packet), Failure);
  EXPECT_EQ(calls.writes.size(), 1u);
}

TEST_F(WindowsHid, ConnectionFailuresGiveTheirTexts) {
  calls.interfaces = {key("\\\\?\\hid#key"), key("\\\\?\\hid#gone")};
  calls.interfaces[1].open_error = 2;
  // Written out by hand, so no describing open takes place. The connection takes its packet sizes
  // from here.
  const HidDescriptor d{"\\\\?\\hid#key", 0x3D1A, 0x0866, 64, 64, std::nullopt, std::nullopt};
  // Returns the text of a Failure. Windows errors come through here as well, so WindowsError has
  // to remain a kind of Failure. Any other exception passes through and fails the test.
  auto what = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const Failure& e) {
      return e.what();
    }
    return "no failure";
  };
  auto conn = backend.open_connection(d);
  const Bytes packet(64, 0x11);

  calls.write_short_by = 5;
  // A 64-byte packet goes out as 65 bytes, and 65 - 5 = 60 are reported as written.
  EXPECT_EQ(what([&] { conn->write_packet(packet); }), "Failed to write complete packet.  Expected 65, but got 60");
  calls.write_short_by = 0;
  calls.write_error = 1167;
  EXPECT_EQ(what([&] { conn->write_packet(packet); }), "[WinError 1167] The device is not connected.");
  calls.write_error.reset();

  // 64 bytes are refused too: that would be a whole packet, but with the report ID a report has
  // 65.
  for (std::size_t size : {0, 1, 64}) {  // anything short of a whole report, the report ID included
    calls.reports = {Bytes(size, 0x22)};
    EXPECT_EQ(what([&] { (void)conn->read_packet(); }), "Failed to read full length report from device.") << size;
  }
  calls.read_error = 1167;
  EXPECT_EQ(what([&] { (void)conn->read_packet(); }), "[WinError 1167] The device is not connected.");
  try {
    (void)conn->read_packet();
  } catch (const WindowsError& e) {
    EXPECT_EQ(e.code(), 1167u);
  }

  EXPECT_EQ(what([&] {
              backend.open_connection({"\\\\?\\hid#gone", 0, 0, 64, 64, {}, {}});
            }),
            "[WinError 2] The system cannot find the file specified.");
  conn.reset();  // the destructor closes the handle (TearDown checks it)
}

// The CTAPHID device runs its INIT handshake and a PING over the connection, the key answering
// each request on the channel it assigns.
TEST_F(WindowsHid, CtapHidDeviceRunsOverTheConnection) {
  FakeInterface f = key("\\\\?\\hid#key");
  calls.interfaces = {f};
  // Plays the key. It runs inside each write and queues one answer report, so the device finds it
  // at its next read.
  calls.on_write = [&](const Bytes& report) {
    ASSERT_EQ(report.size(), 65u);
    ASSERT_EQ(report[0], 0x00);
    Bytes answer = {0x00};  // report ID, then the packet
    // The four bytes after the report ID are the channel, sent back unchanged so that the device
    // accepts the answer as its own.
    answer.insert(answer.end(), report.begin() + 1, report.begin() + 5);
    const std::uint8_t cmd = report[5];
    // The length is big-endian: 0x00 0x05 means 5 bytes. The payload is taken from this one
    // report, so a message may hold at most 57 bytes, which the requests of this test stay within.
    const std::size_t bcnt = (report[6] << 8) | report[7];
    Bytes payload(report.begin() + 8, report.begin() + 8 + bcnt);
    // An INIT answer repeats the request's 8-byte nonce and adds 9 bytes: the new channel
    // 0xCAFE0001, protocol version 2, device version 5.4.3 and the capabilities 0x05. With the
    // nonce that makes 17.
    if (cmd == (TYPE_INIT | 0x06)) {
      payload.insert(payload.end(), {0xCA, 0xFE, 0x00, 0x01, 2, 5, 4, 3, 0x05});
    }
    answer.push_back(cmd);
    answer.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    answer.push_back(static_cast<std::uint8_t>(payload.size()));
    answer.insert(answer.end(), payload.begin(), payload.end());
    // Padded to a whole report, since the connection refuses anything shorter.
    answer.resize(65, 0x00);
    calls.reports.push_back(answer);
  };
  // The registration is process-wide and points at a fixture member, so it is taken back on both
  // paths, or it would outlive the backend. The opened device keeps working afterwards through its
  // own connection.
  set_hid_backend(&backend);
  std::unique_ptr<CtapHidDevice> device;
  try {
    device = open_device(f.path);
  } catch (...) {
    set_hid_backend(nullptr);
    throw;
  }
  set_hid_backend(nullptr);
  EXPECT_EQ(device->channel_id(), 0xCAFE0001u);
  EXPECT_EQ(device->capabilities(), 0x05);
  EXPECT_EQ(device->product_name(), "Key");
  const Bytes hello = {'H', 'e', 'l', 'l', 'o'};
  // PING has no case of its own in the callback: the payload goes back as it came, now on the
  // channel assigned by INIT.
  EXPECT_EQ(device->ping(hello), hello);
  device->close();
}

}  // namespace
}  // namespace varkel::fido2::hid
