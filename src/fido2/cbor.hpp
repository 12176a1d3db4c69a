#pragma once
// CBOR as CTAP2 uses it: integers, byte strings, text, arrays, maps and booleans,
// written in CTAP2 canonical form and read with every length checked.
//
// Integers cover -2^64 .. 2^64-1 as a sign and a 64-bit CBOR argument.
// There is no null, undefined, float, tag or indefinite length. On reading,
// every simple value of major type 7 other than 0xF5 reads as false, and only
// its first byte is consumed; encoding such a value again gives 0xF4, so the
// canonical-form test rejects it.
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varkel::fido2::cbor {

using Bytes = std::vector<std::uint8_t>;

// Nesting deeper than this fails to decode (keys never nest more than a few levels).
inline constexpr int MAX_DEPTH = 32;

class Value {
 public:
  enum class Kind { Integer, Bytes, Text, Array, Map, Boolean };
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;  // pairs in their order

  // CBOR integer: value = negative ? -1 - arg : arg.
  struct Int {
    bool negative = false;
    std::uint64_t arg = 0;
    bool operator==(const Int&) const = default;
  };

  Value() : v_(Int{}) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(make_int(n)) {}  // NOLINT: implicit on purpose
  Value(bool b) : v_(b) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  Value(Array array) : v_(std::move(array)) {}
  Value(Map map) : v_(std::move(map)) {}

  static Value integer(bool negative, std::uint64_t arg) { return Value(Int{negative, arg}); }
  static Value bytes(std::span<const std::uint8_t> b) { return Value(Bytes(b.begin(), b.end())); }
  static Value array() { return Value(Array{}); }
  static Value map() { return Value(Map{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_int() const { return kind() == Kind::Integer; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_bool() const { return kind() == Kind::Boolean; }

  // Typed access; the wrong kind fails with a Failure naming the expected kind.
  const Int& as_integer() const;
  // The integer as int64_t; fails when it is no integer or out of range.
  std::int64_t as_int() const;
  // The integer as uint64_t; fails when it is no integer or negative.
  std::uint64_t as_uint() const;
  // The integer as int64_t, or nothing when it is no integer or does not fit.
  std::optional<std::int64_t> get_int() const;
  const Bytes& as_bytes() const;
  const std::string& as_text() const;
  const Array& as_array() const;
  Array& as_array();
  const Map& as_map() const;
  Map& as_map();
  bool as_bool() const;

  // Map look-up: the value under `key`, or nullptr (also when this is no map).
  const Value* find(const Value& key) const;
  // Map look-up that fails when the key is absent.
  const Value& at(const Value& key) const;
  // Map update: replaces the value of an existing key in its place, else appends.
  void set(Value key, Value value);
  // Array append.
  void push_back(Value value);

  // Printed form for diagnostics: 5, -7, True, b'\x01', 'text', [..], {k: v}.
  std::string repr() const;

  // Maps compare as sets of entries (order does not matter); everything else by kind and content.
  bool operator==(const Value& other) const;

 private:
  explicit Value(Int i) : v_(i) {}
  template <std::integral T>
  static Int make_int(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return Int{true, static_cast<std::uint64_t>(-(n + 1))};
    }
    return Int{false, static_cast<std::uint64_t>(n)};
  }

  std::variant<Int, Bytes, std::string, Array, Map, bool> v_;
};

// Canonical encoding of one value.
Bytes encode(const Value& value);

struct Decoded {
  Value value;
  Bytes rest;  // the bytes after the first complete value
};

// Decodes the first value at the start of `data`.
Decoded decode_from(std::span<const std::uint8_t> data);
// Decodes exactly one value; trailing bytes fail with "Extraneous data".
Value decode(std::span<const std::uint8_t> data);
// Strict UTF-8 check (no overlong forms, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view text);

// True when `data` decodes to one value whose encoding reproduces `data` exactly.
bool is_canonical(std::span<const std::uint8_t> data);

}  // namespace varkel::fido2::cbor
