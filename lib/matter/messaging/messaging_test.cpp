// The message layer's pure parts: duplicate detection of message counters, the retransmission
// back-off, the secure channel's status reports and session parameters, and the interaction
// model's attribute paths. The whole layers run against matter.js in the network e2e test.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "matter/app/InteractionModelEngine.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/dnssd/Advertiser.h"
#include "matter/messaging/ExchangeMgr.h"
#include "matter/protocols/secure_channel/PASESession.h"
#include "matter/protocols/secure_channel/SessionResumptionStorage.h"
#include "matter/testing/matter_test_util.h"
#include "matter/transport/SessionManager.h"

namespace {

using namespace chip;
using Result = MessageCounterWindow::Result;

// The window is judged in two modes: strict refuses any counter that fell behind it, while the
// rollover mode, the second argument true, takes such a counter as new. The expectations show the
// window reaching 32 counters behind the maximum.
TEST(MessageCounterWindow, StrictWindowRefusesRepeatsAndWhatFellBehind) {
  MessageCounterWindow window;
  // Nothing has been committed yet, so there is no maximum to compare with and any counter passes.
  EXPECT_EQ(window.Check(1000, false), Result::kNew);  // not started: anything
  window.Commit(1000);
  struct Case {
    uint32_t counter;
    Result strict;
    Result rollover;
  };
  constexpr Case kCases[] = {
      {1000, Result::kDuplicate, Result::kDuplicate},  // the maximum itself
      {1001, Result::kNew, Result::kNew},
      {999, Result::kNew, Result::kNew},        // just behind, not seen
      {968, Result::kNew, Result::kNew},        // the last in the window
      {967, Result::kDuplicate, Result::kNew},  // one behind the window
      {0xFFFFFFFF, Result::kNew, Result::kNew},
  };
  // Check only asks and never records, so every case is judged against the same state: maximum
  // 1000, with only 1000 seen.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.counter);
    // In strict mode 967 is one step past the 32 tracked behind 1000 and counts as a repeat. The
    // rollover result for the same counter is new.
    EXPECT_EQ(window.Check(c.counter, false), c.strict);
    EXPECT_EQ(window.Check(c.counter, true), c.rollover);
  }
  // Committing a counter below the maximum marks it seen without moving the maximum.
  window.Commit(999);
  EXPECT_EQ(window.Check(999, false), Result::kDuplicate);
  // Moving on keeps what the window still covers.
  window.Commit(1010);
  // With the maximum at 1010, 1000 is 10 behind and 999 is 11 behind, both inside the window, so
  // their seen marks survive the move. 1005 was never committed, so it is still new.
  EXPECT_EQ(window.Check(1000, false), Result::kDuplicate);
  EXPECT_EQ(window.Check(999, false), Result::kDuplicate);
  EXPECT_EQ(window.Check(1005, false), Result::kNew);
  // A jump past the whole window forgets it.
  window.Commit(2000);
  // After the jump to 2000, 1999 is inside the window and unseen, while 1010 is 990 behind and
  // falls outside.
  EXPECT_EQ(window.Check(1999, false), Result::kNew);
  EXPECT_EQ(window.Check(1010, false), Result::kDuplicate);  // behind: refused when strict
}

// The rollover mode lets a peer whose counter went back start over instead of having every message
// refused.
TEST(MessageCounterWindow, UnsecuredPeerThatRestartedIsAcceptedAgain) {
  MessageCounterWindow window;
  window.Commit(500000);
  ASSERT_EQ(window.Check(7, true), Result::kNew);
  window.Commit(7);  // the peer restarted with a new random counter
  // Rollover mode takes anything behind the window as new. So this duplicate shows that committing
  // 7 re-based the window on 7 instead of leaving the maximum at 500000.
  EXPECT_EQ(window.Check(7, true), Result::kDuplicate);
  EXPECT_EQ(window.Check(8, true), Result::kNew);
}

