// Report-descriptor scan and the HID backends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <system_error>

#include "fido2/hid/platform_backend.hpp"
#include "platform/real_backends.hpp"
#include "support/temp_dir.hpp"

namespace varkel::fido2::hid {
namespace {

using test::TempDir;

// The tests below edit and cut this descriptor by offset: byte 14 starts the input's Report Size,
// byte 15 is its value, and byte 31 starts the Output item. Inserting or removing an item here
// means adjusting those numbers.
const Bytes kFido = {
    0x06, 0xD0, 0xF1,                                                  // Usage Page (FIDO)
    0x09, 0x01,                                                        // Usage (CTAPHID)
    0xA1, 0x01,                                                        // Collection
    0x09, 0x20,                                                        // Usage (data in)
    0x15, 0x00,                                                        // Logical Minimum
    0x26, 0xFF, 0x00,                                                  // Logical Maximum 255
    0x75, 0x08,                                                        // Report Size 8
    0x95, 0x40,                                                        // Report Count 64
    0x81, 0x02,                                                        // Input
    0x09, 0x21,                                                        // Usage (data out)
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02,  // Output
    0xC0,                                                              // End Collection
};

// Gives both outcomes as one string, "in/out" or the failure text, so a single comparison covers
// either. An exception of another type is not caught and fails the test.
std::string failure_of(std::span<const std::uint8_t> d) {
  try {
    auto [in, out] = parse_report_descriptor(d);
    return std::to_string(in) + "/" + std::to_string(out);
  } catch (const NotFidoDevice& e) {
    return e.what();
  }
}

TEST(ReportDescriptor, FindsFidoReportSizes) {
  // Size times count in bits, divided by eight: 8 * 64 / 8 = 64 bytes in both directions.
  EXPECT_EQ(parse_report_descriptor(kFido), (std::pair<std::uint64_t, std::uint64_t>{64, 64}));

  // A four-byte item before the input's Report Size keeps the scan aligned.
  Bytes wide = kFido;
  // The low two bits of an item's first byte give its data length, and 3 stands for four bytes. A
  // scan that skipped three would take 0x7F for the next item and lose the Report Size behind it.
  const Bytes logical_max = {0x27, 0xFF, 0xFF, 0xFF, 0x7F};
  wide.insert(wide.begin() + 14, logical_max.begin(), logical_max.end());
  EXPECT_EQ(failure_of(wide), "64/64");

  // Sizes in bits, rounded down to whole bytes.
  Bytes odd = kFido;
  odd[15] = 0x07;  // Report Size 7
  // 7 * 64 = 448 bits are 56 bytes. The output keeps 64 because it has a Report Size of its own.
  EXPECT_EQ(failure_of(odd), "56/64");
}

TEST(ReportDescriptor, RejectsOtherInterfacesAndCutDescriptors) {
  Bytes keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x08,
                    0x81, 0x02, 0x95, 0x05, 0x75, 0x01, 0x91, 0x02, 0xC0};
  EXPECT_EQ(failure_of(keyboard), "Not a FIDO device");
  Bytes keyboard_then_fido = keyboard;
  keyboard_then_fido.insert(keyboard_then_fido.end(), kFido.begin(), kFido.end());
  // A complete FIDO collection behind a keyboard's does not turn the interface into a FIDO device.
  EXPECT_EQ(failure_of(keyboard_then_fido), "Not a FIDO device");

