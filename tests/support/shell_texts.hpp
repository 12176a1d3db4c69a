#pragma once
// What the shell itself answers, as the end-to-end tests expect it to the byte.
#include <string>

namespace varkel::test {

// The first answer of every shell: the root help.
inline const std::string ROOT_HELP = R"(Usage: varkel [OPTIONS] COMMAND [ARGS]...

  Confogure your NORVANE KEY via the command line.

  Note.You are advised to run the "monitor start" command before performing other operations.
  Otherwise, the device cannot be found after the device is reinserted and removed.And you can
  terminate monitoring by executing the "monitor stop" command.

  Example:

    Show help document
    >>> -h / --help

    Show version
    >>> -v / --version

    Enable the monitoring device plug and remove
    >>> monitor start

    List device information
    >>> monitor deviceinfo

    Disable the monitoring
    >>> monitor stop

    Exit application
    >>> exit

Options:
  -v, --version  Show version information
  -h, --help     Show this message and exit.

Commands:
  device   Enable or disable applications or transport protocol.
  fido     Manage the FIDO (FIDO2+U2F) applications.
  otp      Manage the OTP applications.
  ndef     Manage the NDEF applications.
  piv      Manage the PIV applications.
  monitor  Start or end monitor thread.
)";

// The answer to -v.
inline const std::string VERSION = " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n";

}  // namespace varkel::test