TEST(ReliableMessaging, BackOffGrowsFromTheSecondRetransmission) {
  // base * 1.1, then times 1.6 per retransmission after the first, plus up to 25 % jitter.
  struct Case {
    uint32_t base;
    uint8_t sends;
    uint32_t jitter;
    uint32_t delay;
  };
  // The expectations match multiplying and truncating at each step. For example, 300 × 1.1 = 330,
  // × 1.6 = 528, × 1.6 = 844 (844.8 cut), × 1.6 = 1350 (1350.4 cut), not 1351.68. Jitter comes
  // last: 330 × 1.25 = 412. For base 500 and four sends, 550 → 880 → 1408 → 2252, and × 1.25 =
  // 2815.
  constexpr Case kCases[] = {
      {300, 1, 0, 330},
      {300, 2, 0, 528},
      {300, 3, 0, 844},
      {300, 4, 0, 1350},
      {300, 1, 1000, 412},
      {500, 1, 0, 550},
      {500, 4, 1000, 2815},
  };
  for (const Case& c : kCases) {
    // The send count is widened to int because a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << c.base << " " << int(c.sends) << " " << c.jitter);
    EXPECT_EQ(Messaging::ExchangeManager::RetransmissionDelayMs(c.base, c.sends, c.jitter),
              c.delay);
  }
}

TEST(SecureChannel, StatusReportRoundTripAndShortInput) {
  SecureChannel::StatusReport report;
  report.general = SecureChannel::GeneralStatusCode::kFailure;
  report.protocolId = 0;
  report.protocolCode = static_cast<uint16_t>(SecureChannel::ProtocolCode::kInvalidParameter);
  uint8_t encoded[SecureChannel::StatusReport::kLength];
  report.Encode(encoded);
  EXPECT_EQ(matter_test::ToHex(encoded, sizeof(encoded)), "0100000000000200");
  SecureChannel::StatusReport decoded;
  ASSERT_EQ(decoded.Decode(encoded, sizeof(encoded)), CHIP_NO_ERROR);
  EXPECT_EQ(decoded.general, report.general);
  EXPECT_EQ(decoded.protocolCode, report.protocolCode);
  // One byte fewer than kLength is refused with a length error rather than read in part.
  EXPECT_EQ(decoded.Decode(encoded, sizeof(encoded) - 1), CHIP_ERROR_INVALID_MESSAGE_LENGTH);
}

TEST(SecureChannel, SessionParametersAreReadAndBounded) {
  // Idle 5000 ms, active 10 h (taken as an hour), threshold 2000 ms, an unknown member.
  const auto tlv = matter_test::Hex("15 2601 88130000 2602 00ee0e02 2503 d007 2409 01 18");
  TLV::TLVReader reader;
  reader.Init(tlv.data(), tlv.size());
  // Next positions the reader on the outer container, which DecodeSessionParameters expects to be
  // already current. The second decode below repeats this step.
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  Transport::ReliableMessageProtocolConfig config;
  ASSERT_EQ(SecureChannel::DecodeSessionParameters(reader, config), CHIP_NO_ERROR);
  EXPECT_EQ(config.idleRetransTimeout, 5000u);
  // The active interval is capped at 3,600,000 ms, one hour. The unknown member is skipped instead
  // of failing the decode.
  EXPECT_EQ(config.activeRetransTimeout, 3600000u);
  EXPECT_EQ(config.activeThresholdTime, 2000u);
  // Our own parameters read back.
  uint8_t buffer[64];
  TLV::TLVWriter writer;
  writer.Init(buffer, sizeof(buffer));
  ASSERT_EQ(SecureChannel::EncodeSessionParameters(writer, TLV::AnonymousTag()), CHIP_NO_ERROR);
  // The same reader is re-initialised over only the bytes the writer produced.
  reader.Init(buffer, writer.GetLengthWritten());
  ASSERT_EQ(reader.Next(), CHIP_NO_ERROR);
  Transport::ReliableMessageProtocolConfig ours;
  ASSERT_EQ(SecureChannel::DecodeSessionParameters(reader, ours), CHIP_NO_ERROR);
  EXPECT_EQ(ours.idleRetransTimeout, 500u);
  EXPECT_EQ(ours.activeRetransTimeout, 300u);
}