  // What is left describes the input in full and ends after the output's Report Count, so one
  // direction alone is not enough.
  const Bytes cut(kFido.begin(), kFido.begin() + 31);  // before the Output item
  EXPECT_EQ(failure_of(cut), "Not a FIDO device");
  EXPECT_EQ(failure_of(Bytes{}), "Not a FIDO device");
  // Every prefix either fails cleanly or gives the full answer; item data past the end reads as zero.
  for (std::size_t n = 0; n <= kFido.size(); ++n) {
    // This rules out a third outcome, such as a size of 0 or a number from half an item.
    const std::string r = failure_of(std::span(kFido).first(n));
    EXPECT_TRUE(r == "Not a FIDO device" || r == "64/64") << n << ": " << r;
  }
  // The first item announces two data bytes and has one. With zero for the missing byte the usage
  // page is 0x00D0 and not 0xF1D0.
  EXPECT_EQ(failure_of(Bytes{0x06, 0xD0}), "Not a FIDO device");
  // Huge counts and sizes do not overflow.
  const Bytes huge = {0x06, 0xD0, 0xF1, 0x09, 0x01, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x77, 0xFF,
                      0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x95, 0x40, 0x75, 0x08, 0x91, 0x02};
  // The square of 0xFFFFFFFF is just below 2^64, so 64 unsigned bits hold it, while 32 bits would
  // wrap to 1. The output's count and size come later and replace the huge ones, hence 64.
  EXPECT_EQ(failure_of(huge), std::to_string(0xFFFFFFFFULL * 0xFFFFFFFFULL / 8) + "/64");
}

// A FIFO takes the place of the hidraw node. Linux opens one for reading and writing without
// waiting for a partner, so connection and test can open it one after the other in a single
// thread.
TEST(LinuxBackend, ConnectionWritesReportNumberAndReadsOneReport) {
  TempDir dir;
  const std::string fifo = dir.path() + "/hidraw0";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HidDescriptor d{fifo, 1, 2, 64, 64, std::nullopt, std::nullopt};
  auto hidraw = platform::make_hidraw(dir.path());
  PlatformHidBackend backend(*hidraw);
  auto conn = backend.open_connection(d);
  // Non-blocking, so that a packet that was not written makes the read below fail and does not
  // hang the test.
  const int peer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(peer, 0);

  Bytes packet(64);
  // The bytes run from 1 to 64 with no zero among them, so the report number 0 in front cannot be
  // mistaken for packet data.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i + 1);
  conn->write_packet(packet);
  std::uint8_t buf[200];
  ASSERT_EQ(::read(peer, buf, sizeof buf), 65);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(Bytes(buf + 1, buf + 65), packet);

  // Both directions share the one FIFO. The read above had to empty it first, or the connection
  // would see its own packet here.
  EXPECT_FALSE(conn->wait_readable(0));
  Bytes report(100, 0xAB);
  ASSERT_EQ(::write(peer, report.data(), report.size()), 100);
  EXPECT_TRUE(conn->wait_readable(0));
  EXPECT_EQ(conn->read_packet(), Bytes(64, 0xAB));  // at most one input report
  ::close(peer);
  conn->close();
  // A second close has to pass without an error; reading after it fails as an ordinary Failure.
  conn->close();
  EXPECT_THROW(conn->read_packet(), Failure);
}

// Listing leaves out a node that fails and returns an empty list when the directory is missing.
// Asking for one path by name reports the failure instead, because the caller meant that node.
TEST(LinuxBackend, ListingSkipsNodesItCannotDescribe) {
  TempDir dir;
  for (const char* name : {"hidraw0", "hidraw1", "tty0"}) {
    std::FILE* f = std::fopen((dir.path() + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  auto hidraw = platform::make_hidraw(dir.path());
  PlatformHidBackend backend(*hidraw);
  EXPECT_TRUE(backend.list_descriptors().empty());  // regular files refuse the hidraw ioctls
  EXPECT_THROW(backend.get_descriptor(dir.path() + "/hidraw0"), std::system_error);
  EXPECT_THROW(backend.get_descriptor(dir.path() + "/missing"), std::system_error);
  EXPECT_THROW(backend.open_connection(HidDescriptor{dir.path() + "/missing", 0, 0, 64, 64, {}, {}}),
               std::system_error);
  auto nowhere = platform::make_hidraw(dir.path() + "/missing");
  EXPECT_TRUE(PlatformHidBackend(*nowhere).list_descriptors().empty());
}

// A seam with nodes described by a table.
class FakeSeam : public platform::FidoHid {
 public:
  // Kept apart from nodes on purpose: a path listed here without an entry there makes describe()
  // fail, like a node the user may not open.
  std::vector<std::string> paths;
  std::map<std::string, platform::HidNodeInfo> nodes;
  std::vector<Bytes> written;
  std::vector<Bytes> reports;
  // How many bytes short of the full length a write claims to have been; 0 reports a complete
  // write.
  std::size_t short_by = 0;

  std::vector<std::string> list_paths() override { return paths; }
  platform::HidNodeInfo describe(const std::string& path) override {
    auto it = nodes.find(path);
    if (it == nodes.end()) throw std::system_error(std::make_error_code(std::errc::permission_denied), path);
    return it->second;
  }
  std::unique_ptr<platform::HidNode> open(const std::string& path) override;
};

// Keeps a reference to the seam and not a copy, so the seam has to outlive the connections opened
// through it; the tests declare it first.
class FakeNode : public platform::HidNode {
 public:
  explicit FakeNode(FakeSeam& s) : s_(s) {}
  std::size_t write(std::span<const std::uint8_t> data) override {
    s_.written.emplace_back(data.begin(), data.end());
    return data.size() - s_.short_by;
  }
  std::vector<std::uint8_t> read(std::size_t max_size, int timeout_ms) override {
    if (s_.reports.empty()) {
      // A negative timeout means waiting without limit. No other thread would queue a report, so
      // this throws where a real node would hang.
      if (timeout_ms < 0) throw std::logic_error("would block forever");
      return {};
    }
    Bytes r = s_.reports.front();
    s_.reports.erase(s_.reports.begin());
    // The report is already off the queue, so what exceeds max_size is lost and does not show up
    // in the next read.
    if (r.size() > max_size) r.resize(max_size);
    return r;
  }
  void close() override {}

 private:
  FakeSeam& s_;
};

// Defined down here because it creates a FakeNode, which has to be a complete type by then.
std::unique_ptr<platform::HidNode> FakeSeam::open(const std::string& path) {
  if (!nodes.count(path)) throw std::system_error(std::make_error_code(std::errc::no_such_device), path);
  return std::make_unique<FakeNode>(*this);
}

// Three of the five nodes drop out for different reasons: vkey:0 cannot be described, vkey:1 has
// another usage page, and the product name of vkey:3 is not valid UTF-8. None of them stops the
// listing.
TEST(PlatformBackend, ListsFidoNodesOnly) {
  FakeSeam seam;
  seam.paths = {"vkey:0", "vkey:1", "vkey:2", "vkey:3", "vkey:4"};
  seam.nodes["vkey:1"] = {"vkey:1", 0x3D1A, 0x0853, std::nullopt, std::nullopt, Bytes{0x05, 0x01, 0x09, 0x06}};
  seam.nodes["vkey:2"] = {"vkey:2", 0x3D1A, 0x0866, "Key", "0001", kFido};
  seam.nodes["vkey:3"] = {"vkey:3", 0x3D1A, 0x0866, std::string("\xff"), std::nullopt, kFido};
  seam.nodes["vkey:4"] = {"vkey:4", 0x3D1A, 0x0853, std::string(), std::nullopt, kFido};
  PlatformHidBackend backend(seam);
  const auto found = backend.list_descriptors();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (HidDescriptor{"vkey:2", 0x3D1A, 0x0866, 64, 64, "Key", "0001"}));
  EXPECT_EQ(found[1].path, "vkey:4");
  EXPECT_EQ(found[1].product_name, std::nullopt);  // an empty name is absent
  // Asked for by path, the nodes that the listing passed over say why: one is not a FIDO device,
  // the other cannot be described.
  EXPECT_THROW(backend.get_descriptor("vkey:1"), NotFidoDevice);
  EXPECT_THROW(backend.get_descriptor("vkey:0"), std::system_error);
}

TEST(PlatformBackend, ConnectionFramesReportsAndWaits) {
  FakeSeam seam;
  seam.nodes["vkey:2"] = {"vkey:2", 0x3D1A, 0x0866, std::nullopt, std::nullopt, kFido};
  PlatformHidBackend backend(seam);
  auto conn = backend.open_connection(backend.get_descriptor("vkey:2"));
  conn->write_packet(Bytes(64, 0x11));
  ASSERT_EQ(seam.written.size(), 1u);
  EXPECT_EQ(seam.written[0].size(), 65u);
  EXPECT_EQ(seam.written[0][0], 0x00);
  EXPECT_FALSE(conn->wait_readable(10));
  seam.reports.push_back(Bytes(64, 0x22));
  EXPECT_TRUE(conn->wait_readable(10));
  // The seam can wait only by reading, which takes the report off its queue. The connection must
  // therefore hold on to it until read_packet, or this second wait would find nothing.
  EXPECT_TRUE(conn->wait_readable(10));  // the waiting report is kept, not read twice
  EXPECT_EQ(conn->read_packet(), Bytes(64, 0x22));
  // The node now claims 64 of the 65 bytes, and a partly written packet must not pass as sent.
  seam.short_by = 1;
  try {
    conn->write_packet(Bytes(64, 0x11));
    FAIL();
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "failed to write entire packet");
  }
  EXPECT_THROW(backend.open_connection(HidDescriptor{"vkey:9", 0, 0, 64, 64, {}, {}}), std::system_error);
}

}  // namespace
}  // namespace varkel::fido2::hid
