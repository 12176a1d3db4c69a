/*
 * Holds the byte-level side of the OTP applet: validating user values, building command APDUs and
 * decoding answers. Nothing here talks to a device, and the only lasting data are constant tables,
 * which serve both directions: code_of turns a user's name into a code and name_of turns a code
 * from the key back into a name. Commands that may carry a secret are assembled by secret_command,
 * the others mostly by APDU::bytes. Bad user input throws Failure, while the list parser reports a
 * malformed answer as nullopt and leaves the reaction to its caller.
 */
#include "otp/otp.hpp"

#include <algorithm>
#include <cctype>

#include "base/failure.hpp"
#include "base/secret.hpp"
#include "channel/definition.hpp"
#include "channel/tlv.hpp"

namespace varkel::otp {

// The order is visible: list queries the slots in this sequence, and check_slot's message prints
// the numbers in it.
const std::vector<std::pair<std::uint8_t, std::string>> DICT_SLOT = {
    {SLOT_1, "slot_1"}, {SLOT_2, "slot_2"}, {SLOT_DEFAULT, "slot_default"}};
// Names must be upper case, because code_of upper-cases the user's text and then compares exactly.
const std::vector<std::pair<std::uint8_t, std::string>> DICT_TYPE = {
    {OTP_TYPE_HOTP, "HOTP"},
    {OTP_TYPE_TOTP, "TOTP"},
    {OTP_TYPE_STATIC_PASSWORD, "STATIC_PASSWORD"},
    {OTP_TYPE_CHALLENGE_RESPONSE, "CHALLENGE_RESPONSE"}};
const std::vector<std::pair<std::uint8_t, std::string>> DICT_HASH = {{OTP_HASH_SHA1, "SHA1"},
                                                                     {OTP_HASH_SHA256, "SHA256"}};
// The first entry is the default that check_digits uses when no number is given.
const std::vector<int> OTP_DIGITS = {6, 8};

// clang-format off
const ByteVec& english_layout() {
  // CR, 1-9 0, a-z, A-Z, ' - = [ ] ; ` \ , . / space ~ _ + { } : " | < > ? ! @ # $ % ^ & * ( )
  static const ByteVec table = {
    0x0D, 0x00, 0x28, 0x31, 0x00, 0x1E, 0x32, 0x00, 0x1F, 0x33, 0x00, 0x20,
    0x34, 0x00, 0x21, 0x35, 0x00, 0x22, 0x36, 0x00, 0x23, 0x37, 0x00, 0x24,
    0x38, 0x00, 0x25, 0x39, 0x00, 0x26, 0x30, 0x00, 0x27, 0x61, 0x00, 0x04,
    0x62, 0x00, 0x05, 0x63, 0x00, 0x06, 0x64, 0x00, 0x07, 0x65, 0x00, 0x08,
    0x66, 0x00, 0x09, 0x67, 0x00, 0x0A, 0x68, 0x00, 0x0B, 0x69, 0x00, 0x0C,
    0x6A, 0x00, 0x0D, 0x6B, 0x00, 0x0E, 0x6C, 0x00, 0x0F, 0x6D, 0x00, 0x10,
    0x6E, 0x00, 0x11, 0x6F, 0x00, 0x12, 0x70, 0x00, 0x13, 0x71, 0x00, 0x14,
    0x72, 0x00, 0x15, 0x73, 0x00, 0x16, 0x74, 0x00, 0x17, 0x75, 0x00, 0x18,
    0x76, 0x00, 0x19, 0x77, 0x00, 0x1A, 0x78, 0x00, 0x1B, 0x79, 0x00, 0x1C,
    0x7A, 0x00, 0x1D, 0x41, 0x02, 0x04, 0x42, 0x02, 0x05, 0x43, 0x02, 0x06,
    0x44, 0x02, 0x07, 0x45, 0x02, 0x08, 0x46, 0x02, 0x09, 0x47, 0x02, 0x0A,
    0x48, 0x02, 0x0B, 0x49, 0x02, 0x0C, 0x4A, 0x02, 0x0D, 0x4B, 0x02, 0x0E,
    0x4C, 0x02, 0x0F, 0x4D, 0x02, 0x10, 0x4E, 0x02, 0x11, 0x4F, 0x02, 0x12,
    0x50, 0x02, 0x13, 0x51, 0x02, 0x14, 0x52, 0x02, 0x15, 0x53, 0x02, 0x16,
    0x54, 0x02, 0x17, 0x55, 0x02, 0x18, 0x56, 0x02, 0x19, 0x57, 0x02, 0x1A,
    0x58, 0x02, 0x1B, 0x59, 0x02, 0x1C, 0x5A, 0x02, 0x1D, 0x27, 0x00, 0x35,
    0x2D, 0x00, 0x2D, 0x3D, 0x00, 0x2E, 0x5B, 0x00, 0x2F, 0x5D, 0x00, 0x30,
    0x3B, 0x00, 0x33, 0x60, 0x00, 0x34, 0x5C, 0x00, 0x31, 0x2C, 0x00, 0x36,
    0x2E, 0x00, 0x37, 0x2F, 0x00, 0x38, 0x20, 0x00, 0x2C, 0x7E, 0x02, 0x35,
    0x5F, 0x02, 0x2D, 0x2B, 0x02, 0x2E, 0x7B, 0x02, 0x2F, 0x7D, 0x02, 0x30,
    0x3A, 0x02, 0x33, 0x22, 0x02, 0x34, 0x7C, 0x02, 0x31, 0x3C, 0x02, 0x36,
    0x3E, 0x02, 0x37, 0x3F, 0x02, 0x38, 0x21, 0x02, 0x1E, 0x40, 0x02, 0x1F,
    0x23, 0x02, 0x20, 0x24, 0x02, 0x21, 0x25, 0x02, 0x22, 0x5E, 0x02, 0x23,
    0x26, 0x02, 0x24, 0x2A, 0x02, 0x25, 0x28, 0x02, 0x26, 0x29, 0x02, 0x27,
  };
  // Built once, on the first call, and then shared. Callers get a reference to it, so the table
  // must stay static.
  return table;
}

const ByteVec& french_layout() {
  // The English order without < and >.
  static const ByteVec table = {
    0x0D, 0x00, 0x28, 0x31, 0x02, 0x1E, 0x32, 0x02, 0x1F, 0x33, 0x02, 0x20,
    0x34, 0x02, 0x21, 0x35, 0x02, 0x22, 0x36, 0x02, 0x23, 0x37, 0x02, 0x24,
    0x38, 0x02, 0x25, 0x39, 0x02, 0x26, 0x30, 0x02, 0x27, 0x61, 0x00, 0x14,
    0x62, 0x00, 0x05, 0x63, 0x00, 0x06, 0x64, 0x00, 0x07, 0x65, 0x00, 0x08,
    0x66, 0x00, 0x09, 0x67, 0x00, 0x0A, 0x68, 0x00, 0x0B, 0x69, 0x00, 0x0C,
    0x6A, 0x00, 0x0D, 0x6B, 0x00, 0x0E, 0x6C, 0x00, 0x0F, 0x6D, 0x00, 0x33,
    0x6E, 0x00, 0x11, 0x6F, 0x00, 0x12, 0x70, 0x00, 0x13, 0x71, 0x00, 0x04,
    0x72, 0x00, 0x15, 0x73, 0x00, 0x16, 0x74, 0x00, 0x17, 0x75, 0x00, 0x18,
    0x76, 0x00, 0x19, 0x77, 0x00, 0x1D, 0x78, 0x00, 0x1B, 0x79, 0x00, 0x1C,
    0x7A, 0x00, 0x1A, 0x41, 0x02, 0x14, 0x42, 0x02, 0x05, 0x43, 0x02, 0x06,
    0x44, 0x02, 0x07, 0x45, 0x02, 0x08, 0x46, 0x02, 0x09, 0x47, 0x02, 0x0A,
    0x48, 0x02, 0x0B, 0x49, 0x02, 0x0C, 0x4A, 0x02, 0x0D, 0x4B, 0x02, 0x0E,
    0x4C, 0x02, 0x0F, 0x4D, 0x02, 0x33, 0x4E, 0x02, 0x11, 0x4F, 0x02, 0x12,
    0x50, 0x02, 0x13, 0x51, 0x02, 0x04, 0x52, 0x02, 0x15, 0x53, 0x02, 0x16,
    0x54, 0x02, 0x17, 0x55, 0x02, 0x18, 0x56, 0x02, 0x19, 0x57, 0x02, 0x1D,
    0x58, 0x02, 0x1B, 0x59, 0x02, 0x1C, 0x5A, 0x02, 0x1A, 0x27, 0x40, 0x24,
    0x2D, 0x00, 0x23, 0x3D, 0x00, 0x2E, 0x5B, 0x40, 0x22, 0x5D, 0x40, 0x2D,
    0x3B, 0x00, 0x36, 0x60, 0x40, 0x24, 0x5C, 0x40, 0x25, 0x2C, 0x00, 0x10,
    0x2E, 0x02, 0x36, 0x2F, 0x02, 0x37, 0x20, 0x00, 0x2C, 0x7E, 0x40, 0x1F,
    0x5F, 0x00, 0x25, 0x2B, 0x02, 0x2E, 0x7B, 0x40, 0x21, 0x7D, 0x40, 0x2E,
    0x3A, 0x00, 0x37, 0x22, 0x02, 0x34, 0x7C, 0x40, 0x23, 0x3F, 0x02, 0x10,
    0x21, 0x00, 0x38, 0x40, 0x40, 0x27, 0x23, 0x40, 0x20, 0x24, 0x00, 0x30,
    0x25, 0x02, 0x34, 0x5E, 0x40, 0x26, 0x26, 0x00, 0x1E, 0x2A, 0x00, 0x31,
    0x28, 0x00, 0x22, 0x29, 0x00, 0x2D,
  };
  return table;
}
// clang-format on

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which plain char
// can give for bytes above 0x7F.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "[... names ...]" as the record text writes a list of the table's names.
std::string names_list(const std::vector<std::pair<std::uint8_t, std::string>>& table) {
  List names;
  for (const auto& [code, name] : table) names.emplace_back(name);
  return Value(names).repr();
}

// Matches whatever the case of the user's text: "sha1" finds SHA1. An unknown name gives nullopt,
// so that each caller can throw its own message.
std::optional<std::uint8_t> code_of(const std::vector<std::pair<std::uint8_t, std::string>>& table,
                                    std::string_view name) {
  const std::string wanted = upper(name);
  for (const auto& [code, n] : table)
    if (n == wanted) return code;
  return std::nullopt;
}

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Even-length hex text to bytes; nullopt for anything else.
std::optional<ByteVec> hex_bytes(std::string_view hex) {
  // Empty text passes as zero bytes, which is why check_challenge tests for emptiness itself.
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit)) return std::nullopt;
  return from_hex(hex);
}

