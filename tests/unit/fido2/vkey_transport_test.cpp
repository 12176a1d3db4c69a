// The CTAPHID device against the virtual key, through the platform's FIDO HID seam.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "fido2/cbor.hpp"
#include "fido2/hid/device.hpp"
#include "fido2/hid/platform_backend.hpp"
#include "platform/backends.hpp"
#include "base/console.hpp"
#include "support/temp_dir.hpp"
#include "vkey/bus.hpp"
#include "vkey/server.hpp"

namespace varkel::fido2::hid {
namespace {

// Each test gets its own virtual key: a bus and a server listening on a socket in a fresh
// temporary directory, with the server run on a second thread. The process-wide HID backend is
// pointed at that socket, so list_devices() and open_device() reach the virtual key, while
// control() changes the key's state from the test's side.
class VkeyTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("fido2");
    const std::string socket = dir_->file("vkey.sock");
    bus_ = std::make_unique<vkey::Bus>();
    server_ = std::make_unique<vkey::Server>(*bus_);
    server_->listen(socket);
    thread_ = std::thread([this] { server_->run(); });
    platform::BackendChoice choice;
    choice.vkey_socket = socket;
    backends_ = platform::make_backends(choice);
    backend_ = std::make_unique<PlatformHidBackend>(backends_->fido_hid());
    // The backend is registered as a raw pointer and the fixture keeps ownership, so it has to be
    // unregistered before backend_ is destroyed.
    set_hid_backend(backend_.get());
  }
  void TearDown() override {
    set_hid_backend(nullptr);
    backend_.reset();
    backends_.reset();
    // stop() has to come before join(), which waits for run() to return. Only then may the server
    // and the bus go, because the thread uses the server and the server was built on the bus.
    server_->stop();
    thread_.join();
    server_.reset();
    bus_.reset();
    dir_.reset();
  }
  // The ASSERT leaves only this helper: a refused command marks the test as failed, but the
  // calling test runs on.
  void control(const std::string& line) {
    bool ok = false;
    const std::string answer = bus_->control(line, ok);
    ASSERT_TRUE(ok) << line << ": " << answer;
  }
  std::unique_ptr<CtapHidDevice> first_device() {
    DeviceList devices = list_devices();
    return devices.next();
  }

  std::optional<test::TempDir> dir_;
  std::unique_ptr<vkey::Bus> bus_;
  std::unique_ptr<vkey::Server> server_;
  std::thread thread_;
  std::unique_ptr<platform::Backends> backends_;
  std::unique_ptr<PlatformHidBackend> backend_;
};

TEST_F(VkeyTransport, ListsOnlyFidoInterfacesAndOpensThem) {
  EXPECT_TRUE(list_descriptors().empty());
  control("plug full");
  const auto found = list_descriptors();
  ASSERT_EQ(found.size(), 1u);  // the keyboard interface and the other devices are left out
  EXPECT_EQ(found[0].report_size_in, 64u);
  EXPECT_EQ(found[0].report_size_out, 64u);
  EXPECT_TRUE(found[0].product_name.has_value());
  auto dev = open_device(found[0].path);
  EXPECT_TRUE(supported(CAPABILITY::CBOR, dev->capabilities()));
  // 0xFFFFFFFF is CTAPHID's broadcast channel, so an opened device must have been given a channel
  // of its own.
  EXPECT_NE(dev->channel_id(), 0xFFFFFFFFu);
  EXPECT_EQ(dev->descriptor(), found[0]);
}

TEST_F(VkeyTransport, MessagesOfManyPacketsBothWays) {
  control("plug full");
  auto dev = first_device();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ping(), Bytes(CtapHidDevice::HELLO.begin(), CtapHidDevice::HELLO.end()));
  // The sizes sit on packet edges. A 64-byte packet carries 57 data bytes when it starts a message
  // and 59 when it continues one: 57 fits in one packet, 58 needs a second, 116 = 57 + 59 fills
  // two, 117 needs a third.
  for (std::size_t n : {0u, 57u, 58u, 116u, 117u, 1000u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(dev->ping(data), data) << n;
  }
  dev->wink();
  // authenticatorGetInfo: status OK and a canonical CBOR map.
  const Bytes info = dev->call(CTAPHID::CBOR, Bytes{0x04});
  ASSERT_GT(info.size(), 1u);
  EXPECT_EQ(info[0], 0x00);
  // The first byte is the CTAP status, so the CBOR map starts at the second.
  const std::span<const std::uint8_t> body(info.begin() + 1, info.end());
  EXPECT_TRUE(cbor::is_canonical(body));
  const cbor::Value map = cbor::decode(body);
  ASSERT_TRUE(map.is_map());
  EXPECT_TRUE(map.at(1).is_array());  // versions
}

