/*
 * Implements the values a result record holds and writes them as text in two notations, a
 * dictionary text in Python's style and JSON. Writing is recursive: a record's writer calls the
 * writer of the value in each entry, which calls back for a nested record, all appending to one
 * string passed along. Both notations use the same UTF-8 walk and the same test for printable
 * characters, so they escape the same non-ASCII code points and differ in the spelling. The
 * notation that printed() follows is one process-wide setting.
 */
#include "base/value.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <atomic>

#include "base/failure.hpp"

namespace varkel {

namespace {

// Lower case for the escapes and byte strings in both notations; sw_hex formats its upper-case
// digits separately.
constexpr char HEX[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first, padding with zeros and dropping higher
// digits that do not fit: 0x1F with 4 digits gives "001f". At most 8 digits may be asked for,
// since a ninth would shift a 32-bit value by 32.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(HEX[(value >> shift) & 0xF]);
  }
}

// A non-printable code point as \xNN, \uNNNN or \UNNNNNNNN, the shortest that holds it.
void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  if (cp <= 0xFF) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp <= 0xFFFF) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

// Unicode's "other" and "separator" categories are not printable, except the
// ASCII space (the same rule as Python's str.isprintable).
bool is_printable(std::int32_t cp) {
  // The space belongs to category ZS, so it has to be let through before the switch rejects that
  // category.
  if (cp == 0x20) return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// An ASCII character (or byte) as it appears between quotes; shared by text and bytes.
void append_ascii(std::string& out, unsigned char c, char quote) {
  // The backslash must be escaped first of all, or a literal backslash followed by n would read
  // like an escaped newline.
  switch (c) {
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  // Only the quote that encloses the text is escaped; the other kind is written as it is.
  if (c == static_cast<unsigned char>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (c < 0x20 || c >= 0x7F) {
    // From repr_bytes the values 0x80 to 0xFF arrive here as well; from repr_text only control
    // characters and 0x7F do.
    out += "\\x";
    append_hex(out, c, 2);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Double quotes only when the content holds ' and no ".
char pick_quote(std::string_view content) {
  // Searching bytes is enough for UTF-8, because an ASCII byte never occurs inside a multi-byte
  // sequence.
  const bool single = content.find('\'') != std::string_view::npos;
  const bool dbl = content.find('"') != std::string_view::npos;
  // it's is written as "it's"; a text with both kinds of quote stays in single quotes and has its
  // ' escaped.
  return (single && !dbl) ? '"' : '\'';
}

// Walks UTF-8 text: ascii(c) for each byte below 0x80, code_point(cp, encoded) for each valid
// sequence, invalid(byte) for each byte that starts none (the walk goes on at the next byte).
template <class Ascii, class CodePoint, class Invalid>
void walk_utf8(std::string_view text, Ascii ascii, CodePoint code_point, Invalid invalid) {
  // The bytes are read as unsigned: where char is signed, 0xC3 would be negative and pass the
  // ASCII test below.
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ascii(c);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    // The length passed is what remains of the text, so a sequence cut off at the end is reported
    // as an error and not read past the end.
    const utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A failed decode gives a negative count. Treating zero as a failure too means the walk moves
    // on in every round.
    if (n <= 0 || cp < 0) {
      invalid(c);
      // Skips one byte only, so that what follows a bad byte is still decoded: C3 41 gives
      // invalid(C3) and then ascii('A').
      ++i;
      continue;
    }
    code_point(cp, text.substr(i, static_cast<std::size_t>(n)));
    i += static_cast<std::size_t>(n);
  }
}

}  // namespace

Bytes Bytes::from_text(std::string_view text) { return Bytes(std::vector<std::uint8_t>(text.begin(), text.end())); }

// Text is UTF-8. A byte that does not start a valid UTF-8 sequence (a stray
// continuation byte, a truncated or overlong sequence, an encoded surrogate,
// a code point above U+10FFFF) is written as \udcNN, NN being the byte: the
// way Python shows bytes decoded with "surrogateescape". The output is
// therefore always valid UTF-8 and every input byte stays visible.
std::string repr_text(std::string_view text) {
  // Chosen from the whole text before the walk, because append_ascii has to know which quote to
  // escape.
  const char quote = pick_quote(text);
  std::string out;
  // Room for the text and its two quotes; escapes can make the string grow beyond this.
  out.reserve(text.size() + 2);
  out.push_back(quote);
  walk_utf8(
      text, [&](unsigned char c) { append_ascii(out, c, quote); },
      [&](std::int32_t cp, std::string_view encoded) {
        if (is_printable(cp)) {
          out.append(encoded);
        } else {
          append_escaped_code_point(out, static_cast<std::uint32_t>(cp));
        }
      },
      [&](unsigned char byte) {
        out += "\\udc";
        append_hex(out, byte, 2);
      });
  out.push_back(quote);
  return out;
}

// Works byte by byte without decoding UTF-8, so the bytes C3 A9 are written as b'\xc3\xa9' and not
// as a letter. An empty span gives b''.
std::string repr_bytes(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = pick_quote(view);
  std::string out;
  out.reserve(bytes.size() + 3);
  out.push_back('b');
  out.push_back(quote);
  for (std::uint8_t b : bytes) append_ascii(out, b, quote);
  out.push_back(quote);
  return out;
}

namespace {

// Takes one UTF-16 unit, at most 0xFFFF; higher digits would be lost, which is why larger code
// points go through the pair below.
void append_json_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  append_hex(out, unit, 4);
}

// A code point as \uXXXX, or as a surrogate pair above U+FFFF.
void append_json_code_point(std::string& out, std::uint32_t cp) {
  if (cp <= 0xFFFF) {
    append_json_escape(out, cp);
  } else {
    cp -= 0x10000;
    append_json_escape(out, 0xD800 + (cp >> 10));
    append_json_escape(out, 0xDC00 + (cp & 0x3FF));
  }
}

// JSON strings take only double quotes, so no quote is picked and ' stays as it is. append_ascii
// cannot be shared, because JSON has no \x escape.
void append_json_text(std::string& out, std::string_view text) {
  out.push_back('"');
  walk_utf8(
      text,
      [&](unsigned char c) {
        switch (c) {
          case '"':
            out += "\\\"";
            return;
          case '\\':
            out += "\\\\";
            return;
          case '\b':
            out += "\\b";
            return;
          case '\f':
            out += "\\f";
            return;
          case '\n':
            out += "\\n";
            return;
          case '\r':
            out += "\\r";
            return;
          case '\t':
            out += "\\t";
            return;
          default:
            break;
        }
        // JSON demands escapes below 0x20; 0x7F is added so that the same ASCII controls are
        // escaped as in repr_text.
        if (c < 0x20 || c == 0x7F) {
          append_json_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      },
      [&](std::int32_t cp, std::string_view encoded) {
        if (is_printable(cp)) {
          out.append(encoded);
        } else {
          append_json_code_point(out, static_cast<std::uint32_t>(cp));
        }
      },
      [&](unsigned char) { append_json_escape(out, 0xFFFD); });  // where repr_text shows \udcNN
  out.push_back('"');
}

void append_json_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out.push_back('"');
  // Two digits for each byte, leading zero included, so a reader can split the string into pairs
  // again.
  for (std::uint8_t b : bytes) append_hex(out, b, 2);
  out.push_back('"');
}

// Atomic, so threads can read it without a lock.
std::atomic<Notation> g_notation{Notation::Dict};

}  // namespace

std::string json_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_text(out, text);
  return out;
}

std::string json_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact size: two digits for each byte and the two quotes.
  out.reserve(bytes.size() * 2 + 2);
  append_json_bytes(out, bytes);
  return out;
}

