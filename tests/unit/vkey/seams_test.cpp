// The virtual key reached through the platform's virtual backends, as varkel reaches it.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>

#include "channel/maker.hpp"
#include "platform/vkey_wire.hpp"
#include "support/vkey_fixture.hpp"

namespace {

using namespace vkt;
namespace pf = varkel::platform;
namespace sc = varkel::platform::scard;

// The match comes back as a copy, so a caller may pass the temporary vector that enumerate()
// returns and keep the result. With several matches the first in enumeration order wins, and none
// gives an empty optional.
std::optional<pf::HidDeviceInfo> find_usage(const std::vector<pf::HidDeviceInfo>& v, std::uint16_t page,
                                            std::uint16_t usage) {
  for (auto& d : v)
    if (d.usage_page == page && d.usage == usage) return d;
  return std::nullopt;
}

TEST_F(VkeyTest, EnumerationShowsTheKeysInterfacesBesideOtherDevices) {
  bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  auto all = hid->enumerate();
  ASSERT_EQ(all.size(), 3u);  // mouse, keyboard, FIDO
  auto fido = find_usage(all, 0xF1D0, 1);
  auto kb = find_usage(all, 1, 6);
  ASSERT_TRUE(fido && kb);
  EXPECT_EQ(fido->vendor_id, varkel::maker::VENDOR_ID);
  EXPECT_EQ(fido->product_id, 0x0858);
  EXPECT_EQ(fido->manufacturer_string, "VQ");
  EXPECT_EQ(fido->serial_number, "0000085820260001");
  EXPECT_EQ(fido->release_number, 0x0571);
  EXPECT_EQ(kb->interface_number, 0);
  // The mouse accounts for the difference: three devices without a filter, two once the vendor and
  // product must match. A product ID that isn't on the bus gives an empty list, not an error.
  EXPECT_EQ(hid->enumerate(varkel::maker::VENDOR_ID, 0x0858).size(), 2u);
  EXPECT_TRUE(hid->enumerate(varkel::maker::VENDOR_ID, 0x0853).empty());

  bus_->plug("native");  // 0x0866: a second F1D0 interface named "HID", after its FIDO interface
  auto v = hid->enumerate(varkel::maker::VENDOR_ID, 0x0866);
  // Asserted, not merely expected, because the lines below index both entries. They also rely on
  // the order, usage 1 before usage 2.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].usage, 1);
  EXPECT_EQ(v[1].product_string, "HID");
  EXPECT_EQ(v[1].usage_page, 0xF1D0);
  EXPECT_EQ(v[1].usage, 2);
}

TEST_F(VkeyTest, CtapHidInitAndApduRoundTrip) {
  bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  auto fido = find_usage(hid->enumerate(), 0xF1D0, 1);
  ASSERT_TRUE(fido);
  auto dev = hid->open_path(fido->path);
  ASSERT_TRUE(dev);
  std::uint32_t cid = init_channel(*dev);
  // CTAPHID reserves channel 0 and uses 0xFFFFFFFF for broadcast, so neither can be a channel that
  // was handed out.
  ASSERT_NE(cid, 0u);
  ASSERT_NE(cid, 0xFFFFFFFFu);
  // SELECT the FIDO applet, then read the serial number (INS E3).
  write_message(*dev, cid, 0x03, hex("00A4040008A0000006472F0001"));
  auto m = read_message(*dev);
  EXPECT_EQ(m.cmd, 0x03);
  EXPECT_EQ(m.payload, Bytes({'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}));
  write_message(*dev, cid, 0x03, hex("80E3030000"));
  m = read_message(*dev);
  // Eight bytes of data and then the status word 9000. The data are the same sixteen hex digits
  // that enumeration reports as the serial number.
  EXPECT_EQ(m.payload, hex("00000858202600019000"));
  // A long APDU spans several reports both ways.
  Bytes ping(300);
  // The cast wraps at 256, so byte 255 is 0xFF and byte 256 is 0x00 again. A run of changing
  // values lets the comparison notice reports that are lost or swapped. With 57 bytes in a first
  // report and 59 in each later one, 300 bytes need six reports: 57 + 4 * 59 is only 293.
  for (std::size_t i = 0; i < ping.size(); ++i) ping[i] = static_cast<std::uint8_t>(i);
  write_message(*dev, cid, 0x01, ping);
  m = read_message(*dev);
  EXPECT_EQ(m.cmd, 0x01);
  EXPECT_EQ(m.payload, ping);
}

TEST_F(VkeyTest, CborGoesToTheAuthenticatorThroughTheFidoNodeSeam) {
  bus_->plug("full");
  auto fido = pf::make_vkey_fido_hid(socket_);
  auto paths = fido->list_paths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_THROW(fido->describe("vkey:mouse:0"), std::system_error);  // not ours to open
  std::string path;
  // The list also holds the mouse, for which describe() throws, so a failure here means "try the
  // next path" and must not end the search. The FIDO interface is recognised by its report
  // descriptor: bytes 1 and 2 hold the usage page, low byte first, so 0xF1D0 appears as D0 F1.
  for (auto& p : paths) {
    try {
      auto info = fido->describe(p);
      if (info.report_descriptor.size() > 4 && info.report_descriptor[1] == 0xD0 && info.report_descriptor[2] == 0xF1)
        path = p;
    } catch (const std::system_error&) {
    }
  }
  ASSERT_FALSE(path.empty());
  auto info = fido->describe(path);
  EXPECT_EQ(info.vendor_id, varkel::maker::VENDOR_ID);
  EXPECT_EQ(info.name.value_or(""), "VQ VQ Dactra FIDO2");
  EXPECT_EQ(info.serial.value_or(""), "0000085820260001");
  auto node = fido->open(path);
  // A write is 65 bytes: the report number 0 and then the 64-byte report, which shifts each field
  // by one. Bytes 1 to 4 are the broadcast channel, byte 5 is INIT (0x06) with the top bit that
  // marks a first report, and bytes 6 and 7 are the length, 8. The nonce that follows stays all
  // zeros.
  Bytes init(65, 0);
  init[1] = init[2] = init[3] = init[4] = 0xFF;
  init[5] = 0x86;
  init[7] = 8;
  EXPECT_EQ(node->write(init), 65u);
  // Reads carry no report number, so the command is at index 4 here although it was written at
  // index 5.
  auto r = node->read(64, 1000);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[4], 0x86);
  // The new channel follows the seven header bytes and the eight echoed nonce bytes: 7 + 8 = 15.
  // It is copied out because r is reused for the next answer.
  Bytes cid(r.begin() + 15, r.begin() + 19);
  Bytes get_info(65, 0);
  std::copy(cid.begin(), cid.end(), get_info.begin() + 1);
  // CBOR (0x10) with the first-report bit; the one byte of payload is the authenticator command,
  // with no parameters.
  get_info[5] = 0x90;
  get_info[7] = 1;
  get_info[8] = 0x04;  // authenticatorGetInfo
  node->write(get_info);
  r = node->read(64, 2000);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[4], 0x90);
  EXPECT_EQ(r[7], 0x00);  // CTAP2_OK
  // The length is big-endian and counts the status byte at r[7] as well as the CBOR data after it.
  std::size_t len = static_cast<std::size_t>(r[5] << 8 | r[6]);
  EXPECT_GT(len, 10u);
  // Drains the continuation reports so that the next read can show the queue is empty. The first
  // report held 64 - 7 = 57 bytes of payload and each later one holds 64 - 5 = 59. A length of
  // 150, for instance, needs two more reads: 57 and 116 are below it, 175 is not.
  for (std::size_t got = 57; got < len; got += 59) EXPECT_EQ(node->read(64, 1000).size(), 64u);
  EXPECT_TRUE(node->read(64, 50).empty());  // nothing more, and a timeout is no error
  EXPECT_THROW(fido->open("vkey:nothing:0"), std::system_error);
}

TEST_F(VkeyTest, KeyboardFeatureReportSwitchesInterfacesAndTheKeyReenumerates) {
  std::string id = bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  auto kb = find_usage(hid->enumerate(), 1, 6);
  ASSERT_TRUE(kb);
  auto dev = hid->open_path(kb->path);
  ASSERT_TRUE(dev);
  // Report number 0, then a 64-byte report that starts with the length of the APDU and goes on
  // with the APDU itself. The answer has the same shape: ans[1] counts two bytes, which are the
  // status word 9000.
  Bytes cmd(65, 0);
  Bytes apdu = hex("80E1FF000160");  // FIDO + CCID, keyboard off
  cmd[1] = static_cast<std::uint8_t>(apdu.size());
  std::copy(apdu.begin(), apdu.end(), cmd.begin() + 2);
  ASSERT_EQ(dev->send_feature_report(cmd), 65);
  Bytes ans(65, 0);
  ASSERT_EQ(dev->get_feature_report(ans), 65);
  EXPECT_EQ(ans[0], 0);
  EXPECT_EQ(ans[1], 2);
  EXPECT_EQ(ans[2], 0x90);
  EXPECT_EQ(ans[3], 0x00);
  // The key leaves the bus, then comes back without its keyboard.
  EXPECT_TRUE(eventually([&] { return hid->enumerate(varkel::maker::VENDOR_ID).empty(); }));
  // The two waits must stay in this order. Waiting first for the empty list shows that the key
  // really left; a later list of one entry is then the key after its return, with FIDO as its only
  // HID interface.
  EXPECT_TRUE(eventually([&] { return hid->enumerate(varkel::maker::VENDOR_ID).size() == 1; }));
  auto now = hid->enumerate(varkel::maker::VENDOR_ID);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].usage_page, 0xF1D0);
  EXPECT_EQ(dev->get_feature_report(ans), -1);  // the old handle is dead
  // The key now holds the mask that the last byte of the command asked for.
  EXPECT_EQ(bus_->key(id)->interfaces(), 0x60);
}

