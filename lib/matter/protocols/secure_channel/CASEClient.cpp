/*
 * Runs the initiator side of a CASE handshake, with one peer at a time. Establish checks its
 * inputs and sends Sigma1 over an unsecured session. OnMessageReceived then verifies Sigma2, sends
 * Sigma3 and moves from kWaitSigma2 to kWaitStatus; a success status report activates the secure
 * session and, when it can, stores a resumption record. The transcript hash, IPK, ephemeral key
 * and ECDH secret are members carried from message to message, and each derived key's salt covers
 * the messages added to the transcript before it. Every outcome ends in Finish, which clears the
 * secrets back to kIdle before handing over the session or reporting the error.
 */
#include "matter/protocols/secure_channel/CASEClient.h"

#include <string.h>

#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/tlv/TLV.h"

namespace chip {

using SecureChannel::MsgType;
using SecureChannel::ProtocolCode;

namespace {

// HKDF info strings, passed with strlen, so the terminating NUL is not part of the info.
constexpr char kSigma2Info[] = "Sigma2";
constexpr char kSigma3Info[] = "Sigma3";
// sizeof counts the terminating NUL (14 bytes), but only the first kNonceLength (13) bytes are
// used as the AES-CCM nonce.
constexpr uint8_t kSigma2Nonce[] = "NCASE_Sigma2N";
constexpr uint8_t kSigma3Nonce[] = "NCASE_Sigma3N";
constexpr size_t kNonceLength = 13;
constexpr size_t kTagLength = 16;
constexpr size_t kSignatureLength = Crypto::kP256_ECDSA_Signature_Length_Raw;
constexpr size_t kMaxCertLength = CASESession::kMaxCertLength;
// Room for a whole certificate-carrying message (two certificates, keys, signature, tags).
constexpr size_t kWorkBufferSize = 1100;

// One heap block for a message being built or decrypted (the Matter thread's stack is small).
class WorkBuffer {
 public:
  // The allocation may fail. Every user checks ok() before touching data().
  WorkBuffer() : mData(static_cast<uint8_t*>(Platform::MemoryAlloc(kWorkBufferSize))) {}
  ~WorkBuffer() {
    if (mData != nullptr) {
      // The whole block is wiped before it is freed because it has held decrypted Sigma2 contents,
      // certificates and Sigma3 plaintext.
      Crypto::ClearSecretData(mData, kWorkBufferSize);
      Platform::MemoryFree(mData);
    }
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  bool ok() const { return mData != nullptr; }
  uint8_t* data() { return mData; }

 private:
  uint8_t* mData;
};

// Monotonic, so the elapsed time logged on success does not jump with wall-clock changes.
System::Clock::Timestamp Now() { return System::Clock::SystemClock().GetMonotonicTimestamp(); }

}  // namespace

// Does no checks of its own. exchanges is dereferenced here, so it must be non-null, while
// resumption may be null because HandleStatus tests it. Establish refuses with
// CHIP_ERROR_INCORRECT_STATE until this has run.
void CASEClient::Init(Messaging::ExchangeManager* exchanges,
                      FabricTable* fabrics,
                      Credentials::GroupDataProvider* groups,
                      SessionResumptionStorage* resumption) {
  mResumption = resumption;
  mExchanges = exchanges;
  mSessions = exchanges->GetSessionManager();
  mFabrics = fabrics;
  mGroups = groups;
}

// Only one handshake at a time: a second call before Finish gets CHIP_ERROR_INCORRECT_STATE. If
// Sigma1 cannot be sent, the callback is dropped before Clear, so the caller learns of the failure
// from the return value alone and never also through OnCASEClientFailed.
CHIP_ERROR CASEClient::Establish(FabricIndex fabric_index,
                                 NodeId peer_node,
                                 const Transport::PeerAddress& address,
                                 Callback* callback) {
  VerifyOrReturnError(mExchanges != nullptr, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(mState == State::kIdle, CHIP_ERROR_INCORRECT_STATE);
  VerifyOrReturnError(IsOperationalNodeId(peer_node), CHIP_ERROR_INVALID_ARGUMENT);
  VerifyOrReturnError(mFabrics->FindFabricWithIndex(fabric_index) != nullptr,
                      CHIP_ERROR_INVALID_FABRIC_INDEX);
  mFabricIndex = fabric_index;
  mPeerNode = peer_node;
  mAddress = address;
  mCallback = callback;
  mStarted = Now();
  CHIP_ERROR err = SendSigma1();
  if (err != CHIP_NO_ERROR) {
    mCallback = nullptr;
    Clear();
  }
  return err;
}

// Dropping the callback first means that tearing down reports nothing to it.
void CASEClient::Abort() {
  mCallback = nullptr;
  Clear();
}

// Releases mSession only while it is still secure. On success, Finish empties it beforehand, so a
// session already handed to the caller is not released. The exchange pointer is taken and nulled,
// and the delegate is detached, before Close, so no further message or timeout reaches this object
// through it.
void CASEClient::Clear() {
  if (mSession.IsSecure()) {
    mSessions->ReleaseSecureSession(mSession);
  }
  mSession = SessionHandle();
  mUnsecured = SessionHandle();
  mState = State::kIdle;
  mFabricIndex = kUndefinedFabricIndex;
  mPeerNode = kUndefinedNodeId;
  memset(mPeerCATs, 0, sizeof(mPeerCATs));
  memset(mResumptionId, 0, sizeof(mResumptionId));
  mHasResumptionId = false;
  Crypto::ClearSecretData(mIPK, sizeof(mIPK));
  mEphemeralKey.Clear();
  mSharedSecret = Crypto::P256ECDHDerivedSecret();
  mTranscript.Clear();
  Messaging::ExchangeContext* ec = mExchange;
  mExchange = nullptr;
  if (ec != nullptr) {
    ec->SetDelegate(nullptr);
    ec->Close();
  }
}

// The callback is taken and cleared, and Clear runs, before the callback is invoked. The callback
// therefore sees a client in kIdle and may call Establish again.
void CASEClient::Finish(CHIP_ERROR error) {
  Callback* callback = mCallback;
  mCallback = nullptr;
  if (error != CHIP_NO_ERROR) {
    ChipLogError(SecureChannel,
                 "CASE to node " ChipLogFormatX64 " on fabric %u failed: %s",
                 ChipLogValueX64(mPeerNode),
                 mFabricIndex,
                 error.AsString());
    Clear();
    if (callback != nullptr) {
      callback->OnCASEClientFailed(error);
    }
    return;
  }
  const SessionHandle established = mSession;
  mSession = SessionHandle();  // kept: it is the caller's now
  Clear();
  if (callback != nullptr) {
    callback->OnCASEClientEstablished(established);
  }
}

// Derives the operational IPK for this fabric from the identity-protection key set, using the
// epoch key with the latest start time. An empty set yields CHIP_ERROR_KEY_NOT_FOUND.
CHIP_ERROR CASEClient::FetchIPK() {
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  Credentials::GroupDataProvider::KeySet keys;
  ReturnErrorOnFailure(mGroups->GetKeySet(
      mFabricIndex, Credentials::GroupDataProvider::kIdentityProtectionKeySetId, keys));
  // The epoch key in force: the latest to have started.
  const uint8_t count = keys.num_keys_used < Credentials::GroupDataProvider::kEpochKeysMax
                            ? keys.num_keys_used
                            : Credentials::GroupDataProvider::kEpochKeysMax;
  CHIP_ERROR err = CHIP_ERROR_KEY_NOT_FOUND;
  if (count > 0) {
    uint8_t current = 0;
    // Strict comparison keeps the earlier entry on a tie. For example, start times {10, 30, 30}
    // select index 1.
    for (uint8_t k = 1; k < count; k++) {
      if (keys.epoch_keys[k].start_time > keys.epoch_keys[current].start_time) {
        current = k;
      }
    }
    err = CASESession::DeriveOperationalIPK(
        keys.epoch_keys[current].key, fabric->GetCompressedFabricId(), mIPK);
  }
  // The key material copied into keys is wiped on both the success and the failure paths.
  Crypto::ClearSecretData(&keys, sizeof(keys));
  return err;
}

// HKDF-SHA256 with the ECDH secret as input keying material. The 16-byte output is an AES-128 key.
CHIP_ERROR CASEClient::DeriveKey(const char* info, ByteSpan salt, uint8_t (&out)[16]) const {
  Crypto::HKDF_sha hkdf;
  return hkdf.HKDF_SHA256(mSharedSecret.ConstBytes(),
                          mSharedSecret.Length(),
                          salt.data(),
                          salt.size(),
                          reinterpret_cast<const uint8_t*>(info),
                          strlen(info),
                          out,
                          sizeof(out));
}

// Order matters here. The IPK and a fresh random are needed for the destination id. The secure
// session is allocated first so that its local id can go into Sigma1. On any failure after
// allocation, Establish's Clear releases that session.
CHIP_ERROR CASEClient::SendSigma1() {
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  ReturnErrorOnFailure(FetchIPK());
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mRandom, sizeof(mRandom)));
  uint8_t destination[Crypto::kSHA256_Hash_Length];
  ReturnErrorOnFailure(CASESession::ComputeDestinationId(mIPK,
                                                         ByteSpan(mRandom),
                                                         fabric->GetRootPubkey(),
                                                         fabric->GetFabricId(),
                                                         mPeerNode,
                                                         destination));
  ReturnErrorOnFailure(mEphemeralKey.Initialize(Crypto::ECPKeyTarget::ECDH));

