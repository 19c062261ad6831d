// The HCI controller of the simulated air: the H4 framing, the events and ACL packets it builds,
// L2CAP reassembly, and the controller against a peripheral of our own on the air (no firmware).
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ble_air.h"
#include "hci_codec.h"
#include "hci_controller.h"

namespace {

using namespace sim_hci;
using Bytes = std::vector<uint8_t>;

// Each stream is fed whole and then one octet per feed, and both runs must give the same counts,
// so the decoder has to keep a half-read packet between feed calls. The unknown-indicators case
// expects one garbage report for the run of three octets 0x00, 0x07, 0xFF before the command.
TEST(H4Decoder, FramesPacketsAcrossFeedsAndSkipsGarbageOnce) {
  struct Case {
    const char* name;
    Bytes stream;
    size_t packets;
    size_t garbage;
  };
  // In the SCO and ISO case, the SCO packet is indicator 0x03, a two-octet handle, length 1 and
  // one octet. The ISO packet's length field 0xC001 must frame one octet (0x77), so only its low
  // 14 bits may count as the length.
  const Case cases[] = {
      {"command without parameters", {0x01, 0x03, 0x0C, 0x00}, 1, 0},
      {"command with two", {0x01, 0x0C, 0x20, 0x02, 0x01, 0x00}, 1, 0},
      {"command short of its parameters", {0x01, 0x0C, 0x20, 0x02, 0x01}, 0, 0},
      {"ACL packet", {0x02, 0x40, 0x00, 0x02, 0x00, 0xAA, 0xBB}, 1, 0},
      {"ACL without data", {0x02, 0x40, 0x00, 0x00, 0x00}, 1, 0},
      {"unknown indicators, then a command", {0x00, 0x07, 0xFF, 0x01, 0x03, 0x0C, 0x00}, 1, 1},
      {"garbage between packets", {0x01, 0x03, 0x0C, 0x00, 0x09, 0x01, 0x03, 0x0C, 0x00}, 2, 1},
      {"SCO and ISO are framed",
       {0x03, 0x01, 0x00, 0x01, 0x55, 0x05, 0, 0, 0x01, 0xC0, 0x77},
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool byte_by_byte : {false, true}) {
      size_t packets = 0;
      size_t garbage = 0;
      // The packet callback counts framed packets. The second callback is called with a stray
      // octet and counts garbage reports.
      H4Decoder decoder([&](Packet) { packets++; }, [&](uint8_t) { garbage++; });
      if (byte_by_byte) {
        for (uint8_t b : c.stream) {
          decoder.feed(std::span<const uint8_t>(&b, 1));
        }
      } else {
        decoder.feed(c.stream);
      }
      EXPECT_EQ(packets, c.packets);
      EXPECT_EQ(garbage, c.garbage);
    }
  }
}

// The command declares two parameter octets but has one. Without reset(), the next 0x01 would
// complete it, and 0x03, 0x0C, 0x00 would then be read as garbage instead of a Reset command.
TEST(H4Decoder, ResetForgetsAHalfPacket) {
  std::vector<Packet> got;
  H4Decoder decoder([&](Packet p) { got.push_back(std::move(p)); }, [](uint8_t) {});
  decoder.feed(Bytes{0x01, 0x0C, 0x20, 0x02, 0x01});
  EXPECT_TRUE(decoder.partial());
  decoder.reset();
  decoder.feed(Bytes{0x01, 0x03, 0x0C, 0x00});
  ASSERT_EQ(got.size(), 1u);
  // A decoded packet's bytes start after the H4 indicator, so 0x01 is not among them.
  EXPECT_EQ(got[0].bytes, (Bytes{0x03, 0x0C, 0x00}));
}

// Command Complete puts the packet count 1 before the opcode and the status after it. Command
// Status puts the status first. Completed Packets carries one handle and a 16-bit count. Every
// event starts with indicator 0x04, the event code and the parameter length.
TEST(HciEvents, CommandCompleteStatusAndCompletedPacketsMatchTheirLayout) {
  EXPECT_EQ(command_complete(kOpReset, Bytes{0x00}),
            (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(command_status(kErrUnknownCommand, 0xFC01),
            (Bytes{0x04, 0x0F, 0x04, 0x01, 0x01, 0x01, 0xFC}));
  EXPECT_EQ(completed_packets(0x0040, 1), (Bytes{0x04, 0x13, 0x05, 0x01, 0x40, 0x00, 0x01, 0x00}));
  EXPECT_EQ(le_meta(kLeDataLengthChange, Bytes{0x40, 0x00}),
            (Bytes{0x04, 0x3E, 0x03, 0x07, 0x40, 0x00}));
}

TEST(HciAcl, FramesAreCutAtTheFragmentSize) {
  // Frame = 4 header octets + payload: 27 fits one packet of 27, 28 takes two.
  struct Case {
    size_t payload;
    size_t packets;
  };
  // Worked numbers with a fragment size of 27: payload 0 gives a 4-octet frame in one packet, 23
  // gives 27 in one, 24 gives 28 in two, 50 gives 54 in two, and 51 gives 55 in three.
  constexpr Case kCases[] = {{0, 1}, {23, 1}, {24, 2}, {50, 2}, {51, 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.payload);
    const Bytes payload(c.payload, 0x5A);
    const auto packets = acl_packets(0x041, 0x0004, payload, 27);
    ASSERT_EQ(packets.size(), c.packets);
    L2capAssembler assembler;
    for (size_t i = 0; i < packets.size(); i++) {
      AclHeader acl;
      // subspan(1) skips the H4 indicator octet, because parse_acl reads from the handle field on.
      ASSERT_TRUE(parse_acl(std::span<const uint8_t>(packets[i]).subspan(1), &acl));
      EXPECT_EQ(acl.handle, 0x041);
      EXPECT_EQ(acl.boundary, i == 0 ? kAclStart : kAclContinuation);
      EXPECT_LE(acl.data.size(), 27u);
      const auto result = assembler.add(acl.boundary, acl.data);
      EXPECT_EQ(result,
                i + 1 == packets.size() ? L2capAssembler::Result::kComplete
                                        : L2capAssembler::Result::kPending);
    }
    // The CID and the payload only come back whole once every fragment has been added in order.
    EXPECT_EQ(assembler.cid(), 0x0004);
    EXPECT_EQ(assembler.payload(), payload);
  }
}

TEST(HciAcl, AssemblerDropsWhatNoFrameExplains) {
  L2capAssembler a;
  // A continuation with no start pending is an orphan, and a boundary value of 0x03 is rejected as
  // a bad boundary.
  EXPECT_EQ(a.add(kAclContinuation, Bytes{1, 2}), L2capAssembler::Result::kOrphan);
  EXPECT_EQ(a.add(0x03, Bytes{1, 2}), L2capAssembler::Result::kBadBoundary);
  // Length 2, four octets of data: more than the frame.
  EXPECT_EQ(a.add(kAclStart, Bytes{2, 0, 4, 0, 1, 2, 3, 4}), L2capAssembler::Result::kOverlong);
  // Beyond the largest frame taken.
  EXPECT_EQ(a.add(kAclStart, Bytes{0xFF, 0xFF, 4, 0}), L2capAssembler::Result::kOverlong);
  // A start before the last frame was whole drops it.
  EXPECT_EQ(a.add(kAclStart, Bytes{4, 0, 4, 0, 1}), L2capAssembler::Result::kPending);
  bool interrupted = false;
  // The start of a one-octet frame on CID 6 completes at once. It also reports through
  // `interrupted` that the pending four-octet frame on CID 4 was discarded.
  EXPECT_EQ(a.add(kAclStartNonFlushable, Bytes{1, 0, 6, 0, 9}, &interrupted),
            L2capAssembler::Result::kComplete);
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(a.cid(), 6);
  EXPECT_EQ(a.payload(), Bytes{9});
}

// A peripheral of our own on the air: it advertises, accepts, records what it gets.
class FakePeripheral : public sim_ble::Peripheral {
 public:
  // Advertising stops while a connection is recorded, so scans see nothing during a connection.
  // The advertisement carries a flags structure and the scan response carries the name "Hi".
  std::optional<sim_ble::Advertisement> advertising() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (connection != 0) {
      return std::nullopt;
    }
    sim_ble::Advertisement a;
    a.advertiser.bytes = {1, 2, 3, 4, 5, 6};
    a.data = {0x02, 0x01, 0x06};
    a.scan_response = {0x03, 0x09, 'H', 'i'};
    return a;
  }
  bool accept(sim_ble::ConnectionId id,
              const sim_ble::Address&,
              const sim_ble::Address&,
              const sim_ble::ConnectionParameters&,
              const sim_ble::CentralFeatures&,
              std::string*) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Records the connection ID the controller chose. The tests use it to push data, data-length
    // changes and the disconnection back to the controller.
    connection = id;
    return true;
  }
  void on_l2cap(sim_ble::ConnectionId, uint16_t cid, std::vector<uint8_t> payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back({cid, payload});
  }
  void on_encryption_request(sim_ble::ConnectionId id,
                             const std::array<uint8_t, 8>&,
                             uint16_t,
                             const std::array<uint8_t, 16>&) override {
    // Answers every encryption request at once over the air. The controller is expected to turn
    // this into an Encryption Change event with status 0 and enabled 1.
    sim_ble::air_to_central_encryption_change(id, 0, true);
  }
  void on_disconnected(sim_ble::ConnectionId, uint8_t why) override {
    std::lock_guard<std::mutex> lock(mutex);
    connection = 0;
    reason = why;
  }

  // Guards the fields below. The tests take this lock before they read `received`, `connection` or
  // `reason`.
  std::mutex mutex;
  sim_ble::ConnectionId connection = 0;
  std::vector<std::pair<uint16_t, Bytes>> received;
  uint8_t reason = 0;
};

class HciControllerTest : public testing::Test {
 protected:
  // Every event, and the LE events of a host of today (as noble sets them, with PHY updates).
  void SetUp() override {
    sim_ble::air_set_peripheral(&peripheral_);
    // Both masks are set before any test runs, so the controller reports every event the tests
    // look for.
    command(kOpSetEventMask, Bytes(8, 0xFF));
    command(kOpLeSetEventMask, Bytes{0x7F, 0x08, 0, 0, 0, 0, 0, 0});
  }
  void TearDown() override {
    // The controller is destroyed before the peripheral is taken off the air.
    controller_.reset();
    sim_ble::air_set_peripheral(nullptr);
  }

