// Record text: a tree of record values built from the input, rendered in dictionary notation.
//
// Input: a program that builds the tree. Each value starts with a byte whose low four bits say
// its kind: 0 None, 1 True, 2 False, 3 a signed integer (8 bytes), 4 an unsigned one (8 bytes),
// 5 text and 6 bytes (a length byte, then that many bytes), 7 a list, 8 a tuple and 9 a mapping
// (a count byte, then the items; a mapping's keys are texts as in 5); other kinds are None.
// Missing bytes read as zero; nesting stops at depth 24.
//
// Checked: the text is valid UTF-8 on one line (no line break of any kind), and reading it back
// by the notation's rules gives the same tree: quotes, escapes (\xNN, \uNNNN, \UNNNNNNNN and the
// \udcNN of bytes that are not UTF-8), brackets and separators are all where they belong.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/value.hpp"

namespace {

using varkel::Bytes;
using varkel::List;
using varkel::Record;
using varkel::Tuple;
using varkel::Value;

void check(bool ok) {
  if (!ok) std::abort();
}

// ---- building the tree ---------------------------------------------------------------------

class Builder {
 public:
  explicit Builder(std::span<const std::uint8_t> in) : in_(in) {}
  Value value(int depth) {
    const std::uint8_t kind = byte() & 0x0F;
    switch (kind) {
      case 1:
        return Value(true);
      case 2:
        return Value(false);
      case 3:
        return Value(static_cast<std::int64_t>(u64()));
      case 4:
        return Value(u64());
      case 5:
        return Value(text());
      case 6: {
        const std::string t = text();
        return Value(Bytes(std::vector<std::uint8_t>(t.begin(), t.end())));
      }
      case 7:
      case 8:
      case 9: {
        const std::uint8_t n = byte();
        if (depth >= 24) return Value();
        if (kind == 9) {
          Record r;
          for (int i = 0; i < n && !done(); ++i) {
            std::string key = text();
            r.set(key, value(depth + 1));
          }
          return Value(std::move(r));
        }
        std::vector<Value> items;
        for (int i = 0; i < n && !done(); ++i) items.push_back(value(depth + 1));
        if (kind == 7) return Value(List(std::move(items)));
        return Value(Tuple(std::move(items)));
      }
      default:
        return Value();
    }
  }
  bool done() const { return pos_ >= in_.size(); }

 private:
  std::uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  std::string text() {
    const std::size_t n = std::min<std::size_t>(byte(), in_.size() - std::min(pos_, in_.size()));
    std::string s(reinterpret_cast<const char*>(in_.data()) + pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ---- reading the text back -----------------------------------------------------------------

void put_utf8(std::string& out, std::uint32_t cp) {
  check(cp <= 0x10FFFF);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  Value value() {
    if (take("None")) return Value();
    if (take("True")) return Value(true);
    if (take("False")) return Value(false);
    const char c = peek();
    if (c == '\'' || c == '"') return Value(quoted(false));
    if (c == 'b') {
      ++p_;
      const std::string b = quoted(true);
      return Value(Bytes(std::vector<std::uint8_t>(b.begin(), b.end())));
    }
    if (c == '[') {
      ++p_;
      return Value(List(items(']')));
    }
    if (c == '(') {
      ++p_;
      std::vector<Value> v;
      if (take(")")) return Value(Tuple());
      v.push_back(value());
      if (take(",)")) return Value(Tuple(std::move(v)));  // one item: (a,)
      check(v.size() == 1);
      while (take(", ")) v.push_back(value());
      check(v.size() >= 2 && take(")"));
      return Value(Tuple(std::move(v)));
    }
    if (c == '{') {
      ++p_;
      Record r;
      if (take("}")) return Value(std::move(r));
      do {
        check(peek() == '\'' || peek() == '"');
        const std::string key = quoted(false);
        check(take(": "));
        check(!r.contains(key));
        r.set(key, value());
      } while (take(", "));
      check(take("}"));
      return Value(std::move(r));
    }
    return number();
  }
  bool at_end() const { return p_ == s_.size(); }

 private:
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool take(std::string_view t) {
    if (s_.substr(p_, t.size()) != t) return false;
    p_ += t.size();
    return true;
  }
  std::vector<Value> items(char close) {
    std::vector<Value> v;
    if (peek() == close) {
      ++p_;
      return v;
    }
    do {
      v.push_back(value());
    } while (take(", "));
    check(peek() == close);
    ++p_;
    return v;
  }
  Value number() {
    const bool negative = take("-");
    std::uint64_t v = 0;
    const std::size_t start = p_;
    while (peek() >= '0' && peek() <= '9') {
      const std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
      check(v <= (UINT64_MAX - d) / 10);
      v = v * 10 + d;
      ++p_;
    }
    check(p_ > start && (s_[start] != '0' || p_ == start + 1));
    if (!negative) return Value(v);
    check(v <= static_cast<std::uint64_t>(INT64_MAX) + 1 && v != 0);
    return Value(static_cast<std::int64_t>(0 - v));
  }
  std::uint32_t hex(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      const char c = peek();
      ++p_;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      check(d >= 0);  // written in lower case
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  // The contents between quotes. Double quotes only when the contents hold a single quote and
  // no double quote.
  std::string quoted(bool bytes) {
    const char q = peek();
    check(q == '\'' || q == '"');
    ++p_;
    std::string out;
    bool saw_single = false;
    bool saw_double = false;
    for (;;) {
      check(p_ < s_.size());
      const char c = s_[p_++];
      if (c == q) break;
      if (c != '\\') {
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        if (bytes) check(static_cast<unsigned char>(c) < 0x80);
        saw_single = saw_single || c == '\'';
        saw_double = saw_double || c == '"';
        out.push_back(c);
        continue;
      }
      const char e = s_[p_++];
      switch (e) {
        case '\\':
          out.push_back('\\');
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
        case '\'':
        case '"':
          check(e == q);  // only the quote in use is escaped
          out.push_back(e);
          saw_single = saw_single || e == '\'';
          saw_double = saw_double || e == '"';
          break;
        case 'x': {
          const std::uint32_t v = hex(2);
          if (bytes) {
            check(v < 0x20 || v >= 0x7F);
            out.push_back(static_cast<char>(v));
          } else {
            put_utf8(out, v);
          }
          break;
        }
        case 'u': {
          check(!bytes);
          const std::uint32_t v = hex(4);
          if (v >= 0xDC80 && v <= 0xDCFF) {
            out.push_back(static_cast<char>(v & 0xFF));  // a byte that is not UTF-8
          } else {
            check(v > 0xFF && (v < 0xD800 || v > 0xDFFF));
            put_utf8(out, v);
          }
          break;
        }
        case 'U': {
          check(!bytes);
          const std::uint32_t v = hex(8);
          check(v > 0xFFFF);
          put_utf8(out, v);
          break;
        }
        default:
          check(false);
      }
    }
    check(q == (saw_single && !saw_double ? '"' : '\''));
    return out;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Builder b(std::span<const std::uint8_t>(data, size));
  const Value tree = b.value(0);
  const std::string text = tree.repr();
  check(valid_utf8(text));
  // No line break, whatever the values hold: U+0085, U+2028 and U+2029 are escaped too.
  check(text.find_first_of("\n\r\v\f") == std::string::npos);
  check(text.find("\xC2\x85") == std::string::npos && text.find("\xE2\x80\xA8") == std::string::npos &&
        text.find("\xE2\x80\xA9") == std::string::npos);
  Reader r(text);
  const Value back = r.value();
  check(r.at_end() && back == tree);
  if (tree.is_record()) check(tree.as_record().repr() == text);
  return 0;
}