TEST_F(VkeyTest, UsbControlTransfersReachTheKeyboardInterface) {
  bus_->plug("r20");
  auto usb = pf::make_vkey_usb_context(socket_);
  auto list = usb->list_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);  // a hub and the key
  EXPECT_EQ((*list)[1], (pf::UsbDeviceId{varkel::maker::VENDOR_ID, 0x0856}));
  EXPECT_EQ(usb->open_device_with_vid_pid(varkel::maker::VENDOR_ID, 0x0853), nullptr);
  auto h = usb->open_device_with_vid_pid(varkel::maker::VENDOR_ID, 0x0856);
  ASSERT_TRUE(h);
  // The identity query through the keyboard: N, command, zeros; the answer is M, data, SW.
  Bytes out(64, 0);
  Bytes apdu = hex("80E3000003");
  out[0] = static_cast<std::uint8_t>(apdu.size());
  std::copy(apdu.begin(), apdu.end(), out.begin() + 1);
  // A HID class SET_REPORT to interface 0. The 3 in the high byte of 0x0300 selects the feature
  // report and the low byte is report ID 0. The buffer is 64 bytes, not 65, because no report
  // number goes in front at this level. The 0xA1, 0x01 transfer below is the matching GET_REPORT.
  EXPECT_EQ(h->control_transfer(0x21, 0x09, 0x0300, 0, out, 0), 64);
  // Filled with 0xEE so that the bytes checked below can only have come from the transfer.
  Bytes in(64, 0xEE);
  ASSERT_EQ(h->control_transfer(0xA1, 0x01, 0x0300, 0, in, 0), 64);
  // M is 5: the three data bytes 04 03 00 and the two bytes of the status word.
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 6), hex("050403009000"));
  // Another interface or request is refused like a stalled endpoint.
  EXPECT_EQ(h->control_transfer(0xA1, 0x01, 0x0300, 1, in, 0), pf::usb_error::PIPE);
  EXPECT_EQ(h->control_transfer(0xA1, 0x06, 0x0100, 0, in, 0), pf::usb_error::PIPE);
  control("unplug");
  // The very transfer that worked before the unplug now reports a lost device and not a stall. The
  // hub stays, hence the single entry in the list below.
  EXPECT_EQ(h->control_transfer(0xA1, 0x01, 0x0300, 0, in, 0), pf::usb_error::NO_DEVICE);
  EXPECT_EQ(usb->list_devices()->size(), 1u);
}

