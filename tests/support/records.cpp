/*
 * Reads the two written forms of a record line, JSON and the dictionary notation, into Value, and
 * brings them to a common form so that tests can compare them. read_json_record() feeds a SAX
 * parser's events to ValueBuilder, while read_dict_record() runs the recursive DictReader.
 * json_lines_as_dict() turns JSON output into the notation; comparable() sends text in the
 * notation through json_mapped(), which applies the losses JSON brings. Both leave lines without a
 * leading "{" alone, and a record line that cannot be read fails the test and is kept as it was.
 */
#include "support/records.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

namespace varkel::test {
namespace {

using nlohmann::json;

// Builds the program's value from nlohmann's SAX events, so that nothing of the line is lost on
// the way (a repeated key, the kind of a number) before it is looked at.
class ValueBuilder {
 public:
  // Each handler returns whether parsing may go on; false makes sax_parse() stop and fail, with
  // the reason left in error().
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(json::number_integer_t i) { return add(Value(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return add(Value(u)); }
  // Integers beyond 64 bits arrive here too, since nlohmann falls back to floating point for them,
  // so they are refused rather than rounded.
  bool number_float(json::number_float_t, const json::string_t& text) {
    return refuse("a number that is no integer: " + text);
  }
  bool string(json::string_t& s) { return add(Value(std::move(s))); }
  bool binary(json::binary_t&) { return refuse("binary data"); }
  bool start_object(std::size_t) {
    if (stack_.empty() && done_) return refuse("more than one value");
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool key(json::string_t& k) {
    if (stack_.back().record.contains(k)) return refuse("the key \"" + k + "\" is repeated");
    // The key waits in its frame until add() stores the value. A nested object has a frame of its
    // own, so its keys do not overwrite this one.
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    // Together with the empty-stack check in add(), this leaves an object as the only accepted
    // outermost value.
    if (stack_.empty()) return refuse("the line is an array, not an object");
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return refuse(e.what()); }

  const std::string& error() const { return error_; }
  // Moves the value out, so it is meant for one call after a successful parse.
  Value take() { return std::move(result_); }

 private:
  // A container still open: is_record says whether record and key or list is in use.
  struct Frame {
    bool is_record;
    Record record;
    std::string key;
    List list;
  };

  bool refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  bool add(Value v) {
    if (stack_.empty()) return refuse("the line is " + v.repr() + ", not an object");
    Frame& top = stack_.back();
    if (top.is_record) {
      top.record.set(top.key, std::move(v));
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The frame is popped before add() runs, because add() writes to the top frame, which must be
    // the parent by then. For {"a": [1]} the closing array is popped and set under "a"; closing
    // the object then empties the stack, and the record becomes the result.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Value v = frame.is_record ? Value(std::move(frame.record)) : Value(std::move(frame.list));
    if (!stack_.empty()) return add(std::move(v));
    result_ = std::move(v);
    done_ = true;
    return true;
  }

  std::vector<Frame> stack_;
  Value result_;
  bool done_ = false;
  std::string error_;
};

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A reader of the dictionary notation, written from its rules, not from the program's renderer.
class DictReader {
 public:
  explicit DictReader(std::string_view text) : s_(text) {}

  Value read_all() {
    Value v = value();
    if (pos_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(why + " at offset " + std::to_string(pos_) + " of: " + std::string(s_));
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The NUL at the end matches no character the callers look for, so they can compare without a
  // bounds check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool accept(std::string_view word) {
    // Near the end substr() yields a shorter piece, which compares unequal; pos_ moves only on a
    // match.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  void expect(std::string_view word) {
    if (!accept(word)) fail("expected \"" + std::string(word) + "\"");
  }

  Value value() {
    const char c = peek();
    if (c == '{') return record();
    if (c == '[') return Value(items('[', ']', false));
    if (c == '(') return Value(Tuple(items('(', ')', true)));
    if (c == '\'' || c == '"') return Value(quoted(false));
    // The b is taken as a prefix only when a quote follows, and is skipped so that quoted() starts
    // on the quote.
    if (c == 'b' && (pos_ + 1 < s_.size()) && (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"')) {
      ++pos_;
      return Value(Bytes::from_text(quoted(true)));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer();
    if (c == '<') return named_integer();
    if (accept("True")) return Value(true);
    if (accept("False")) return Value(false);
    if (accept("None")) return Value();
    fail("no value");
  }

  Value record() {
    expect("{");
    Record r;
    bool first = true;
    while (!accept("}")) {
      // The separator must be exactly a comma and a space with another entry after it: in "{'a':
      // 1, }" value() meets the brace and fails.
      if (!first) expect(", ");
      first = false;
      const Value key = value();
      std::string name;
      if (key.is_text()) {
        name = key.as_text();
      } else if (key.is_int()) {
        // Integer and text keys share one set of names, so 1 and '1' in the same record count as a
        // repetition.
        name = key.repr();  // decimal
      } else {
        fail("a key that is neither text nor integer");
      }
      if (r.contains(name)) fail("the key '" + name + "' is repeated");
      expect(": ");
      r.set(name, value());
    }
    return Value(std::move(r));
  }

  // [a, b] or (a, b); a fixed sequence of one item carries a comma after it: (a,).
  std::vector<Value> items(char open, char close, bool tuple) {
    expect(std::string_view(&open, 1));
    std::vector<Value> out;
    bool comma_after_one = false;
    while (!accept(std::string_view(&close, 1))) {
      if (!out.empty()) expect(", ");
      out.push_back(value());
      // In "(1,)" the comma stands right before the closing bracket and is skipped here; in "(1,
      // 2)" a space follows it, so the next round's expect() takes it.
      if (tuple && out.size() == 1 && peek() == ',' && pos_ + 1 < s_.size() && s_[pos_ + 1] == close) {
        ++pos_;
        comma_after_one = true;
      }
    }
    if (tuple && out.size() == 1 && !comma_after_one) fail("a fixed sequence of one item without its comma");
    return out;
  }

  Value integer() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    while (peek() >= '0' && peek() <= '9') ++pos_;
    const std::string_view digits = s_.substr(start, pos_ - start);
    // Negative numbers are read as signed and the others as unsigned, which covers -2^63 up to
    // 2^64 - 1. A lone "-" has no digits and fails in from_chars().
    if (digits.front() == '-') {
      std::int64_t i = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) fail("a bad integer");
      return Value(i);
    }
    std::uint64_t u = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) fail("a bad integer");
    return Value(u);
  }

  // <NAME: 0xNN>, an enumeration member: its number.
  Value named_integer() {
    // In "<A: 0x1F>" the digits start four characters after the colon's position and must run
    // right up to the ">", giving 31; the name is dropped.
    const std::size_t colon = s_.find(": 0x", pos_);
    const std::size_t end = s_.find('>', pos_);
    if (colon == std::string_view::npos || end == std::string_view::npos || colon > end) fail("a bad <NAME: 0xNN>");
    std::uint64_t u = 0;
    const char* first = s_.data() + colon + 4;
    const auto r = std::from_chars(first, s_.data() + end, u, 16);
    if (r.ec != std::errc() || r.ptr != s_.data() + end) fail("a bad <NAME: 0xNN>");
    pos_ = end + 1;
    return Value(u);
  }

  unsigned hex_digits(int n) {
    if (pos_ + static_cast<std::size_t>(n) > s_.size()) fail("a short escape");
    unsigned v = 0;
    const auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, v, 16);
    // from_chars() stops quietly at the first character that is no hex digit, so the end pointer
    // is checked to make sure that all n were used.
    if (r.ec != std::errc() || r.ptr != s_.data() + pos_ + n) fail("a bad escape");
    pos_ += static_cast<std::size_t>(n);
    return v;
  }

  // The content of a quoted text (as UTF-8) or byte string (as its bytes).
  std::string quoted(bool bytes) {
    // pos_ must stand on the opening quote. Only the same kind closes the text, so the other kind
    // may appear inside unescaped.
    const char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (at_end()) fail("an unclosed quote");
      const char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) fail("an unfinished escape");
      const char e = s_[pos_++];
      switch (e) {
        case '\\':
        case '\'':
        case '"':
          out.push_back(e);
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'x': {
          const unsigned v = hex_digits(2);
          // The same escape differs by context: \xe9 is the single byte E9 in a byte string, but
          // the code point U+00E9, written C3 A9, in a text.
          if (bytes) {
            out.push_back(static_cast<char>(v));
          } else {
            append_utf8(out, v);
          }
          break;
        }
        case 'u':
        case 'U': {
          if (bytes) fail("\\u in a byte string");
          const unsigned cp = hex_digits(e == 'u' ? 4 : 8);
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out.push_back(static_cast<char>(cp & 0xFF));  // a byte that was no UTF-8
          } else {
            append_utf8(out, cp);
          }
          break;
        }
        default:
          fail("an unknown escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Length of the well-formed UTF-8 sequence at s[i] (Unicode's table of well-formed byte
// sequences), or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> unsigned {
    // Past the end the result is 0x100, which lies outside every range tested below, so a sequence
    // cut short is rejected without separate length checks.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return byte(k) >= lo && byte(k) <= hi; };
  const unsigned b = byte(0);
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate.
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b == 0xED ? 0x9F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;
    return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for the byte
      // Only one byte is skipped, so each byte of a broken sequence gets its own mark: E2 82 41
      // becomes two U+FFFD and "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Applies f to each line of text that begins with "{".
template <class F>
std::string each_record_line(const std::string& text, F f) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    // The line goes to f without its line end, which is put back below only where the text had
    // one, so the number of lines and a missing final line end are kept.
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    out += line.starts_with('{') ? f(line) : line;
    if (nl == std::string::npos) return out;
    out.push_back('\n');
    start = nl + 1;
  }
}

}  // namespace

bool e2e_json_records() {
  const char* v = std::getenv("VARKEL_E2E_RECORDS");
  return v != nullptr && std::string_view(v) == "json";
}

Value read_json_record(std::string_view line) {
  ValueBuilder builder;
  // The last argument is the strict mode: anything but white space after the object makes the
  // parse fail.
  const bool ok = json::sax_parse(line, &builder, json::input_format_t::json, true);
  if (!ok) throw std::runtime_error("not a JSON record (" + builder.error() + "): " + std::string(line));
  return builder.take();
}

Value read_dict_record(std::string_view text) { return DictReader(text).read_all(); }

Value json_mapped(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Text:
      return Value(valid_utf8(value.as_text()));
    case Value::Kind::Bytes: {
      static constexpr char HEX[] = "0123456789abcdef";
      std::string hex;
      for (std::uint8_t b : value.as_bytes().data) {
        // Two lower-case digits per byte, high half first, so 0x0F gives "0f" and the length is
        // always even.
        hex.push_back(HEX[b >> 4]);
        hex.push_back(HEX[b & 0xF]);
      }
      return Value(hex);
    }
    case Value::Kind::List:
    case Value::Kind::Tuple: {
      List out;
      // JSON has one kind of array, so lists and fixed sequences both end up as lists, with their
      // items mapped in turn.
      for (const Value& item : value.is_list() ? value.as_list() : value.as_tuple().items)
        out.push_back(json_mapped(item));
      return Value(std::move(out));
    }
    case Value::Kind::Record: {
      Record out;
      for (const auto& [key, v] : value.as_record()) out.set(valid_utf8(key), json_mapped(v));
      return Value(std::move(out));
    }
    default:
      // The remaining kinds need no mapping and are returned as they are.
      return value;
  }
}

std::string json_lines_as_dict(const std::string& text) {
  return each_record_line(text, [](const std::string& line) {
    try {
      return read_json_record(line).repr();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return line;
    }
  });
}

std::string comparable(const std::string& text) {
  // Outside the JSON run the shell's output is not converted, so the text is compared as written.
  if (!e2e_json_records()) return text;
  return each_record_line(text, [](const std::string& line) {
    try {
      return json_mapped(read_dict_record(line)).repr();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return line;
    }
  });
}

std::string bytes_of(const Value& value) {
  if (value.is_bytes()) {
    const auto& b = value.as_bytes().data;
    return std::string(b.begin(), b.end());
  }
  // In the JSON run a byte string arrives as hex text, so text is accepted there; in other runs it
  // is a failure.
  if (e2e_json_records() && value.is_text()) {
    const std::string& hex = value.as_text();
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      unsigned b = 0;
      const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
      if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) break;
      out.push_back(static_cast<char>(b));
    }
    // Accepts the result only if every character was used: "abc" yields one byte, and 2 is not 3,
    // so it falls through to the failure, as does a text with a bad digit.
    if (out.size() * 2 == hex.size()) return out;
  }
  ADD_FAILURE() << "no bytes: " << value.repr();
  return {};
}

}  // namespace varkel::test
