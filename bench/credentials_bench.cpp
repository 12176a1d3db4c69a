// `fido get-resident-credentials` on a full credential store, against the floor of the CTAP
// exchanges the line cannot do without. Prints figures only.
//
//   credentials_bench [lines=40] [relying_parties=25] [credentials_each=4]
//
// Starts the virtual key (varkel-vkey, profile "full"), sets a PIN and stores the credentials
// with the FIDO client in process. Then, in rounds, in the same run:
//  - the shell: one "fido get-resident-credentials" line through one varkel process (write the
//    line, read up to the next prompt);
//  - the same line in process (device resolution, token, walk, close, no record), with every
//    CTAPHID request counted by kind on the way;
//  - the floor: the same requests sent bare through CtapHidDevice over the same socket: listing
//    and INIT, SELECT and getInfo twice, getKeyAgreement and the PIN token, then credential
//    management (RPs begin, a next per further RP, and per RP a credentials begin and a next per
//    further credential). Requests are built in advance where they can be; the host's PIN
//    cryptography between the exchanges is timed apart and left out of the floor.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fido_controller.hpp"
#include "fido2/cbor.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"
#include "fido2/hid/base.hpp"
#include "fido2/hid/device.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::fido2::Bytes;
using varkel::fido2::cbor::Value;
namespace hid = varkel::fido2::hid;

const char* const PIN = "135790";
constexpr std::uint8_t CMD_CBOR = 0x10;
constexpr std::uint8_t CMD_MSG = 0x03;
constexpr std::uint8_t CTAP_GET_INFO = 0x04;
constexpr std::uint8_t CTAP_CLIENT_PIN = 0x06;
constexpr std::uint8_t CTAP_CRED_MGMT = 0x0A;

using varkel::test::ms;

using varkel::test::Stats;
using varkel::test::stats;

// The CTAPHID requests of the in-process line, by kind, in the order each kind first came.
struct RequestLog {
  std::vector<std::string> order;
  std::map<std::string, int> counts;
  void add(const std::string& kind) {
    if (counts[kind]++ == 0) order.push_back(kind);
  }
  int total() const {
    int n = 0;
    for (const auto& [k, c] : counts) n += c;
    return n;
  }
  std::string text() const {
    std::string s;
    for (const auto& k : order) s += (s.empty() ? "" : ", ") + k + " x" + std::to_string(counts.at(k));
    return s;
  }
};

// The kind of a request from its first packet: CTAPHID command, CTAP command, sub-command.
std::string request_kind(std::span<const std::uint8_t> p) {
  if (p.size() < 13 || !(p[4] & 0x80)) return "";
  const std::uint8_t cmd = p[4] & 0x7F;
  if (cmd == 0x06) return "INIT";
  if (cmd == CMD_MSG) return "MSG";
  if (cmd != CMD_CBOR) return "CTAPHID " + std::to_string(cmd);
  const std::uint8_t ctap = p[7];
  // {1: protocol, 2: sub-command, ...} and {1: sub-command, ...}, all small integers.
  if (ctap == CTAP_CLIENT_PIN) return "clientPIN/" + std::to_string(p[12]);
  if (ctap == CTAP_CRED_MGMT || ctap == 0x41) return "credMgmt/" + std::to_string(p[10]);
  if (ctap == CTAP_GET_INFO) return "getInfo";
  return "CTAP " + std::to_string(ctap);
}

class LoggingConnection : public hid::CtapHidConnection {
 public:
  LoggingConnection(std::unique_ptr<hid::CtapHidConnection> inner, RequestLog*& log)
      : inner_(std::move(inner)), log_(log) {}
  Bytes read_packet() override { return inner_->read_packet(); }
  void write_packet(std::span<const std::uint8_t> data) override {
    if (log_) {
      if (auto kind = request_kind(data); !kind.empty()) log_->add(kind);
    }
    inner_->write_packet(data);
  }
  void close() override { inner_->close(); }
  bool wait_readable(int timeout_ms) override { return inner_->wait_readable(timeout_ms); }

 private:
  std::unique_ptr<hid::CtapHidConnection> inner_;
  RequestLog*& log_;
};

// The process's backend with the requests logged while `log` is set.
class LoggingBackend : public hid::HidBackend {
 public:
  explicit LoggingBackend(hid::HidBackend& inner) : inner_(inner) {}
  std::vector<hid::HidDescriptor> list_descriptors() override { return inner_.list_descriptors(); }
  hid::HidDescriptor get_descriptor(const std::string& path) override { return inner_.get_descriptor(path); }
  std::unique_ptr<hid::CtapHidConnection> open_connection(const hid::HidDescriptor& d) override {
    return std::make_unique<LoggingConnection>(inner_.open_connection(d), log);
  }
  RequestLog* log = nullptr;

 private:
  hid::HidBackend& inner_;
};

std::unique_ptr<hid::CtapHidDevice> first_device() {
  hid::DeviceList list = hid::list_devices();
  auto dev = list.next();
  if (!dev) throw std::runtime_error("the virtual key lists no FIDO interface");
  return dev;
}