  // Sends an H4 packet and returns what the controller answered at once.
  std::vector<Bytes> send(const Bytes& packet) {
    // The write callback appends to out_ during host_bytes, so clearing it first leaves only this
    // packet's answers.
    out_.clear();
    controller_->host_bytes(packet);
    return out_;
  }
  std::vector<Bytes> command(uint16_t op, Bytes parameters = {}) {
    Bytes packet = {kPacketCommand,
                    static_cast<uint8_t>(op),
                    static_cast<uint8_t>(op >> 8),
                    static_cast<uint8_t>(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    return send(packet);
  }
  // What poll delivered (the air's deliveries, scanning, initiating).
  std::vector<Bytes> poll() {
    out_.clear();
    controller_->poll();
    return out_;
  }
  // The first LE meta event of `subevent` in `packets`.
  static std::optional<Bytes> le_event(const std::vector<Bytes>& packets, uint8_t subevent) {
    for (const Bytes& p : packets) {
      // Index 3 is the subevent code, after the indicator, the event code and the length. The size
      // check keeps that index in range.
      if (p.size() > 3 && p[0] == kPacketEvent && p[1] == kEvtLeMeta && p[3] == subevent) {
        return p;
      }
    }
    return std::nullopt;
  }

  // Scanning off, then a connection to the fake peripheral: its handle.
  uint16_t connect() {
    // Parameters in order: scan interval 0x0060, window 0x0030, filter policy 0, public peer
    // address 01..06 (the fake peripheral's), own address type 0, connection interval 0x0018 to
    // 0x0018, latency 0, supervision timeout 0x0190 and zero connection-event lengths.
    Bytes create = {0x60, 0, 0x30, 0, 0, 0, 1,    2,    3, 4, 5, 6, 0,
                    0x18, 0, 0x18, 0, 0, 0, 0x90, 0x01, 0, 0, 0, 0};
    EXPECT_EQ(command(kOpLeCreateConnection, create),
              std::vector<Bytes>{command_status(kSuccess, kOpLeCreateConnection)});
    const auto complete = le_event(poll(), kLeConnectionComplete);
    EXPECT_TRUE(complete);
    if (!complete) {
      return 0;
    }
    // In Connection Complete, octet 4 is the status and octets 5 and 6 are the handle,
    // little-endian.
    EXPECT_EQ((*complete)[4], kSuccess);
    return le16(&(*complete)[5]);
  }

  FakePeripheral peripheral_;
  std::vector<Bytes> out_;
  // The address is given least significant octet first, which reads as 02:56:59:58:48:43. The wake
  // callback is null because no thread waits on these tests.
  std::unique_ptr<Controller> controller_ = std::make_unique<Controller>(
      std::array<uint8_t, 6>{0x43, 0x48, 0x58, 0x59, 0x56, 0x02},
      [this](Bytes p) { out_.push_back(std::move(p)); },
      nullptr);
};

TEST_F(HciControllerTest, StartUpQueriesAndMalformedCommandsGetTheirAnswers) {
  EXPECT_EQ(command(kOpReset), std::vector<Bytes>{command_complete(kOpReset, Bytes{0})});
  const auto version = command(kOpReadLocalVersion);
  ASSERT_EQ(version.size(), 1u);
  // The 7 header octets are the indicator, code, length, packet count, the two-octet opcode and
  // the status.
  EXPECT_EQ(version[0].size(), 7u + 8u);  // header, opcode, status and 8 octets
  EXPECT_EQ(version[0][7], kHciVersion);
  EXPECT_EQ(command(kOpReadBdAddr)[0],
            command_complete(kOpReadBdAddr, Bytes{0, 0x43, 0x48, 0x58, 0x59, 0x56, 0x02}));
  // LE Create Connection is octet 26, bit 4 of the supported commands.
  const auto commands = command(kOpReadLocalCommands)[0];
  ASSERT_EQ(commands.size(), 7u + 64u);
  // Index 7 skips the event header and the status, so 7 + 26 is octet 26 of the 64-octet bitmap.
  EXPECT_NE(commands[7 + 26] & 0x10, 0);
  // The expected answer holds kAclBufferSize in the low octet and 0 in the high one. The check
  // therefore holds only while that constant stays below 256.
  EXPECT_EQ(command(kOpLeReadBufferSize)[0],
            command_complete(kOpLeReadBufferSize, Bytes{0, kAclBufferSize, 0, kAclBuffers}));

  struct Case {
    const char* name;
    Bytes packet;
    Bytes answer;
  };
  const Case cases[] = {
      {"unknown command", {0x01, 0x01, 0xFC, 0x00}, command_status(kErrUnknownCommand, 0xFC01)},
      {"scan enable short of a parameter",
       {0x01, 0x0C, 0x20, 0x01, 0x01},
       command_complete(kOpLeSetScanEnable, Bytes{kErrInvalidParameters})},
      {"version with a parameter too many",
       {0x01, 0x01, 0x10, 0x01, 0x00},
       command_complete(kOpReadLocalVersion, Bytes(9, 0)) /* status patched below */},
      {"scan enable 2",
       {0x01, 0x0C, 0x20, 0x02, 0x02, 0x00},
       command_complete(kOpLeSetScanEnable, Bytes{kErrInvalidParameters})},
      {"disconnect of no connection",
       {0x01, 0x06, 0x04, 0x03, 0x40, 0x00, 0x13},
       command_status(kErrUnknownConnection, kOpDisconnect)},
      {"cancel without a connection attempt",
       {0x01, 0x0E, 0x20, 0x00},
       command_complete(kOpLeCreateConnectionCancel, Bytes{kErrCommandDisallowed})},
      {"unknown packet type", {0x07}, event(kEvtHardwareError, Bytes{kHwErrorUnknownPacket})},
      {"ACL for no connection", {0x02, 0x99, 0x00, 0x01, 0x00, 0x00}, completed_packets(0x099, 1)},
  };
  // Each Case is taken by value, so patching the status does not touch the const table.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Matches the Command Complete for opcode 0x1001 (Read Local Version). Its nine zero octets
    // become status kErrInvalidParameters followed by eight zero return octets.
    if (c.answer.size() > 6 && c.answer[1] == kEvtCommandComplete && c.answer[4] == 0x01 &&
        c.answer[5] == 0x10) {
      c.answer[6] = kErrInvalidParameters;
    }
    EXPECT_EQ(send(c.packet), std::vector<Bytes>{c.answer});
  }
  // Of the cases, only opcode 0xFC01 counts as unknown, only indicator 0x07 as garbage, and only
  // the ACL for handle 0x099 as dropped. That ACL packet still gets its buffer reported as
  // completed.
  const Counters counters = controller_->counters();
  EXPECT_EQ(counters.unknown_commands, 1u);
  EXPECT_EQ(counters.garbage, 1u);
  EXPECT_EQ(counters.acl_dropped, 1u);
}

TEST_F(HciControllerTest, ActiveScanReportsAdvertisingAndScanResponseOnceWithDuplicateFilter) {
  // Active scanning with a 0x10 interval and window, own public address and no filter. The enable
  // then turns on the duplicate filter through its second octet.
  command(kOpLeSetScanParameters, Bytes{0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00});
  EXPECT_EQ(command(kOpLeSetScanEnable, Bytes{0x01, 0x01})[0],
            command_complete(kOpLeSetScanEnable, Bytes{kSuccess}));
  std::vector<Bytes> reports;
  for (int i = 0; i < 5; i++) {
    for (Bytes& p : poll()) {
      reports.push_back(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Five polls 25 ms apart must yield exactly one advertising report and one scan-response report,
  // because the duplicate filter holds back every repeat.
  ASSERT_EQ(reports.size(), 2u);
  // num 1, ADV_IND, public, the address, the data, RSSI.
  const Bytes adv = {
      1, kReportAdvInd, 0, 1, 2, 3, 4, 5, 6, 3, 0x02, 0x01, 0x06, static_cast<uint8_t>(-50)};
  EXPECT_EQ(reports[0], le_meta(kLeAdvertisingReport, adv));
  const Bytes rsp = {
      1, kReportScanRsp, 0, 1, 2, 3, 4, 5, 6, 4, 0x03, 0x09, 'H', 'i', static_cast<uint8_t>(-50)};
  EXPECT_EQ(reports[1], le_meta(kLeAdvertisingReport, rsp));
  // Scan parameters may not change while scanning.
  EXPECT_EQ(command(kOpLeSetScanParameters, Bytes{0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00})[0],
            command_complete(kOpLeSetScanParameters, Bytes{kErrCommandDisallowed}));
}

TEST_F(HciControllerTest, ConnectionCarriesFragmentedL2capBothWaysAndEnds) {
  const uint16_t handle = connect();
  ASSERT_NE(handle, 0);
  // 30 octets of ATT in two ACL packets (27 + 7 octets of the 34-octet frame).
  Bytes att(30);
  for (size_t i = 0; i < att.size(); i++) {
    att[i] = static_cast<uint8_t>(i);
  }
  // 30 octets of ATT plus the 4-octet L2CAP header make a 34-octet frame. At kAclBufferSize this
  // is cut into 27 + 7.
  const auto packets = acl_packets(handle, 0x0004, att, kAclBufferSize);
  ASSERT_EQ(packets.size(), 2u);
  // Each ACL packet from the host is answered at once with a completed-packets count of 1, so host
  // buffers come back as they are consumed.
  EXPECT_EQ(send(packets[0]), std::vector<Bytes>{completed_packets(handle, 1)});
  EXPECT_EQ(send(packets[1]), std::vector<Bytes>{completed_packets(handle, 1)});
  {
    std::lock_guard<std::mutex> lock(peripheral_.mutex);
    ASSERT_EQ(peripheral_.received.size(), 1u);
    EXPECT_EQ(peripheral_.received[0].first, 0x0004);
    EXPECT_EQ(peripheral_.received[0].second, att);
  }
  // From the peripheral: arriving at the default data length, 27 octets a packet.
  ASSERT_TRUE(sim_ble::air_to_central_l2cap(peripheral_.connection, 0x0004, att));
  EXPECT_EQ(poll(), acl_packets(handle, 0x0004, att, 27));
  // At 251 octets after the peripheral's data length update: one packet.
  sim_ble::air_to_central_data_length(peripheral_.connection, 251, 251);
  ASSERT_TRUE(le_event(poll(), kLeDataLengthChange));
  ASSERT_TRUE(sim_ble::air_to_central_l2cap(peripheral_.connection, 0x0004, att));
  EXPECT_EQ(poll().size(), 1u);
  // Encryption: Command Status, then Encryption Change.
  Bytes encryption = {static_cast<uint8_t>(handle), 0};
  // The parameters are the two-octet handle followed by 26 zero octets for the random number, the
  // EDIV and the 16-octet key.
  encryption.resize(28, 0);
  EXPECT_EQ(command(kOpLeEnableEncryption, encryption),
            std::vector<Bytes>{command_status(kSuccess, kOpLeEnableEncryption)});
  EXPECT_EQ(poll(),
            std::vector<Bytes>{
                event(kEvtEncryptionChange, Bytes{0, static_cast<uint8_t>(handle), 0, 1})});
  // A continuation without its start is dropped, its buffer returned.
  EXPECT_EQ(send(Bytes{0x02, static_cast<uint8_t>(handle), 0x10, 0x01, 0x00, 0x00}),
            std::vector<Bytes>{completed_packets(handle, 1)});
  EXPECT_EQ(controller_->counters().acl_dropped, 1u);
  // The host ends it: the peripheral hears 0x13, the host 0x16.
  EXPECT_EQ(command(kOpDisconnect, Bytes{static_cast<uint8_t>(handle), 0, 0x13}),
            std::vector<Bytes>{command_status(kSuccess, kOpDisconnect)});
  EXPECT_EQ(poll(),
            std::vector<Bytes>{
                event(kEvtDisconnectionComplete, Bytes{0, static_cast<uint8_t>(handle), 0, 0x16})});
  std::lock_guard<std::mutex> lock(peripheral_.mutex);
  EXPECT_EQ(peripheral_.reason, 0x13);
}

TEST_F(HciControllerTest, CancelEndsAConnectionAttemptAndTheHostLeavingResets) {
  sim_ble::air_set_peripheral(nullptr);  // nobody advertises: the attempt waits
  // The peer address 09:09:09:09:09:09 is never advertised, and no peripheral is on the air, so
  // the attempt stays pending.
  Bytes create = {0x60, 0, 0x30, 0, 0, 0, 9,    9,    9, 9, 9, 9, 0,
                  0x18, 0, 0x18, 0, 0, 0, 0x90, 0x01, 0, 0, 0, 0};
  command(kOpLeCreateConnection, create);
  EXPECT_TRUE(poll().empty());
  // A second create while one is pending is refused with Command Disallowed in a Command Status.
  EXPECT_EQ(command(kOpLeCreateConnection, create),
            std::vector<Bytes>{command_status(kErrCommandDisallowed, kOpLeCreateConnection)});
  const auto cancelled = command(kOpLeCreateConnectionCancel);
  // The cancel's reply carries two events at once: the Command Complete, then a Connection
  // Complete whose status is kErrUnknownConnection.
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0], command_complete(kOpLeCreateConnectionCancel, Bytes{kSuccess}));
  const auto complete = le_event(cancelled, kLeConnectionComplete);
  ASSERT_TRUE(complete);
  EXPECT_EQ((*complete)[4], kErrUnknownConnection);

  sim_ble::air_set_peripheral(&peripheral_);
  const uint16_t handle = connect();
  ASSERT_NE(handle, 0);
  // host_gone ends the live connection, so the peripheral's on_disconnected clears `connection`.
  // The reset counter then shows one reset.
  controller_->host_gone();
  std::lock_guard<std::mutex> lock(peripheral_.mutex);
  EXPECT_EQ(peripheral_.connection, 0u);
  EXPECT_EQ(controller_->counters().resets, 1u);
}

}  // namespace