TEST_F(VkeyTest, PcscListConnectTransmit) {
  auto pcsc = pf::make_vkey_pcsc(socket_);
  std::vector<std::string> readers;
  // A running service with an empty bus has its own result code, distinct from the E_NO_SERVICE
  // that a dead socket gives.
  EXPECT_EQ(pcsc->list_readers(readers), sc::E_NO_READERS_AVAILABLE);
  bus_->plug("full");
  bus_->plug("ccid");
  ASSERT_EQ(pcsc->list_readers(readers), sc::S_SUCCESS);
  // Readers appear in the order the keys were plugged, and the number near the end of the name
  // tells the slots apart. Later steps index this vector, so the order matters.
  ASSERT_EQ(readers, (std::vector<std::string>{"VQ Dactra CCID 00 00", "NorVane Ltd JavaCard Token 01 00"}));

  std::unique_ptr<pf::PcscCard> card;
  // Both protocols are offered and the connection settles on T=1. Offering T=0 alone further down
  // is what brings the 61xx behaviour out.
  ASSERT_EQ(pcsc->connect(readers[0], sc::PROTOCOL_T0 | sc::PROTOCOL_T1, card), sc::S_SUCCESS);
  EXPECT_EQ(card->protocol(), sc::PROTOCOL_T1);
  EXPECT_EQ(card->atr(), bus_->key("k1")->profile().atr);
  std::vector<std::uint8_t> resp;
  ASSERT_EQ(card->transmit(hex("00A4040005A000000308"), resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x9000);
  EXPECT_EQ(resp[0], 0x61);  // application property template
  ASSERT_EQ(card->transmit(hex("00E101CB00"), resp), sc::S_SUCCESS);
  EXPECT_EQ(resp, hex("019000"));
  EXPECT_EQ(card->disconnect(), sc::S_SUCCESS);
  // After disconnect() the object still exists but its handle is no longer valid. That differs
  // from a card that was pulled, which answers W_REMOVED_CARD below.
  EXPECT_EQ(card->transmit(hex("00E101CB00"), resp), sc::E_INVALID_HANDLE);

  // T=0 on the T=1-only token is refused; T=0 on the other key defers case-4 answers behind 61xx.
  EXPECT_EQ(pcsc->connect(readers[1], sc::PROTOCOL_T0, card), sc::E_PROTO_MISMATCH);
  ASSERT_EQ(pcsc->connect(readers[0], sc::PROTOCOL_T0, card), sc::S_SUCCESS);
  EXPECT_EQ(card->protocol(), sc::PROTOCOL_T0);
  ASSERT_EQ(card->transmit(hex("00A4040005A000000308"), resp), sc::S_SUCCESS);
  // 61 13 means that 0x13 = 19 bytes are waiting. GET RESPONSE (INS C0) then asks for exactly that
  // many and returns them with a status word of their own, 19 + 2 = 21 bytes.
  EXPECT_EQ(resp, hex("6113"));
  ASSERT_EQ(card->transmit(hex("00C0000013"), resp), sc::S_SUCCESS);
  EXPECT_EQ(resp.size(), 0x13u + 2);
  EXPECT_EQ(sw_of(resp), 0x9000);

  // The key leaves: the handle is dead, the reader is gone.
  control("unplug k1");
  EXPECT_EQ(card->transmit(hex("00E101CB00"), resp), sc::W_REMOVED_CARD);
  ASSERT_EQ(pcsc->list_readers(readers), sc::S_SUCCESS);
  EXPECT_EQ(readers.size(), 1u);
  EXPECT_EQ(pcsc->connect("VQ Dactra CCID 00 00", sc::PROTOCOL_T1, card), sc::E_UNKNOWN_READER);
}

TEST_F(VkeyTest, CcidFaults) {
  bus_->plug("full");
  auto pcsc = pf::make_vkey_pcsc(socket_);
  std::unique_ptr<pf::PcscCard> card;
  ASSERT_EQ(pcsc->connect("VQ Dactra CCID 00 00", sc::PROTOCOL_T1, card), sc::S_SUCCESS);
  std::vector<std::uint8_t> resp;
  const Bytes select = hex("00A4040005A000000308");
  struct Case {
    const char* fault;
    pf::PcscResult rc;
    std::size_t size;  // SIZE_MAX: any size from 2 up
  };
  // One connection runs through the whole table, so these faults must spoil the answer and leave
  // the handle usable. A damaged answer still counts as a successful exchange; only silence is a
  // transport error, with an empty response. "off" comes last to show recovery: 19 data bytes and
  // the status word make 21.
  for (auto c : {Case{"len0", sc::S_SUCCESS, 0}, Case{"len1", sc::S_SUCCESS, 1}, Case{"truncated", sc::S_SUCCESS, 1},
                 Case{"garbage", sc::S_SUCCESS, SIZE_MAX}, Case{"silent", sc::E_NOT_TRANSACTED, 0},
                 Case{"off", sc::S_SUCCESS, 21}}) {
    control(std::string("fault ") + c.fault);
    EXPECT_EQ(card->transmit(select, resp), c.rc) << c.fault;
    if (c.size == SIZE_MAX) {
      EXPECT_GE(resp.size(), 2u) << c.fault;
    } else {
      EXPECT_EQ(resp.size(), c.size) << c.fault;
    }
  }
  // Unlike the faults in the table, this one takes the key off the bus and so ends the handle.
  control("fault unplug-mid-exchange");
  EXPECT_EQ(card->transmit(select, resp), sc::W_REMOVED_CARD);
  EXPECT_FALSE(bus_->key("k1")->attached());
  control("fault off");
  control("power-cycle k1");
  // A new connection is needed even though the key is back under the same name, because the old
  // handle does not survive the removal.
  ASSERT_EQ(pcsc->connect("VQ Dactra CCID 00 00", sc::PROTOCOL_T1, card), sc::S_SUCCESS);
  EXPECT_EQ(card->transmit(select, resp), sc::S_SUCCESS);
}

TEST_F(VkeyTest, HidFaults) {
  bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  auto dev = hid->open_path(find_usage(hid->enumerate(), 0xF1D0, 1)->path);
  std::uint32_t cid = init_channel(*dev);
  ASSERT_NE(cid, 0u);
  const Bytes select = hex("00A4040008A0000006472F0001");

  // A fault stays set until another replaces it, so each step below sets its own before it writes.
  // The order of the steps matters at the end: the last one removes the device that dev refers to.
  control("fault len0");
  write_message(*dev, cid, 0x03, select);
  auto m = read_message(*dev);
  EXPECT_EQ(m.cmd, 0x03);
  EXPECT_TRUE(m.payload.empty());

  control("fault len1");
  write_message(*dev, cid, 0x03, select);
  m = read_message(*dev);
  EXPECT_EQ(m.payload.size(), 1u);

  // A delay of 300 ms before the answer. CTAPHID has a busy device send a keepalive about every
  // 100 ms, so at least two are expected ahead of the normal reply.
  control("fault slow k1 300");
  write_message(*dev, cid, 0x03, select);
  m = read_message(*dev);
  EXPECT_GE(m.keepalives, 2);
  EXPECT_EQ(sw_of(m.payload), 0x9000);

  control("fault truncated");
  write_message(*dev, cid, 0x03, select);
  // The answer never becomes complete, so this timeout is what ends the read. The same holds for
  // the silent case below, where a command of 0 stands for nothing having arrived.
  m = read_message(*dev, 500);
  EXPECT_LT(m.payload.size(), 8u + 59);  // announced more than ever came

  control("fault silent");
  write_message(*dev, cid, 0x03, select);
  m = read_message(*dev, 400);
  EXPECT_EQ(m.cmd, 0);

  control("fault unplug-mid-exchange");
  write_message(*dev, cid, 0x03, select);
  Bytes b(64);
  // Read as a raw report because only the first part of the answer arrives, so that the loss of
  // the device can be seen on the read after it.
  EXPECT_EQ(dev->read_timeout(b, 1000), 64);  // the first report of the answer
  EXPECT_EQ(dev->read_timeout(b, 1000), -1);  // then the device is gone
  EXPECT_TRUE(hid->enumerate(varkel::maker::VENDOR_ID).empty());
}

TEST_F(VkeyTest, TransportVerbAndInterfaceSwitchOverCcid) {
  bus_->plug("full");
  auto pcsc = pf::make_vkey_pcsc(socket_);
  auto hid = pf::make_vkey_hid(socket_);
  std::unique_ptr<pf::PcscCard> card;
  ASSERT_EQ(pcsc->connect("VQ Dactra CCID 00 00", sc::PROTOCOL_T1, card), sc::S_SUCCESS);
  std::vector<std::uint8_t> resp;
  // The last byte is the mask of interfaces to present. The checks in this test show its bits:
  // 0x20 leaves only the FIDO interface, and 0x50 gives the keyboard and the reader.
  EXPECT_EQ(card->transmit(hex("80E1FF000100"), resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x6A80);  // nothing left to present: refused
  // The status word arrives before the key drops off the bus, so the command that removes the CCID
  // interface still succeeds over it.
  ASSERT_EQ(card->transmit(hex("80E1FF000120"), resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x9000);
  EXPECT_TRUE(eventually([&] {
    std::vector<std::string> r;
    // Both conditions belong in one check. While the key is re-enumerating there is no reader
    // either, so the PC/SC half alone could pass too early; the one HID interface shows that the
    // key has returned.
    return hid->enumerate(varkel::maker::VENDOR_ID).size() == 1 && pcsc->list_readers(r) == sc::E_NO_READERS_AVAILABLE;
  }));
  control("transport k1 50");
  EXPECT_TRUE(eventually([&] {
    auto v = hid->enumerate(varkel::maker::VENDOR_ID);
    std::vector<std::string> r;
    return v.size() == 1 && v[0].usage == 6 && pcsc->list_readers(r) == sc::S_SUCCESS;
  }));
}

TEST_F(VkeyTest, ControlVerbsReportErrors) {
  std::string answer;
  // "unplug" without a name is accepted elsewhere when a key is present; here it fails because the
  // bus is still empty. The others name an unknown profile, fault, touch mode, key or verb.
  for (const char* bad : {"plug nosuch", "unplug", "fault nosuch", "touch sometimes", "transport k9 70", "frobnicate"})
    EXPECT_FALSE(pf::vkey_control(socket_, bad, answer)) << bad;
  // The failed "plug nosuch" used up no name, so the first key that is really plugged is k1.
  EXPECT_EQ(control("plug fido"), "k1");
  EXPECT_NE(control("list").find("key k1 profile=fido pid=0853"), std::string::npos);
  EXPECT_FALSE(pf::vkey_control(socket_, "transport k1 40", answer));  // a FIDO-only key has no CCID
  control("transport k1 0");                                           // on the bus, but nothing a channel could open
  // The hub and the key: with no interfaces left the key still counts as a USB device, while the
  // HID list below has nothing of it.
  EXPECT_TRUE(eventually([&] { return pf::make_vkey_usb_context(socket_)->list_devices()->size() == 2; }));
  EXPECT_EQ(pf::make_vkey_hid(socket_)->enumerate(varkel::maker::VENDOR_ID).size(), 0u);
  control("transport k1 20");
  control("touch never k1");
  // Read from the key object itself, so the check covers the effect of the verb and not just its
  // answer.
  EXPECT_EQ(bus_->key("k1")->authenticator()->touch(), varkel::vkey::fido::TouchMode::Never);
  EXPECT_FALSE(pf::vkey_control(socket_, "finger good k1", answer));  // no sensor on this model
  EXPECT_EQ(control("plug bio"), "k2");
  // The results form a comma-separated list in which names and numeric codes may be mixed. A code
  // has to fit in one byte: 0x01 is taken here, 0x100 is refused below.
  control("finger good,0x01,good k2");
  control("finger-default none k2");
  for (const char* bad : {"finger good,0x100 k2", "finger 1x k2", "finger-default", "finger good k9"})
    EXPECT_FALSE(pf::vkey_control(socket_, bad, answer)) << bad;
}

TEST_F(VkeyTest, SocketIsPrivateAndSurvivesGarbage) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Garbage and broken frames close that connection only.
  for (Bytes junk : {Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 5, 0x10},
                     Bytes{0, 0, 0, 2, 0x99, 0x00}, Bytes{0, 0, 0, 3, 0x11, 0xFF, 0xFF}}) {
    // Each piece of junk gets a fresh connection, since the server may close the one that carried
    // it. Read as a four-byte length and a body, the pieces announce 0xFFFFFFFF bytes, none at
    // all, and five bytes of which one is sent; the last two have a matching length but a bad
    // body.
    int fd = pf::wire::connect_unix(socket_);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test process. Shutting the write side afterwards tells the server that no more
    // bytes will come, while an answer can still be read.
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    // An error frame, a plain close and a broken frame are all acceptable endings. What counts is
    // the ping after the loop, which shows that the server still serves others.
    try {
      auto f = pf::wire::recv_frame(fd, 7000);
      if (f) {
        EXPECT_EQ((*f)[0], pf::wire::ERROR);
      }
    } catch (const pf::wire::WireError&) {
    }
    ::close(fd);
  }
  EXPECT_EQ(control("ping"), "pong");

  // A second server on the same live socket is refused; so is a directory others may write.
  varkel::vkey::Server other(*bus_);
  EXPECT_THROW(other.listen(socket_), std::runtime_error);
  std::string open_dir = dir_ + "/open";
  // mkdir() applies the umask to its mode, so the chmod() after it is what makes the directory
  // writable for everyone.
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
  ::chmod(open_dir.c_str(), 0777);
  varkel::vkey::Server third(*bus_);
  EXPECT_THROW(third.listen(open_dir + "/s"), std::runtime_error);
}

TEST_F(VkeyTest, BackendsReachNothingGracefullyWhenNoKeyServes) {
  std::string gone = dir_ + "/none.sock";
  // Each backend reports the absent server in the manner of its own interface: an empty list, a
  // null handle, a list that tests false, a result code or an exception.
  EXPECT_TRUE(pf::make_vkey_hid(gone)->enumerate().empty());
  EXPECT_EQ(pf::make_vkey_hid(gone)->open_path("x"), nullptr);
  EXPECT_FALSE(pf::make_vkey_usb_context(gone)->list_devices());
  std::vector<std::string> r;
  EXPECT_EQ(pf::make_vkey_pcsc(gone)->list_readers(r), sc::E_NO_SERVICE);
  EXPECT_TRUE(pf::make_vkey_fido_hid(gone)->list_paths().empty());
  EXPECT_THROW(pf::make_vkey_fido_hid(gone)->open("x"), std::system_error);
}

}  // namespace

