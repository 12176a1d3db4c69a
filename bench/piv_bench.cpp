// `piv` lines as a front-end sees them, beside the key's own work. Prints figures only.
//
//   piv_bench [lines=20]
//
// Starts the virtual key (varkel-vkey, profile "full"), generates an RSA-4096 key in slot 9a and
// a P-384 key in slot 9c, and measures in the same run, over the same CCID channel to the same
// key:
//  - "piv generate-certificate" and "piv generate-csr" for each key through one varkel process
//    (write the line, read up to the next prompt), against the on-key signature alone (VERIFY
//    and GENERAL AUTHENTICATE of a prepared input, sent bare on a connected card);
//  - the same lines against every exchange they send, bare (look-up, connection, SELECT, the
//    management key's challenge-response and the object written for a certificate, VERIFY and
//    the signature), which is the program's own cost per line;
//  - "piv export-certificate" per line against its bare exchanges: the reader look-up, the
//    connection, SELECT, GET DATA with its 61xx rounds, and the end of the connection.
// The ratios are the program's own cost on top of what the key must do anyway.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sw.hpp"
#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"
#include "channel/vq_ccid.hpp"
#include "piv/piv.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::test::ms;
using varkel::test::Stats;
using varkel::test::stats;

const std::string ADMIN = " -p 123456 -k 010203040506070801020304050607080102030405060708 ";

std::string expect_ok(varkel::test::ShellProcess& shell, const std::string& line) {
  shell.write_raw(line + "\n");
  const auto answer = shell.try_read_answer(std::chrono::seconds(120));
  if (!answer || answer->rfind("{'SW': '9000'", 0) != 0)
    throw std::runtime_error("'" + line + "' answered " + answer.value_or("nothing"));
  return *answer;
}

std::vector<double> time_lines(varkel::test::ShellProcess& shell, const std::string& line, int lines) {
  std::vector<double> out;
  for (int i = 0; i < lines; ++i) {
    const auto t0 = Clock::now();
    expect_ok(shell, line);
    out.push_back(ms(Clock::now() - t0));
  }
  return out;
}