  mSession = mSessions->AllocateSecureSession();
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);

  // If the encoded message would exceed these 200 bytes, the writer's error is returned.
  uint8_t message[200];
  TLV::TLVWriter writer;
  writer.Init(message, sizeof(message));
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(mRandom)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), session->localSessionId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), ByteSpan(destination)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(4), mEphemeralKey.Pubkey().Span()));
  ReturnErrorOnFailure(SecureChannel::EncodeSessionParameters(writer, TLV::ContextTag(5)));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  ReturnErrorOnFailure(writer.Finalize());
  // The transcript starts with exactly the bytes sent, because every later salt hashes them.
  ReturnErrorOnFailure(mTranscript.Begin());
  ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(message, writer.GetLengthWritten())));

  // Sigma1 to Sigma3 and the final status all travel on this unsecured session and this one
  // exchange.
  mUnsecured = mSessions->CreateUnsecuredInitiatorSession(mAddress);
  mExchange = mExchanges->NewContext(mUnsecured, this);
  VerifyOrReturnError(mExchange != nullptr, CHIP_ERROR_NO_MEMORY);
  mExchange->SetResponseTimeout(System::Clock::Timeout(kResponseTimeoutMs));
  ReturnErrorOnFailure(mExchange->SendMessage(Protocols::SecureChannel::Id,
                                              static_cast<uint8_t>(MsgType::CASE_Sigma1),
                                              message,
                                              writer.GetLengthWritten(),
                                              Messaging::SendFlags::kExpectResponse));
  // The state advances only once the send has succeeded.
  mState = State::kWaitSigma2;
  ChipLogProgress(SecureChannel,
                  "CASE: Sigma1 sent to node " ChipLogFormatX64 " on fabric %u (session %u)",
                  ChipLogValueX64(mPeerNode),
                  mFabricIndex,
                  session->localSessionId);
  return CHIP_NO_ERROR;
}