// Relaxed order is enough, since no other data is published through this setting.
void set_record_notation(Notation notation) { g_notation.store(notation, std::memory_order_relaxed); }
Notation record_notation() { return g_notation.load(std::memory_order_relaxed); }

// The match is exact and case-sensitive: "JSON" gives nullopt.
std::optional<Notation> notation_named(std::string_view name) {
  if (name == "dict") return Notation::Dict;
  if (name == "json") return Notation::Json;
  return std::nullopt;
}

// ---- Tuple ----

Tuple::Tuple(std::initializer_list<Value> il) : items(il) {}
Tuple::Tuple(std::vector<Value> v) : items(std::move(v)) {}
bool Tuple::operator==(const Tuple& other) const { return items == other.items; }

// ---- Record ----

Record::Record(std::initializer_list<Entry> entries) {
  // Goes through set so that keys stay unique: A=1, B=2, A=3 becomes A=3, B=2.
  for (const auto& e : entries) set(e.first, e.second);
}

Record& Record::set(std::string_view key, Value value) {
  if (Value* existing = get(key)) {
    *existing = std::move(value);
  } else {
    // Growing the vector can move the entries, so pointers, references and iterators obtained
    // earlier must not be used after a new key is added.
    entries_.emplace_back(std::string(key), std::move(value));
  }
  return *this;
}