// These commands address the slot through P2; P1 stays 0.
ByteVec with_slot(std::uint8_t ins, std::uint8_t slot, std::optional<ByteVec> data = std::nullopt) {
  return APDU::bytes(0x00, ins, 0x00, slot, data);
}

// The elements' values of a whole TLV list: one- or two-byte tags, the length forms of the
// codec (short, 81 LL, 82 HH LL). nullopt when a length form is unknown or a value runs past
// the end of the data.
std::optional<std::vector<ByteVec>> element_values(std::span<const std::uint8_t> data) {
  std::vector<ByteVec> values;
  std::size_t pos = 0;
  while (pos < data.size()) {
    // Low five bits all set mean that a second tag byte follows. The tag is only skipped, never
    // checked or returned: A0 03 21 61 62 yields the single value 21 61 62.
    const bool long_tag = (data[pos] & 0x1F) == 0x1F;
    pos += long_tag ? 2 : 1;
    // Covers a tag with no length byte after it, and a two-byte tag cut short, where pos may
    // already be past the end. From here on pos is at most the size, so the subtractions below
    // cannot wrap.
    if (pos >= data.size()) return std::nullopt;
    std::size_t length = data[pos++];
    if (length == 0x81 || length == 0x82) {
      // 81 and 82 say how many length bytes follow: 82 01 2C reads two of them and gives 1 * 256 +
      // 44 = 300.
      const std::size_t n = length - 0x80;
      if (data.size() - pos < n) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = length << 8 | data[pos++];
    } else if (length >= 0x80) {
      // 80 and everything from 83 up are refused, since the next element could not be located.
      return std::nullopt;
    }
    // Compares with what remains before the copy, so a length that claims too much never reads
    // past the answer.
    if (data.size() - pos < length) return std::nullopt;
    values.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos),
                        data.begin() + static_cast<std::ptrdiff_t>(pos + length));
    pos += length;
  }
  return values;
}

}  // namespace