TEST(InteractionModel, AttributePathsDecodeWithWildcardsAndRefuseNonsense) {
  struct Case {
    const char* tlv;
    bool ok;
    bool endpoint, cluster, attribute, list_index_null;
  };
  // Refused cases give only the text and ok. Their flags default to false and are never compared.
  const Case kCases[] = {
      {"17 2402 01 2403 06 2404 00 18", true, true, true, true, false},      // 1/6/0
      {"17 18", true, false, false, false, false},                           // everything
      {"17 2403 28 18", true, false, true, false, false},                    // cluster 0x28
      {"17 2402 00 2403 1f 2404 00 3405 18", true, true, true, true, true},  // append to ACL
      {"17 2404 00 18", false},                              // an attribute without its cluster
      {"17 2504 fbff 18", true, false, false, true, false},  // AttributeList of every cluster
      {"17 2405 01 18", false},                              // a list index other than null
      {"17 2409 01 18", false},                              // an unknown member
      {"15 18", false},                                      // a structure, not a list
      {"17 2402", false},                                    // cut short
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tlv);
    const auto tlv = matter_test::Hex(c.tlv);
    TLV::TLVReader reader;
    reader.Init(tlv.data(), tlv.size());
    app::AttributePathParams path;
    bool list_index_null = false;
    // An error from Next also counts as a refusal, so input that cannot even open its container
    // takes the same failure path.
    CHIP_ERROR err = reader.Next();
    if (err == CHIP_NO_ERROR) {
      err = app::DecodeAttributePath(reader, path, list_index_null);
    }
    // For refused inputs only the error is checked; whatever the decoder left in path is ignored.
    if (!c.ok) {
      EXPECT_NE(err, CHIP_NO_ERROR);
      continue;
    }
    ASSERT_EQ(err, CHIP_NO_ERROR);
    EXPECT_EQ(path.hasEndpoint, c.endpoint);
    EXPECT_EQ(path.hasCluster, c.cluster);
    EXPECT_EQ(path.hasAttribute, c.attribute);
    EXPECT_EQ(list_index_null, c.list_index_null);
  }
}

}  // namespace

namespace {

// Storage in memory for the stores the secure channel reads.
class MemoryStorage : public chip::PersistentStorageDelegate {
 public:
  // size is the buffer's capacity on entry and the stored length on success. A value that does not
  // fit returns an error with size unchanged and nothing copied.
  CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override {
    auto it = mValues.find(key);
    if (it == mValues.end()) {
      return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    }
    if (it->second.size() > size) {
      return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, it->second.data(), it->second.size());
    size = static_cast<uint16_t>(it->second.size());
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(value);
    // Setting an existing key replaces its value.
    mValues[key] = std::vector<uint8_t>(bytes, bytes + size);
    return CHIP_NO_ERROR;
  }
  CHIP_ERROR SyncDeleteKeyValue(const char* key) override {
    // erase returns the number of removed entries, so a missing key reports not found.
    return mValues.erase(key) ? CHIP_NO_ERROR : CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
  }

