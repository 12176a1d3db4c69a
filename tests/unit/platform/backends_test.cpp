// Where the seams lead: chosen from the environment, replaceable for tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/backends.hpp"

namespace {

namespace pf = varkel::platform;

// Checks how the set of platform backends is chosen from two environment variables, what the
// virtual ones return with no server behind them, and how a test swaps in a set of its own. The
// fixture records both variables before each of its tests and restores them afterwards, so a case
// may set or unset them freely. The replacement set is process-wide and passed by pointer, so it
// has to be undone before the replacing object goes away.
class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    save("VARKEL_VKEY");
    save("VARKEL_PCSC");
  }
  void TearDown() override {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void save(const char* k) {
    const char* v = std::getenv(k);
    // nullopt marks a variable that was unset, as distinct from one set to an empty string, so
    // TearDown can remove it again.
    saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Env, ChoiceFollowsTheEnvironment) {
  struct Case {
    const char* vkey;
    const char* pcsc;
    const char* described;
  };
  // An empty VARKEL_VKEY counts as unset. With a socket named, PC/SC follows it unless VARKEL_PCSC
  // says "system"; "other" changes nothing.
  for (auto c : {Case{nullptr, nullptr, "system, pcsc system"}, Case{"", "system", "system, pcsc system"},
                 Case{"/run/k.sock", nullptr, "vkey:/run/k.sock, pcsc vkey:/run/k.sock"},
                 Case{"/run/k.sock", "other", "vkey:/run/k.sock, pcsc vkey:/run/k.sock"},
                 Case{"/run/k.sock", "system", "vkey:/run/k.sock, pcsc system"}}) {
    if (c.vkey)
      ::setenv("VARKEL_VKEY", c.vkey, 1);
    else
      ::unsetenv("VARKEL_VKEY");
    if (c.pcsc)
      ::setenv("VARKEL_PCSC", c.pcsc, 1);
    else
      ::unsetenv("VARKEL_PCSC");
    auto b = pf::make_backends(pf::BackendChoice::from_environment());
    EXPECT_EQ(b->describe(), c.described);
  }
}

TEST_F(Env, VirtualBackendsWithoutAServerFindNothing) {
  pf::BackendChoice c;
  c.vkey_socket = "/nonexistent/vkey.sock";
  auto b = pf::make_backends(c);
  EXPECT_TRUE(b->hid().enumerate().empty());
  EXPECT_FALSE(b->usb_context()->list_devices());
  std::vector<std::string> readers;
  EXPECT_EQ(b->pcsc().list_readers(readers), pf::scard::E_NO_SERVICE);
  EXPECT_TRUE(b->fido_hid().list_paths().empty());
  EXPECT_EQ(&b->hid(), &b->hid());  // one HID library object per backend set
}

class Fake final : public pf::Backends {
 public:
  pf::HidApi& hid() override { throw std::logic_error("unused"); }
  std::unique_ptr<pf::UsbContext> usb_context() override { return nullptr; }
  pf::Pcsc& pcsc() override { throw std::logic_error("unused"); }
  pf::FidoHid& fido_hid() override { throw std::logic_error("unused"); }
  std::string describe() const override { return "fake"; }
};

TEST(Backends, ReplacementAndReturn) {
  Fake fake;
  pf::set_backends(&fake);
  EXPECT_EQ(pf::backends().describe(), "fake");
  pf::set_backends(nullptr);
  // nullptr brings the default set back while fake is still alive.
  EXPECT_NE(pf::backends().describe(), "fake");
}

TEST(Backends, ResultTexts) {
  EXPECT_EQ(pf::pcsc_result_text(pf::scard::W_REMOVED_CARD), "SCARD_W_REMOVED_CARD");
  EXPECT_EQ(pf::pcsc_result_text(pf::scard::S_SUCCESS), "SCARD_S_SUCCESS");
  // A code without a known name comes out as its hex value.
  EXPECT_EQ(pf::pcsc_result_text(0x80100099L), "0x80100099");
}

}  // namespace