// Gives nullopt for a code the table lacks; Credential::entry then shows an empty value.
std::optional<std::string> name_of(const std::vector<std::pair<std::uint8_t, std::string>>& table, std::uint8_t code) {
  for (const auto& [c, name] : table)
    if (c == code) return name;
  return std::nullopt;
}

// For names only: the result grows as it is filled and is not wiped, so secret texts go through
// secret_without_blanks instead.
std::string strip_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// The comparison is made in 64 bits, before any narrowing, so 257 is refused rather than wrapping
// round to slot 1.
std::uint8_t check_slot(std::int64_t slot) {
  for (const auto& [number, name] : DICT_SLOT)
    if (slot == number) return number;
  List numbers;
  for (const auto& [number, name] : DICT_SLOT) numbers.emplace_back(static_cast<int>(number));
  throw Failure("slot must be in " + Value(numbers).repr() + ".");
}

ByteVec check_key(std::string_view hex) {
  auto key = hex_bytes(hex);
  if (!key) throw Failure("key error.");
  if (key->size() > MAX_KEY_BYTES) {
    const std::size_t size = key->size();
    // The decoded key is wiped before the throw, as the vector's destructor would free the bytes
    // without clearing them.
    wipe(key->data(), key->size());
    throw Failure("key too long: " + std::to_string(size) + " bytes, at most " + std::to_string(MAX_KEY_BYTES) + ".");
  }
  // Moving hands over the buffer itself, so no second copy of the key is left behind in the
  // optional.
  return std::move(*key);
}

