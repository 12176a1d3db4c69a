/*
 * Speaks CTAPHID over a packet connection: it cuts a message into fixed-size packets, joins the
 * answer's packets again and checks their order. Construction runs INIT on the broadcast channel
 * and stores the channel the key assigns; later packets carry that channel. A call is one send
 * followed by one receive, which reads through next_packet, where packets of other channels are
 * dropped and the console interrupt and the silence limit are looked at. After close, an attempt
 * to talk to the key fails with "Device is closed".
 */
#include "fido2/hid/device.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2::hid {

namespace {

[[noreturn]] void fail(std::string_view message) { throw Failure(_(message)); }

void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

using Clock = std::chrono::steady_clock;

void check_silence(Clock::time_point heard) {
  if (Clock::now() - heard >= std::chrono::milliseconds(CtapHidDevice::SILENCE_LIMIT_MS)) {
    throw Failure(_("The key stopped answering."));
  }
}

}  // namespace

// The INIT answer is read as nonce in bytes 0 to 7, channel in 8 to 11, protocol version in 12,
// device version in 13 to 15 and capabilities in 16, hence the minimum of 17.
CtapHidDevice::CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection)
    : descriptor_(std::move(descriptor)), connection_(std::move(connection)) {
  if (!connection_) fail("No HID connection");
  for (std::uint64_t size : {descriptor_.report_size_in, descriptor_.report_size_out}) {
    // The minimum of 8 leaves room for at least one payload byte after the 7-byte header of a
    // first packet; without that, send would make no progress.
    if (size < MIN_PACKET_SIZE || size > MAX_PACKET_SIZE) {
      connection_->close();
      fail("Unsupported HID report size");
    }
  }
  try {
    std::array<std::uint8_t, 8> nonce{};
    // The nonce tells our answer from those to other programs that use the broadcast channel at
    // the same time.
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) fail("No random numbers available");
    channel_id_ = 0xFFFFFFFF;
    send(static_cast<std::uint8_t>(CTAPHID::INIT), nonce);
    const Bytes answer = receive(static_cast<std::uint8_t>(CTAPHID::INIT), nullptr, {}, nonce);
    // receive skips answers with another nonce, but it returns one that is shorter than the nonce,
    // which is refused here.
    if (answer.size() < nonce.size() || !std::equal(nonce.begin(), nonce.end(), answer.begin())) {
      fail("Wrong nonce");
    }
    if (answer.size() < 17) fail("INIT answer too short");
    channel_id_ = be32(answer.data() + 8);
    version_ = answer[12];
    device_version_ = {answer[13], answer[14], answer[15]};
    capabilities_ = answer[16];
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the connection is
    // closed here.
    close();
    throw;
  }
}

CtapHidDevice::~CtapHidDevice() {
  try {
    close();
  } catch (...) {
  }
}

void CtapHidDevice::close() {
  if (connection_) {
    // The member is emptied before the call, so a second close does nothing even if this one
    // throws.
    auto conn = std::move(connection_);
    conn->close();
  }
}

CtapHidConnection& CtapHidDevice::connection() {
  if (!connection_) fail("Device is closed");
  return *connection_;
}

std::string CtapHidDevice::repr() const { return "CtapHidDevice(" + descriptor_.path + ")"; }

void CtapHidDevice::wink() { call(CTAPHID::WINK); }

Bytes CtapHidDevice::ping(std::span<const std::uint8_t> msg) { return call(CTAPHID::PING, msg); }

void CtapHidDevice::lock(std::uint8_t lock_time) {
  const std::uint8_t payload[] = {lock_time};
  call(CTAPHID::LOCK, payload);
}

Bytes CtapHidDevice::call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent* event,
                          const KeepaliveCallback& on_keepalive) {
  send(cmd, data);
  return receive(cmd, event, on_keepalive);
}

