#pragma once
// Values of result records and their record text (dictionary notation):
//   None, True/False, integers, 'text', b'bytes', [lists], (tuples,),
//   and {'ordered': 'maps'} with text keys.
// Records can also be printed as JSON, one object per line (see Value::json_to for the mapping);
// the process chooses one notation at start-up and printed() follows it.
//
// Typical use:
//   Record r = SW::get_info(sw);
//   r.set(RES_DATA, List{Record{{"SLOT", 1}}, "x"});
//   out << r.printed() << '\n';

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace varkel {

class Value;

// The notations records are printed in: the dictionary notation (repr(), the default) or JSON
// (json()).
enum class Notation { Dict, Json };

// The notation of every record this process prints; chosen once at start-up, before any thread
// runs, and read from any thread afterwards.
void set_record_notation(Notation notation);
Notation record_notation();
// "dict" or "json"; nothing for any other name.
std::optional<Notation> notation_named(std::string_view name);

// Record keys.
inline constexpr std::string_view RES_SW = "SW";
inline constexpr std::string_view RES_INFO = "INFO";
inline constexpr std::string_view RES_DATA = "DATA";

// A byte string, written as b'...'.
struct Bytes {
  std::vector<std::uint8_t> data;

  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> d) : data(std::move(d)) {}
  Bytes(std::initializer_list<std::uint8_t> il) : data(il) {}
  // The bytes of a text, unchanged (no encoding step).
  static Bytes from_text(std::string_view text);
  bool operator==(const Bytes&) const = default;
};

// A list, written as [a, b].
using List = std::vector<Value>;

// A fixed sequence, written as (a, b), or (a,) with one item.
struct Tuple {
  std::vector<Value> items;

  Tuple() = default;
  Tuple(std::initializer_list<Value> il);
  explicit Tuple(std::vector<Value> v);
  bool operator==(const Tuple& other) const;
};

// An ordered mapping from text keys to values, kept in insertion order.
class Record {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  Record() = default;
  // Entries in order; a repeated key replaces the earlier value in place.
  Record(std::initializer_list<Entry> entries);

  // Sets a key: an existing key keeps its place, a new key goes last.
  Record& set(std::string_view key, Value value);
  // Sets every entry of other in turn (like dict.update).
  Record& merge(const Record& other);
  // Value of key, inserting None at the end when it is missing.
  Value& operator[](std::string_view key);
  // Value of key, or nullptr when it is missing.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  // Value of key; throws Failure when it is missing.
  const Value& at(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // Removes key; true when it was present.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // Record text, e.g. {'SW': '9000', 'DATA': [1, 2]}.
  std::string repr() const;
  std::string to_text() const { return repr(); }
  void repr_to(std::string& out) const;

  // JSON text: an object with the same entries in the same order, e.g. {"SW": "9000"}.
  std::string json() const;
  void json_to(std::string& out) const;

  // The record as this process prints it: repr(), or json() when records are JSON.
  std::string printed() const;

  bool operator==(const Record& other) const;

 private:
  std::vector<Entry> entries_;
};

// One value of a record.
class Value {
 public:
  enum class Kind { None, Bool, Int, Text, Bytes, List, Tuple, Record };

  Value() noexcept : v_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  // bool only (a pointer or an integer never becomes a truth value).
  template <class B>
  requires std::same_as<B, bool> Value(B b)
  noexcept : v_(b) {}
  // Any integer type except bool and the character types.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, wchar_t> && !std::same_as<I, char8_t> &&
           !std::same_as<I, char16_t> && !std::same_as<I, char32_t>) Value(I i)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else if (static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(INT64_MAX)) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  Value(char) = delete;  // ambiguous: write Value(std::string(1, c)) or Value(int(c))
  Value(const char* text);
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(Bytes bytes) : v_(std::move(bytes)) {}
  Value(List list) : v_(std::move(list)) {}
  Value(Tuple tuple) : v_(std::move(tuple)) {}
  Value(Record record) : v_(std::move(record)) {}
  // Any other vector becomes a list of its items; a std::vector<uint8_t>
  // therefore gives [144, 0], like a list of byte values (wrap it in Bytes for b'...').
  template <class T>
  requires(!std::same_as<T, Value> && std::constructible_from<Value, const T&>) Value(const std::vector<T>& items)
      : v_(List(items.begin(), items.end())) {}

  Kind kind() const;
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const { return kind() == Kind::Tuple; }
  bool is_record() const { return kind() == Kind::Record; }

  // Typed access; each throws Failure when the value holds another kind.
  bool as_bool() const;
  std::int64_t as_int() const;    // also throws when above INT64_MAX
  std::uint64_t as_uint() const;  // also throws when negative
  const std::string& as_text() const;
  const Bytes& as_bytes() const;
  const List& as_list() const;
  List& as_list();
  const Tuple& as_tuple() const;
  const Record& as_record() const;
  Record& as_record();

  // Record text of this value.
  std::string repr() const;
  void repr_to(std::string& out) const;

  // JSON text of this value (RFC 8259, always valid UTF-8): None -> null, truth values -> true
  // and false, integers -> numbers (all 64 bits, signed or not), text -> a string (json_text),
  // bytes -> a string of lower-case hexadecimal digits, lists and fixed sequences -> arrays,
  // records -> objects in their order. JSON cannot tell bytes from text or a fixed sequence
  // from a list; a reader that needs to knows from the record's key.
  std::string json() const;
  void json_to(std::string& out) const;

  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, std::string, Bytes, List, Tuple, Record> v_;
};

// Record's inline accessors need the complete Value (the entries are pairs holding one).
inline std::size_t Record::size() const { return entries_.size(); }
inline bool Record::empty() const { return entries_.empty(); }
inline Record::const_iterator Record::begin() const { return entries_.begin(); }
inline Record::const_iterator Record::end() const { return entries_.end(); }

// 'text' quoted as in record text. Invalid UTF-8 bytes appear as \udcNN.
std::string repr_text(std::string_view text);
// b'...' for a byte string.
std::string repr_bytes(std::span<const std::uint8_t> bytes);

// A JSON string for a text (UTF-8). Escaped: the quote, the backslash, \b \f \n \r \t, and as
// \uXXXX (a surrogate pair above U+FFFF) every other code point that repr_text escapes (controls,
// separators, format and unassigned code points). Every byte that does not start a valid UTF-8
// sequence (the bytes repr_text shows as \udcNN) becomes U+FFFD, written \ufffd: JSON text
// must be Unicode, and a lone surrogate escape is refused by many readers.
std::string json_text(std::string_view text);
// A JSON string of the bytes' lower-case hexadecimal digits: "0a1b".
std::string json_bytes(std::span<const std::uint8_t> bytes);

}  // namespace varkel
