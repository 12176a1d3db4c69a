#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "shell/line_reader.hpp"

namespace varkel {
namespace {

// What a reader with a bound of 8 bytes makes of the input, one entry per next():
// the line, "<too long>" or "<end>".
std::vector<std::string> read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view left(input);
    while (!left.empty()) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> got;
  {
    LineReader reader(fds[0], 8);
    for (;;) {
      std::string line = "stale";
      const ReadStatus status = reader.next("", line);
      if (status == ReadStatus::End) break;
      got.push_back(status == ReadStatus::TooLong ? "<too long>" : line);
    }
  }
  writer.join();
  ::close(fds[0]);
  return got;
}

TEST(LineReader, LinesAboveTheBoundAreRefusedUpToTheirLineEnd) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(read_all("12345678\n123456789\nok\n"), (Lines{"12345678", "<too long>", "ok"}));
  EXPECT_EQ(read_all("12345678\r\n\r\n\n"), (Lines{"12345678", "", ""}));  // CR LF is a line end
  EXPECT_EQ(read_all("123456789\r\nok"), (Lines{"<too long>", "ok"}));     // a last line without one
  EXPECT_EQ(read_all("ok\n" + std::string(300000, 'x') + "\nnext\n"), (Lines{"ok", "<too long>", "next"}));
  EXPECT_EQ(read_all(std::string(300000, 'x')), (Lines{"<too long>"}));  // cut off by the end of input
  EXPECT_EQ(read_all("123456789"), (Lines{"<too long>"}));
  EXPECT_EQ(read_all(""), (Lines{}));
  EXPECT_EQ(read_all(std::string("a\0b\n", 4)), (Lines{std::string("a\0b", 3)}));
}

}  // namespace
}  // namespace varkel
