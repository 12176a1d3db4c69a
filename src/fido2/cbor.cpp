/*
 * Encodes and decodes CBOR and gives checked access to the values. Encoding uses the shortest head
 * for each number and sorts map entries by their encoded keys, whatever order they were added in.
 * Decoding walks the input recursively with one Reader, whose position only moves forward.
 * decode() demands that one value fill the input, decode_from() also returns the bytes after it,
 * and is_canonical() encodes the decoded value again and compares. Errors are thrown as Failure,
 * while get_int() and find() report a miss through their result.
 */
#include "fido2/cbor.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "base/failure.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2::cbor {

namespace {

// Translates the message itself, so callers pass the plain English text.
[[noreturn]] void fail(std::string_view message) { throw Failure(std::string(_(message))); }

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte only; later bytes are held to 80..BF. The narrowed cases refuse
    // overlong forms (after E0 and F0), surrogates (after ED) and code points above 10FFFF (after
    // F4). Lead bytes C0 and C1 could only start overlong forms and fall through to the refusal.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below, which would otherwise pass the end of a text cut inside a
    // character. Written as n - i, which cannot wrap because i < n.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

namespace {

// Writes the major type in the top three bits and n in the fewest bytes, high byte first. For
// major 0, 10 gives 0A, and 500 (hex 1F4) gives 19 01 F4.
void write_head(Bytes& out, unsigned major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  int width;
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
    return;
  } else if (n <= 0xFF) {
    out.push_back(m | 24);
    width = 1;
  } else if (n <= 0xFFFF) {
    out.push_back(m | 25);
    width = 2;
  } else if (n <= 0xFFFFFFFFULL) {
    out.push_back(m | 26);
    width = 4;
  } else {
    out.push_back(m | 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void encode_into(Bytes& out, const Value& v);

void encode_map(Bytes& out, const Value::Map& map) {
  struct Pair {
    Bytes key;
    Bytes value;
  };
  std::vector<Pair> pairs;
  pairs.reserve(map.size());
  for (const auto& [k, val] : map) {
    Pair p;
    encode_into(p.key, k);
    encode_into(p.value, val);
    pairs.push_back(std::move(p));
  }
  // Orders by first key byte, then by length, then by content: 10 (0A), 100 (18 64), -1 (20), and
  // the text "b" before "aa". key[0] exists because each encoded value has at least a head byte.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
    if (a.key.size() != b.key.size()) return a.key.size() < b.key.size();
    return a.key < b.key;
  });
  write_head(out, 5, pairs.size());
  for (const auto& p : pairs) {
    out.insert(out.end(), p.key.begin(), p.key.end());
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
}

void encode_into(Bytes& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Boolean:
      out.push_back(v.as_bool() ? 0xF5 : 0xF4);
      return;
    case Value::Kind::Integer: {
      const auto& i = v.as_integer();
      // A negative number n is held as arg = -1 - n: -500 has arg 499 and is written as 39 01 F3.
      write_head(out, i.negative ? 1 : 0, i.arg);
      return;
    }
    case Value::Kind::Bytes: {
      const auto& b = v.as_bytes();
      write_head(out, 2, b.size());
      out.insert(out.end(), b.begin(), b.end());
      return;
    }
    case Value::Kind::Text: {
      const auto& t = v.as_text();
      // Checked before the head is written, and with the same test the decoder applies, so text
      // written here can be read back.
      if (!valid_utf8(t)) fail("Text is not valid UTF-8");
      write_head(out, 3, t.size());
      out.insert(out.end(), t.begin(), t.end());
      return;
    }
    case Value::Kind::Array: {
      const auto& a = v.as_array();
      write_head(out, 4, a.size());
      for (const auto& e : a) encode_into(out, e);
      return;
    }
    case Value::Kind::Map:
      encode_map(out, v.as_map());
      return;
  }
  // Reached only if the value model grows a kind the encoder does not know.
  std::string message(_("Unsupported value: {}"));
  // The placeholder is searched for because a translation may put it elsewhere; a text without it
  // is used unchanged.
  if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, v.repr());
  throw Failure(message);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  Value read(int depth) {
    // The outermost value has depth 0 and each array or map adds one. The limit bounds the
    // recursion, so deeply nested input fails instead of using up the stack.
    if (depth > MAX_DEPTH) fail("CBOR nesting too deep");
    // Also ends arrays and maps that claim more elements than the input holds: the next element
    // read fails here, however large the count.
    if (pos_ >= data_.size()) fail("Unexpected end of CBOR data");
    const std::uint8_t head = data_[pos_++];
    const unsigned major = head >> 5;
    const unsigned ai = head & 0x1F;
    if (major == 7) return Value(ai == 21);
    const std::uint64_t n = read_argument(ai);
    switch (major) {
      case 0:
        return Value::integer(false, n);
      case 1:
        return Value::integer(true, n);
      case 2:
        return Value(take(n));
      case 3: {
        Bytes b = take(n);
        std::string s(b.begin(), b.end());
        if (!valid_utf8(s)) fail("Invalid UTF-8 in CBOR text string");
        return Value(std::move(s));
      }
      case 4: {
        Value::Array arr;
        // Every element takes at least one byte: never reserve more than the input holds.
        arr.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining())));
        for (std::uint64_t i = 0; i < n; ++i) arr.push_back(read(depth + 1));
        return Value(std::move(arr));
      }
      case 5:
        return read_map(n, depth);
      default:
        fail("Unsupported CBOR major type");
    }
  }

  std::size_t position() const { return pos_; }

 private:
  std::size_t remaining() const { return data_.size() - pos_; }

  std::uint64_t read_argument(unsigned ai) {
    if (ai < 24) return ai;
    // 24 to 27 announce 1, 2, 4 or 8 following bytes, as the shift below computes. 28 to 31 are
    // refused, so indefinite lengths (31) are not supported.
    if (ai > 27) fail("Invalid additional information");
    const std::size_t width = std::size_t{1} << (ai - 24);
    if (remaining() < width) fail("Unexpected end of CBOR data");
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | data_[pos_++];
    return n;
  }

  // The next n bytes, or as many as remain when the input ends first.
  Bytes take(std::uint64_t n) {
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining()));
    Bytes b(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
    pos_ += len;
    return b;
  }

  Value read_map(std::uint64_t n, int depth) {
    Value::Map map;
    // Index of each key by its encoding, so that a repeated key replaces in place.
    std::unordered_map<std::string, std::size_t> index;
    for (std::uint64_t i = 0; i < n; ++i) {
      Value key = read(depth + 1);
      Value val = read(depth + 1);
      // The key is encoded again and not taken from the input, so 05 and 18 05 both count as the
      // key 5. A repeated key keeps its first position and takes the last value.
      const Bytes enc = encode(key);
      std::string k(enc.begin(), enc.end());
      auto it = index.find(k);
      if (it != index.end()) {
        map[it->second].second = std::move(val);
      } else {
        index.emplace(std::move(k), map.size());
        map.emplace_back(std::move(key), std::move(val));
      }
    }
    return Value(std::move(map));
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::Integer:
      return "integer";
    case Value::Kind::Bytes:
      return "byte string";
    case Value::Kind::Text:
      return "text string";
    case Value::Kind::Array:
      return "array";
    case Value::Kind::Map:
      return "map";
    case Value::Kind::Boolean:
      return "boolean";
  }
  return "value";
}

