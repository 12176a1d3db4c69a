#include "commands/device.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/opener.hpp"
#include "channel/probes.hpp"
#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/sw.hpp"
#include "base/secret.hpp"

namespace varkel::devicecmd {

using probes::FIDO;
using probes::set_state;
using probes::state_apdu;
using probes::state_ok;

namespace {

const OptionSpec CMD = secret({"-c", "--cmd", OptionKind::Text, "cmd of apdu", true, std::nullopt, std::nullopt});
const OptionSpec TRANSPORT_SUPPORT{"-s",  "--support",  OptionKind::Text, "protocol switch. ",
                                   false, std::nullopt, std::nullopt};
const OptionSpec APPLICATION_SUPPORT{"-s", "--support",  OptionKind::Integer, "application switch. ",
                                     true, std::nullopt, std::nullopt};

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Sorted, without duplicates, joined with "+".
std::string joined(std::vector<std::string> names) {
  // unique drops only neighbouring duplicates, so the sort must come first: OTP, FIDO, OTP becomes
  // "FIDO+OTP". An empty list gives an empty string.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "+") + n;
  return out;
}

void print_sw(std::uint32_t sw) { print_record(SW::get_info(sw)); }

// A refused state change is reported by its status word alone.
void print_refused() { print_record(Record{{std::string(RES_SW), sw_hex(SW::NOT_FOUND)}}); }

// The record of a raw exchange: the answer data as hex text in "INFO" on success.
Record apdu_record(ApduDevice& channel, const std::string& cmd) {
  const ApduResponse r = channel.sendApdu(cmd);
  if (r.sw == SW::OK) return Record{{std::string(RES_SW), "9000"}, {std::string(RES_INFO), to_hex_compact(r.data)}};
  // Any other status yields the table's record for it, and the answer data is dropped.
  return SW::get_info(r.sw);
}

// Record when neither channel reached a key: several keys seen, or none.
Record unreached(std::size_t readers, std::size_t hid_interfaces) {
  // Two HID interfaces can still belong to one key, so only a third counts as several. A single
  // reader that would not open, with no HID interface, is reported as no device.
  return SW::get_info(readers > 1 || hid_interfaces > 2 ? SW::ERR_DEVICE_MULTIPLE : SW::ERR_DEVICE_NONE);
}

void send_apdu(Invocation& inv) {
  // The APDU may carry a PIN or a key: the one copy made here is wiped when the command ends.
  std::string stripped;
  stripped.reserve(inv.secret(CMD).size());
  std::copy_if(inv.secret(CMD).begin(), inv.secret(CMD).end(), std::back_inserter(stripped),
               [](char c) { return c != ' '; });
  const SecretText cmd(std::move(stripped));

  Record record;
  VQ_CCID& ccid = m_ccid_obj();
  const std::size_t readers = ccid.find().size();
  if (readers == 0) {
    record = SW::get_info(SW::ERR_DEVICE_NONE);
  } else if (readers == 1) {
    if (ccid.open()) {
      // Text that is not hexadecimal fails every try (FFFF); a lost answer to a command that
      // may have changed the key raises AnswerLost, which the handler's guard reports.
      {
        ClosingScope closer(ccid);
        record = apdu_record(ccid, cmd);
      }
      print_record(record);
      return;
    }
  } else {
    print_sw(SW::ERR_DEVICE_MULTIPLE);
    return;
  }

  VQ_HID& hid = m_hid_obj();
  const std::size_t interfaces = hid.find().size();
  if (interfaces == 0) {
    record = SW::get_info(SW::ERR_DEVICE_NONE);
  } else if (interfaces <= 2) {
    if (hid.open()) {
      {
        ClosingScope closer(hid);
        try {
          // An empty message would leave the channel waiting for an answer that never comes; it
          // is answered at once with the record the reader channel gives for it (no answer).
          record = cmd.empty() ? SW::get_info(SW_NO_ANSWER) : apdu_record(hid, cmd);
        } catch (const AnswerLost& e) {
          // A command that may have changed the key went out and its answer was lost.
          record = SW::with_info(SW_NO_ANSWER, Value(e.what()));
        } catch (const std::exception& e) {
          // Text that cannot be framed (not hexadecimal, too long) is refused before sending.
          record = SW::with_info(SW::ERR_CUSTOMER, _(e.what()));
        }
      }
      print_record(record);
      return;
    }
  } else {
    print_sw(SW::ERR_DEVICE_MULTIPLE);
    return;
  }
  if (record.empty()) record = SW::get_info(SW::ERR_DEVICE_NONE);
  print_record(record);
}

void set_transport(Invocation& inv) {
  if (!inv.has(TRANSPORT_SUPPORT)) {
    // Without a choice nothing is switched: a default could cut off interfaces in use.
    print_record(SW::with_info(SW::ERR_CUSTOMER, _("Missing option '-s' / '--support'.")));
    return;
  }
  // The text is the hexadecimal spelling of the mask: "40" gives 0x40, CCID alone. The mask is the
  // whole new set of interfaces, so those not named in it go off.
  const auto mask = static_cast<std::uint8_t>(transport_mask(inv.text(TRANSPORT_SUPPORT)));
  const ByteVec apdu = APDU::bytes(0x80, 0xE1, 0xFF, 0x00, ByteVec{mask});
  VQ_CCID& ccid = m_ccid_obj();
  VQ_HID& hid = m_hid_obj();
  // The key leaves the bus and comes back with its new interfaces: find it afresh next time.
  auto switched = [&] {
    ccid.release();
    hid.release();
  };

  // A reader that is missing, does not open or answers anything but OK is passed over silently,
  // and the same command is then tried over HID.
  if (ccid.find().size() == 1 && ccid.open()) {
    std::uint32_t sw;
    {
      // The inner block closes the channel before switched() releases it.
      ClosingScope closer(ccid);
      sw = ccid.sendApdu(apdu).sw;
    }
    if (sw == SW::OK) {
      switched();
      print_sw(SW::OK);
      return;
    }
  }

  const std::size_t interfaces = hid.find().size();
  if (interfaces >= 1 && interfaces <= 2) {
    if (hid.open()) {
      std::uint32_t sw;
      {
        ClosingScope closer(hid);
        sw = hid.sendApdu(apdu).sw;
      }
      if (sw == SW::OK) {
        switched();
        print_sw(SW::OK);
        return;
      }
    } else if (hid.open(true)) {
      // The same header and mask as apdu, written as hex text with the length byte 01 spelled out:
      // mask 0x40 gives "80E1FF000140".
      const std::string cmd = "80E1FF0001" + hex_byte(mask);
      ApduResponse r;
      {
        ClosingScope closer(hid);
#ifdef _WIN32
        r = hid.ctrlTransfer(cmd);
#else
        r = hid.ctrlTransfer_Mac(cmd);
#endif
      }
      // On this path both channels are released whatever the status, and that status is the
      // answer; the paths above do so only on OK.
      switched();
      print_sw(r.sw);
      return;
    }
  }
  // Reached when no channel accepted the switch; the record carries the status word alone.
  print_record(Record{{std::string(RES_SW), sw_hex(SW::ERR_CUSTOMER)}});
}

void set_application(Invocation& inv) {
  // The number is the whole wanted state, not a change to it: 21 (0x15) asks for FIDO2, PIV and
  // NDEF on, and U2F and PGP off.
  const std::int64_t n = inv.integer(APPLICATION_SUPPORT).value_or(0);
  const bool piv_on = (n & APP_PIV) != 0;
  const bool pgp_on = (n & APP_PGP) != 0;
  const bool ndef_on = (n & APP_NDEF) != 0;
  const FIDO fido = fido_state(n);
  auto state = [](bool on) { return static_cast<std::uint8_t>(on ? APPSTATE::ON : APPSTATE::OFF); };

  // NDEF starts as not found so that the HID part below sets it when the reader was not used. The
  // others start as OK because each is judged only after its own channel has set it.
  std::uint32_t sw_ndef = SW::NOT_FOUND;
  std::uint32_t sw_pgp = SW::OK;
  std::uint32_t sw_piv = SW::OK;
  std::uint32_t sw_fido = SW::OK;
  bool reached = false;

  VQ_CCID& ccid = m_ccid_obj();
  const std::size_t readers = ccid.find().size();
  if (readers == 1 && ccid.open()) {
    reached = true;
    {
      ClosingScope closer(ccid);
      sw_piv = set_state(ccid, AID_PIV, state_apdu(0x00, 0x01, 0xDB, state(piv_on)));
      sw_ndef = set_state(ccid, AID_NDEF, state_apdu(0x00, 0x03, 0xDB, state(ndef_on)));
      sw_pgp = set_state(ccid, AID_OPENPGP, state_apdu(0x00, 0x02, 0xDB, state(pgp_on)));
    }
    // Only applications asked to be on can fail the command; a refused switch-off is ignored.
    // Returning here leaves FIDO untouched, while switches the key already took stay in force.
    if ((piv_on && !state_ok(sw_piv)) || (ndef_on && !state_ok(sw_ndef)) || (pgp_on && !state_ok(sw_pgp))) {
      print_refused();
      return;
    }
  }

  VQ_HID& hid = m_hid_obj();
  const std::size_t interfaces = hid.find().size();
  if (interfaces >= 1 && interfaces <= 2 && hid.open()) {
    reached = true;
    {
      ClosingScope closer(hid);
      sw_fido = set_state(hid, AID_FIDO2, state_apdu(0x80, 0x00, 0xDB, static_cast<std::uint8_t>(fido)));
      // NDEF is sent again over HID unless the reader answered exactly OK, and the newer status
      // replaces the reader's before the check below.
      if (sw_ndef != SW::OK) sw_ndef = set_state(hid, AID_NDEF, state_apdu(0x00, 0x03, 0xDB, state(ndef_on)));
    }
    if ((fido != FIDO::OFF && !state_ok(sw_fido)) || (ndef_on && !state_ok(sw_ndef))) {
      print_refused();
      return;
    }
  }

  // Reporting success when no key took the settings would hide that nothing changed.
  if (!reached) {
    print_record(unreached(readers, interfaces));
    return;
  }
  print_sw(SW::OK);
}

void list(Invocation&) {
  std::vector<std::string> transports;
  std::vector<std::string> applications;
  auto add = [](std::vector<std::string>& to, const std::vector<std::string>& what) {
    to.insert(to.end(), what.begin(), what.end());
  };

  // The listing is of one key: with several, either channel may reach any of them.
  VQ_HID& hid = m_hid_obj();
  VQ_CCID& ccid = m_ccid_obj();
  const std::size_t interfaces = hid.find().size();
  const std::size_t readers = ccid.find().size();
  if (interfaces > 2 || readers > 1 || several_keys_on_bus()) {
    print_record(SW::get_info(SW::ERR_DEVICE_MULTIPLE));
    return;
  }
  if (interfaces >= 1) {
    add(transports, hid.get_hid_transport());
    if (hid.open()) {
      ClosingScope closer(hid);
      add(applications, probes::hid_applications(hid, has(hid.get_hid_transport(), "OTP")));
    }
  }

  if (readers == 1) {
    transports.emplace_back("CCID");
    if (ccid.open()) {
      ClosingScope closer(ccid);
      add(applications, probes::ccid_applications(ccid, has(m_hid_obj().get_hid_transport(), "OTP")));
    }
  }

  Record data{{"TRANSPORT", joined(transports)}, {"APPLICATION", joined(applications)}};
  print_record(Record{{std::string(RES_SW), "9000"}, {std::string(RES_DATA), std::move(data)}});
}

}  // namespace

TRANSPORT transport_mask(const std::string& text) {
  static const std::pair<const char*, TRANSPORT> exact[] = {
      {"10", TRANSPORT::OTP},     {"20", TRANSPORT::FIDO},     {"30", TRANSPORT::OTPFIDO},    {"40", TRANSPORT::CCID},
      {"50", TRANSPORT::OTPCCID}, {"60", TRANSPORT::FIDOCCID}, {"70", TRANSPORT::OTPFIDOCCID}};
  for (const auto& [t, m] : exact)
    if (text == t) return m;
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "A0") return TRANSPORT::WBFFIDO;
  if (upper == "C0") return TRANSPORT::WBFCCID;
  if (upper == "E0") return TRANSPORT::WBFFIDOCCID;
  // Text that matches nothing, such as "45", is not refused: it selects 0x70, which is OTP, FIDO
  // and CCID together.
  return TRANSPORT::OTPFIDOCCID;
}