TEST_F(VkeyTransport, KeepalivesWhileWaitingForTouchAndCancel) {
  control("plug full");
  auto dev = first_device();
  ASSERT_NE(dev, nullptr);
  // With a touch that never comes, the call below can end in the expected answer only through the
  // cancel flag.
  control("touch never");
  CancelEvent cancel{false};
  std::vector<std::uint8_t> statuses;
  // authenticatorReset waits for the user's touch; cancel once the key says so.
  const Bytes answer = dev->call(CTAPHID::CBOR, Bytes{0x07}, &cancel, [&](std::uint8_t s) {
    statuses.push_back(s);
    if (s == static_cast<std::uint8_t>(STATUS::UPNEEDED)) cancel = true;
  });
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], static_cast<std::uint8_t>(ERR::KEEPALIVE_CANCEL));
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), static_cast<std::uint8_t>(STATUS::UPNEEDED));
  // The channel is usable afterwards.
  EXPECT_EQ(dev->ping(), Bytes(CtapHidDevice::HELLO.begin(), CtapHidDevice::HELLO.end()));
}

TEST_F(VkeyTransport, UnpluggedKeyFailsCleanly) {
  control("plug full");
  auto dev = first_device();
  ASSERT_NE(dev, nullptr);
  // The key goes away after the device was opened, so the ping fails on an existing connection,
  // not while opening one.
  control("unplug");
  EXPECT_ANY_THROW(dev->ping());
  EXPECT_TRUE(list_descriptors().empty());
  EXPECT_EQ(first_device(), nullptr);
}

// Sets the console interrupt after a delay unless dismissed first.
class InterruptAfter {
 public:
  explicit InterruptAfter(int ms) {
    console::set_interrupt_requested(false);
    thread_ = std::thread([this, ms] {
      std::unique_lock lk(m_);
      // wait_for returns false only if the time ran out with done_ still unset, so a dismissed
      // timer leaves the interrupt flag alone. The predicate also covers a dismissal that comes
      // before the wait has begun.
      if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return done_; })) {
        console::set_interrupt_requested(true);
      }
    });
  }
  ~InterruptAfter() {
    {
      std::lock_guard lk(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Cleared after the join, when the thread can no longer set it, so a late interrupt does not
    // leak into the next call.
    console::set_interrupt_requested(false);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

TEST_F(VkeyTransport, SlowTruncatedAndVanishingAnswers) {
  control("plug full");
  auto dev = first_device();
  ASSERT_NE(dev, nullptr);
  const Bytes hello(CtapHidDevice::HELLO.begin(), CtapHidDevice::HELLO.end());

  control("fault slow 350");
  std::vector<std::uint8_t> statuses;
  EXPECT_EQ(dev->call(CTAPHID::PING, hello, nullptr, [&](std::uint8_t s) { statuses.push_back(s); }), hello);
  // The delayed answer arrives whole, and the callback sees exactly one status, 1, which is
  // CTAPHID's "processing".
  EXPECT_EQ(statuses, std::vector<std::uint8_t>{1});

  // An answer that stops half-way waits until the user interrupts; then CANCEL goes out.
  control("fault truncated");
  {
    // ping() blocks this thread, so the interrupt has to come from another one.
    InterruptAfter interrupt(300);
    EXPECT_THROW(dev->ping(), KeyboardInterrupt);
  }

  control("fault unplug-mid-exchange");
  auto other = first_device();
  ASSERT_NE(other, nullptr);
  {
    // Turns a read that would hang into a failure after three seconds. KeyboardInterrupt is caught
    // ahead of std::exception so that a timeout does not pass for the expected error.
    InterruptAfter watchdog(3000);
    try {
      other->ping();
      ADD_FAILURE() << "an answer from a vanished key";
    } catch (const KeyboardInterrupt&) {
      ADD_FAILURE() << "the read did not notice the key was gone";
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace varkel::fido2::hid