Record& Record::merge(const Record& other) {
  if (&other == this) return *this;
  // Shared keys keep their place here and take the other record's value; new ones follow in the
  // other's order. A=1, B=2 merged with B=3, C=4 gives A=1, B=3, C=4.
  for (const auto& e : other.entries_) set(e.first, e.second);
  return *this;
}

Value& Record::operator[](std::string_view key) {
  if (Value* existing = get(key)) return *existing;
  entries_.emplace_back(std::string(key), Value());
  // The reference holds only until entries are next added or removed.
  return entries_.back().second;
}

// A linear search. The first match is the only one, because both set and operator[] look a key up
// before they add it.
const Value* Record::get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Record::get(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

const Value& Record::at(std::string_view key) const {
  if (const Value* v = get(key)) return *v;
  // The key is quoted with repr_text, so control characters in it show up escaped in the message.
  throw Failure("Missing record key " + repr_text(key) + ".");
}

bool Record::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  // Later entries move up one place and keep their order, which invalidates pointers to them.
  entries_.erase(it);
  return true;
}

std::string Record::repr() const {
  std::string out;
  repr_to(out);
  return out;
}

void Record::repr_to(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    out += repr_text(key);
    out += ": ";
    // Appends straight to the caller's string, so nested records and lists need no temporary
    // string at each level.
    value.repr_to(out);
  }
  out.push_back('}');
}

std::string Record::json() const {
  std::string out;
  json_to(out);
  return out;
}

void Record::json_to(std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : entries_) {
    if (!first) out += ", ";
    first = false;
    append_json_text(out, key);
    out += ": ";
    value.json_to(out);
  }
  out.push_back('}');
}

// Reads the setting once for the whole record, so nested values are written in the same notation
// as the outer one.
std::string Record::printed() const { return record_notation() == Notation::Json ? json() : repr(); }

// Order counts: A=1, B=2 is not equal to B=2, A=1.
bool Record::operator==(const Record& other) const { return entries_ == other.entries_; }

// ---- Value ----

Value::Value(const char* text) {
  // A null pointer becomes None, because building a std::string from null is undefined.
  if (text == nullptr) {
    v_ = std::monostate{};
  } else {
    v_ = std::string(text);
  }
}

Value::Kind Value::kind() const {
  // The numbers follow the order of alternatives in the declaration of v_; inserting or moving one
  // there means changing these cases. Indices 2 and 3 are the signed and unsigned integers, which
  // callers see as one kind.
  switch (v_.index()) {
    case 0:
      return Kind::None;
    case 1:
      return Kind::Bool;
    case 2:
    case 3:
      return Kind::Int;
    case 4:
      return Kind::Text;
    case 5:
      return Kind::Bytes;
    case 6:
      return Kind::List;
    case 7:
      return Kind::Tuple;
    default:
      return Kind::Record;
  }
}