FIDO fido_state(std::int64_t support) {
  const bool fido2 = (support & APP_FIDO2) != 0;
  const bool u2f = (support & APP_U2F) != 0;
  // Both bits are tested together first; otherwise 3 (FIDO2 plus U2F) would stop at FIDO2. Other
  // bits are ignored, so 4 gives OFF.
  if (fido2 && u2f) return FIDO::FIDO2U2F;
  if (fido2) return FIDO::FIDO2;
  if (u2f) return FIDO::U2F;
  return FIDO::OFF;
}

}  // namespace varkel::devicecmd

namespace varkel {

GroupSpec device_group() {
  GroupSpec g;
  g.name = "device";
  g.help =
      "Enable or disable applications or transport protocol.\n"
      "The applications or transport protocol may be enabled and disabled independently.";
  // Device commands find and open the shared channel objects themselves.
  std::vector<CommandSpec>& commands = g.commands;
  using namespace devicecmd;

  CommandSpec apdu;
  apdu.name = "send_apdu";
  apdu.help =
      "Send_apdu api.\n"
      "\n"
      "Example:\n"
      "  device send_apdu -c 80E2050001";
  apdu.options.push_back(CMD);
  // guarded turns an exception that leaves the handler into a printed record; the other handlers
  // are wrapped the same way.
  apdu.handler = guarded(send_apdu);
  commands.push_back(std::move(apdu));

  CommandSpec transport;
  transport.name = "set_transport";
  transport.help =
      "Set a list of supported transport protocol.\n"
      "\n"
      "Note.  --support input enable transport protocol.\n"
      "  OTP         = 10\n"
      "  FIDO        = 20\n"
      "  CCID        = 40\n"
      "  OTPFIDO     = 30\n"
      "  OTPCCID     = 50\n"
      "  FIDOCCID    = 60\n"
      "  OTPFIDOCCID = 70\n"
      "  WBFFIDO     = A0\n"
      "  WBFCCID     = C0\n"
      "  WBFFIDOCCID = E0";
  transport.options.push_back(TRANSPORT_SUPPORT);
  transport.handler = guarded(set_transport);
  commands.push_back(std::move(transport));

  CommandSpec application;
  application.name = "set_application";
  application.help =
      "Set a list of supported applications.\n"
      "\n"
      "Note.  --support input enable applications.\n"
      "  FIDO2 = 0x01\n"
      "  U2F   = 0x02\n"
      "  PIV   = 0x04\n"
      "  PGP   = 0x08\n"
      "  NDEF  = 0x10\n"
      "  OTP   = 0x20\n"
      "  Give the sum of the wanted bits as a decimal number (63 for all).";
  // Integer values are read as decimal, so the hexadecimal bits in the help must be added up
  // first: PIV and NDEF are 4 + 16 = 20.
  application.options.push_back(APPLICATION_SUPPORT);
  application.handler = guarded(set_application);
  commands.push_back(std::move(application));

  CommandSpec listing;
  listing.name = "list";
  listing.help = "Enumerates the list of supported applications.";
  listing.handler = guarded(list);
  commands.push_back(std::move(listing));

  return g;
}

}  // namespace varkel
