// "monitor deviceinfo" against the virtual key: every model names itself, each answer compared
// as a whole record; without a monitor, with applets switched off, with a key that is silent
// (the no-answer record) or absent (no record), and the device lock free for the next line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/lock.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

const std::string ONE = "{'SW': '80900002', 'INFO': ''}";

std::string answer(const std::string& record) { return record + "\n\n"; }

std::string record(const std::string& name, const std::string& module, const std::string& transport,
                   const std::string& application, const std::string& pid, const std::string& serial,
                   const std::string& version) {
  return "{'SW': '9000', 'DATA': {'NAME': '" + name + "', 'MODULE': '" + module + "', 'TRANSPORT': '" + transport +
         "', 'APPLICATION': '" + application + "', 'PID': '" + pid + "', 'SERIAL_NUMBER': '" + serial +
         "', 'COS_VERSION': '" + version + "'}}";
}

const std::string ALL_APPS = "FIDO2U2F+NDEF+OPENPGP+OTP+PIV";

class DeviceInfo : public VkeyShellTest {
 protected:
  std::string identify() { return run("monitor deviceinfo"); }

  // "monitor start", then the monitor's event for the one key.
  void start_monitor() {
    EXPECT_EQ(run("monitor start"), "");
    for (;;) {
      const auto line = shell_->read_line(10s);
      ASSERT_TRUE(line) << "no plug event";
      if (*line == ONE) return;
    }
  }

  // The device lock of the virtual key is free.
  bool lock_free() const {
    VQ_LOCK lock(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(vkey_->socket())});
    return !lock.read_shared_memory();
  }
};

struct Model {
  const char* profile;
  std::string record;
};

class EveryModel : public DeviceInfo, public ::testing::WithParamInterface<Model> {};

TEST_P(EveryModel, NamesItselfWithTheMonitorRunning) {
  start({GetParam().profile});
  start_monitor();
  EXPECT_EQ(identify(), answer(GetParam().record));
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, EveryModel,
    ::testing::Values(
        // HID only, no CPLC: the generic row.
        Model{"fido", record("NORVANE Security FIDO", "", "FIDO", "FIDO2U2F", "0853&3D1A", "3130383533303001", "0512")},
        // HID only, told apart by the CPLC its card manager answers over HID.
        Model{"nopin", record("VQ FIDO Key", "F10", "FIDO", "FIDO2U2F", "0854&3D1A", "3130383534303001", "0401")},
        Model{"full",
              record("Dactra FIDO2 Plus", "D20", "CCID+FIDO+OTP", ALL_APPS, "0858&3D1A", "0000085820260001", "0571")},
        Model{"native",
              record("NORVANE Security Key", "N20", "CCID+FIDO", ALL_APPS, "0866&3D1A", "0000086620260001", "0620")},
        // No identity instruction: serial number and version from the CPLC.
        Model{"ccid",
              record("NorVane JavaCard Token", "J30", "CCID", "NDEF+OPENPGP+PIV", "0855&3D1A", "0855C001", "0103")},
        Model{"bio",
              record("Dactra FIDO2 Bio", "D2B", "CCID+FIDO+WBF", ALL_APPS, "086D&3D1A", "0000086D20260001", "0615")},
        // The R20 and R21 share a row; the secure-channel answer tells them apart, and the R20 never
        // reports NDEF.
        Model{"r20", record("Arvo FIDO-NFC", "R20", "CCID+FIDO+OTP", "FIDO2U2F+OPENPGP+OTP+PIV", "0856&3D1A",
                            "0000085620200001", "0430")},
        Model{"r21",
              record("Arvo FIDO-NFC Plus", "R21", "CCID+FIDO+OTP", ALL_APPS, "0856&3D1A", "0000085620210001", "0430")}),
    [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.profile); });

TEST_F(DeviceInfo, WithoutAMonitorTheKeyHasNoProductId) {
  start({"full"});
  auto with_pid = [](const std::string& pid) {
    return answer(record("Dactra FIDO2 Plus", "D20", "CCID+FIDO+OTP", ALL_APPS, pid, "0000085820260001", "0571"));
  };
  EXPECT_EQ(identify(), with_pid("0000&0000"));
  start_monitor();
  EXPECT_EQ(identify(), with_pid("0858&3D1A"));
  // A stopped monitor forgets what it recorded (within one polling cycle).
  EXPECT_EQ(run("monitor stop"), "");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(identify(), with_pid("0000&0000"));
}