CHIP_ERROR CASEClient::OnMessageReceived(Messaging::ExchangeContext* ec,
                                         const PayloadHeader& payload_header,
                                         System::PacketBufferHandle&& payload) {
  // A message on any other exchange is refused and its exchange closed, without touching the
  // handshake in progress.
  if (ec != mExchange) {
    ec->SetDelegate(nullptr);
    ec->Close();
    return CHIP_ERROR_INCORRECT_STATE;
  }
  // A null payload becomes empty input, which the decoders then reject.
  const uint8_t* data = payload.IsNull() ? nullptr : payload->Start();
  const size_t length = payload.IsNull() ? 0 : payload->DataLength();
  const auto type = static_cast<MsgType>(payload_header.GetMessageType());
  // Any other combination ends the handshake through Finish. Examples are a Sigma2 in kWaitStatus,
  // or an unknown message type.
  CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
  if (type == MsgType::CASE_Sigma2 && mState == State::kWaitSigma2) {
    // One after the other, not nested: each needs much of the thread's stack.
    err = HandleSigma2(data, length);
    if (err == CHIP_NO_ERROR) {
      err = SendSigma3();
    }
    if (err != CHIP_NO_ERROR) {
      // Tell the responder, so that it drops its half of the session.
      (void)SecureChannel::SendStatusReport(
          ec, SecureChannel::GeneralStatusCode::kFailure, ProtocolCode::kInvalidParameter);
    }
  } else if (type == MsgType::StatusReport) {
    // Accepted in any state. HandleStatus checks for a refusal before it checks the state, so a
    // refusal received while waiting for Sigma2 ends as CHIP_ERROR_ACCESS_DENIED.
    err = HandleStatus(data, length);
    if (err == CHIP_NO_ERROR) {
      Finish(CHIP_NO_ERROR);
      return CHIP_NO_ERROR;
    }
  }
  if (err != CHIP_NO_ERROR) {
    Finish(err);
  }
  return err;
}

