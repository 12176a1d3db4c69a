#include "vkey/otp/layouts.hpp"

#include <string_view>

namespace varkel::vkey::otp {

namespace {

constexpr std::uint8_t NONE = 0x00, SHIFT = 0x02, ALTGR = 0x40;

struct Key {
  char c;
  std::uint8_t modifier, usage;
};

// Carriage return, digits 1 to 9 and 0, a to z, A to Z, then the punctuation in the tables'
// order. `digit_mod` shifts the digits (the French layout), `letter` gives a lower-case
// letter's usage, `punct` the rest.
std::vector<std::uint8_t> build(std::uint8_t digit_mod, std::uint8_t (*letter)(char),
                                std::initializer_list<Key> punct) {
  std::vector<std::uint8_t> t;
  auto add = [&](char c, std::uint8_t m, std::uint8_t u) {
    t.push_back(static_cast<std::uint8_t>(c));
    t.push_back(m);
    t.push_back(u);
  };
  add('\r', NONE, 0x28);
  for (char d = '1'; d <= '9'; ++d) add(d, digit_mod, static_cast<std::uint8_t>(0x1D + (d - '0')));
  add('0', digit_mod, 0x27);
  for (char c = 'a'; c <= 'z'; ++c) add(c, NONE, letter(c));
  for (char c = 'a'; c <= 'z'; ++c) add(static_cast<char>(c - 'a' + 'A'), SHIFT, letter(c));
  for (const Key& k : punct) add(k.c, k.modifier, k.usage);
  return t;
}

std::uint8_t us_letter(char c) { return static_cast<std::uint8_t>(0x04 + (c - 'a')); }

std::uint8_t fr_letter(char c) {
  switch (c) {
    case 'a':
      return 0x14;
    case 'm':
      return 0x33;
    case 'q':
      return 0x04;
    case 'w':
      return 0x1D;
    case 'z':
      return 0x1A;
    default:
      return us_letter(c);
  }
}

}  // namespace

const std::vector<std::uint8_t>& english_layout() {
  static const std::vector<std::uint8_t> t =
      build(NONE, us_letter,
            {{'\'', NONE, 0x35}, {'-', NONE, 0x2D},  {'=', NONE, 0x2E},  {'[', NONE, 0x2F},  {']', NONE, 0x30},
             {';', NONE, 0x33},  {'`', NONE, 0x34},  {'\\', NONE, 0x31}, {',', NONE, 0x36},  {'.', NONE, 0x37},
             {'/', NONE, 0x38},  {' ', NONE, 0x2C},  {'~', SHIFT, 0x35}, {'_', SHIFT, 0x2D}, {'+', SHIFT, 0x2E},
             {'{', SHIFT, 0x2F}, {'}', SHIFT, 0x30}, {':', SHIFT, 0x33}, {'"', SHIFT, 0x34}, {'|', SHIFT, 0x31},
             {'<', SHIFT, 0x36}, {'>', SHIFT, 0x37}, {'?', SHIFT, 0x38}, {'!', SHIFT, 0x1E}, {'@', SHIFT, 0x1F},
             {'#', SHIFT, 0x20}, {'$', SHIFT, 0x21}, {'%', SHIFT, 0x22}, {'^', SHIFT, 0x23}, {'&', SHIFT, 0x24},
             {'*', SHIFT, 0x25}, {'(', SHIFT, 0x26}, {')', SHIFT, 0x27}});
  return t;
}

const std::vector<std::uint8_t>& french_layout() {
  static const std::vector<std::uint8_t> t =
      build(SHIFT, fr_letter,
            {{'\'', ALTGR, 0x24}, {'-', NONE, 0x23},  {'=', NONE, 0x2E},   {'[', ALTGR, 0x22}, {']', ALTGR, 0x2D},
             {';', NONE, 0x36},   {'`', ALTGR, 0x24}, {'\\', ALTGR, 0x25}, {',', NONE, 0x10},  {'.', SHIFT, 0x36},
             {'/', SHIFT, 0x37},  {' ', NONE, 0x2C},  {'~', ALTGR, 0x1F},  {'_', NONE, 0x25},  {'+', SHIFT, 0x2E},
             {'{', ALTGR, 0x21},  {'}', ALTGR, 0x2E}, {':', NONE, 0x37},   {'"', SHIFT, 0x34}, {'|', ALTGR, 0x23},
             {'?', SHIFT, 0x10},  {'!', NONE, 0x38},  {'@', ALTGR, 0x27},  {'#', ALTGR, 0x20}, {'$', NONE, 0x30},
             {'%', SHIFT, 0x34},  {'^', ALTGR, 0x26}, {'&', NONE, 0x1E},   {'*', NONE, 0x31},  {'(', NONE, 0x22},
             {')', NONE, 0x2D}});
  return t;
}

}  // namespace varkel::vkey::otp