TEST_F(DeviceInfo, ASecondIdentificationReusesWhatTheFirstLearned) {
  start({"ccid"});
  start_monitor();
  const std::string token =
      answer(record("NorVane JavaCard Token", "J30", "CCID", "NDEF+OPENPGP+PIV", "0855&3D1A", "0855C001", "0103"));
  EXPECT_EQ(identify(), token);
  EXPECT_NE(vkey_->control("apdus").find("00 CA 9F 7F"), std::string::npos);
  vkey_->control("apdus clear");
  EXPECT_EQ(identify(), token);
  // Version, CPLC and the serial number it gave are remembered: the CPLC is not read again.
  EXPECT_EQ(vkey_->control("apdus").find("00 CA 9F 7F"), std::string::npos);
}

TEST_F(DeviceInfo, DactraWithAndWithoutPiv) {
  start({"full"});
  start_monitor();
  EXPECT_EQ(identify(), answer(record("Dactra FIDO2 Plus", "D20", "CCID+FIDO+OTP", ALL_APPS, "0858&3D1A",
                                      "0000085820260001", "0571")));
  EXPECT_EQ(run("device set_application -s 59"), answer("{'SW': '9000'}"));  // all but PIV
  EXPECT_EQ(identify(), answer(record("Dactra FIDO2", "D20", "CCID+FIDO+OTP", "FIDO2U2F+NDEF+OPENPGP+OTP", "0858&3D1A",
                                      "0000085820260001", "0571")));
}

// A native key's authenticator is asked for its FIDO versions too; without a monitor no key
// counts as native.
TEST_F(DeviceInfo, NativeKeysAlsoReportTheAuthenticatorsVersions) {
  start({"native"});
  EXPECT_EQ(run("device set_application -s 61"), answer("{'SW': '9000'}"));  // FIDO2 without U2F
  EXPECT_EQ(identify(), answer(record("NORVANE Security Key", "N20", "CCID+FIDO", "FIDO2+NDEF+OPENPGP+OTP+PIV",
                                      "0000&0000", "0000086620260001", "0620")));
  start_monitor();
  EXPECT_EQ(identify(), answer(record("NORVANE Security Key", "N20", "CCID+FIDO", "FIDO2+FIDO2U2F+NDEF+OPENPGP+OTP+PIV",
                                      "0866&3D1A", "0000086620260001", "0620")));
}

TEST_F(DeviceInfo, ASilentKeyGivesTheNoAnswerRecordAndIsNamedOnceItAnswers) {
  start({"ccid"});  // no monitor: nothing else takes the lock between lines
  vkey_->control("fault silent");
  // The card connects (its ATR fits the model's row) but answers nothing: what its queries would
  // have told is unknown, and the key is not named on the ATR alone.
  EXPECT_EQ(identify(), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
  EXPECT_TRUE(lock_free());
  vkey_->control("fault off");
  EXPECT_EQ(identify(), answer(record("NorVane JavaCard Token", "J30", "CCID", "NDEF+OPENPGP+PIV", "0000&0000",
                                      "0855C001", "0103")));
}

// A failed identification keeps nothing of what it gathered: the values of a key that broke off
// mid-way (or of another key) do not fill in the next identification.
TEST_F(DeviceInfo, AFailedIdentificationKeepsNothingForTheNext) {
  start({"bio"});
  start_monitor();
  const std::string bio =
      answer(record("Dactra FIDO2 Bio", "D2B", "CCID+FIDO+WBF", ALL_APPS, "086D&3D1A", "0000086D20260001", "0615"));
  EXPECT_EQ(identify(), bio);
  vkey_->control("fault garbage");
  EXPECT_EQ(identify(), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
  vkey_->control("fault off");
  vkey_->control("apdus clear");
  EXPECT_EQ(identify(), bio);
  // Asked again: the version and CPLC were not taken from memory.
  EXPECT_NE(vkey_->control("apdus").find("00 CA 9F 7F"), std::string::npos);
}

TEST_F(DeviceInfo, NoKeyGivesNoRecordAndTheNextLineWorks) {
  start({});
  EXPECT_EQ(identify(), "");
  EXPECT_TRUE(lock_free());
  vkey_->control("plug fido");
  EXPECT_EQ(identify(),
            answer(record("NORVANE Security FIDO", "", "FIDO", "FIDO2U2F", "0000&0000", "3130383533303001", "0512")));
}

}  // namespace
}  // namespace varkel::test