 private:
  // Keys are copied into std::string, so callers' key pointers need not outlive the call.
  std::map<std::string, std::vector<uint8_t>> mValues;
};

TEST(SecureChannel, IdentityProtectionKeyReadsBackAfterAddNoc) {
  qoro_test_run([] {
    MemoryStorage storage;
    chip::Credentials::GroupDataProvider groups;
    ASSERT_EQ(groups.Init(&storage), CHIP_NO_ERROR);
    chip::Credentials::GroupDataProvider::KeySet ipk;
    ipk.keyset_id = chip::Credentials::GroupDataProvider::kIdentityProtectionKeySetId;
    ipk.num_keys_used = 1;
    memset(ipk.epoch_keys[0].key, 0x5A, sizeof(ipk.epoch_keys[0].key));
    ASSERT_EQ(groups.SetKeySet(1, ipk), CHIP_NO_ERROR);
    chip::Credentials::GroupDataProvider::KeySet read;
    ASSERT_EQ(groups.GetKeySet(1, 0, read), CHIP_NO_ERROR);
    EXPECT_EQ(read.num_keys_used, 1);
    // Only the 16 bytes of the first epoch key are compared, the part the test filled with 0x5A.
    EXPECT_EQ(memcmp(read.epoch_keys[0].key, ipk.epoch_keys[0].key, 16), 0);
  });
}

TEST(SecureChannel, ResumptionRecordsOnePerPeerLeastRecentlyUsedGoesFirst) {
  qoro_test_run([] {
    MemoryStorage storage;
    chip::SessionResumptionStorage records;
    records.Init(&storage);
    using Entry = chip::SessionResumptionStorage::Entry;
    // Every field is derived from id so a lookup can check it. For id 1 the shared secret bytes
    // are 1 ^ 0xFF = 0xFE and the first CAT is 0x00010001.
    auto make = [](chip::FabricIndex fabric, chip::NodeId node, uint8_t id) {
      Entry entry;
      entry.fabricIndex = fabric;
      entry.peerNodeId = node;
      memset(entry.resumptionId, id, sizeof(entry.resumptionId));
      memset(entry.sharedSecret, id ^ 0xFF, sizeof(entry.sharedSecret));
      entry.peerCATs[0] = 0x00010001u * id;
      return entry;
    };
    // The lookup key is 16 bytes of id. out receives the found entry even when the lookup failed;
    // only the returned flag tells success.
    auto find = [&](uint8_t id, Entry* out = nullptr) {
      uint8_t key[16];
      memset(key, id, sizeof(key));
      Entry found;
      const CHIP_ERROR err = records.FindByResumptionId(chip::ByteSpan(key), found);
      if (out != nullptr) {
        *out = found;
      }
      return err == CHIP_NO_ERROR;
    };
    EXPECT_FALSE(find(1));
    ASSERT_EQ(records.Save(make(1, 0x1001, 1)), CHIP_NO_ERROR);
    Entry found;
    ASSERT_TRUE(find(1, &found));
    EXPECT_EQ(found.fabricIndex, 1);
    EXPECT_EQ(found.peerNodeId, 0x1001u);
    EXPECT_EQ(found.sharedSecret[31], 0xFE);
    EXPECT_EQ(found.peerCATs[0], 0x00010001u);
    // The same peer resumed: its new id replaces the old one.
    ASSERT_EQ(records.Save(make(1, 0x1001, 2)), CHIP_NO_ERROR);
    EXPECT_FALSE(find(1));
    EXPECT_TRUE(find(2));
    EXPECT_EQ(records.Count(), 1u);
    // A full table drops the least recently saved peer.
    for (uint8_t i = 0; i < chip::SessionResumptionStorage::kMaxEntries; i++) {
      // Fabrics alternate 1, 2, 1, … with ids 0x10 + i. Saving kMaxEntries new peers pushes out
      // the entry for id 2, saved before them, while 0x10 (i = 0) stays.
      ASSERT_EQ(records.Save(make(i % 2 + 1, 0x2000 + i, 0x10 + i)), CHIP_NO_ERROR);
    }
    EXPECT_EQ(records.Count(), chip::SessionResumptionStorage::kMaxEntries);
    EXPECT_FALSE(find(2));
    EXPECT_TRUE(find(0x10));
    // A removed fabric's peers are forgotten, the others kept.
    ASSERT_EQ(records.DeleteAll(2), CHIP_NO_ERROR);
    EXPECT_EQ(records.Count(), chip::SessionResumptionStorage::kMaxEntries / 2);
    EXPECT_TRUE(find(0x10));
    EXPECT_FALSE(find(0x11));
    // A damaged value is dropped, not trusted.
    const uint8_t junk[] = {1, 2, 3};
    // Three bytes under the store's key stand for a damaged record. The lookup must fail and the
    // key must be removed.
    ASSERT_EQ(storage.SyncSetKeyValue(chip::SessionResumptionStorage::kKey, junk, sizeof(junk)),
              CHIP_NO_ERROR);
    EXPECT_FALSE(find(0x10));
    EXPECT_FALSE(storage.SyncDoesKeyExist(chip::SessionResumptionStorage::kKey));
  });
}

// Keeps what the session manager sends, and what it hands up.
class CaptureTransport : public chip::Transport::Transport, public chip::SessionMessageDelegate {
 public:
  // Each sent packet is copied out as raw bytes so the test can decode its header.
  CHIP_ERROR SendMessage(const chip::Transport::PeerAddress&,
                         chip::System::PacketBufferHandle&& message) override {
    sent.emplace_back(message->Start(), message->Start() + message->DataLength());
    return CHIP_NO_ERROR;
  }
  void OnMessageReceived(const chip::PacketHeader&,
                         const chip::PayloadHeader&,
                         const chip::SessionHandle& session,
                         DuplicateMessage,
                         chip::System::PacketBufferHandle&&) override {
    // Only the session each message was handed up on is kept.
    received.push_back(session);
  }
  std::vector<std::vector<uint8_t>> sent;
  std::vector<chip::SessionHandle> received;
};

TEST(SessionManager, SessionWeBeginCarriesOurEphemeralIdAndTakesAnswersNamingIt) {
  qoro_test_run([] {
    CaptureTransport capture;
    chip::SessionManager sessions;
    ASSERT_EQ(sessions.Init(&capture), CHIP_NO_ERROR);
    sessions.SetMessageDelegate(&capture);
    const uint8_t address[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};
    chip::Transport::PeerAddress peer;
    peer.ip = chip::Inet::IPAddress::FromBytes(address);
    peer.port = 5540;
    const chip::SessionHandle ours = sessions.CreateUnsecuredInitiatorSession(peer);
    const chip::UnsecuredSession* session = sessions.GetUnsecuredSession(ours);
    ASSERT_NE(session, nullptr);
    const chip::NodeId ephemeral = session->localEphemeralNodeId;
    // The unsecured session's own source id is drawn from the operational node id range.
    EXPECT_TRUE(chip::IsOperationalNodeId(ephemeral));
    // Ours as the source, no destination.
    chip::PayloadHeader request;
    request.SetMessageType(chip::Protocols::SecureChannel::Id, 0x30)
        .SetExchangeID(7)
        .SetInitiator(true);
    const uint8_t body[] = {0x15, 0x18};
    ASSERT_EQ(sessions.SendMessage(ours, request, body, sizeof(body), nullptr), CHIP_NO_ERROR);
    ASSERT_EQ(capture.sent.size(), 1u);
    chip::PacketHeader sent;
    uint16_t length = 0;
    // Only the packet header is decoded here; the payload header and body are not checked.
    ASSERT_EQ(sent.Decode(capture.sent[0].data(), capture.sent[0].size(), &length), CHIP_NO_ERROR);
    ASSERT_TRUE(sent.GetSourceNodeId().HasValue());
    EXPECT_EQ(sent.GetSourceNodeId().Value(), ephemeral);
    EXPECT_FALSE(sent.GetDestinationNodeId().HasValue());

    // Answers: naming our id (ours), naming another (a session of its own), none (the peer
    // beginning a session itself).
    auto answer = [&](chip::Optional<chip::NodeId> destination, uint32_t counter) {
      chip::PacketHeader header;
      header.SetMessageCounter(counter);
      if (destination.HasValue()) {
        header.SetDestinationNodeId(destination.Value());
      }
      chip::PayloadHeader payload;
      payload.SetMessageType(chip::Protocols::SecureChannel::Id, 0x31).SetExchangeID(7);
      uint8_t buffer[64];
      uint16_t header_length = 0, payload_length = 0;
      EXPECT_EQ(header.Encode(buffer, sizeof(buffer), &header_length), CHIP_NO_ERROR);
      EXPECT_EQ(
          payload.Encode(buffer + header_length, sizeof(buffer) - header_length, &payload_length),
          CHIP_NO_ERROR);
      sessions.OnMessageReceived(
          peer,
          chip::System::PacketBufferHandle::NewWithData(buffer, header_length + payload_length));
      // All three answers are expected to be delivered; the cases differ only in which session
      // receives them.
      EXPECT_FALSE(capture.received.empty());
      return capture.received.empty() ? chip::SessionHandle() : capture.received.back();
    };
    // Each answer uses a new counter (100, 101, 102), so none repeats an earlier message.
    EXPECT_TRUE(answer(chip::Optional<chip::NodeId>(ephemeral), 100) == ours);
    EXPECT_FALSE(answer(chip::Optional<chip::NodeId>(ephemeral + 1), 101) == ours);
    EXPECT_FALSE(answer(chip::Optional<chip::NodeId>(), 102) == ours);
    sessions.Shutdown();
  });
}

}  // namespace

