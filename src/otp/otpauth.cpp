#include "otp/otpauth.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <utility>

#include "base/i18n.hpp"
#include "base/sw.hpp"

namespace varkel::otpauth {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the length of its
// maximal ill-formed prefix (at least 1), which one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t j = 1; j < len; ++j) {
    if (i + j >= s.size()) {
      bad = j;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) {
      bad = j;
      return 0;
    }
  }
  return len;
}

bool is_utf8(std::string_view s) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends bytes, each ill-formed part replaced by U+FFFD.
void append_replacing(std::string& out, std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += REPLACEMENT;
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper-cases every character by its simple case mapping (text that is UTF-8).
std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) break;  // not reached for UTF-8 input
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// `text` without its first `count` characters (code points, not bytes).
std::string_view drop_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (; i < text.size() && count > 0; --count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(i);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// name=value pairs of a query or fragment, separated by "&": pairs without "=" or with an empty
// value dropped, names and values decoded ("+" as blank), each name once with its first value,
// in the order of first appearance.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (;;) {
    const std::size_t amp = text.find('&');
    const std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const std::size_t eq = field.find('=');
    if (eq != std::string_view::npos && eq + 1 < field.size()) {
      std::string name = percent_decode(field.substr(0, eq), true);
      bool seen = false;
      for (const auto& p : pairs) seen = seen || p.first == name;
      if (!seen) pairs.emplace_back(std::move(name), percent_decode(field.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) break;
  }
  return pairs;
}

void apply(Entry& e, std::string_view text) {
  for (auto& [name, value] : pairs_of(text)) {
    if (name.find("issuer") != std::string::npos) {
      e.issuer = std::move(value);
    } else if (name.find("algorithm") != std::string::npos) {
      e.algorithm = std::move(value);
    } else if (name.find("secret") != std::string::npos) {
      e.secret = upper(value);
    } else if (name.find("digits") != std::string::npos) {
      e.digits = std::move(value);
    } else if (name.find("period") != std::string::npos) {
      e.period = std::move(value);
    }
  }
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  std::string pending;  // ASCII characters and decoded bytes, checked as UTF-8 when flushed
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      append_replacing(out, pending);
      pending.clear();
      out += c;  // the input is UTF-8: its own characters pass as they are
      ++i;
      continue;
    }
    int h = -1, l = -1;
    if (c == '%' && i + 2 < text.size() && (h = hex_digit(text[i + 1])) >= 0 && (l = hex_digit(text[i + 2])) >= 0) {
      pending += static_cast<char>(h * 16 + l);
      i += 3;
      continue;
    }
    pending += (plus_as_blank && c == '+') ? ' ' : c;
    ++i;
  }
  append_replacing(out, pending);
  return out;
}

Record Entry::to_record() const {
  return Record{{"type", type},           {"header", header}, {"secret", secret}, {"issuer", issuer},
                {"algorithm", algorithm}, {"digits", digits}, {"period", period}};
}

std::optional<Entry> parse(std::string_view data) {
  if (!is_utf8(data)) return std::nullopt;
  std::string text = percent_decode(data);
  // As URL parsers do: leading control characters and blanks go, tabs and line ends anywhere.
  std::size_t start = 0;
  while (start < text.size() && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
  std::string url;
  url.reserve(text.size() - start);
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] != '\t' && text[i] != '\r' && text[i] != '\n') url += text[i];
  }

  std::string_view rest(url);
  constexpr std::string_view SCHEME = "otpauth";
  if (rest.size() <= SCHEME.size() || rest[SCHEME.size()] != ':' ||
      !iequals_ascii(rest.substr(0, SCHEME.size()), SCHEME)) {
    return std::nullopt;
  }
  rest.remove_prefix(SCHEME.size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // no host
  rest.remove_prefix(2);
  const std::size_t host_end = rest.find_first_of("/?#");
  const std::string_view host = rest.substr(0, host_end);
  if (host != "totp" && host != "hotp") return std::nullopt;
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);

  std::string_view fragment, query;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path = rest;

  Entry e;
  e.type = host == "totp" ? "TOTP" : "HOTP";
  apply(e, query);
  apply(e, fragment);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!e.issuer.empty()) {
    std::size_t issuer_chars = 0;
    for (const char c : e.issuer) issuer_chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    path = drop_chars(path, issuer_chars + 1);
  }
  e.header = std::string(path);
  e.algorithm = upper(e.algorithm);
  return e;
}

Record scan_record(const std::vector<std::string>& codes) {
  std::vector<Entry> valid;
  for (const std::string& code : codes) {
    if (auto e = parse(code)) valid.push_back(std::move(*e));
  }
  if (valid.size() == 1) {
    Record r = SW::with_info(SW::OK, "");
    r.set(RES_DATA, valid.front().to_record());
    return r;
  }
  Record r = SW::with_info(SW::ERR_CUSTOMER, _(valid.empty() ? NO_VALID_CODE : SEVERAL_VALID_CODES));
  r.set(RES_DATA, "");
  return r;
}

}  // namespace varkel::otpauth