namespace {

TEST_F(VkeyTest, MsgCarriesU2fBesideTheVendorApdus) {
  bus_->plug("r21");  // a model that hands its own long answers out in 61xx pieces
  auto hid = pf::make_vkey_hid(socket_);
  auto fido = find_usage(hid->enumerate(), 0xF1D0, 1);
  ASSERT_TRUE(fido);
  auto dev = hid->open_path(fido->path);
  std::uint32_t cid = init_channel(*dev);
  ASSERT_NE(cid, 0u);
  // Sends one APDU as one MSG and returns the answer with its status word at the end. The selected
  // applet carries over from call to call on this channel, so the calls below can't be reordered.
  auto send = [&](const std::string& apdu) {
    write_message(*dev, cid, 0x03, hex(apdu));
    return read_message(*dev).payload;
  };
  EXPECT_EQ(send("0003000000"), Bytes({'U', '2', 'F', '_', 'V', '2', 0x90, 0x00}));
  // U2F REGISTER: challenge and application parameter; the long answer comes whole.
  auto reg = send("0001030040" + std::string(128, 'A'));
  // Lc is 0x40, and 128 hex digits are the matching 64 bytes: 32 of challenge and 32 of
  // application parameter. A plain 9000 and not 61xx shows that the pieces were joined before the
  // answer went out.
  EXPECT_EQ(sw_of(reg), 0x9000);
  EXPECT_GT(reg.size(), 200u);
  EXPECT_EQ(reg[0], 0x05);  // reserved byte of a registration answer
  // With another applet selected the same instruction is that applet's business.
  EXPECT_EQ(sw_of(send("00A4040005A000000308")), 0x6103);  // 16 of its 19 bytes, in pieces
  // 6D00 says that the instruction is unknown. The same bytes returned the version string while
  // the FIDO applet was selected.
  EXPECT_EQ(sw_of(send("0003000000")), 0x6D00);
  // FIDO2 only: U2F is off.
  EXPECT_EQ(sw_of(send("00A4040008A0000006472F0001")), 0x9000);
  EXPECT_EQ(sw_of(send("80E100DB0102")), 0x9000);
  EXPECT_EQ(sw_of(send("00A40400")), 0x6102);
  // Here the FIDO applet is selected and still refuses the version request it answered at the
  // start, so the refusal comes from the setting and not from the selection.
  EXPECT_EQ(sw_of(send("0003000000")), 0x6D00);
}

}  // namespace

