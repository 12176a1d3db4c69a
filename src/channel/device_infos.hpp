#pragma once
// The model catalogue: which of the maker's keys the identification of the attached key
// ("monitor deviceinfo") can name, and by what it tells them apart.
#include <cstdint>
#include <string>
#include <vector>

namespace varkel {

struct DeviceInfo {
  std::string name;                 // model name reported
  std::string module;               // the maker's model code; empty in the generic row
  std::uint16_t vid = 0;            // USB vendor ID
  std::vector<std::uint16_t> pids;  // USB product IDs the model can appear under
  std::string cplc;                 // first 6 bytes of the CPLC data, 12 upper-case hex digits, or empty
  std::string atr;                  // answer-to-reset, upper-case hex without blanks, or empty
};

// The catalogue, in lookup order; the first row is the generic one.
const std::vector<DeviceInfo>& DEVICE_INFOS();

// The first row that fits what was learned of the key. A key-side value that is empty (or 0)
// fits every row; a row with an empty ATR or CPLC does not fit a key that has one.
// nullptr when no row fits.
const DeviceInfo* find_device_info(const std::string& atr, std::uint16_t pid, std::uint16_t vid,
                                   const std::string& cplc, const std::vector<DeviceInfo>& rows = DEVICE_INFOS());

// Models whose FIDO versions are read over CTAP2.
bool is_native_pid(std::uint16_t pid);
// Models that carry a fingerprint reader for Windows Biometric Framework (transport "WBF").
bool has_wbf(std::uint16_t pid);

}  // namespace varkel
