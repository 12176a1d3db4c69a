#pragma once
// Misbehaviours a key can be told to show, for testing the program's error paths.
#include <optional>
#include <string>
#include <string_view>

namespace varkel::vkey {

enum class Fault {
  Off,
  Silent,     // no answer at all (HID: not even to INIT)
  Slow,       // the answer comes late; HID sends PROCESSING keep-alives meanwhile
  UnplugMid,  // the key leaves the bus in the middle of its answer and stays away
  Truncated,  // the answer stops short of its announced length
  Garbage,    // the answer's bytes are random
  Len0,       // HID: the answer announces length 0; CCID: an empty answer
  Len1,       // a one-byte answer (cannot hold a status word)
};

std::optional<Fault> fault_from_text(std::string_view s);
std::string fault_text(Fault f);

}  // namespace varkel::vkey
