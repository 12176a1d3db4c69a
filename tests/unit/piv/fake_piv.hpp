#pragma once
// A PIV card in memory that really computes: PIN and PUK with retry counters, the 3DES
// management key's mutual challenge-response, key generation and signing with OpenSSL, data
// objects, chained commands and long answers handed out in 61xx pieces. A script of answers by
// APDU (upper-case hex) is consulted first, and every APDU received is recorded.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/ossl.hpp"
#include "channel/apdu.hpp"
#include "channel/device.hpp"
#include "channel/tlv.hpp"

namespace varkel::test {

// The message of the Failure that f raises, or "(no failure)".
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

inline ByteVec tdes(const ByteVec& key, const ByteVec& in, bool encrypt) {
  ByteVec out(in.size() + 8);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin);
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

inline ossl::Pkey generate_pkey(std::uint8_t algorithm) {
  EVP_PKEY* key = nullptr;
  switch (algorithm) {
    case 0x06:
      key = EVP_RSA_gen(1024);
      break;
    case 0x07:
      key = EVP_RSA_gen(2048);
      break;
    case 0x21:
      key = EVP_RSA_gen(3072);
      break;
    case 0x22:
      key = EVP_RSA_gen(4096);
      break;
    case 0x11:
      key = EVP_EC_gen("P-256");
      break;
    case 0x14:
      key = EVP_EC_gen("P-384");
      break;
    default:
      break;
  }
  return ossl::Pkey(key);
}

inline ByteVec bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  ByteVec out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_clear_free(bn);
  return out;
}