// Sets the PIN and stores rps x each resident credentials (user ID and name per credential).
void fill(int rps, int each) {
  auto dev = first_device();
  varkel::fido2::Ctap2 ctap(*dev);
  varkel::fido2::ClientPin pin(ctap);
  pin.set_pin(PIN);
  const Bytes cdh(32, 0x5A);
  Value alg = Value::map();
  alg.set("alg", -7);
  alg.set("type", "public-key");
  Value options = Value::map();
  options.set("rk", true);
  for (int r = 0; r < rps; ++r) {
    const std::string rp_id = "rp" + std::to_string(r) + ".example";
    Value rp = Value::map();
    rp.set("id", rp_id);
    for (int c = 0; c < each; ++c) {
      // A token per credential: a key may take the permissions back once one is used.
      const Bytes token = pin.get_pin_token(PIN, varkel::fido2::ClientPin::PERMISSION::MAKE_CREDENTIAL, rp_id);
      Value user = Value::map();
      user.set("id", Bytes{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(c)});
      user.set("name", "user" + std::to_string(c) + "@" + rp_id);
      ctap.make_credential(cdh, rp, user, Value::Array{alg}, std::nullopt, std::nullopt, options,
                           pin.protocol().authenticate(token, cdh), pin.protocol().version());
    }
  }
  dev->close();
}

// One bare replay of the line's exchanges. Returns the time spent in exchanges (listing and
// INIT included); `crypto` gets the host's PIN work between them.
struct Bare {
  double exchanges_ms = 0;
  double crypto_ms = 0;
  int requests = 0;
  size_t credentials = 0;
};

