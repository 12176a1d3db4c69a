#pragma once
// A byte buffer that holds a secret (a padded PIN, a management key, private key parts) and is
// wiped when it goes. Copies are not allowed, so no stray copy outlives the owner.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace varkel {

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe(void* data, std::size_t size);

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