void CASEClient::OnResponseTimeout(Messaging::ExchangeContext* ec) {
  // mExchange is nulled and the delegate detached first, so that Clear, run from Finish, leaves
  // this exchange alone.
  if (ec == mExchange) {
    mExchange = nullptr;
    ec->SetDelegate(nullptr);
    Finish(CHIP_ERROR_TIMEOUT);
  }
}

void CASEClient::OnExchangeClosing(Messaging::ExchangeContext* ec) {
  if (ec == mExchange) {
    // Forgetting the pointer keeps Clear from closing an exchange that is already closing.
    mExchange = nullptr;
  }
}

// Tags 1 to 4 must come in that order. The spans point into data and are only valid while the
// payload lives. Tag 5 is optional, and any other trailing element is skipped.
CHIP_ERROR CASEClient::DecodeSigma2(const uint8_t* data, size_t length, Sigma2& out) {
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(out.responderRandom));
  VerifyOrReturnError(out.responderRandom.size() == CASESession::kRandomLength,
                      CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(2)));
  ReturnErrorOnFailure(reader.Get(out.responderSessionId));
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(3)));
  ReturnErrorOnFailure(reader.Get(out.responderKey));
  VerifyOrReturnError(out.responderKey.size() == Crypto::kP256_PublicKey_Length,
                      CHIP_ERROR_INVALID_PUBLIC_KEY);
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(4)));
  ReturnErrorOnFailure(reader.Get(out.encrypted));
  // The ciphertext must be longer than the tag, so that the plaintext is non-empty, and no longer
  // than the work buffer that receives the plaintext. For example, 1101 bytes is rejected.
  VerifyOrReturnError(out.encrypted.size() > kTagLength && out.encrypted.size() <= kWorkBufferSize,
                      CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  out.peerConfig = Transport::ReliableMessageProtocolConfig();
  CHIP_ERROR err;
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    if (reader.GetTag() == TLV::ContextTag(5)) {
      ReturnErrorOnFailure(SecureChannel::DecodeSessionParameters(reader, out.peerConfig));
    }
  }
  // CHIP_END_OF_TLV is the normal end of the structure, so it counts as success.
  return err == CHIP_END_OF_TLV ? CHIP_NO_ERROR : err;
}