void row(const char* what, const Stats& s) {
  std::printf("%-52s median %9.3f ms  p90 %9.3f ms\n", what, s.median, s.p90);
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!varkel::test::HAVE_VKEY) {
    std::puts("varkel-vkey is not built");
    return 1;
  }
  varkel::test::VkeyProcess vkey({"full"});
  varkel::test::TempDir dir("piv-bench");
  const std::string rsa_pub = dir.file("rsa.pub"), ec_pub = dir.file("ec.pub");

  std::vector<double> cert_rsa, csr_rsa, cert_ec, csr_ec, export_line;
  {
    varkel::test::ShellProcess shell(vkey.env());
    if (!shell.try_read_answer(std::chrono::seconds(60))) throw std::runtime_error("varkel did not prompt");
    expect_ok(shell, "piv generate-key 9a" + ADMIN + "-a RSA4096 " + rsa_pub);
    expect_ok(shell, "piv generate-key 9c" + ADMIN + "-a ECCP384 " + ec_pub);
    cert_rsa = time_lines(shell, "piv generate-certificate 9a" + ADMIN + "-s bench " + rsa_pub, lines);
    csr_rsa = time_lines(shell, "piv generate-csr 9a -p 123456 -s bench " + rsa_pub + " " + dir.file("rsa.csr"), lines);
    cert_ec = time_lines(shell, "piv generate-certificate 9c" + ADMIN + "-s bench " + ec_pub, lines);
    csr_ec = time_lines(shell, "piv generate-csr 9c -p 123456 -s bench " + ec_pub + " " + dir.file("ec.csr"), lines);
    export_line = time_lines(shell, "piv export-certificate 9a " + dir.file("out.pem"), lines * 5);
  }

  // Bare, in process, through the same seam.
  setenv("VARKEL_VKEY", vkey.socket().c_str(), 1);
  varkel::VQ_CCID ccid;
  if (ccid.find().size() != 1 || !ccid.open()) throw std::runtime_error("no reader");
  varkel::piv::Piv piv(ccid);
  const varkel::ByteVec select = varkel::probes::select_apdu(varkel::AID_PIV);
  if (ccid.sendApdu(select).sw != varkel::SW::OK) throw std::runtime_error("no PIV applet");
  // A PKCS#1 v1.5 block and a hash: the key signs whatever it is given.
  varkel::piv::Bytes rsa_input(512, 0xFF);
  rsa_input[0] = 0x00;
  rsa_input[1] = 0x01;
  rsa_input[512 - 52] = 0x00;
  const varkel::piv::Bytes ec_input(32, 0x5A);
  auto sign_times = [&](std::uint8_t slot, varkel::piv::ALGO algorithm, const varkel::piv::Bytes& input) {
    std::vector<double> out;
    for (int i = 0; i < lines; ++i) {
      const auto t0 = Clock::now();
      if (!piv.verify_pin(std::string("123456"))) throw std::runtime_error("PIN refused");
      if (piv.sign_raw(slot, algorithm, input).empty()) throw std::runtime_error("no signature");
      out.push_back(ms(Clock::now() - t0));
    }
    return out;
  };
  const Stats sign_rsa = stats(sign_times(0x9A, varkel::piv::ALGO::RSA4096, rsa_input));
  const Stats sign_ec = stats(sign_times(0x9C, varkel::piv::ALGO::ECCP384, ec_input));
  const varkel::piv::Bytes rsa_object = piv.get_data(varkel::piv::OBJ::AUTHENTICATION);
  const varkel::piv::Bytes ec_object = piv.get_data(varkel::piv::OBJ::SIGNATURE);
  ccid.close();

  // Everything a signing line sends, bare: the look-up and connection, SELECT, for a certificate
  // the management key's challenge-response and the object written, the PIN and the signature.
  const varkel::piv::Bytes management_key = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8};
  auto line_floor = [&](std::uint8_t slot, varkel::piv::ALGO algorithm, const varkel::piv::Bytes& input,
                        const varkel::piv::Bytes* object) {
    std::vector<double> out;
    for (int i = 0; i < lines; ++i) {
      const auto t0 = Clock::now();
      if (ccid.find().size() != 1 || !ccid.open()) throw std::runtime_error("no connection");
      if (ccid.sendApdu(select).sw != varkel::SW::OK) throw std::runtime_error("no PIV applet");
      if (object && !piv.ensure_authenticated(std::string("123456"), management_key))
        throw std::runtime_error("management key refused");
      if (!piv.verify_pin(std::string("123456"))) throw std::runtime_error("PIN refused");
      if (piv.sign_raw(slot, algorithm, input).empty()) throw std::runtime_error("no signature");
      if (object) piv.put_data(varkel::piv::object_from_slot(slot), *object);
      ccid.close();
      out.push_back(ms(Clock::now() - t0));
    }
    return out;
  };
  const Stats cert_floor_rsa = stats(line_floor(0x9A, varkel::piv::ALGO::RSA4096, rsa_input, &rsa_object));
  const Stats csr_floor_rsa = stats(line_floor(0x9A, varkel::piv::ALGO::RSA4096, rsa_input, nullptr));
  const Stats cert_floor_ec = stats(line_floor(0x9C, varkel::piv::ALGO::ECCP384, ec_input, &ec_object));
  const Stats csr_floor_ec = stats(line_floor(0x9C, varkel::piv::ALGO::ECCP384, ec_input, nullptr));

  std::vector<double> export_bare;
  for (int i = 0; i < lines * 5; ++i) {
    const auto t0 = Clock::now();
    if (ccid.find().size() != 1 || !ccid.open()) throw std::runtime_error("no connection");
    if (ccid.sendApdu(select).sw != varkel::SW::OK) throw std::runtime_error("no PIV applet");
    if (piv.get_data(varkel::piv::OBJ::AUTHENTICATION).empty()) throw std::runtime_error("no certificate");
    ccid.close();
    export_bare.push_back(ms(Clock::now() - t0));
  }

  const Stats cr = stats(cert_rsa), qr = stats(csr_rsa), ce = stats(cert_ec), qe = stats(csr_ec);
  const Stats el = stats(export_line), eb = stats(export_bare);
  std::printf("lines: %d per signing command, %d exports (virtual key, profile full, CCID)\n", lines, lines * 5);
  row("piv generate-certificate, RSA-4096, through the shell:", cr);
  row("piv generate-csr, RSA-4096, through the shell:", qr);
  row("on-key signature alone (VERIFY + AUTHENTICATE), RSA-4096:", sign_rsa);
  row("piv generate-certificate, P-384, through the shell:", ce);
  row("piv generate-csr, P-384, through the shell:", qe);
  row("on-key signature alone (VERIFY + AUTHENTICATE), P-384:", sign_ec);
  row("every exchange of generate-certificate, bare, RSA-4096:", cert_floor_rsa);
  row("every exchange of generate-csr, bare, RSA-4096:", csr_floor_rsa);
  row("every exchange of generate-certificate, bare, P-384:", cert_floor_ec);
  row("every exchange of generate-csr, bare, P-384:", csr_floor_ec);
  row("piv export-certificate through the shell:", el);
  row("bare look-up + connect + SELECT + GET DATA + end:", eb);
  auto ratio = [](const Stats& a, const Stats& b) { return b.median > 0 ? a.median / b.median : 0.0; };
  std::printf("ratio generate-certificate / signature, RSA-4096: %.2fx (target <= 1.2x)\n", ratio(cr, sign_rsa));
  std::printf("ratio generate-csr / signature, RSA-4096:         %.2fx (target <= 1.2x)\n", ratio(qr, sign_rsa));
  std::printf("ratio generate-certificate / signature, P-384:    %.2fx (target <= 1.2x)\n", ratio(ce, sign_ec));
  std::printf("ratio generate-csr / signature, P-384:            %.2fx (target <= 1.2x)\n", ratio(qe, sign_ec));
  std::printf("ratio export-certificate / bare exchanges:        %.2fx (target <= 1.1x)\n", ratio(el, eb));
  std::printf("against every exchange the line sends: certificate %.2fx / csr %.2fx (RSA-4096), "
              "certificate %.2fx / csr %.2fx (P-384)\n",
              ratio(cr, cert_floor_rsa), ratio(qr, csr_floor_rsa), ratio(ce, cert_floor_ec), ratio(qe, csr_floor_ec));
  return 0;
}