Bare bare_line(const Bytes& pin_hash16) {
  Bare b;
  Clock::duration in_exchanges{};
  Clock::duration in_crypto{};
  auto t0 = Clock::now();
  auto dev = first_device();
  in_exchanges += Clock::now() - t0;
  b.requests = 1;  // INIT
  auto exchange = [&](std::uint8_t cmd, const Bytes& request) {
    const auto t = Clock::now();
    Bytes answer = dev->call(cmd, request);
    in_exchanges += Clock::now() - t;
    ++b.requests;
    if (cmd == CMD_CBOR && (answer.empty() || answer[0] != 0)) throw std::runtime_error("bare request refused");
    return answer;
  };
  auto cbor_of = [](const Bytes& answer) { return varkel::fido2::cbor::decode(std::span(answer).subspan(1)); };
  auto request = [](std::uint8_t ctap, const Value& params) {
    Bytes r{ctap};
    const Bytes enc = varkel::fido2::cbor::encode(params);
    r.insert(r.end(), enc.begin(), enc.end());
    return r;
  };
  auto params = [](std::initializer_list<std::pair<int, Value>> entries) {
    Value m = Value::map();
    for (const auto& [k, v] : entries) m.set(k, v);
    return m;
  };

  // Opening: SELECT and getInfo, twice.
  for (int i = 0; i < 2; ++i) {
    exchange(CMD_MSG, varkel::fido2::Ctap2::SELECT_FIDO);
    exchange(CMD_CBOR, Bytes{CTAP_GET_INFO});
  }

  // The PIN token: key agreement, then the token for the PIN (protocol two, legacy sub-command,
  // as the line asks without permissions).
  const varkel::fido2::PinProtocolV2 protocol;
  const Value agreement = cbor_of(exchange(CMD_CBOR, request(CTAP_CLIENT_PIN, params({{1, 2}, {2, 2}}))));
  auto t = Clock::now();
  auto [platform_key, shared] = protocol.encapsulate(agreement.at(1));
  const Bytes pin_hash_enc = protocol.encrypt(shared.span(), pin_hash16);
  const Bytes token_request =
      request(CTAP_CLIENT_PIN, params({{1, 2}, {2, 5}, {3, platform_key}, {6, Value(pin_hash_enc)}}));
  in_crypto += Clock::now() - t;
  const Value token_answer = cbor_of(exchange(CMD_CBOR, token_request));
  t = Clock::now();
  const Bytes token = protocol.decrypt(shared.span(), token_answer.at(2).as_bytes());
  const Bytes rps_begin =
      request(CTAP_CRED_MGMT, params({{1, 2}, {3, 2}, {4, Value(protocol.authenticate(token, Bytes{2}))}}));
  in_crypto += Clock::now() - t;

  // Credential management.
  const Bytes rps_next = request(CTAP_CRED_MGMT, params({{1, 3}}));
  const Bytes creds_next = request(CTAP_CRED_MGMT, params({{1, 5}}));
  const Value first_rp = cbor_of(exchange(CMD_CBOR, rps_begin));
  std::vector<Bytes> hashes{first_rp.at(4).as_bytes()};
  const std::uint64_t total_rps = first_rp.at(5).as_uint();
  for (std::uint64_t i = 1; i < total_rps; ++i)
    hashes.push_back(cbor_of(exchange(CMD_CBOR, rps_next)).at(4).as_bytes());
  for (const Bytes& hash : hashes) {
    t = Clock::now();
    const Value sub = params({{1, Value(hash)}});
    Bytes message{4};
    const Bytes enc = varkel::fido2::cbor::encode(sub);
    message.insert(message.end(), enc.begin(), enc.end());
    const Bytes begin =
        request(CTAP_CRED_MGMT, params({{1, 4}, {2, sub}, {3, 2}, {4, Value(protocol.authenticate(token, message))}}));
    in_crypto += Clock::now() - t;
    const std::uint64_t total = cbor_of(exchange(CMD_CBOR, begin)).at(9).as_uint();
    b.credentials += total;
    for (std::uint64_t i = 1; i < total; ++i) exchange(CMD_CBOR, creds_next);
  }
  dev->close();
  b.exchanges_ms = ms(in_exchanges);
  b.crypto_ms = ms(in_crypto);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 25;
  const int each = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  if (!varkel::test::HAVE_VKEY) {
    std::puts("varkel-vkey is not built");
    return 1;
  }
  varkel::test::VkeyProcess vkey({"full"});
  setenv("VARKEL_VKEY", vkey.socket().c_str(), 1);
  try {
    fill(rps, each);
  } catch (const std::exception& e) {
    std::printf("could not store %d x %d credentials: %s\n", rps, each, e.what());
    return 1;
  }

  LoggingBackend logging(hid::hid_backend());
  hid::set_hid_backend(&logging);
  const std::string pin_text = PIN;
  Bytes pin_hash16 = varkel::fido2::sha256(Bytes(pin_text.begin(), pin_text.end()));
  pin_hash16.resize(16);

  varkel::test::ShellProcess shell(vkey.env());
  if (!shell.try_read_answer(std::chrono::seconds(60))) throw std::runtime_error("varkel did not prompt");
  const std::string line = std::string("fido get-resident-credentials -p ") + PIN + "\n";

  std::vector<double> shell_ms, process_ms, floor_ms, crypto_ms;
  std::string last;
  RequestLog requests;
  Bare bare;
  size_t walked = 0;
  // Rounds, so drift in the machine's load touches all three alike; the first is a warm-up.
  for (int i = 0; i <= lines; ++i) {
    auto t0 = Clock::now();
    shell.write_raw(line);
    const auto answer = shell.try_read_answer(std::chrono::seconds(60));
    if (!answer) throw std::runtime_error("timed out waiting for the prompt");
    const double shell_line = ms(Clock::now() - t0);
    last = *answer;

    RequestLog log;
    logging.log = &log;
    t0 = Clock::now();
    {
      auto device = varkel::open_fido_controller();
      auto& controller = dynamic_cast<varkel::Fido2Controller&>(*device);
      walked = 0;
      controller.get_resident_credentials(PIN, [&walked](const varkel::ResidentCredential&) { ++walked; });
      controller.close();
    }
    const double process_line = ms(Clock::now() - t0);
    logging.log = nullptr;

    bare = bare_line(pin_hash16);
    if (i == 0) continue;
    requests = log;
    shell_ms.push_back(shell_line);
    process_ms.push_back(process_line);
    floor_ms.push_back(bare.exchanges_ms);
    crypto_ms.push_back(bare.crypto_ms);
  }
  hid::set_hid_backend(nullptr);

  size_t shown = 0;
  for (size_t at = 0; (at = last.find("'CREDENTIAL_ID'", at)) != std::string::npos; ++at) ++shown;
  if (last.rfind("{'SW': '9000', 'DATA': [", 0) != 0 || shown != size_t(rps * each)) {
    std::printf("unexpected answer (%zu credentials): %.200s\n", shown, last.c_str());
  }

  const Stats s = stats(shell_ms);
  const Stats p = stats(process_ms);
  const Stats f = stats(floor_ms);
  const Stats c = stats(crypto_ms);
  std::printf("lines: %d (virtual key, profile full; %d relying parties x %d credentials)\n", lines, rps, each);
  std::printf("credentials: %zu in the record, %zu walked in process, %zu counted bare\n", shown, walked,
              bare.credentials);
  std::printf("CTAPHID requests per line:     %d in process (%s)\n", requests.total(), requests.text().c_str());
  std::printf("                               %d bare\n", bare.requests);
  std::printf("line through the shell:        median %8.3f ms  p90 %8.3f ms\n", s.median, s.p90);
  std::printf("line in process (no shell):    median %8.3f ms  p90 %8.3f ms\n", p.median, p.p90);
  std::printf("floor, bare exchanges:         median %8.3f ms  p90 %8.3f ms\n", f.median, f.p90);
  std::printf("host PIN crypto (not in floor): median %7.3f ms\n", c.median);
  std::printf("shell / floor:                 %.2fx (target <= 1.2x)\n", f.median > 0 ? s.median / f.median : 0.0);
  std::printf("in process / floor:            %.2fx\n", f.median > 0 ? p.median / f.median : 0.0);
  return 0;
}
