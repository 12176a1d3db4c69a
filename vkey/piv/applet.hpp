#pragma once
// The key's PIV applet (NIST SP 800-73-4 card edge, with the maker's management, import, reset
// and fingerprint instructions): PIN and PUK with retry counters, the 3DES management key,
// asymmetric keys in the slots 9A, 9C, 9D, 9E, 82..95 and F9 with their PIN and fingerprint
// policies, and the data objects. Everything but the security status (PIN verified, management
// key authenticated) lives in the key's flash and survives a power cycle.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/ossl.hpp"
#include "base/secret.hpp"
#include "vkey/applets/applet.hpp"
#include "vkey/piv/tlv.hpp"

namespace varkel::vkey::piv {

namespace pin_policy {
inline constexpr std::uint8_t DEFAULT = 0, NEVER = 1, ONCE = 2, ALWAYS = 3;
}

struct SlotKey {
  std::uint8_t algorithm = 0;
  ossl::Pkey key;
  std::uint8_t pin_policy = pin_policy::DEFAULT;  // as given; DEFAULT: the slot's own
};

class PivApplet final : public Applet {
 public:
  explicit PivApplet(KeyEnv& env);

  std::string_view name() const override { return "PIV"; }
  std::vector<std::uint8_t> aid() const override { return aid::piv(); }
  Response select(const Apdu& apdu) override;
  Response process(const Apdu& apdu) override;
  void power_cycle() override;

  // Whether the key has fingerprints enrolled (INS FD); unset: none.
  void set_fingerprints(std::function<bool()> enrolled) { fingerprints_ = std::move(enrolled); }
  // The tries left of the PIN and the PUK (0: blocked), as the `piv-retries` verb sets them.
  void set_retries(std::uint8_t pin, std::uint8_t puk);

  // The applet's state on one line, never a secret: tries left, the cache time, and per slot that
  // holds something its algorithm, PIN and fingerprint policies and whether its certificate is there.
  std::string report() const;

  static constexpr std::size_t MAX_OBJECT = 4096;  // bytes of one data object's content
  static constexpr std::size_t MAX_CHAIN = 8192;   // bytes a chained command may carry
  static constexpr std::uint8_t MAX_TRIES = 15;    // what 63Cx can tell

  // The key slots and the certificate object each has (0 for none).
  static bool key_slot(std::uint8_t slot);
  static std::uint32_t certificate_object(std::uint8_t slot);
  // The PIN policy that applies to `slot` when its key was given DEFAULT.
  static std::uint8_t default_pin_policy(std::uint8_t slot);

 private:
  Response dispatch(const Apdu& a);
  Response verify(const Apdu& a);
  Response change_reference(const Apdu& a);
  Response reset_retry_counter(const Apdu& a);
  Response reset(const Apdu& a);
  Response authenticate(const Apdu& a);
  Response management_authenticate(const Apdu& a, const std::vector<Element>& in);
  Response key_authenticate(const Apdu& a, const std::vector<Element>& in);
  Response generate(const Apdu& a);
  Response import_key(const Apdu& a);
  Response get_data(const Apdu& a);
  Response put_data(const Apdu& a);
  Response set_management_key(const Apdu& a);
  Response set_bio_policy(const Apdu& a);
  Response set_cache_time(const Apdu& a);
  Response has_fingerprint(const Apdu& a);

  void factory();         // PIN, PUK, management key, counters, keys and objects as new
  void forget_session();  // security status, pending challenges and chained parts
  // 9000 for the right one; 63Cx counting down, 63C0 once blocked.
  Response check_reference(SecretBytes& stored, std::uint8_t& tries, std::uint8_t max, View given);

  KeyEnv& env_;
  std::function<bool()> fingerprints_;

  // Lasting.
  SecretBytes pin_, puk_, management_key_;
  std::uint8_t pin_tries_ = 0, puk_tries_ = 0, pin_max_ = 0, puk_max_ = 0;
  std::map<std::uint8_t, SlotKey> keys_;
  std::map<std::uint8_t, std::uint8_t> bio_policies_;  // slot -> fingerprint policy (absent: DEFAULT)
  std::map<std::uint32_t, Bytes> objects_;
  std::uint8_t cache_time_ = 0;

  // Volatile.
  bool pin_verified_ = false;
  bool pin_fresh_ = false;  // verified and not yet spent by a PIN-always key
  bool management_ = false;
  std::optional<Bytes> witness_;    // mutual authentication: the witness sent, encrypted
  std::optional<Bytes> challenge_;  // external authentication: the challenge sent
  struct Chain {
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
    SecretBytes data;
  };
  std::optional<Chain> chain_;
};

}  // namespace varkel::vkey::piv