namespace {

TEST_F(VkeyTest, ApduRecordKeepsTheHeadersOfWhatReachedTheKeyOverEveryTransport) {
  bus_->plug("full");
  auto pcsc = pf::make_vkey_pcsc(socket_);
  std::unique_ptr<pf::PcscCard> card;
  ASSERT_EQ(pcsc->connect("VQ Dactra CCID 00 00", sc::PROTOCOL_T1, card), sc::S_SUCCESS);
  std::vector<std::uint8_t> resp;
  ASSERT_EQ(card->transmit(hex("00A4040005A000000308"), resp), sc::S_SUCCESS);
  ASSERT_EQ(card->transmit(hex("00200080083132333435363738"), resp), sc::S_SUCCESS);  // a PIN: never shown
  ASSERT_EQ(card->transmit(hex("00A4"), resp), sc::S_SUCCESS);                        // malformed, still received

  auto hid = pf::make_vkey_hid(socket_);
  auto dev = hid->open_path(find_usage(hid->enumerate(), 0xF1D0, 1)->path);
  std::uint32_t cid = init_channel(*dev);
  ASSERT_NE(cid, 0u);
  write_message(*dev, cid, 0x03, hex("80E3030000"));
  EXPECT_EQ(sw_of(read_message(*dev).payload), 0x9000);

  auto usb = pf::make_vkey_usb_context(socket_);
  auto h = usb->open_device_with_vid_pid(varkel::maker::VENDOR_ID, 0x0858);
  ASSERT_TRUE(h);
  Bytes out(64, 0);
  Bytes kb = hex("80E3000003");
  out[0] = static_cast<std::uint8_t>(kb.size());
  std::copy(kb.begin(), kb.end(), out.begin() + 1);
  EXPECT_EQ(h->control_transfer(0x21, 0x09, 0x0300, 0, out, 0), 64);

  // Requests whose answers the faults lose were received all the same.
  control("fault truncated");
  ASSERT_EQ(card->transmit(hex("00E101CB00"), resp), sc::S_SUCCESS);
  EXPECT_EQ(resp.size(), 1u);
  control("fault silent");
  write_message(*dev, cid, 0x03, hex("80E3000000"));
  EXPECT_EQ(read_message(*dev, 300).cmd, 0);
  control("fault off");

  // Seven lines are due: three over CCID, one over HID, one over the keyboard, and the two whose
  // answers were spoiled. The test waits for the count before it compares the text, because a
  // request without an answer gives no sign of when it was recorded.
  EXPECT_TRUE(eventually([&] {
    auto text = control("apdus");
    return std::count(text.begin(), text.end(), '\n') == 7;
  }));
  // A line shows at most the four header bytes and then the number of bytes after them. The SELECT
  // gives +6, its length byte and five bytes of AID; the PIN command gives +9, so its length shows
  // but its digits don't. A command shorter than a header shows what there was and +0.
  EXPECT_EQ(control("apdus k1"),
            "00 A4 04 00 +6\n"
            "00 20 00 80 +9\n"
            "00 A4 +0\n"
            "80 E3 03 00 +1\n"
            "80 E3 00 00 +1\n"
            "00 E1 01 CB +1\n"
            "80 E3 00 00 +1\n");
  control("apdus clear k1");
  EXPECT_EQ(control("apdus"), "");
  std::string answer;
  for (const char* bad : {"apdus k9", "apdus clear k1 k1", "apdus k1 k1"})
    EXPECT_FALSE(pf::vkey_control(socket_, bad, answer)) << bad;

  // Only the last 1000 are kept.
  auto k = bus_->key("k1");
  varkel::vkey::CardSession s;
  // These go straight to the key object, with no socket between. P1 and P2 carry the loop counter
  // so that each line can be told apart. Of the counters 0 to 1004 the first five are pushed out:
  // the oldest line left is 5 (00 05) and the newest is 1004 (03 EC).
  for (unsigned i = 0; i < 1005; ++i) {
    std::vector<std::uint8_t> r;
    const Bytes cmd = {0x80, 0xCA, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    k->ccid_transmit(k->generation(), s, cmd, r);
  }
  auto rec = k->received_apdus();
  ASSERT_EQ(rec.size(), 1000u);
  EXPECT_EQ(rec.front(), "80 CA 00 05 +0");
  EXPECT_EQ(rec.back(), "80 CA 03 EC +0");
}

TEST_F(VkeyTest, EveryOpenHandleOfTheFidoInterfaceReceivesEveryInputReport) {
  bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  const std::string path = find_usage(hid->enumerate(), 0xF1D0, 1)->path;
  auto a = hid->open_path(path);
  auto b = hid->open_path(path);
  // Opened through a temporary backend, so the node has to go on working after the object that
  // made it is gone.
  auto node = pf::make_vkey_fido_hid(socket_)->open(path);
  ASSERT_TRUE(a && b && node);

  const Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  write_message(*a, 0xFFFFFFFF, 0x06, nonce);
  auto on_a = read_message(*a);
  auto on_b = read_message(*b);
  ASSERT_EQ(on_a.cmd, 0x06);
  // Eight bytes of nonce, four of channel and five of version and capability data.
  ASSERT_EQ(on_a.payload.size(), 17u);
  EXPECT_EQ(on_b.cmd, 0x06);
  EXPECT_EQ(on_b.payload, on_a.payload);  // the same answer, nonce and all
  auto r = node->read(64, 1000);
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(r[4], 0x86);
  // The node returns raw reports, so the payload starts after the seven header bytes and its 17
  // bytes end at 24.
  EXPECT_EQ(Bytes(r.begin() + 7, r.begin() + 24), on_a.payload);
  const std::uint32_t cid = static_cast<std::uint32_t>(on_a.payload[8]) << 24 |
                            static_cast<std::uint32_t>(on_a.payload[9]) << 16 |
                            static_cast<std::uint32_t>(on_a.payload[10]) << 8 | on_a.payload[11];

  // The answer to one handle's request reaches the others too; one handle closing leaves them be.
  write_message(*b, cid, 0x01, {42});
  // Both handles are read after each request. An answer left in a queue would be taken for the
  // answer to the next one.
  EXPECT_EQ(read_message(*a).payload, Bytes{42});
  EXPECT_EQ(read_message(*b).payload, Bytes{42});
  a.reset();
  write_message(*b, cid, 0x01, {43});
  EXPECT_EQ(read_message(*b).payload, Bytes{43});
  // The node read nothing during the two pings, so both answers must have been queued for it, in
  // order. Each is a single report: channel, PING (0x01) with the first-report bit, a length of 1
  // and the byte that was sent.
  for (std::uint8_t want : {42, 43}) {
    r = node->read(64, 1000);
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8),
              Bytes({on_a.payload[8], on_a.payload[9], on_a.payload[10], on_a.payload[11], 0x81, 0, 1, want}));
  }
}

