/*
 * Adapts the platform's HID nodes to the connection and backend interfaces that the CTAPHID device
 * uses. A node offers only a read with a timeout, so waiting for a report means reading it:
 * wait_readable keeps what arrived in pending_, and the next read_packet hands it out before
 * touching the node again. The backend takes paths and raw descriptors from the seam and leaves
 * the FIDO decision to parse_report_descriptor.
 */
#include "fido2/hid/platform_backend.hpp"

#include <algorithm>

#include "fido2/hid/util.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2::hid {

namespace {
// Upper bound for one read, whatever report size the descriptor claims: 20000 becomes 16384.
constexpr std::size_t MAX_READ = 16384;
}

PlatformCtapHidConnection::PlatformCtapHidConnection(HidDescriptor descriptor, std::unique_ptr<platform::HidNode> node)
    : descriptor_(std::move(descriptor)), node_(std::move(node)) {
  if (!node_) throw Failure(_("No HID connection"));
}

PlatformCtapHidConnection::~PlatformCtapHidConnection() {
  try {
    close();
  } catch (...) {
  }
}

platform::HidNode& PlatformCtapHidConnection::node() {
  if (!node_) throw Failure(_("Connection is closed"));
  return *node_;
}

std::size_t PlatformCtapHidConnection::read_size() const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_.report_size_in, MAX_READ));
}

Bytes PlatformCtapHidConnection::read_packet() {
  if (pending_) {
    Bytes packet = std::move(*pending_);
    // A moved-from optional still counts as filled, so it is reset, or the next read would return
    // a stale packet.
    pending_.reset();
    return packet;
  }
  return node().read(read_size(), -1);
}

bool PlatformCtapHidConnection::wait_readable(int timeout_ms) {
  // A held report must not be overwritten by another read. A closed connection also answers true,
  // so that read_packet follows and reports the closure.
  if (pending_ || !node_) return true;
  Bytes packet = node_->read(read_size(), timeout_ms);
  // An empty result means that nothing came within the timeout.
  if (packet.empty()) return false;
  pending_ = std::move(packet);
  return true;
}

void PlatformCtapHidConnection::write_packet(std::span<const std::uint8_t> data) {
  Bytes report;
  report.reserve(data.size() + 1);
  report.push_back(0x00);
  report.insert(report.end(), data.begin(), data.end());
  if (node().write(report) != report.size()) throw Failure(_("failed to write entire packet"));
}

void PlatformCtapHidConnection::close() {
  if (node_) {
    auto n = std::move(node_);
    // A held report is dropped too, otherwise read_packet would still deliver it after closing.
    pending_.reset();
    n->close();
  }
}

HidDescriptor PlatformHidBackend::get_descriptor(const std::string& path) {
  platform::HidNodeInfo info = seam_.describe(path);
  auto [in, out] = parse_report_descriptor(info.report_descriptor);
  std::optional<std::string> name, serial;
  // An empty string is treated like a missing one, so the field stays unset.
  if (info.name && !info.name->empty()) name = utf8_text(*info.name);
  if (info.serial && !info.serial->empty()) serial = utf8_text(*info.serial);
  return HidDescriptor{path, info.vendor_id, info.product_id, in, out, std::move(name), std::move(serial)};
}

std::vector<HidDescriptor> PlatformHidBackend::list_descriptors() {
  return collect_descriptors(seam_.list_paths(), [this](const std::string& p) { return get_descriptor(p); });
}

std::unique_ptr<CtapHidConnection> PlatformHidBackend::open_connection(const HidDescriptor& descriptor) {
  return std::make_unique<PlatformCtapHidConnection>(descriptor, seam_.open(descriptor.path));
}

}  // namespace varkel::fido2::hid