inline ByteVec concat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const ByteVec& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FakePiv : public ApduDevice {
 public:
  // State of the card.
  std::string pin = "123456";
  std::string puk = "12345678";
  int pin_tries = 3;
  int puk_tries = 3;
  ByteVec management_key = from_hex("010203040506070801020304050607080102030405060708");
  std::map<std::uint8_t, ossl::Pkey> keys;   // by slot
  std::map<std::uint8_t, ByteVec> imported;  // IMPORT KEY data by slot
  std::map<std::uint8_t, ByteVec> policies;  // policy elements of generation/import by slot
  std::map<std::uint32_t, ByteVec> objects;  // by object id
  std::uint8_t fingerprints = 1;
  bool reset_done = false;
  std::size_t piece = 256;  // longest answer before 61xx pieces

  // What came in, and the script consulted first.
  std::vector<std::string> sent;
  std::map<std::string, ApduResponse> script;
  std::function<std::optional<ApduResponse>(const ByteVec&)> hook;
  // Changes the card's own answer before it leaves (cut it, break it, change its status).
  std::function<void(const ByteVec&, ApduResponse&)> tamper;

  ApduResponse sendApdu(const std::string& apdu) override { return sendApdu(from_hex(apdu)); }
  ApduResponse sendApdu(const ByteVec& apdu) override {
    sent.push_back(to_hex_compact(apdu));
    if (auto it = script.find(sent.back()); it != script.end()) return it->second;
    if (hook)
      if (auto r = hook(apdu)) return *r;
    ApduResponse r = exchange(apdu);
    if (tamper) tamper(apdu, r);
    return r;
  }
  void close() override {}

  // The answer as a reader passes it on: data then SW1 SW2.
  ByteVec raw(const ByteVec& apdu) {
    const ApduResponse r = sendApdu(apdu);
    ByteVec out = r.data;
    out.push_back(static_cast<std::uint8_t>(r.sw >> 8));
    out.push_back(static_cast<std::uint8_t>(r.sw));
    return out;
  }

  // The APDUs sent, one INS only.
  std::vector<std::string> sent_with_ins(std::uint8_t ins) const {
    std::vector<std::string> out;
    for (const std::string& s : sent)
      if (s.size() >= 4 && from_hex(s.substr(2, 2))[0] == ins) out.push_back(s);
    return out;
  }

 private:
  ApduResponse exchange(const ByteVec& apdu) {
    if (apdu.size() < 4) return {{}, 0x6700};
    const std::uint8_t cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];
    if (ins == 0xC0) return more();
    ByteVec data;
    if (apdu.size() > 5) data.assign(apdu.begin() + 5, apdu.end());
    if (apdu.size() > 5 && apdu.size() != 5u + apdu[4]) return {{}, 0x6700};
    chain_.insert(chain_.end(), data.begin(), data.end());
    if (cla == 0x10) return {{}, 0x9000};
    if (cla != 0x00) return {{}, 0x6E00};
    data = std::move(chain_);
    chain_.clear();
    return hand_out(handle(ins, p1, p2, data));
  }

  ApduResponse hand_out(ApduResponse r) {
    if (r.data.size() <= piece) return r;
    pending_.assign(r.data.begin() + static_cast<long>(piece), r.data.end());
    pending_sw_ = r.sw;
    r.data.resize(piece);
    r.sw = 0x6100 | static_cast<std::uint32_t>(std::min<std::size_t>(pending_.size(), 0xFF) & 0xFF);
    return r;
  }
  ApduResponse more() {
    ApduResponse r{pending_, pending_sw_};
    pending_.clear();
    return hand_out(std::move(r));
  }

  static ByteVec packed(const std::string& p) {
    ByteVec out(p.begin(), p.end());
    out.resize(8, 0xFF);
    return out;
  }

  ApduResponse verify(std::uint8_t ref, const ByteVec& data) {
    int& tries = ref == 0x80 ? pin_tries : puk_tries;
    const std::string& secret = ref == 0x80 ? pin : puk;
    if (tries == 0) return {{}, 0x63C0};
    if (data == packed(secret)) {
      tries = 3;
      if (ref == 0x80) pin_verified_ = true;
      return {{}, 0x9000};
    }
    if (ref == 0x80) pin_verified_ = false;
    --tries;
    return {{}, 0x63C0u | static_cast<std::uint32_t>(tries)};
  }

  ApduResponse handle(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const ByteVec& data) {
    switch (ins) {
      case 0x20:
        return verify(p2, data);
      case 0x24: {
        if (data.size() != 16) return {{}, 0x6700};
        const ApduResponse v = verify(p2, ByteVec(data.begin(), data.begin() + 8));
        if (v.sw != 0x9000) return v;
        std::string next;
        for (std::size_t i = 8; i < 16 && data[i] != 0xFF; ++i) next.push_back(static_cast<char>(data[i]));
        (p2 == 0x80 ? pin : puk) = next;
        return {{}, 0x9000};
      }
      case 0x87:
        return p1 == 0x03 ? mutual(data) : sign(p1, p2, data);
      case 0x47:
        return generate(p2, data);
      case 0xE3:
        if (!authenticated_) return {{}, 0x6982};
        imported[p2] = data;
        return {{}, 0x9000};
      case 0xCB: {
        const auto t = Tlv(data);
        std::uint32_t id = 0;
        for (std::uint8_t b : t.value()) id = id << 8 | b;
        auto it = objects.find(id);
        if (it == objects.end()) return {{}, 0x6A82};
        return {Tlv(0x53, it->second).bytes(), 0x9000};
      }
      case 0xDB: {
        if (!authenticated_) return {{}, 0x6982};
        const auto items = Tlv::parse_list(data);
        std::uint32_t id = 0;
        for (std::uint8_t b : items.at(0).value()) id = id << 8 | b;
        objects[id] = items.at(1).value();
        return {{}, 0x9000};
      }
      case 0xCF:
        if (!authenticated_) return {{}, 0x6982};
        if (data.size() != 27) return {{}, 0x6700};
        management_key.assign(data.begin() + 3, data.end());
        return {{}, 0x9000};
      case 0xFC:
        if (pin_tries != 0 || puk_tries != 0) return {{}, 0x6985};
        reset_done = true;
        return {{}, 0x9000};
      case 0xFD:
        return {{fingerprints}, 0x9000};
      case 0xED:
      case 0xEB:
        return {{}, 0x9000};
      default:
        return {{}, 0x6D00};
    }
  }

  ApduResponse mutual(const ByteVec& data) {
    const auto inner = Tlv::parse_dict(Tlv(data).value());
    if (inner.count(0x80) && inner.at(0x80).empty() && !inner.count(0x81)) {
      witness_.resize(8);
      RAND_bytes(witness_.data(), 8);
      return {Tlv(0x7C, Tlv(0x80, tdes(management_key, witness_, true)).bytes()).bytes(), 0x9000};
    }
    if (!inner.count(0x80) || inner.at(0x80) != witness_ || witness_.empty() || !inner.count(0x81)) return {{}, 0x6982};
    witness_.clear();
    authenticated_ = true;
    return {Tlv(0x7C, Tlv(0x82, tdes(management_key, inner.at(0x81), true)).bytes()).bytes(), 0x9000};
  }

  ApduResponse generate(std::uint8_t slot, const ByteVec& data) {
    if (!authenticated_) return {{}, 0x6982};
    const auto items = Tlv::parse_list(Tlv::unpack(0xAC, data));
    const std::uint8_t algorithm = items.at(0).value().at(0);
    ByteVec rest;
    for (std::size_t i = 1; i < items.size(); ++i)
      rest.insert(rest.end(), items[i].bytes().begin(), items[i].bytes().end());
    policies[slot] = rest;
    ossl::Pkey key = generate_pkey(algorithm);
    if (!key) return {{}, 0x6A80};
    ByteVec content;
    if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
      content = concat({Tlv(0x81, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N)).bytes(),
                        Tlv(0x82, bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E)).bytes()});
    } else {
      ByteVec point(200);
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
      point.resize(len);
      content = Tlv(0x86, point).bytes();
    }
    keys[slot] = std::move(key);
    return {Tlv(0x7F49, content).bytes(), 0x9000};
  }

  ApduResponse sign(std::uint8_t algorithm, std::uint8_t slot, const ByteVec& data) {
    (void)algorithm;
    if (!pin_verified_) return {{}, 0x6982};
    auto it = keys.find(slot);
    if (it == keys.end()) return {{}, 0x6A82};
    const auto inner = Tlv::parse_dict(Tlv::unpack(0x7C, data));
    if (!inner.count(0x81)) return {{}, 0x6A80};
    const ByteVec& input = inner.at(0x81);
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(it->second.get(), nullptr));
    EVP_PKEY_sign_init(ctx.get());
    if (EVP_PKEY_get_base_id(it->second.get()) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    std::size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, input.data(), input.size()) != 1) return {{}, 0x6A80};
    ByteVec signature(len);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, input.data(), input.size()) != 1) return {{}, 0x6A80};
    signature.resize(len);
    return {Tlv(0x7C, Tlv(0x82, signature).bytes()).bytes(), 0x9000};
  }

  ByteVec chain_;
  ByteVec pending_;
  std::uint32_t pending_sw_ = 0x9000;
  ByteVec witness_;
  bool authenticated_ = false;
  bool pin_verified_ = false;
};

}  // namespace varkel::test
