// The framing between the virtual backends and the virtual key: every length is
// bounded and every broken frame is refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/vkey_wire.hpp"

namespace {

namespace wire = varkel::platform::wire;
using Bytes = std::vector<std::uint8_t>;

TEST(Wire, FieldsRoundTrip) {
  wire::Writer w(wire::HID_READ);
  w.u8(0xAB).u16(0x1234).u32(0xDEADBEEF).i32(-7).bytes(Bytes{1, 2, 3}).str("héllo").bytes(Bytes{});
  ASSERT_EQ(w.body()[0], wire::HID_READ);
  wire::Reader r(std::span(w.body()).subspan(1));
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.i32(), -7);
  EXPECT_EQ(r.bytes(), (Bytes{1, 2, 3}));
  EXPECT_EQ(r.str(), "héllo");
  EXPECT_TRUE(r.bytes().empty());
  EXPECT_TRUE(r.done());
  EXPECT_THROW(r.u8(), wire::WireError);
}

TEST(Wire, ReaderRefusesLengthsBeyondTheData) {
  struct Case {
    Bytes payload;
    const char* what;
  };
  for (auto& c : {Case{{0, 0, 0, 5, 1, 2}, "length past the end"}, Case{{0xFF, 0xFF, 0xFF, 0xFF}, "huge length"},
                  Case{{0, 0}, "length cut short"}}) {
    wire::Reader r(c.payload);
    EXPECT_THROW(r.bytes(), wire::WireError) << c.what;
  }
  Bytes long_text = {0, 0, 0x20, 0x00};
  long_text.resize(4 + 0x2000, 'a');
  wire::Reader r(long_text);
  EXPECT_THROW(r.str(4096), wire::WireError);  // longer than the caller allows
}

class Pair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  void TearDown() override {
    for (int f : fd_)
      if (f >= 0) ::close(f);
  }
  void raw(const Bytes& b) { ASSERT_EQ(::write(fd_[0], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  int fd_[2] = {-1, -1};
};

TEST_F(Pair, FramesSurviveSplitWrites) {
  wire::Writer w(wire::CONTROL);
  w.str("plug full");
  Bytes framed = {0, 0, 0, static_cast<std::uint8_t>(w.body().size())};
  framed.insert(framed.end(), w.body().begin(), w.body().end());
  for (std::uint8_t b : framed) raw({b});  // one byte at a time
  auto f = wire::recv_frame(fd_[1], 1000);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, w.body());
  EXPECT_TRUE(wire::send_frame(fd_[0], w.body()));
  EXPECT_EQ(wire::recv_frame(fd_[1], 1000), w.body());
}

TEST_F(Pair, BrokenFramesAreRefused) {
  raw({0, 0, 0, 0});  // empty frame
  EXPECT_THROW(wire::recv_frame(fd_[1], 1000), wire::WireError);
  raw({0x7F, 0xFF, 0xFF, 0xFF});  // beyond the bound
  EXPECT_THROW(wire::recv_frame(fd_[1], 1000), wire::WireError);
  raw({0, 0, 0, 10, 1, 2, 3});  // announced 10, then the peer goes away
  ::shutdown(fd_[0], SHUT_WR);
  EXPECT_THROW(wire::recv_frame(fd_[1], 1000), wire::WireError);
  EXPECT_FALSE(wire::recv_frame(fd_[1], 100));  // clean end of stream
}

TEST_F(Pair, WaitsEndAndSendsAreBounded) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wire::recv_frame(fd_[1], 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_FALSE(wire::send_frame(fd_[0], Bytes{}));
  EXPECT_FALSE(wire::send_frame(fd_[0], Bytes(wire::MAX_FRAME + 1, 0)));
  ::close(fd_[1]);
  fd_[1] = -1;
  EXPECT_FALSE(wire::send_frame(fd_[0], Bytes{1}));  // peer gone: false, no SIGPIPE
}

TEST(Wire, ConnectToMissingOrOverlongPathFails) {
  EXPECT_EQ(wire::connect_unix("/nonexistent/dir/sock"), -1);
  EXPECT_EQ(wire::connect_unix(std::string(200, 'x')), -1);
  EXPECT_EQ(wire::connect_unix(""), -1);
}

}  // namespace