CHIP_ERROR CASEClient::DecodeTBEData2(const uint8_t* data, size_t length, TBEData2& out) {
  // NOC, optional ICAC, signature, resumption id.
  TLV::TLVReader tbe;
  tbe.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(tbe.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(tbe.EnterContainer(outer));
  // Reset first, so that an absent ICAC leaves an empty span rather than a stale one.
  out.icac = ByteSpan();
  ReturnErrorOnFailure(tbe.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(tbe.Get(out.noc));
  ReturnErrorOnFailure(tbe.Next());
  // The ICAC is recognised only by peeking at the tag that follows the NOC.
  if (tbe.GetTag() == TLV::ContextTag(2)) {
    ReturnErrorOnFailure(tbe.Get(out.icac));
    ReturnErrorOnFailure(tbe.Next());
  }
  VerifyOrReturnError(tbe.GetTag() == TLV::ContextTag(3), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
  ReturnErrorOnFailure(tbe.Get(out.signature));
  // An exact length check, because the signature is later copied with a fixed length into a
  // P256ECDSASignature.
  VerifyOrReturnError(out.signature.size() == kSignatureLength, CHIP_ERROR_INVALID_SIGNATURE);
  VerifyOrReturnError(out.noc.size() <= kMaxCertLength && out.icac.size() <= kMaxCertLength,
                      CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(tbe.Next(TLV::ContextTag(4)));
  ReturnErrorOnFailure(tbe.Get(out.resumptionId));
  // An exact size check, so the later memcpy into mResumptionId fills it exactly.
  VerifyOrReturnError(out.resumptionId.size() == SessionResumptionStorage::kResumptionIdSize,
                      CHIP_ERROR_INVALID_ARGUMENT);
  return CHIP_NO_ERROR;
}

// Derives S2K and decrypts TBEData2. It then checks the responder's chain against this fabric and
// checks its signature. Only after those checks does it record the responder's tags and resumption
// id and add Sigma2 to the transcript.
CHIP_ERROR CASEClient::HandleSigma2(const uint8_t* data, size_t length) {
  Sigma2 sigma2;
  ReturnErrorOnFailure(DecodeSigma2(data, length, sigma2));
  const ByteSpan responder_random = sigma2.responderRandom;
  const ByteSpan responder_key = sigma2.responderKey;
  const ByteSpan encrypted = sigma2.encrypted;
  mPeerSessionId = sigma2.responderSessionId;
  mPeerConfig = sigma2.peerConfig;

  // The shared secret feeds S2K, S3K, the session keys and the resumption record.
  ReturnErrorOnFailure(
      mEphemeralKey.ECDH_derive_secret(Crypto::P256PublicKey(responder_key), mSharedSecret));

  // S2K: salt = IPK || responder random || responder key || SHA-256(Sigma1).
  uint8_t salt[CASESession::kIPKLength + CASESession::kRandomLength +
               Crypto::kP256_PublicKey_Length + Crypto::kSHA256_Hash_Length];
  memcpy(salt, mIPK, CASESession::kIPKLength);
  memcpy(salt + CASESession::kIPKLength, responder_random.data(), CASESession::kRandomLength);
  memcpy(salt + CASESession::kIPKLength + CASESession::kRandomLength,
         responder_key.data(),
         Crypto::kP256_PublicKey_Length);
  MutableByteSpan digest(
      salt + CASESession::kIPKLength + CASESession::kRandomLength + Crypto::kP256_PublicKey_Length,
      Crypto::kSHA256_Hash_Length);
  // The digest is written directly into the tail of the salt. At this point the transcript holds
  // only Sigma1.
  ReturnErrorOnFailure(mTranscript.GetDigest(digest));
  uint8_t s2k[16];
  ReturnErrorOnFailure(DeriveKey(kSigma2Info, ByteSpan(salt), s2k));
  Crypto::Aes128KeyHandle key;
  key.SetKey(s2k);
  // Only the key handle keeps the key from here on.
  Crypto::ClearSecretData(s2k, sizeof(s2k));
  WorkBuffer plain;
  VerifyOrReturnError(plain.ok(), CHIP_ERROR_NO_MEMORY);
  // For example, a 600-byte encrypted field gives 584 bytes of ciphertext followed by a 16-byte
  // tag.
  const size_t plain_length = encrypted.size() - kTagLength;
  ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(encrypted.data(),
                                               plain_length,
                                               nullptr,
                                               0,
                                               encrypted.data() + plain_length,
                                               kTagLength,
                                               key,
                                               kSigma2Nonce,
                                               kNonceLength,
                                               plain.data()));

  TBEData2 tbe;
  // The decoded spans point into plain, which lives until this method returns.
  ReturnErrorOnFailure(DecodeTBEData2(plain.data(), plain_length, tbe));
  const ByteSpan noc = tbe.noc;
  const ByteSpan icac = tbe.icac;
  const ByteSpan signature_bytes = tbe.signature;
  const ByteSpan resumption_id = tbe.resumptionId;

  // The chain must lead to this fabric's root, in this fabric, and name the node we called.
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  WorkBuffer work;
  VerifyOrReturnError(work.ok(), CHIP_ERROR_NO_MEMORY);
  // The root certificate borrows the start of the work buffer.
  MutableByteSpan rcac(work.data(), kMaxCertLength);
  ReturnErrorOnFailure(mFabrics->FetchRootCert(mFabricIndex, rcac));
  NodeId peer_node = kUndefinedNodeId;
  FabricId peer_fabric = kUndefinedFabricId;
  Crypto::P256PublicKey root_key, noc_key;
  ReturnErrorOnFailure(
      FabricTable::VerifyCredentials(noc, icac, rcac, peer_node, peer_fabric, root_key, noc_key));
  VerifyOrReturnError(
      peer_fabric == fabric->GetFabricId() && root_key.Matches(fabric->GetRootPubkey()),
      CHIP_ERROR_CERT_NOT_TRUSTED);
  // A valid chain that names a different node is still refused.
  VerifyOrReturnError(peer_node == mPeerNode, CHIP_ERROR_WRONG_CERT_DN);

  // TBSData2, signed by the responder's NOC key: its ephemeral key first, then ours.
  TLV::TLVWriter writer;
  // Overwrites the root certificate, which is no longer needed. noc and icac point into plain, so
  // they are untouched.
  writer.Init(work.data(), kWorkBufferSize);
  ReturnErrorOnFailure(
      CASESession::EncodeTBS(writer, noc, icac, responder_key, mEphemeralKey.Pubkey().Span()));
  Crypto::P256ECDSASignature signature;
  memcpy(signature.Bytes(), signature_bytes.data(), kSignatureLength);
  ReturnErrorOnFailure(signature.SetLength(kSignatureLength));
  ReturnErrorOnFailure(
      noc_key.ECDSA_validate_msg_signature(work.data(), writer.GetLengthWritten(), signature));

  // The responder's CASE authenticated tags, from its NOC's subject.
  Credentials::ChipCertificateData noc_data;
  ReturnErrorOnFailure(Credentials::DecodeChipCert(noc, noc_data));
  size_t cats = 0;
  // At most kMaxSubjectCATs tags are taken. Any further tags in the subject are ignored.
  for (uint8_t i = 0; i < noc_data.mSubjectDN.count && cats < Access::kMaxSubjectCATs; i++) {
    if (noc_data.mSubjectDN.rdn[i].mTag == Credentials::kTag_MatterCASEAuthTag) {
      mPeerCATs[cats++] = static_cast<CASEAuthTag>(noc_data.mSubjectDN.rdn[i].mChipVal);
    }
  }
  memcpy(mResumptionId, resumption_id.data(), sizeof(mResumptionId));
  mHasResumptionId = true;
  // Added only after every check has passed. S3K's salt needs Sigma1 followed by Sigma2.
  ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(data, length)));
  if (UnsecuredSession* unsecured = mSessions->GetUnsecuredSession(mUnsecured)) {
    // Sigma3 and its retransmissions then use the responder's announced reliability parameters.
    unsecured->peerConfig = mPeerConfig;
  }
  // Copied because the span points into the Sigma2 payload, which is gone by the time SendSigma3
  // runs.
  memcpy(mResponderKey, responder_key.data(), sizeof(mResponderKey));
  return CHIP_NO_ERROR;
}

// Signs TBSData3 with the fabric's operational key, encrypts it under S3K, sends Sigma3 and
// installs the initiator session keys. Those keys are derived from the transcript through Sigma3.
CHIP_ERROR CASEClient::SendSigma3() {
  const ByteSpan responder_key(mResponderKey);
  // Our chain.
  WorkBuffer certs;
  VerifyOrReturnError(certs.ok(), CHIP_ERROR_NO_MEMORY);
  MutableByteSpan noc(certs.data(), kMaxCertLength);
  // The NOC and the ICAC share the buffer in two halves. A missing ICAC becomes an empty span,
  // which is left out of both TBS and TBE.
  MutableByteSpan icac(certs.data() + kMaxCertLength, kMaxCertLength);
  ReturnErrorOnFailure(mFabrics->FetchNOCCert(mFabricIndex, noc));
  if (mFabrics->FetchICACert(mFabricIndex, icac) != CHIP_NO_ERROR) {
    icac = MutableByteSpan();
  }

  // TBSData3: our ephemeral key first, then the responder's; signed by the key storage.
  WorkBuffer work;
  VerifyOrReturnError(work.ok(), CHIP_ERROR_NO_MEMORY);
  TLV::TLVWriter writer;
  writer.Init(work.data(), kWorkBufferSize);
  // The ephemeral keys are in the reverse order of Sigma2's TBS, with ours first.
  ReturnErrorOnFailure(
      CASESession::EncodeTBS(writer, noc, icac, mEphemeralKey.Pubkey().Span(), responder_key));
  Crypto::P256ECDSASignature signature;
  ReturnErrorOnFailure(mFabrics->SignWithOpKeypair(
      mFabricIndex, ByteSpan(work.data(), writer.GetLengthWritten()), signature));
  VerifyOrReturnError(signature.Length() == kSignatureLength, CHIP_ERROR_INTERNAL);

  // TBEData3: chain and signature, under S3K (salt = IPK || SHA-256(Sigma1 || Sigma2)).
  writer.Init(work.data(), kWorkBufferSize - kTagLength);
  TLV::TLVType tbe;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, tbe));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(noc)));
  if (!icac.empty()) {
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), ByteSpan(icac)));
  }
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), signature.Span()));
  ReturnErrorOnFailure(writer.EndContainer(tbe));
  ReturnErrorOnFailure(writer.Finalize());
  const size_t tbe_length = writer.GetLengthWritten();
  uint8_t salt[CASESession::kIPKLength + Crypto::kSHA256_Hash_Length];
  memcpy(salt, mIPK, CASESession::kIPKLength);
  MutableByteSpan digest(salt + CASESession::kIPKLength, Crypto::kSHA256_Hash_Length);
  ReturnErrorOnFailure(mTranscript.GetDigest(digest));
  uint8_t s3k[16];
  ReturnErrorOnFailure(DeriveKey(kSigma3Info, ByteSpan(salt), s3k));
  Crypto::Aes128KeyHandle key;
  key.SetKey(s3k);
  Crypto::ClearSecretData(s3k, sizeof(s3k));
  ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(work.data(),
                                               tbe_length,
                                               nullptr,
                                               0,
                                               key,
                                               kSigma3Nonce,
                                               kNonceLength,
                                               work.data(),
                                               work.data() + tbe_length,
                                               kTagLength));

  // Sigma3 itself (into the certificate buffer, no longer needed).
  writer.Init(certs.data(), kWorkBufferSize);
  TLV::TLVType sigma3;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, sigma3));
  ReturnErrorOnFailure(
      writer.Put(TLV::ContextTag(1), ByteSpan(work.data(), tbe_length + kTagLength)));
  ReturnErrorOnFailure(writer.EndContainer(sigma3));
  ReturnErrorOnFailure(writer.Finalize());
  // message points into certs, which stays alive until after the send below.
  const ByteSpan message(certs.data(), writer.GetLengthWritten());

  // Session keys: salt = IPK || SHA-256(Sigma1 || Sigma2 || Sigma3), in the initiator's roles.
  ReturnErrorOnFailure(mTranscript.AddData(message));
  uint8_t session_salt[CASESession::kIPKLength + Crypto::kSHA256_Hash_Length];
  memcpy(session_salt, mIPK, CASESession::kIPKLength);
  MutableByteSpan final_digest(session_salt + CASESession::kIPKLength, Crypto::kSHA256_Hash_Length);
  // Finishes the transcript over Sigma1, Sigma2 and Sigma3. No more messages are added after this.
  ReturnErrorOnFailure(mTranscript.Finish(final_digest));
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The keys are installed before the send. The session stays inactive until a success status
  // arrives in HandleStatus.
  ReturnErrorOnFailure(
      session->crypto.InitFromSecret(mSharedSecret.Span(),
                                     ByteSpan(session_salt),
                                     CryptoContext::SessionInfoType::kSessionEstablishment,
                                     CryptoContext::SessionRole::kInitiator));

  ReturnErrorOnFailure(mExchange->SendMessage(Protocols::SecureChannel::Id,
                                              static_cast<uint8_t>(MsgType::CASE_Sigma3),
                                              message.data(),
                                              message.size(),
                                              Messaging::SendFlags::kExpectResponse));
  mState = State::kWaitStatus;
  return CHIP_NO_ERROR;
}