TEST_F(VkeyTest, SlowMsgKeepsAliveAndACancelEndsIt) {
  bus_->plug("full");
  auto hid = pf::make_vkey_hid(socket_);
  auto dev = hid->open_path(find_usage(hid->enumerate(), 0xF1D0, 1)->path);
  std::uint32_t cid = init_channel(*dev);
  ASSERT_NE(cid, 0u);
  const Bytes cid_bytes = {static_cast<std::uint8_t>(cid >> 24), static_cast<std::uint8_t>(cid >> 16),
                           static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid)};
  control("fault slow k1 1200");
  write_message(*dev, cid, 0x03, hex("80E3030000"));
  // Raw reads, because the test needs to see the keepalive reports themselves. 0xBB is KEEPALIVE
  // (0x3B) with the first-report bit, followed by a length of 1 and the status byte.
  for (int i = 0; i < 2; ++i) {
    Bytes b(64);
    ASSERT_EQ(dev->read_timeout(b, 1000), 64);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 8),
              Bytes({cid_bytes[0], cid_bytes[1], cid_bytes[2], cid_bytes[3], 0xBB, 0, 1, 1}));  // PROCESSING
  }
  // CANCEL is sent on the channel of the pending request and has no answer of its own in CTAPHID.
  // The read below therefore expects no message at all.
  write_message(*dev, cid, 0x11, {});
  auto m = read_message(*dev, 1600);  // longer than the delay: an answer would have come by now
  EXPECT_EQ(m.cmd, 0);
  EXPECT_LE(m.keepalives, 3);  // those already on their way; a key that went on would send about ten
  EXPECT_NE(control("list").find("fault=slow cancels=1"), std::string::npos);
  // The cancelled request stays in the record, once, because it did reach the key; the CANCEL adds
  // no line.
  EXPECT_EQ(control("apdus"), "80 E3 03 00 +1\n");

  control("fault off");  // the channel is free again
  write_message(*dev, cid, 0x03, hex("80E3030000"));
  EXPECT_EQ(read_message(*dev).payload, hex("00000858202600019000"));
}

}  // namespace