namespace {
// V is deduced as const or not from the caller, so one template serves both forms of as_list and
// as_record. The reference points into the variant itself, and the second argument completes the
// error sentence.
template <class T, class V>
auto& checked_get(V& v, const char* what) {
  if (auto* p = std::get_if<T>(&v)) return *p;
  throw Failure(std::string("Record value is not ") + what + ".");
}
}  // namespace

bool Value::as_bool() const { return checked_get<bool>(v_, "a truth value"); }

std::int64_t Value::as_int() const {
  // The constructor stores an unsigned value only when it is above INT64_MAX, so finding one means
  // it cannot fit. Testing it first gives the range message; otherwise the value would be reported
  // as not an integer.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    (void)u;
    throw Failure("Record value is out of range.");
  }
  return checked_get<std::int64_t>(v_, "an integer");
}

std::uint64_t Value::as_uint() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  const std::int64_t i = checked_get<std::int64_t>(v_, "an integer");
  // Without this check -1 would turn into the largest 64-bit value.
  if (i < 0) throw Failure("Record value is out of range.");
  return static_cast<std::uint64_t>(i);
}

const std::string& Value::as_text() const { return checked_get<std::string>(v_, "a text"); }
const Bytes& Value::as_bytes() const { return checked_get<Bytes>(v_, "a byte string"); }
const List& Value::as_list() const { return checked_get<List>(v_, "a list"); }
List& Value::as_list() { return checked_get<List>(v_, "a list"); }
const Tuple& Value::as_tuple() const { return checked_get<Tuple>(v_, "a fixed sequence"); }
const Record& Value::as_record() const { return checked_get<Record>(v_, "a mapping"); }
Record& Value::as_record() { return checked_get<Record>(v_, "a mapping"); }

std::string Value::repr() const {
  std::string out;
  repr_to(out);
  return out;
}

// The visitor has one overload for each alternative, so a truth value is written as True and not
// as a number.
void Value::repr_to(std::string& out) const {
  struct Writer {
    std::string& out;
    void operator()(std::monostate) const { out += "None"; }
    void operator()(bool b) const { out += b ? "True" : "False"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(const std::string& s) const { out += repr_text(s); }
    void operator()(const Bytes& b) const { out += repr_bytes(b.data); }
    void operator()(const List& l) const {
      out.push_back('[');
      items(l);
      out.push_back(']');
    }
    void operator()(const Tuple& t) const {
      out.push_back('(');
      items(t.items);
      // The comma marks a sequence of one item: (1,) is a tuple, while (1) would read as a number
      // in parentheses.
      if (t.items.size() == 1) out.push_back(',');
      out.push_back(')');
    }
    void operator()(const Record& r) const { r.repr_to(out); }
    void items(const std::vector<Value>& values) const {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        values[i].repr_to(out);
      }
    }
  };
  std::visit(Writer{out}, v_);
}

std::string Value::json() const {
  std::string out;
  json_to(out);
  return out;
}

void Value::json_to(std::string& out) const {
  struct Writer {
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(const std::string& s) const { append_json_text(out, s); }
    void operator()(const Bytes& b) const { append_json_bytes(out, b.data); }
    void operator()(const List& l) const { items(l); }
    // Uses the same items as a list does, so both come out as arrays, and one item needs no extra
    // comma.
    void operator()(const Tuple& t) const { items(t.items); }
    void operator()(const Record& r) const { r.json_to(out); }
    void items(const std::vector<Value>& values) const {
      out.push_back('[');
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        values[i].json_to(out);
      }
      out.push_back(']');
    }
  };
  std::visit(Writer{out}, v_);
}

// Variants are equal only when they hold the same alternative, so 1 differs from True and a text
// from the same bytes. A signed and an unsigned 5 are equal, as the constructor stores both as
// std::int64_t.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace varkel
