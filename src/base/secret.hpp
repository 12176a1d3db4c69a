#pragma once
// A byte buffer that holds a secret (a padded PIN, a management key, private key parts) and is
// wiped when it goes. Copies are not allowed, so no stray copy outlives the owner.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varkel {

// Keeps the process's memory, which holds the line's PINs and keys, out of core dumps and away
// from other processes of the user: called first thing in main, before any secret is read.
// Linux: the process is made non-dumpable (no core is written, no debugger of the user may
// attach, its /proc files are root's) and its core size limit is set to zero; other POSIX
// systems: the core size limit only; Windows: nothing (secret_win.cpp says why).
void keep_out_of_core_dumps();

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

// Overwrites a text's whole buffer (its capacity, not only its length) and empties it.
void wipe(std::string& text);

// What a file is read through: the read buffer is wiped when the reading ends, and so is the
// text read so far unless the reading kept it (`keep()`), so an abandoned read leaves nothing.
class ReadWiper {
 public:
  ReadWiper(std::span<char> buffer, std::string& out) : buffer_(buffer), out_(out) {}
  ~ReadWiper() {
    wipe(buffer_.data(), buffer_.size());
    if (!kept_) wipe(out_);
  }
  ReadWiper(const ReadWiper&) = delete;
  ReadWiper& operator=(const ReadWiper&) = delete;
  void keep() { kept_ = true; }

 private:
  std::span<char> buffer_;
  std::string& out_;
  bool kept_ = false;
};

// A text that holds a secret (a PIN, a password, a key in hex): made with one allocation of its
// final size and wiped, buffer and all, when it goes. It stands wherever a const std::string& is
// wanted, so passing it on makes no copy.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) {
    text_.reserve(text.size());
    text_.assign(text);
  }
  // Takes a text over (a short one's bytes, which stay inside the old object, are wiped there).
  explicit SecretText(std::string&& text) : text_(std::move(text)) { wipe(text); }
  ~SecretText() { wipe(text_); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // A short text lives inside the object: what the move leaves behind there is wiped too.
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT: the point of the type
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

class SecretBytes {
 public:
  using Bytes = std::vector<std::uint8_t>;
  SecretBytes() = default;
  explicit SecretBytes(Bytes data) : data_(std::move(data)) {}
  ~SecretBytes() { clear(); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      data_ = std::move(other.data_);
    }
    return *this;
  }
  const Bytes& bytes() const { return data_; }
  std::span<const std::uint8_t> span() const { return data_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Appends bytes; the old buffer is wiped if the vector has to move.
  void append(std::span<const std::uint8_t> more) {
    if (data_.size() + more.size() > data_.capacity()) {
      Bytes bigger;
      bigger.reserve((data_.size() + more.size()) * 2);
      bigger.assign(data_.begin(), data_.end());
      clear();
      data_ = std::move(bigger);
    }
    data_.insert(data_.end(), more.begin(), more.end());
  }
  void clear() {
    if (!data_.empty()) wipe(data_.data(), data_.size());
    data_.clear();
  }

 private:
  Bytes data_;
};

}  // namespace varkel