[[noreturn]] void wrong_kind(Value::Kind expected) {
  throw Failure(std::string(_("CBOR value is not a")) + " " + kind_name(expected));
}

}  // namespace

const Value::Int& Value::as_integer() const {
  if (!is_int()) wrong_kind(Kind::Integer);
  return std::get<Int>(v_);
}

// Gives an empty optional both for other kinds and for numbers outside the signed 64-bit range;
// as_int() turns these into two different failures.
std::optional<std::int64_t> Value::get_int() const {
  if (!is_int()) return std::nullopt;
  const auto& i = std::get<Int>(v_);
  if (i.arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto a = static_cast<std::int64_t>(i.arg);
  // Cannot overflow: the largest arg let through is 2^63 - 1, which gives -2^63, the smallest
  // std::int64_t. An arg of 499 gives -500.
  return i.negative ? -1 - a : a;
}

std::int64_t Value::as_int() const {
  // Called for its kind check: after it, an empty result from get_int() can only mean that the
  // number is out of range.
  const auto& i = as_integer();
  (void)i;
  auto v = get_int();
  if (!v) fail("CBOR integer out of range");
  return *v;
}

std::uint64_t Value::as_uint() const {
  const auto& i = as_integer();
  if (i.negative) fail("CBOR integer is negative");
  return i.arg;
}

const Bytes& Value::as_bytes() const {
  if (!is_bytes()) wrong_kind(Kind::Bytes);
  return std::get<Bytes>(v_);
}

const std::string& Value::as_text() const {
  if (!is_text()) wrong_kind(Kind::Text);
  return std::get<std::string>(v_);
}

const Value::Array& Value::as_array() const {
  if (!is_array()) wrong_kind(Kind::Array);
  return std::get<Array>(v_);
}

Value::Array& Value::as_array() {
  if (!is_array()) wrong_kind(Kind::Array);
  return std::get<Array>(v_);
}

const Value::Map& Value::as_map() const {
  if (!is_map()) wrong_kind(Kind::Map);
  return std::get<Map>(v_);
}

Value::Map& Value::as_map() {
  if (!is_map()) wrong_kind(Kind::Map);
  return std::get<Map>(v_);
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_kind(Kind::Boolean);
  return std::get<bool>(v_);
}

// Searches linearly and returns null for a missing key as well as for a value that is not a map.
// The pointer refers into this value, so do not keep it across a change to the map.
const Value* Value::find(const Value& key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : std::get<Map>(v_)) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value& Value::at(const Value& key) const {
  if (!is_map()) wrong_kind(Kind::Map);
  const Value* v = find(key);
  if (!v) throw Failure(std::string(_("Missing CBOR map key")) + " " + key.repr());
  return *v;
}

// Replaces the value of an existing key in place, so its position stays and keys remain unique; a
// new key goes to the end. Fails on a value that is not a map.
void Value::set(Value key, Value value) {
  auto& m = as_map();
  for (auto& [k, v] : m) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  m.emplace_back(std::move(key), std::move(value));
}

void Value::push_back(Value value) { as_array().push_back(std::move(value)); }

bool Value::operator==(const Value& other) const {
  if (!is_map() || !other.is_map()) return v_ == other.v_;
  // Maps are equal when they hold the same entries, in whatever order.
  const Map& a = std::get<Map>(v_);
  const Map& b = std::get<Map>(other.v_);
  if (a.size() != b.size()) return false;
  // Looking up one side is enough because the sizes are equal, provided that no key occurs twice;
  // set() and the decoder see to that.
  for (const auto& [k, v] : a) {
    const Value* w = other.find(k);
    if (!w || !(*w == v)) return false;
  }
  return true;
}

std::string Value::repr() const {
  switch (kind()) {
    case Kind::Integer: {
      const auto& i = std::get<Int>(v_);
      if (!i.negative) return std::to_string(i.arg);
      // arg + 1 would wrap to 0 for this one value, so the result, -2^64, is spelled out.
      if (i.arg == std::numeric_limits<std::uint64_t>::max()) return "-18446744073709551616";
      return "-" + std::to_string(i.arg + 1);
    }
    case Kind::Boolean:
      return std::get<bool>(v_) ? "True" : "False";
    case Kind::Bytes: {
      std::string s = "b'";
      for (std::uint8_t c : std::get<Bytes>(v_)) {
        if (c == '\\' || c == '\'') {
          s += '\\';
          s += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
          s += static_cast<char>(c);
        } else {
          // Room for the backslash, the x, two digits and the closing zero: byte 0A becomes \x0a.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          s += buf;
        }
      }
      return s + "'";
    }
    case Kind::Text:
      return "'" + std::get<std::string>(v_) + "'";
    case Kind::Array: {
      std::string s = "[";
      bool first = true;
      for (const auto& e : std::get<Array>(v_)) {
        if (!first) s += ", ";
        first = false;
        s += e.repr();
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, v] : std::get<Map>(v_)) {
        if (!first) s += ", ";
        first = false;
        s += k.repr() + ": " + v.repr();
      }
      return s + "}";
    }
  }
  return "?";
}

Bytes encode(const Value& value) {
  Bytes out;
  encode_into(out, value);
  return out;
}

// The leftover bytes are copied into the result, so they do not depend on `data` staying alive;
// they are empty when the value ends the input.
Decoded decode_from(std::span<const std::uint8_t> data) {
  Reader r(data);
  Value v = r.read(0);
  return {std::move(v), Bytes(data.begin() + static_cast<std::ptrdiff_t>(r.position()), data.end())};
}

Value decode(std::span<const std::uint8_t> data) {
  Reader r(data);
  Value v = r.read(0);
  if (r.position() != data.size()) fail("Extraneous data");
  return v;
}

bool is_canonical(std::span<const std::uint8_t> data) {
  try {
    // Encoding yields one fixed form, so another spelling differs: 18 05 decodes to 5 and comes
    // back as 05. Unsorted or repeated map keys are caught the same way, and input that decode()
    // refuses counts as not canonical.
    const Bytes again = encode(decode(data));
    // The form with both end iterators also compares the lengths, so a mere common beginning is
    // not enough.
    return std::equal(again.begin(), again.end(), data.begin(), data.end());
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace varkel::fido2::cbor
