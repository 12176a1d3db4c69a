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
  // The next command (or the next that starts with the fault's prefix) is carried out, then
  // the key leaves the bus before answering and comes back after MS with its state kept; the
  // fault is then off. CCID and CTAPHID MSG.
  LostAnswer,
};

std::optional<Fault> fault_from_text(std::string_view s);
std::string fault_text(Fault f);

}  // namespace varkel::vkey