// The first packet has a 7-byte header (channel, command, length), later ones a 5-byte header
// (channel, sequence number). With 64-byte packets they carry 57 and 59 bytes, so 100 bytes go out
// as 57 and 43.
void CtapHidDevice::send(std::uint8_t cmd, std::span<const std::uint8_t> data) {
  CtapHidConnection& conn = connection();
  if (data.size() > 0xFFFF) fail("Payload too long for one CTAPHID message");
  const auto packet_size = static_cast<std::size_t>(descriptor_.report_size_out);
  Bytes header;
  put_be32(header, channel_id_);
  header.push_back(static_cast<std::uint8_t>(TYPE_INIT | cmd));
  header.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  header.push_back(static_cast<std::uint8_t>(data.size()));
  std::size_t pos = 0;
  std::size_t seq = 0;
  // The body runs before the test, so a command without payload, such as WINK, still sends its one
  // packet.
  do {
    const std::size_t n = std::min(packet_size - header.size(), data.size() - pos);
    Bytes packet = header;
    packet.insert(packet.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                  data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    packet.resize(packet_size, 0x00);
    conn.write_packet(packet);
    pos += n;
    header.clear();
    put_be32(header, channel_id_);
    // The top bit stays clear, because a set one marks a packet that starts a message.
    header.push_back(static_cast<std::uint8_t>(seq & 0x7F));
    ++seq;
  } while (pos < data.size());
}

void CtapHidDevice::send_cancel() {
  Bytes packet;
  put_be32(packet, channel_id_);
  packet.push_back(TYPE_INIT | static_cast<std::uint8_t>(CTAPHID::CANCEL));
  // The zero padding also supplies the two length bytes, as CANCEL has no payload.
  packet.resize(static_cast<std::size_t>(descriptor_.report_size_out), 0x00);
  connection().write_packet(packet);
}

Bytes CtapHidDevice::next_packet(std::chrono::steady_clock::time_point heard) {
  CtapHidConnection& conn = connection();
  for (;;) {
    // The interrupt is looked at only while no report is ready. On a connection that cannot tell
    // and answers true, the read below blocks without this check.
    while (!conn.wait_readable(INTERRUPT_POLL_MS)) {
      if (console::interrupt_requested()) {
        send_cancel();
        throw KeyboardInterrupt();
      }
      check_silence(heard);
    }
    Bytes packet = conn.read_packet();
    if (packet.size() < 4) fail("Malformed CTAPHID packet");
    if (be32(packet.data()) == channel_id_) return packet;
    // Every open handle of the device receives every input report, so the answers to other
    // programs' channels arrive here too; they are theirs, and they do not count as the key
    // answering us.
    check_silence(heard);
  }
}

// Until the first answer packet arrives, keep-alives are passed over and an error packet becomes a
// CtapError. After it, only continuation packets in sequence are accepted, until the announced
// length is reached.
Bytes CtapHidDevice::receive(std::uint8_t cmd, const CancelEvent* event, const KeepaliveCallback& on_keepalive,
                             std::span<const std::uint8_t> init_nonce) {
  const auto expected_cmd = static_cast<std::uint8_t>(TYPE_INIT | cmd);
  bool started = false;
  std::size_t bcnt = 0;
  std::size_t seq = 0;
  std::optional<std::uint8_t> last_status;
  Bytes response;
  Clock::time_point heard = Clock::now();
  Clock::time_point heard_before_message = heard;
  for (;;) {
    // CANCEL does not end the loop: the key still answers the cancelled command, and that answer
    // has to be read off the channel.
    if (event && event->load()) send_cancel();
    const Bytes packet = next_packet(heard);
    const Clock::time_point previous = heard;
    heard = Clock::now();
    if (!started) {
      if (packet.size() < 7) fail("Malformed CTAPHID packet");
      const std::uint8_t r_cmd = packet[4];
      if (r_cmd == expected_cmd) {
        started = true;
        heard_before_message = previous;
        bcnt = (std::size_t{packet[5]} << 8) | packet[6];
        response.assign(packet.begin() + 7, packet.end());
      } else if (r_cmd == (TYPE_INIT | static_cast<std::uint8_t>(CTAPHID::KEEPALIVE))) {
        if (packet.size() < 8) fail("Malformed CTAPHID packet");
        const std::uint8_t status = packet[7];
        // An empty last_status differs from every value, so the first status is reported, and
        // after that only changes.
        if (on_keepalive && status != last_status) {
          last_status = status;
          on_keepalive(status);
        }
        // heard was renewed above, so a key that keeps sending keep-alives may work longer than
        // the silence limit.
        continue;
      } else if (r_cmd == (TYPE_INIT | static_cast<std::uint8_t>(CTAPHID::ERROR))) {
        if (packet.size() < 8) fail("Malformed CTAPHID packet");
        throw CtapError(packet[7]);
      } else {
        throw CtapError(ERR::INVALID_COMMAND);
      }
    } else {
      if (packet.size() < 5) fail("Malformed CTAPHID packet");
      if (packet[4] != seq) fail("Wrong sequence number");
      ++seq;
      response.insert(response.end(), packet.begin() + 5, packet.end());
    }
    if (response.size() >= bcnt) {
      // Drops the padding of the last packet: a 17-byte answer in a 64-byte packet was collected
      // as 57 bytes.
      response.resize(bcnt);
      // Outside the handshake init_nonce is empty, so the comparison holds and the response is
      // returned.
      if (init_nonce.size() <= response.size() && !std::equal(init_nonce.begin(), init_nonce.end(), response.begin())) {
        // Another program's INIT answer on the broadcast channel: ours is still to come.
        started = false;
        seq = 0;
        response.clear();
        // Another program's answer is no sign of life for our request, so the silence clock goes
        // back to where it stood before that message.
        heard = heard_before_message;
        continue;
      }
      return response;
    }
  }
}

}  // namespace varkel::fido2::hid
