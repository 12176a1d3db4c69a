#pragma once
// Devices for the CTAP2 client's tests: the virtual key's authenticator in process, and a
// scripted device that answers from a queue. Both record every request.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fido2/cbor.hpp"
#include "fido2/ctap.hpp"
#include "vkey/fido/authenticator.hpp"

namespace varkel::fido2::test {

struct Request {
  std::uint8_t cmd;  // CTAPHID command
  Bytes data;
  // The CTAP2 command byte of a CBOR message, or 0.
  std::uint8_t ctap_cmd() const { return cmd == 0x10 && !data.empty() ? data[0] : 0; }
  // The request map of a CBOR message (empty map when it has none).
  cbor::Value params() const {
    if (cmd != 0x10 || data.size() < 2) return cbor::Value::map();
    return cbor::decode(std::span<const std::uint8_t>(data).subspan(1));
  }
};

class RecordingDevice : public CtapDevice {
 public:
  std::vector<Request> requests;
  // CBOR requests with the given CTAP2 command byte.
  std::vector<Request> cbor_requests(std::uint8_t ctap_cmd) const {
    std::vector<Request> out;
    for (const auto& r : requests)
      if (r.ctap_cmd() == ctap_cmd) out.push_back(r);
    return out;
  }
};

// The virtual key's authenticator, reached without a transport. SELECT answers 9000.
class VirtualAuthenticator : public RecordingDevice {
 public:
  explicit VirtualAuthenticator(const std::string& profile) : auth(*vkey::fido::AuthenticatorProfile::named(profile)) {}
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent*,
             const KeepaliveCallback&) override {
    requests.push_back({cmd, Bytes(data.begin(), data.end())});
    if (cmd == 0x03) return {0x90, 0x00};
    if (cmd != 0x10) throw CtapError(ERR::INVALID_COMMAND);
    return auth.handle_cbor(data, ctx);
  }
  vkey::fido::Authenticator auth;
  vkey::fido::QuietContext ctx;
};

// Answers CBOR messages from a queue (the whole answer, status byte first); SELECT gets 9000.
class ScriptedDevice : public RecordingDevice {
 public:
  std::deque<Bytes> answers;
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent*,
             const KeepaliveCallback&) override {
    requests.push_back({cmd, Bytes(data.begin(), data.end())});
    if (cmd == 0x03) return {0x90, 0x00};
    if (answers.empty()) throw std::runtime_error("scripted device: no answer left");
    Bytes a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Queues status 00 followed by the encoding of value.
  void answer(const cbor::Value& value) {
    Bytes a{0x00};
    const Bytes enc = cbor::encode(value);
    a.insert(a.end(), enc.begin(), enc.end());
    answers.push_back(std::move(a));
  }
};

// A getInfo map with the given options and protocols (keys 1, 3, 4, 6).
inline cbor::Value info_map(const std::vector<std::pair<std::string, bool>>& options,
                            const std::vector<int>& protocols) {
  cbor::Value::Map opts;
  for (const auto& [k, v] : options) opts.emplace_back(k, cbor::Value(v));
  cbor::Value::Array protos;
  for (int p : protocols) protos.emplace_back(p);
  cbor::Value::Map m;
  m.emplace_back(1, cbor::Value(cbor::Value::Array{cbor::Value("FIDO_2_0")}));
  m.emplace_back(3, cbor::Value(Bytes(16, 0xAB)));
  m.emplace_back(4, cbor::Value(std::move(opts)));
  m.emplace_back(6, cbor::Value(std::move(protos)));
  return cbor::Value(std::move(m));
}

// The same with the given version strings (key 1) and protocols two and one.
inline cbor::Value info_with(const std::vector<std::string>& versions,
                             const std::vector<std::pair<std::string, bool>>& options) {
  cbor::Value m = info_map(options, {2, 1});
  cbor::Value::Array v;
  for (const auto& s : versions) v.emplace_back(s);
  m.set(cbor::Value(1), cbor::Value(std::move(v)));
  return m;
}

// What a call raised: "CtapError <code>", another failure's message, or "no failure".
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CtapError& e) {
    return "CtapError " + std::to_string(e.code().value());
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace varkel::fido2::test