// A refusal is reported as CHIP_ERROR_ACCESS_DENIED in any state. Success counts only in
// kWaitStatus, where the session is filled in and activated. A resumption record is saved only
// with storage, a received id and a secret of the expected size. A failure to save it is logged
// and does not fail the handshake.
CHIP_ERROR CASEClient::HandleStatus(const uint8_t* data, size_t length) {
  SecureChannel::StatusReport report;
  ReturnErrorOnFailure(report.Decode(data, length));
  if (report.general != SecureChannel::GeneralStatusCode::kSuccess ||
      report.protocolCode != static_cast<uint16_t>(ProtocolCode::kSessionEstablishmentSuccess)) {
    ChipLogProgress(SecureChannel,
                    "CASE: the responder refused (general %u, code %u)",
                    static_cast<unsigned>(report.general),
                    report.protocolCode);
    return CHIP_ERROR_ACCESS_DENIED;
  }
  VerifyOrReturnError(mState == State::kWaitStatus, CHIP_ERROR_INCORRECT_STATE);
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_INVALID_FABRIC_INDEX);
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  session->fabricIndex = mFabricIndex;
  session->peerNodeId = mPeerNode;
  session->localNodeId = fabric->GetNodeId();
  memcpy(session->peerCATs, mPeerCATs, sizeof(session->peerCATs));
  ReturnErrorOnFailure(mSessions->ActivateSecureSession(
      mSession, SecureSession::Type::kCASE, mPeerSessionId, mAddress, mPeerConfig));
  if (mResumption != nullptr && mHasResumptionId &&
      mSharedSecret.Length() == SessionResumptionStorage::kSharedSecretSize) {
    SessionResumptionStorage::Entry record;
    record.fabricIndex = mFabricIndex;
    record.peerNodeId = mPeerNode;
    memcpy(record.resumptionId, mResumptionId, sizeof(record.resumptionId));
    memcpy(record.sharedSecret, mSharedSecret.ConstBytes(), sizeof(record.sharedSecret));
    memcpy(record.peerCATs, mPeerCATs, sizeof(record.peerCATs));
    const CHIP_ERROR err = mResumption->Save(record);
    // The stack copy of the secret is wiped whether or not Save succeeded.
    Crypto::ClearSecretData(record.sharedSecret, sizeof(record.sharedSecret));
    if (err != CHIP_NO_ERROR) {
      ChipLogError(SecureChannel, "CASE: the resumption record was not stored: %s", err.AsString());
    }
  }
  ChipLogProgress(SecureChannel,
                  "CASE to node " ChipLogFormatX64
                  " on fabric %u established: session %u (%lu ms after Sigma1)",
                  ChipLogValueX64(mPeerNode),
                  mFabricIndex,
                  session->localSessionId,
                  static_cast<unsigned long>((Now() - mStarted).count()));
  return CHIP_NO_ERROR;
}

}  // namespace chip