namespace {

// Names start after a zeroed 12-byte header. A pointer of c0 0c therefore targets offset 12, the
// first byte of the name itself.
TEST(Mdns, QueryNamesFollowPointersWithinBounds) {
  struct Case {
    const char* message;  // after the 12-byte header
    bool ok;
    const char* name;
  };
  const Case kCases[] = {
      {"08 5f6d617474657263 04 5f756470 05 6c6f63616c 00", true, "_matterc._udp.local"},
      {"01 41 c0 0c", false, ""},  // a label, then back to it
      {"c0 0c", false, ""},        // points at itself
      {"c0 ff", false, ""},        // past the end
      {"05 6c6f63", false, ""},    // label cut short
      {"40 00", false, ""},        // reserved label type
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<uint8_t> message(12, 0);
    const auto body = matter_test::Hex(c.message);
    message.insert(message.end(), body.begin(), body.end());
    size_t offset = 12;
    char name[256];
    const CHIP_ERROR err =
        chip::Dnssd::ReadName(message.data(), message.size(), offset, name, sizeof(name));
    EXPECT_EQ(err == CHIP_NO_ERROR, c.ok);
    if (c.ok) {
      EXPECT_STREQ(name, c.name);
      // On success the offset must end just past the terminating zero, here the end of the
      // message.
      EXPECT_EQ(offset, message.size());
    }
  }
}

}  // namespace