std::uint8_t check_hash(std::string_view name) {
  if (const auto code = code_of(DICT_HASH, name)) return *code;
  throw Failure("hash_algorithm must be in " + names_list(DICT_HASH) + ".");
}

std::uint8_t check_type(std::string_view name) {
  if (const auto code = code_of(DICT_TYPE, name)) return *code;
  throw Failure("type must be in " + names_list(DICT_TYPE) + ".");
}

std::uint8_t check_digits(std::optional<std::int64_t> digits) {
  // Zero counts as "not given" and yields 6, like an absent value.
  if (!digits || *digits == 0) return static_cast<std::uint8_t>(OTP_DIGITS.front());
  for (int d : OTP_DIGITS)
    if (*digits == d) return static_cast<std::uint8_t>(d);
  List allowed(OTP_DIGITS.begin(), OTP_DIGITS.end());
  throw Failure("digits must be in " + Value(allowed).repr() + ".");
}

// The limits apply to characters, not bytes, so a name with accented letters may take more bytes
// than MAX_NAME_CHARS.
void check_name(std::string_view name) {
  const std::size_t n = count_chars(name);
  if (n < MIN_NAME_CHARS || n > MAX_NAME_CHARS) throw Failure("name error.");
}

// Refuses an empty challenge but sets no upper limit; the size of the whole command is checked
// later, in secret_command.
ByteVec check_challenge(std::string_view hex) {
  auto challenge = hex_bytes(hex);
  if (!challenge || challenge->empty()) throw Failure("challenge error.");
  return std::move(*challenge);
}

// The returned reference is to one of the static tables, so it stays valid after the call. The
// code may be in either case: "fr" works like "FR".
const ByteVec& check_country(std::string_view country) {
  const std::string c = upper(country);
  if (c == "EN") return english_layout();
  if (c == "FR") return french_layout();
  throw Failure("country error.");
}

// The value must fit one byte. Values from 2 to 255 are accepted too and go to the key unchanged.
std::uint8_t check_onkeydown(std::int64_t value) {
  if (value < 0 || value > 255) throw Failure("onkeydown must be in 0..255 (1: wait for a touch, 0: do not).");
  return static_cast<std::uint8_t>(value);
}

// Counts the bytes that start a character: C3 A9 is two bytes but one character. It does not check
// that the text is well-formed; valid_utf8 does that.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Reads one character per round: the lead byte gives the number of continuation bytes and the top
// bits of the code point, and each continuation byte adds six bits. E2 82 AC starts from 2, then
// becomes 0x82 and finally 0x20AC.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      // ASCII needs no further checks, and starting at C2 below already shuts out the overlong
      // two-byte forms, so the later test has no case for n == 1.
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // All continuation bytes must be present before the loop reads them. i is below the size here,
    // so the subtraction cannot wrap.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