namespace {

constexpr const char* kReader = "VQ Dactra CCID 00 00";

// A card connection spoken to frame by frame, so that it can also go without a word.
struct RawCard {
  // Owned by this object. It is -1 when connecting failed or after drop(), which keeps the
  // destructor from closing a descriptor number that may since belong to something else.
  int fd;
  explicit RawCard(const std::string& socket) : fd(pf::wire::connect_unix(socket)) {}
  ~RawCard() { drop(); }
  // Sends one request and waits up to 5 s for its reply. The reply must repeat the request type
  // with the REPLY bit set and have at least five bytes, the type and a 32-bit result. A failed
  // send, no frame, a short one or a wrong type gives -1.
  pf::PcscResult call(const pf::wire::Writer& w) {
    if (!pf::wire::send_frame(fd, w.body())) return -1;
    auto f = pf::wire::recv_frame(fd, 5000);
    if (!f || f->size() < 5 || (*f)[0] != (w.body()[0] | pf::wire::REPLY)) return -1;
    pf::wire::Reader r{std::span<const std::uint8_t>(*f).subspan(1)};
    return static_cast<pf::PcscResult>(static_cast<std::uint32_t>(r.i32()));
  }
  pf::PcscResult call(pf::wire::Type t) { return call(pf::wire::Writer(t)); }
  // May be called again on the same socket; the transaction test uses that to show that a second
  // connect gives up what the first one held.
  pf::PcscResult connect() { return call(pf::wire::Writer(pf::wire::PCSC_CONNECT).str(kReader).u32(sc::PROTOCOL_T1)); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The result of a waiting begin_transaction(); one still waiting after 3 s fails the test,
// and the key leaves the bus so that the wait ends.
pf::PcscResult settle(std::future<pf::PcscResult>& f, varkel::vkey::Key& key) {
  if (f.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "begin_transaction still waiting";
    // Taking the key away has to come before get(), which would otherwise block for good; the
    // future of std::async waits in its destructor too. The test then fails instead of hanging.
    key.detach();
  }
  return f.get();
}

TEST_F(VkeyTest, TransactionKeepsOtherConnectionsOffTheCard) {
  bus_->plug("full");
  auto& key = *bus_->key("k1");
  auto pcsc = pf::make_vkey_pcsc(socket_);
  std::unique_ptr<pf::PcscCard> a, b;
  ASSERT_EQ(pcsc->connect(kReader, sc::PROTOCOL_T1, a), sc::S_SUCCESS);
  ASSERT_EQ(pcsc->connect(kReader, sc::PROTOCOL_T1, b), sc::S_SUCCESS);
  const Bytes select = hex("00A4040005A000000308");
  std::vector<std::uint8_t> resp;

  RawCard none(socket_);  // no card connection: nothing to begin or end
  EXPECT_EQ(none.call(pf::wire::PCSC_BEGIN_TRANSACTION), sc::E_INVALID_HANDLE);
  EXPECT_EQ(none.call(pf::wire::PCSC_END_TRANSACTION), sc::E_INVALID_HANDLE);
  EXPECT_EQ(a->end_transaction(), sc::E_NOT_TRANSACTED);

  // Each begin by the holder adds one level and each end removes one. After two begins the first
  // end leaves A holding the card, and B's waiting call returns only after the second.
  ASSERT_EQ(a->begin_transaction(), sc::S_SUCCESS);
  ASSERT_EQ(a->begin_transaction(), sc::S_SUCCESS);  // nested: two ends free it
  EXPECT_EQ(b->transmit(select, resp), sc::E_SHARING_VIOLATION);
  EXPECT_TRUE(resp.empty());
  EXPECT_EQ(b->end_transaction(), sc::E_NOT_TRANSACTED);  // not B's to end
  ASSERT_EQ(a->transmit(select, resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x9000);
  EXPECT_EQ(control("apdus"), "00 A4 04 00 +6\n");  // B's command never reached the card

  // begin_transaction() blocks while another connection holds the card, so B has to wait on a
  // thread of its own while this one calls the ends that free it.
  auto waiting = std::async(std::launch::async, [&] { return b->begin_transaction(); });
  EXPECT_EQ(a->end_transaction(), sc::S_SUCCESS);
  // Running into the timeout is the expected result here: it shows that one end did not let B in.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);  // A still holds it once
  EXPECT_EQ(a->end_transaction(), sc::S_SUCCESS);
  EXPECT_EQ(settle(waiting, key), sc::S_SUCCESS);
  EXPECT_EQ(a->transmit(select, resp), sc::E_SHARING_VIOLATION);
  EXPECT_EQ(a->end_transaction(), sc::E_NOT_TRANSACTED);
  EXPECT_EQ(b->transmit(select, resp), sc::S_SUCCESS);
  EXPECT_EQ(b->end_transaction(), sc::S_SUCCESS);
  EXPECT_EQ(a->transmit(select, resp), sc::S_SUCCESS);

  // A card that left answers as a transmit does.
  control("power-cycle k1");
  // The handles belong to the time before the power cycle, so begin and end report the removal
  // although the card is present again.
  EXPECT_EQ(a->begin_transaction(), sc::W_REMOVED_CARD);
  EXPECT_EQ(a->end_transaction(), sc::W_REMOVED_CARD);
}

TEST_F(VkeyTest, TransactionEndsWithTheConnectionThatHoldsIt) {
  bus_->plug("full");
  auto& key = *bus_->key("k1");
  auto pcsc = pf::make_vkey_pcsc(socket_);
  struct Case {
    const char* how;
    std::function<void(RawCard&)> end;
    bool card_left;  // the waiter's own handle goes with it
  };
  // The first four ways end only the holder's claim, so the waiter gets the card. The last two
  // take the key off the bus: the waiter's begin then fails with W_REMOVED_CARD instead of
  // succeeding.
  const Case cases[] = {
      {"end", [](RawCard& h) { EXPECT_EQ(h.call(pf::wire::PCSC_END_TRANSACTION), sc::S_SUCCESS); }, false},
      {"disconnect", [](RawCard& h) { EXPECT_EQ(h.call(pf::wire::PCSC_DISCONNECT), sc::S_SUCCESS); }, false},
      {"connect again", [](RawCard& h) { EXPECT_EQ(h.connect(), sc::S_SUCCESS); }, false},
      {"socket closes", [](RawCard& h) { h.drop(); }, false},
      {"power cycle", [&](RawCard&) { control("power-cycle k1"); }, true},
      {"transport switch", [&](RawCard&) { control("transport k1 60"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A preceding case may have left the key re-enumerating, so its reader has to be back before
    // connecting.
    ASSERT_TRUE(eventually([&] {
      std::vector<std::string> r;
      return pcsc->list_readers(r) == sc::S_SUCCESS;
    }));
    // Declared inside the loop so that each case starts with a new socket. The waiter's card goes
    // out of scope at the end of the round as well, which frees the transaction it won; otherwise
    // the next holder could not begin.
    RawCard holder(socket_);
    ASSERT_EQ(holder.connect(), sc::S_SUCCESS);
    ASSERT_EQ(holder.call(pf::wire::PCSC_BEGIN_TRANSACTION), sc::S_SUCCESS);
    std::unique_ptr<pf::PcscCard> card;
    ASSERT_EQ(pcsc->connect(kReader, sc::PROTOCOL_T1, card), sc::S_SUCCESS);
    auto waiting = std::async(std::launch::async, [&] { return card->begin_transaction(); });
    // Confirms that the waiter is really blocked before the holder lets go. Without this, a begin
    // that ignored the holder would pass the first four cases.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    c.end(holder);
    EXPECT_EQ(settle(waiting, key), c.card_left ? sc::W_REMOVED_CARD : sc::S_SUCCESS);
    if (c.card_left) {  // and nobody holds the card that came back
      ASSERT_TRUE(eventually([&] { return pcsc->connect(kReader, sc::PROTOCOL_T1, card) == sc::S_SUCCESS; }));
      // A begin that returns at once shows that the old holder's claim did not outlive the
      // removal.
      EXPECT_EQ(card->begin_transaction(), sc::S_SUCCESS);
    }
  }
}

TEST_F(VkeyTest, WaitingBeginEndsWhenItsClientOrTheServerGoes) {
  bus_->plug("full");
  auto& key = *bus_->key("k1");
  constexpr std::uint64_t elsewhere = ~0ull;  // a holder that no connection will end
  // Taken directly on the key, so closing sockets can't free it and both clients below have to
  // wait.
  ASSERT_EQ(key.ccid_begin(key.generation(), elsewhere, [] { return false; }), sc::S_SUCCESS);
  RawCard left(socket_), staying(socket_);
  for (RawCard* c : {&left, &staying}) {
    ASSERT_EQ(c->connect(), sc::S_SUCCESS);
    // Only sent, with no read of the reply: the reply is not due while the card is held, and
    // waiting for it would block this thread.
    ASSERT_TRUE(pf::wire::send_frame(c->fd, pf::wire::Writer(pf::wire::PCSC_BEGIN_TRANSACTION).body()));
  }
  left.drop();
  // Stopping runs on its own thread so that the wait below can have a limit. If the server is
  // stuck behind a waiting begin, releasing the card lets that begin finish, and get() can return
  // after the failure has been noted.
  auto stopping = std::async(std::launch::async, [&] {
    server_->stop();
    thread_.join();
  });
  if (stopping.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "the server waits for connections that wait for the card";
    key.ccid_release(elsewhere);
  }
  stopping.get();
  // Success means that the direct holder still had the card, so neither waiting client was given
  // it while it was being turned away.
  EXPECT_EQ(key.ccid_end(key.generation(), elsewhere), sc::S_SUCCESS);  // nobody took it meanwhile
  // The server thread was joined above, and joining a std::thread a second time throws. A thread
  // that does nothing leaves something that can be joined.
  thread_ = std::thread([] {});                                         // for TearDown
}

}  // namespace
