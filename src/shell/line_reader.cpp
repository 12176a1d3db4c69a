// The line buffering of the shell's reader: bounds, wiping, line ends and the rule for lines that
// are too long. Waiting and reading are the system's (line_input.hpp).
#include <algorithm>
#include <cstring>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "shell/line_editor.hpp"
#include "shell/line_input.hpp"
#include "shell/line_reader.hpp"

namespace varkel {
namespace {

constexpr std::size_t kReadChunk = 65536;
// Room kept for lines after a longer one has gone.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

LineReader::~LineReader() { wipe(buffer_.data(), buffer_.size()); }

void LineReader::edit_on_terminal(const std::vector<GroupSpec>& groups) {
  if (!editor_ && detail::is_standard_input(fd_)) editor_ = LineEditor::open(groups, max_line_);
}

void LineReader::reserve(std::size_t n) {
  if (buffer_.size() + n <= buffer_.capacity()) return;
  std::vector<char> bigger;
  bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + n));
  bigger.assign(buffer_.begin(), buffer_.end());
  wipe(buffer_.data(), buffer_.size());
  buffer_.swap(bigger);
}

void LineReader::compact() {
  if (start_ == 0) return;
  // The lines before start_ were wiped as they were taken; what moves down leaves a copy
  // behind, wiped here.
  const std::size_t rest = buffer_.size() - start_;
  std::memmove(buffer_.data(), buffer_.data() + start_, rest);
  wipe(buffer_.data() + rest, buffer_.size() - rest);
  buffer_.resize(rest);
  scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
  start_ = 0;
  if (buffer_.capacity() > kKeepCapacity && rest <= kReadChunk) {
    // After a line of many megabytes the shell need not hold their room for the rest of its life.
    std::vector<char> smaller;
    smaller.reserve(2 * kReadChunk);
    smaller.assign(buffer_.begin(), buffer_.end());
    wipe(buffer_.data(), buffer_.size());
    buffer_.swap(smaller);
  }
}

ReadStatus LineReader::next(std::string_view prompt, std::string& line) {
  if (editor_) return editor_->read(prompt, line);
  console::write_stdout(prompt);
  for (;;) {
    char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const auto* nl =
        size > scanned_ ? static_cast<const char*>(std::memchr(data + scanned_, '\n', size - scanned_)) : nullptr;
    if (nl != nullptr) {
      // Lines are taken from the front by moving start_; the buffer is compacted only when more
      // input is read, so a burst of short lines costs no copying per line.
      const std::size_t at = static_cast<std::size_t>(nl - data);
      std::size_t length = at - start_;
      if (length > 0 && data[at - 1] == '\r') --length;
      const bool too_long = dropping_ || length > max_line_;
      if (!too_long) line.assign(data + start_, length);
      wipe(data + start_, at + 1 - start_);
      start_ = scanned_ = at + 1;
      dropping_ = false;
      return too_long ? ReadStatus::TooLong : ReadStatus::Line;
    }
    scanned_ = size;
    // One byte more than the bound may still be the carriage return of a CR LF.
    if (dropping_ || size - start_ > max_line_ + 1) {
      wipe(data + start_, size - start_);
      start_ = size;
      dropping_ = true;
    }
    compact();
    if (eof_) {
      if (dropping_) {
        dropping_ = false;
        return ReadStatus::TooLong;
      }
      if (buffer_.empty()) return ReadStatus::End;
      const bool too_long = buffer_.size() > max_line_;
      if (!too_long) line.assign(buffer_.data(), buffer_.size());
      wipe(buffer_.data(), buffer_.size());
      buffer_.clear();
      scanned_ = 0;
      return too_long ? ReadStatus::TooLong : ReadStatus::Line;
    }
    if (detail::wait_for_input(fd_) == detail::Wait::Interrupted) {
      console::write_stdout(prompt);
      continue;
    }
    reserve(kReadChunk);
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    const detail::InputRead got = detail::read_input(fd_, buffer_.data() + old, kReadChunk);
    buffer_.resize(old + (got.status == detail::Input::Data ? got.bytes : 0));
    if (got.status == detail::Input::End) eof_ = true;
  }
}

}  // namespace varkel
