/*
 * Holds the table of known models and picks the row that fits an attached key. DEVICE_INFOS builds
 * the table on its first call, and find_device_info scans it from the top, skipping the comparison
 * for each value the caller does not know. is_native_pid and has_wbf use their own lists instead
 * of the table, so a new product ID has to be considered there separately.
 */
#include "channel/device_infos.hpp"

#include <algorithm>
#include <cctype>

#include "channel/maker.hpp"

namespace varkel {

namespace {

// ATRs of the models' cards: T=0 and T=1 offered (3B 88 80 01), or T=1 alone (3B 8A 01), then
// the historical bytes and the check byte.
constexpr const char* ATR_DACTRA = "3B88800156514461637472612F";        // "VQDactra"
// The check byte is the XOR of the bytes between 3B and itself, so it changes with the historical
// bytes: here 88 80 01 56 51 44 61 63 74 72 4E gives 00.
constexpr const char* ATR_DACTRA_NFC = "3B888001565144616374724E00";    // "VQDactrN"
constexpr const char* ATR_NORVANE = "3B8880014E4F5256414E453177";       // "NORVANE1"
constexpr const char* ATR_NORVANE_NFC = "3B8880014E4F5256414E454E08";   // "NORVANEN"
constexpr const char* ATR_TOKEN = "3B8A014E6F7256616E654A4354B9";       // "NorVaneJCT", T=1 only
// The same historical bytes as ATR_TOKEN, but find_device_info compares whole strings, so each
// form needs its own row.
constexpr const char* ATR_TOKEN_T0 = "3B8A80014E6F7256616E654A435439";  // "NorVaneJCT", T=0 and T=1
constexpr const char* ATR_ARVO = "3B888001525A4172766F323029";          // "RZArvo20"
constexpr const char* ATR_ARVO_NFC = "3B888001525A4172766F4E4623";      // "RZArvoNF"
constexpr const char* ATR_ARVO21 = "3B888001525A4172766F323128";        // "RZArvo21"

constexpr std::uint16_t V = maker::VENDOR_ID;

// A row holds one CPLC value and one ATR, so a model with several of either takes several rows.
// Order matters because the first fit wins: product ID 0x0855 with no ATR and no CPLC gives the
// generic first row, while either value rules that row out, as its own are empty.
std::vector<DeviceInfo> make_catalogue() {
  return {
      // NAME, MODULE, VID, PID, CPLC, ATR
      {"NORVANE Security FIDO", "", V, {0x0853, 0x0854, 0x0855, 0x0856, 0x0857, 0x0858, 0x0859}, "", ""},
      {"VQ FIDO Key", "F10", V, {0x0854}, "47905054D005", ""},
      {"VQ FIDO Key", "F10", V, {0x0854}, "47905054D006", ""},
      {"Dactra FIDO2", "D20", V, {0x0858}, "47905058D001", ATR_DACTRA},
      {"Dactra FIDO2", "D20", V, {0x0858}, "47905058D000", ATR_DACTRA},
      {"Dactra FIDO2", "D20", V, {0x0858, 0x0859}, "47905058D001", ATR_DACTRA_NFC},
      {"Dactra FIDO2", "D2C", V, {0x085A}, "4790505AD001", ATR_DACTRA},
      {"Dactra FIDO2", "D2C", V, {0x085A, 0x085B}, "4790505AD001", ATR_DACTRA_NFC},
      {"Dactra FIDO2 Bio", "D2B", V, {0x086D}, "4790506DD004", ATR_DACTRA},
      {"Dactra FIDO2 Bio", "D2B", V, {0x086E, 0x086F}, "4790506ED004", ATR_DACTRA},
      {"Dactra FIDO2 Bio", "D2B", V, {0x086E, 0x086F}, "4790506ED005", ATR_DACTRA},
      {"NORVANE Security Key", "N20", V, {0x0866}, "47905066D002", ATR_NORVANE},
      {"NORVANE Security Key", "N20", V, {0x0866, 0x0867}, "47905066D003", ATR_NORVANE},
      {"NORVANE Security Key Mini", "N10", V, {0x085D}, "4790505DD002", ATR_NORVANE},
      {"NORVANE Security Key NFC", "N21", V, {0x0868, 0x0869}, "47905068D002", ATR_NORVANE_NFC},
      {"NORVANE Security Key C", "N22", V, {0x086A, 0x086C}, "4790506AD002", ATR_NORVANE},
      {"NorVane JavaCard Token", "J30", V, {0x0855}, "47905055D003", ATR_TOKEN},
      {"NorVane JavaCard Token", "J30", V, {0x0855}, "47905055D003", ATR_TOKEN_T0},
      {"NorVane JavaCard Token", "J31", V, {0x0603}, "47900603D003", ATR_TOKEN},
      {"Arvo FIDO-NFC", "R20", V, {0x0856}, "47905020D020", ATR_ARVO},
      {"Arvo FIDO-NFC", "R20", V, {0x0856}, "47905020D01F", ATR_ARVO},
      {"Arvo FIDO-NFC", "R20", V, {0x0857}, "47905020D020", ATR_ARVO},
      {"Arvo FIDO-NFC", "R20", V, {0x0856, 0x0857}, "47905020D020", ATR_ARVO_NFC},
      {"Arvo FIDO-NFC", "R20", V, {0x0857}, "47905020D01F", ATR_ARVO_NFC},
      {"Arvo FIDO-NFC Plus", "R21", V, {0x0856, 0x0857}, "47905021D021", ATR_ARVO21},
      {"VQ OTP Key", "K10", V, {0x08FF}, "", ""},
  };
}

std::string upper(std::string s) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

const std::vector<DeviceInfo>& DEVICE_INFOS() {
  // Built once and kept until the program ends, so row pointers found in the default table stay
  // valid.
  static const std::vector<DeviceInfo> rows = make_catalogue();
  return rows;
}

// The result points into rows. A caller that passes its own vector must keep it alive and
// unchanged while using the pointer; a temporary would leave it dangling.
const DeviceInfo* find_device_info(const std::string& atr, std::uint16_t pid, std::uint16_t vid,
                                   const std::string& cplc, const std::vector<DeviceInfo>& rows) {
  for (const DeviceInfo& row : rows) {
    // Only the row's side is upper-cased, so atr must arrive in upper case without blanks.
    if (!atr.empty() && upper(row.atr) != atr) continue;
    if (pid != 0 && !contains(row.pids, pid)) continue;
    if (vid != 0 && row.vid != vid) continue;
    // Exact comparison, not a prefix match: the caller passes just the first 6 bytes, as 12
    // upper-case digits. With ATR_DACTRA and product ID 0x086E, "4790506ED005" passes over the
    // D004 row and returns the next one; an empty cplc would stop at the D004 row.
    if (!cplc.empty() && row.cplc != cplc) continue;
    return &row;
  }
  return nullptr;
}

// Listed ID by ID, not by model: 0x0866 is here, but 0x0867, which shares a catalogue row with it,
// is not.
bool is_native_pid(std::uint16_t pid) { return contains({0x085D, 0x0866, 0x086D, 0x086E, 0x086F}, pid); }

// These three IDs are also in the is_native_pid list.
bool has_wbf(std::uint16_t pid) { return contains({0x086D, 0x086E, 0x086F}, pid); }

}  // namespace varkel