ByteVec name_element(std::string_view name) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  return Tlv(TAG::OTP_NAME, std::span(p, name.size())).bytes();
}

// Clears the key bytes before the vector frees them; each copy of a request clears its own.
PutRequest::~PutRequest() { wipe(key.data(), key.size()); }

namespace {

// A command APDU (CLA 00) whose data may hold a secret: the pieces of its data are copied once,
// into one buffer of the final size, so no partial copy is left in a buffer given back. Lc as
// APDU::bytes writes it.
ByteVec secret_command(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                       std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t lc = 0;
  for (const auto& part : parts) lc += part.size();
  // The long form of Lc has two length bytes, so 0xFFFF is the most it can express.
  if (lc > 0xFFFF) throw Failure("APDU data too long");
  ByteVec out;
  // Seven is the largest header: four command bytes and three for Lc. With the room reserved, none
  // of the inserts below reallocates, which would leave part of a secret in freed memory.
  out.reserve(7 + lc);
  out.insert(out.end(), {0x00, ins, p1, p2});
  if (lc <= 0xFF) {
    out.push_back(static_cast<std::uint8_t>(lc));
  } else {
    // A zero byte marks the long form: 300 bytes of data are announced as 00 01 2C.
    out.insert(out.end(), {0x00, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)});
  }
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A TLV header in the codec's length forms (a value of 255 bytes or more takes 82 HH LL).
ByteVec tlv_header(std::uint8_t tag, std::size_t length) {
  // 127 fits one byte, 128 becomes 81 80, 254 becomes 81 FE and 255 becomes 82 00 FF. A length
  // over 65535 would lose its high bits here, but secret_command throws for data that long.
  if (length < 0x80) return {tag, static_cast<std::uint8_t>(length)};
  if (length < 0xFF) return {tag, 0x81, static_cast<std::uint8_t>(length)};
  return {tag, 0x82, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace

ByteVec put_apdu(const PutRequest& r) {
  // The fields of a PutRequest can be filled without check_key, so the limit is tested again
  // before the size is narrowed to a byte.
  if (r.key.size() > MAX_KEY_BYTES) throw Failure("key too long.");
  const std::uint8_t key_head[] = {TAG::OTP_KEY, static_cast<std::uint8_t>(r.key.size() + 2), r.hash, r.type,
                                   r.digits};
  const ByteVec name = name_element(r.name);
  // Stays empty when no value was given, and an empty part adds nothing to the command.
  ByteVec keydown;
  if (r.onkeydown) keydown = {TAG::OTP_KEYDOWN, 0x01, *r.onkeydown};
  return secret_command(INS::OTP_PUT, 0x00, r.slot, {key_head, r.key, name, keydown});
}

ByteVec delete_apdu(std::uint8_t slot, std::string_view name) {
  return with_slot(INS::OTP_DELETE, slot, name_element(name));
}

ByteVec set_default_apdu(std::uint8_t slot, std::string_view name) {
  return with_slot(INS::OTP_SET_DEFAULT, slot, name_element(name));
}

ByteVec get_default_apdu(std::uint8_t slot) { return with_slot(INS::OTP_GET_DEFAULT, slot); }

ByteVec list_apdu(std::uint8_t slot) { return with_slot(INS::OTP_LIST, slot); }

// Exactly four header bytes and nothing after them. list sends this when a key answers the other
// form with WRONG_LENGTH; reset does the same with reset_apdu_old.
ByteVec list_apdu_old() { return {0x00, INS::OTP_LIST, 0x00, 0x00}; }

ByteVec reset_apdu() { return APDU::bytes(0x00, INS::OTP_RESET, 0x00, 0x00); }

ByteVec reset_apdu_old() { return {0x00, INS::OTP_RESET, 0x00, 0x00}; }

ByteVec swap_apdu() { return APDU::bytes(0x00, INS::OTP_SWAP_SLOT, 0x00, 0x00); }

ByteVec calculate_apdu(std::uint8_t p1, std::uint8_t slot, std::span<const std::uint8_t> challenge,
                       std::string_view name) {
  // The challenge element is present even when empty, as for HOTP, with length 0. The header and
  // name are temporaries that live until the call returns, so the spans made from them stay valid
  // while secret_command copies.
  return secret_command(INS::OTP_CALCULATE, p1, slot,
                        {tlv_header(TAG::OTP_CHALLENGE, challenge.size()), challenge, name_element(name)});
}

// P2 tells the two language commands apart: 1 stores a layout, 0 reads.
ByteVec set_language_apdu(const ByteVec& layout) { return APDU::bytes(0x00, INS::OTP_LANGUAGE, 0x00, 0x01, layout); }

ByteVec get_language_apdu() { return APDU::bytes(0x00, INS::OTP_LANGUAGE, 0x00, 0x00, ByteVec{0x31}); }

// The standard SELECT by application identifier: instruction A4 with P1 = 04.
ByteVec select_apdu() { return APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(AID_OTP)); }

// A type or hash code missing from the tables gives an empty value instead of an error, so a
// credential of an unknown kind is still listed.
Record Credential::entry() const {
  const auto t = name_of(DICT_TYPE, type);
  const auto h = name_of(DICT_HASH, hash);
  return Record{{std::string(OTP_STR_SLOT), Value(static_cast<int>(slot))},
                {std::string(OTP_STR_TYPE), t ? Value(*t) : Value()},
                {std::string(OTP_STR_HASH), h ? Value(*h) : Value()},
                {std::string(OTP_STR_NAME), Value(name)}};
}

std::optional<std::vector<Credential>> parse_list(std::uint8_t slot, std::span<const std::uint8_t> answer) {
  std::vector<Credential> out;
  // Three bytes or fewer mean no credentials, which is a valid empty result; nullopt would make
  // list give up the whole listing.
  if (answer.size() <= 3) return out;
  const auto values = element_values(answer);
  if (!values) return std::nullopt;
  for (const ByteVec& v : *values) {
    // The first byte holds the codes and the rest is the name. The emptiness test must come first,
    // since subspan(1) is undefined on an empty span. One bad element rejects the whole answer.
    if (v.empty() || !valid_utf8(std::span(v).subspan(1))) return std::nullopt;
    Credential c;
    c.slot = slot;
    // One byte carries both codes, the type in the high four bits and the hash in the low four:
    // 0x21 splits into 0x20 and 0x01.
    c.type = v[0] & 0xF0;
    c.hash = v[0] & 0x0F;
    c.name.assign(v.begin() + 1, v.end());
    out.push_back(std::move(c));
  }
  return out;
}

// The name starts after three leading bytes, which are skipped unread; an answer with nothing
// beyond them means there is no name.
std::optional<std::string> parse_default(std::span<const std::uint8_t> answer) {
  if (answer.size() <= 3) return std::nullopt;
  return std::string(answer.begin() + 3, answer.end());
}

// Byte 2 gives the number of digits and bytes 3 to 6 a big-endian number, whose last digits are
// the code. With 6 digits and 00 00 30 39 the number is 12345, and the result is "012345".
std::string parse_code(std::span<const std::uint8_t> answer) {
  if (answer.size() < 7)
    throw Failure("The key's answer is too short for an OTP value (" + std::to_string(answer.size()) +
                  " bytes, 7 expected).");
  const int digits = answer[2];
  // Both bounds protect the arithmetic below: with 0 digits the padding count would wrap below
  // zero, and ten or more would overflow the 32-bit modulus.
  if (digits < 1 || digits > 8)
    throw Failure("The key's answer gives " + std::to_string(digits) + " digits; an OTP value has 1 to 8.");
  // The mask clears the top bit, leaving a 31-bit number as HOTP's truncation defines it.
  const std::uint32_t v = static_cast<std::uint32_t>(answer[3] & 0x7F) << 24 |
                          static_cast<std::uint32_t>(answer[4]) << 16 | static_cast<std::uint32_t>(answer[5]) << 8 |
                          answer[6];
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(v % modulus);
  // The remainder is below the modulus, so it never has more than the wanted digits; the leading
  // zeros lost by to_string are put back here.
  code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  return code;
}

// Only a first byte of 2 means French; any other value, or an empty answer, is reported as
// English.
std::string parse_language(std::span<const std::uint8_t> answer) {
  return !answer.empty() && answer[0] == 2 ? "FR" : "EN";
}

}  // namespace varkel::otp
