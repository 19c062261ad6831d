/*
 * Runs the responder side of CASE. OnMessageReceived takes a Sigma1, and HandleSigma1 either
 * resumes a stored session through TryResume (Sigma2_Resume, then the initiator's status report in
 * HandleResumeStatus) or finds the fabric by destination id and answers with Sigma2, after which
 * HandleSigma3 checks the initiator's chain and signature. One attempt at a time lives in the
 * members: mState, mExchange, the pending mSession, the running transcript hash, the IPK and the
 * ECDH secret. A new Sigma1 drops any unfinished attempt. Every end goes through Clear, and a
 * success hands the activated session to the delegate only after that teardown.
 */
#include "matter/protocols/secure_channel/CASESession.h"

#include <string.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CHIPMem.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/credentials/GroupDataProvider.h"
#include "matter/system/SystemClock.h"
#include "matter/tlv/TLV.h"

namespace chip {

using SecureChannel::MsgType;
using SecureChannel::ProtocolCode;

namespace {

// The HKDF info strings are hashed by strlen, or by sizeof - 1 for the group key, so the
// terminating NUL never enters a derivation.
constexpr char kGroupKeyInfo[] = "GroupKey v1.0";
constexpr char kSigma2Info[] = "Sigma2";
constexpr char kSigma3Info[] = "Sigma3";
constexpr char kSigma1ResumeInfo[] = "Sigma1_Resume";
constexpr char kSigma2ResumeInfo[] = "Sigma2_Resume";
// Each nonce literal has 13 characters, so its array holds a 14th byte, the NUL. Only kNonceLength
// (13) bytes are passed to AES-CCM, so the NUL is never part of a nonce.
constexpr uint8_t kSigma1ResumeNonce[] = "NCASE_SigmaS1";
constexpr uint8_t kSigma2ResumeNonce[] = "NCASE_SigmaS2";
constexpr uint8_t kSigma2Nonce[] = "NCASE_Sigma2N";
constexpr uint8_t kSigma3Nonce[] = "NCASE_Sigma3N";
constexpr size_t kNonceLength = 13;
// The AES-CCM tag length. It is also the length of both resumption MICs, which are tags computed
// over an empty plain text.
constexpr size_t kTagLength = 16;
constexpr size_t kResumptionIdLength = SessionResumptionStorage::kResumptionIdSize;
// The raw r||s signature length. The signature made for Sigma2 and the one read from Sigma3 must
// each have exactly this length.
constexpr size_t kSignatureLength = Crypto::kP256_ECDSA_Signature_Length_Raw;
// Room for a whole certificate-carrying message (two certificates, keys, signature, tags).
constexpr size_t kWorkBufferSize = 1100;

// One heap block for the message being built or decrypted (the Matter thread's stack is small).
class WorkBuffer {
 public:
  // Each WorkBuffer holds kWorkBufferSize bytes. HandleSigma1 uses two at once and HandleSigma3
  // three, and all of them are released when the handler returns, on every path.
  WorkBuffer() : mData(static_cast<uint8_t*>(Platform::MemoryAlloc(kWorkBufferSize))) {}
  ~WorkBuffer() {
    // Wiped before it is freed, since the block has held decrypted TBEData, signed data or a
    // message with certificates.
    Crypto::ClearSecretData(mData, kWorkBufferSize);
    Platform::MemoryFree(mData);
  }
  // Copying is deleted so that two objects never free the same block.
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  uint8_t* data() { return mData; }

 private:
  uint8_t* mData;
};

}  // namespace

// Encodes the signed structure for Sigma2 and Sigma3: tag 1 holds the signer's NOC, tag 2 its ICAC
// (left out when empty), tag 3 the signer's own ephemeral key and tag 4 the other side's.
// HandleSigma1 passes the responder's key first and HandleSigma3 passes the initiator's key first,
// so one function serves both directions. Finalize must run before the caller reads
// GetLengthWritten.
CHIP_ERROR CASESession::EncodeTBS(
    TLV::TLVWriter& writer, ByteSpan noc, ByteSpan icac, ByteSpan first_key, ByteSpan second_key) {
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), noc));
  if (!icac.empty()) {
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), icac));
  }
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), first_key));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(4), second_key));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  return writer.Finalize();
}

namespace {

// A resumption key: HKDF(secret, initiator random || resumption id, info).
CHIP_ERROR DeriveResumeKey(ByteSpan secret,
                           ByteSpan initiator_random,
                           ByteSpan resumption_id,
                           const char* info,
                           Crypto::Aes128KeyHandle& key) {
  // The salt is the initiator random followed by the resumption id. TryResume passes the id from
  // Sigma1 for the initiator's proof and the newly drawn id for its own proof, so the two keys
  // differ in both salt and info.
  uint8_t salt[CASESession::kRandomLength + kResumptionIdLength];
  // Both sizes are checked before either memcpy, so a short span can never be read past its end.
  VerifyOrReturnError(initiator_random.size() == CASESession::kRandomLength &&
                          resumption_id.size() == kResumptionIdLength,
                      CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(salt, initiator_random.data(), CASESession::kRandomLength);
  memcpy(salt + CASESession::kRandomLength, resumption_id.data(), kResumptionIdLength);
  uint8_t out[16];
  Crypto::HKDF_sha hkdf;
  ReturnErrorOnFailure(hkdf.HKDF_SHA256(secret.data(),
                                        secret.size(),
                                        salt,
                                        sizeof(salt),
                                        reinterpret_cast<const uint8_t*>(info),
                                        strlen(info),
                                        out,
                                        sizeof(out)));
  // The key goes into the handle, and the stack copy is wiped right away.
  key.SetKey(out);
  Crypto::ClearSecretData(out, sizeof(out));
  return CHIP_NO_ERROR;
}

}  // namespace

// Stores the collaborators without taking ownership. It must run before the first message, because
// the handlers dereference mSessions, mFabrics and mGroups. A null mResumption turns off both
// resuming and saving records.
void CASESession::Init(SessionManager* sessions,
                       FabricTable* fabrics,
                       Credentials::GroupDataProvider* groups,
                       Delegate* delegate,
                       SessionResumptionStorage* resumption) {
  mResumption = resumption;
  mSessions = sessions;
  mFabrics = fabrics;
  mGroups = groups;
  mDelegate = delegate;
}

// Ends any attempt. Only when mState is not idle is mSession treated as pending and released, so a
// caller that keeps a finished session must first empty mSession and set the state to idle, as
// HandleSigma3 and HandleResumeStatus do.
void CASESession::Clear() {
  if (mState != State::kIdle) {
    mSessions->ReleaseSecureSession(mSession);
  }
  mState = State::kIdle;
  mSession = SessionHandle();
  mFabricIndex = kUndefinedFabricIndex;
  // Key material of the attempt is wiped or reset here, so nothing from one initiator carries over
  // to the next Sigma1.
  Crypto::ClearSecretData(mIPK, sizeof(mIPK));
  mEphemeralKey.Clear();
  mSharedSecret = Crypto::P256ECDHDerivedSecret();
  mTranscript.Clear();
  mResumedPeer = kUndefinedNodeId;
  memset(mResumedCATs, 0, sizeof(mResumedCATs));
  // mExchange is emptied before closing and the delegate is detached. The closing exchange is
  // therefore not reported back to this object, and the same exchange is never closed twice.
  Messaging::ExchangeContext* ec = mExchange;
  mExchange = nullptr;
  if (ec != nullptr) {
    ec->SetDelegate(nullptr);
    ec->Close();
  }
}

// Sends a failure status report with the given protocol code, ignoring the send's own result. It
// closes ec only when it is not the attempt's exchange, because Clear closes that one. The attempt
// under way is cleared even when ec is another exchange.
void CASESession::Fail(Messaging::ExchangeContext* ec, CHIP_ERROR error, ProtocolCode code) {
  ChipLogError(SecureChannel, "CASE failed: %s", error.AsString());
  if (ec != nullptr) {
    (void)SecureChannel::SendStatusReport(ec, SecureChannel::GeneralStatusCode::kFailure, code);
  }
  if (ec != nullptr && ec != mExchange) {
    ec->SetDelegate(nullptr);
    ec->Close();
  }
  Clear();
}

CHIP_ERROR CASESession::OnMessageReceived(Messaging::ExchangeContext* ec,
                                          const PayloadHeader& payload_header,
                                          System::PacketBufferHandle&& payload) {
  // A null payload is read as an empty message, which the TLV decoders then reject.
  const uint8_t* data = payload.IsNull() ? nullptr : payload->Start();
  const size_t length = payload.IsNull() ? 0 : payload->DataLength();
  const auto type = static_cast<MsgType>(payload_header.GetMessageType());
  CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
  // Sigma1 is accepted in any state. An unfinished attempt is cleared, and the new exchange
  // becomes mExchange before parsing, so Fail and Clear close it on error.
  if (type == MsgType::CASE_Sigma1) {
    if (mState != State::kIdle) {
      ChipLogProgress(SecureChannel, "CASE: a new Sigma1 replaces the unfinished attempt");
      Clear();
    }
    mExchange = ec;
    // The reference point for ElapsedMs in the success logs.
    mStarted = System::Clock::SystemClock().GetMonotonicTimestamp();
    err = HandleSigma1(ec, data, length);
    // A KEY_NOT_FOUND result, which FindFabric gives when no fabric's destination id matches, is
    // reported as no shared trust roots. It returns here so the generic path below does not send a
    // second report.
    if (err == CHIP_ERROR_KEY_NOT_FOUND) {
      Fail(ec, err, ProtocolCode::kNoSharedTrustRoots);
      return err;
    }
  } else if (type == MsgType::CASE_Sigma3 && ec == mExchange && mState == State::kWaitSigma3) {
    err = HandleSigma3(ec, data, length);
  } else if (type == MsgType::StatusReport && ec == mExchange &&
             mState == State::kWaitResumeStatus) {
    err = HandleResumeStatus(ec, data, length);
    // A failed resumption ends without a status report of ours; only the attempt is cleared.
    if (err != CHIP_NO_ERROR) {
      ChipLogError(SecureChannel, "CASE resumption failed: %s", err.AsString());
      Clear();
    }
    return err;
  } else if (type == MsgType::StatusReport) {
    ChipLogProgress(SecureChannel, "CASE: the initiator sent a status report");
    if (ec == mExchange) {
      Clear();
    } else {
      ec->SetDelegate(nullptr);
      ec->Close();
    }
    return CHIP_NO_ERROR;
  }
  // Every remaining error, an unexpected message type included, is answered with an
  // invalid-parameter status report.
  if (err != CHIP_NO_ERROR) {
    Fail(ec, err, ProtocolCode::kInvalidParameter);
  }
  return err;
}

// Only a timeout on the attempt's exchange matters. mExchange is emptied first, so Clear releases
// the session and resets state without closing that exchange itself.
void CASESession::OnResponseTimeout(Messaging::ExchangeContext* ec) {
  if (ec == mExchange) {
    mExchange = nullptr;
    Clear();
  }
}

// Only forgets the pointer so that later Clear calls do not close it. The attempt's state and
// pending session are left as they are.
void CASESession::OnExchangeClosing(Messaging::ExchangeContext* ec) {
  if (ec == mExchange) {
    mExchange = nullptr;
  }
}

// The operational IPK is HKDF-SHA256 of the epoch key, with the compressed fabric id in big-endian
// order as salt. For example, 0x1122334455667788 gives the salt 11 22 33 44 55 66 77 88. The info
// is "GroupKey v1.0" without its NUL.
CHIP_ERROR CASESession::DeriveOperationalIPK(const uint8_t (&epoch_key)[kIPKLength],
                                             CompressedFabricId compressed_fabric_id,
                                             uint8_t (&out)[kIPKLength]) {
  uint8_t salt[8];
  Encoding::PutBE32(salt, static_cast<uint32_t>(compressed_fabric_id >> 32));
  Encoding::PutBE32(salt + 4, static_cast<uint32_t>(compressed_fabric_id));
  Crypto::HKDF_sha hkdf;
  return hkdf.HKDF_SHA256(epoch_key,
                          kIPKLength,
                          salt,
                          sizeof(salt),
                          reinterpret_cast<const uint8_t*>(kGroupKeyInfo),
                          sizeof(kGroupKeyInfo) - 1,
                          out,
                          kIPKLength);
}

// HMAC-SHA256 under the IPK of initiator random || root public key || fabric id || node id. The
// last two are 8 bytes each, little-endian, which makes the 16 extra bytes. For example, fabric id
// 1 is encoded as 01 00 00 00 00 00 00 00.
CHIP_ERROR CASESession::ComputeDestinationId(const uint8_t (&ipk)[kIPKLength],
                                             ByteSpan initiator_random,
                                             const Crypto::P256PublicKey& root_key,
                                             FabricId fabric_id,
                                             NodeId node_id,
                                             uint8_t (&out)[Crypto::kSHA256_Hash_Length]) {
  uint8_t message[kRandomLength + Crypto::kP256_PublicKey_Length + 16];
  VerifyOrReturnError(initiator_random.size() == kRandomLength, CHIP_ERROR_INVALID_ARGUMENT);
  memcpy(message, initiator_random.data(), kRandomLength);
  memcpy(message + kRandomLength, root_key.ConstBytes(), Crypto::kP256_PublicKey_Length);
  Encoding::PutLE64(message + kRandomLength + Crypto::kP256_PublicKey_Length, fabric_id);
  Encoding::PutLE64(message + kRandomLength + Crypto::kP256_PublicKey_Length + 8, node_id);
  Crypto::HMAC_sha hmac;
  return hmac.HMAC_SHA256(ipk, kIPKLength, message, sizeof(message), out, sizeof(out));
}

// Finds which fabric the initiator addressed by recomputing the destination id for every fabric
// and every IPK epoch key. On a match it keeps that IPK and the fabric index.
CHIP_ERROR CASESession::FindFabric(ByteSpan initiator_random, ByteSpan destination_id) {
  VerifyOrReturnError(destination_id.size() == Crypto::kSHA256_Hash_Length,
                      CHIP_ERROR_INVALID_ARGUMENT);
  // The committed fabrics and the one being commissioned.
  FabricIndex candidates[FabricTable::kMaxFabrics + 1];
  size_t count = 0;
  // At most kMaxFabrics committed fabrics are collected. The extra slot is left for the fabric
  // being commissioned, so a node can already answer CASE for its new fabric.
  mFabrics->ForEachFabric([&](const FabricInfo& info) {
    if (count < FabricTable::kMaxFabrics) {
      candidates[count++] = info.GetFabricIndex();
    }
  });
  const FabricIndex pending = mFabrics->GetPendingNewFabricIndex();
  if (IsValidFabricIndex(pending)) {
    candidates[count++] = pending;
  }
  for (size_t i = 0; i < count; i++) {
    // Each candidate is looked up again by index. One that has gone, or has no IPK key set, is
    // skipped rather than ending the search.
    const FabricInfo* info = mFabrics->FindFabricWithIndex(candidates[i]);
    Credentials::GroupDataProvider::KeySet keys;
    CHIP_ERROR key_err =
        info == nullptr
            ? CHIP_ERROR_NOT_FOUND
            : mGroups->GetKeySet(info->GetFabricIndex(),
                                 Credentials::GroupDataProvider::kIdentityProtectionKeySetId,
                                 keys);
    ChipLogDetail(SecureChannel,
                  "CASE: fabric %u: IPK %s, %u keys",
                  candidates[i],
                  key_err.AsString(),
                  keys.num_keys_used);
    if (key_err != CHIP_NO_ERROR) {
      continue;
    }
    bool found = false;
    // Every epoch key of the set is tried, bounded by kEpochKeysMax as well as num_keys_used, and
    // the loop stops at the first match. With three keys where the second matches, the third is
    // never derived.
    for (uint8_t k = 0;
         k < keys.num_keys_used && k < Credentials::GroupDataProvider::kEpochKeysMax && !found;
         k++) {
      uint8_t ipk[kIPKLength];
      uint8_t candidate[Crypto::kSHA256_Hash_Length];
      if (DeriveOperationalIPK(keys.epoch_keys[k].key, info->GetCompressedFabricId(), ipk) ==
              CHIP_NO_ERROR &&
          ComputeDestinationId(ipk,
                               initiator_random,
                               info->GetRootPubkey(),
                               info->GetFabricId(),
                               info->GetNodeId(),
                               candidate) == CHIP_NO_ERROR &&
          memcmp(candidate, destination_id.data(), sizeof(candidate)) == 0) {
        // The matching IPK is kept for the S2K, S3K and session-key salts, and mFabricIndex picks
        // the fabric for every later step.
        memcpy(mIPK, ipk, sizeof(mIPK));
        mFabricIndex = info->GetFabricIndex();
        found = true;
      }
      Crypto::ClearSecretData(ipk, sizeof(ipk));
    }
    // The key set holds secret epoch keys, so the whole struct is wiped whether or not a key
    // matched.
    Crypto::ClearSecretData(&keys, sizeof(keys));
    if (found) {
      return CHIP_NO_ERROR;
    }
  }
  // OnMessageReceived turns this error into the no-shared-trust-roots status report.
  return CHIP_ERROR_KEY_NOT_FOUND;
}

// Derives a 16-byte AES key by HKDF-SHA256 from the ECDH secret with the given salt and info. It
// serves both S2K and S3K, so mSharedSecret must already be set.
CHIP_ERROR CASESession::DeriveKey(const char* info, ByteSpan salt, uint8_t (&out)[16]) const {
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

// Parses Sigma1, tries resumption when offered, and otherwise runs the full Sigma2 path. Any error
// returned here reaches Fail in OnMessageReceived.
CHIP_ERROR CASESession::HandleSigma1(Messaging::ExchangeContext* ec,
                                     const uint8_t* data,
                                     size_t length) {
  // CASE must start on an unsecured session; a Sigma1 over an existing secure session is rejected.
  VerifyOrReturnError(!ec->GetSessionHandle().IsSecure(), CHIP_ERROR_INVALID_ARGUMENT);
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ByteSpan initiator_random, destination_id, initiator_key;
  // Tags 1 to 4 must come first and in this order; Next with a tag fails on any other element.
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(initiator_random));
  VerifyOrReturnError(initiator_random.size() == kRandomLength, CHIP_ERROR_INVALID_ARGUMENT);
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(2)));
  ReturnErrorOnFailure(reader.Get(mPeerSessionId));
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(3)));
  ReturnErrorOnFailure(reader.Get(destination_id));
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(4)));
  ReturnErrorOnFailure(reader.Get(initiator_key));
  VerifyOrReturnError(initiator_key.size() == Crypto::kP256_PublicKey_Length,
                      CHIP_ERROR_INVALID_PUBLIC_KEY);
  // Reset to defaults first, so a Sigma1 without tag 5 does not inherit the previous attempt's
  // parameters.
  mPeerConfig = Transport::ReliableMessageProtocolConfig();
  ByteSpan resumption_id, resume_mic;
  CHIP_ERROR err;
  // Optional members 5 to 7 may come in any order, and unknown tags are skipped. A repeated tag
  // overwrites the earlier value. The loop must end exactly at the end of the container; any other
  // reader error is returned.
  while ((err = reader.Next()) == CHIP_NO_ERROR) {
    if (reader.GetTag() == TLV::ContextTag(5)) {
      ReturnErrorOnFailure(SecureChannel::DecodeSessionParameters(reader, mPeerConfig));
    } else if (reader.GetTag() == TLV::ContextTag(6)) {
      ReturnErrorOnFailure(reader.Get(resumption_id));
    } else if (reader.GetTag() == TLV::ContextTag(7)) {
      ReturnErrorOnFailure(reader.Get(resume_mic));
    }
  }
  VerifyOrReturnError(err == CHIP_END_OF_TLV, err);
  // Copied out because the spans point into the packet, while Sigma3 and resumption need these
  // values later.
  memcpy(mInitiatorEphPubKey, initiator_key.data(), sizeof(mInitiatorEphPubKey));
  memcpy(mInitiatorRandom, initiator_random.data(), kRandomLength);
  // The initiator's address is kept for activating the secure session, and its parameters are set
  // on the unsecured session that carries the handshake.
  if (UnsecuredSession* unsecured = mSessions->GetUnsecuredSession(ec->GetSessionHandle())) {
    mPeer = unsecured->peer;
    unsecured->peerConfig = mPeerConfig;
  }

  // Resumption needs both the id and the MIC, each of exact size. Either one alone, or a wrong
  // size, fails the whole Sigma1.
  if (!resumption_id.empty() || !resume_mic.empty()) {
    // Both or neither, each of its size.
    VerifyOrReturnError(
        resumption_id.size() == kResumptionIdLength && resume_mic.size() == kTagLength,
        CHIP_ERROR_INVALID_ARGUMENT);
    if (mResumption != nullptr) {
      // A failed resumption is not fatal. The session it may have allocated is released and the
      // fabric forgotten, and the full handshake below runs with the same Sigma1.
      err = TryResume(ec, resumption_id, resume_mic);
      if (err == CHIP_NO_ERROR) {
        return CHIP_NO_ERROR;
      }
      ChipLogProgress(
          SecureChannel, "CASE: cannot resume (%s), a full session follows", err.AsString());
      if (mSession.IsSecure()) {
        mSessions->ReleaseSecureSession(mSession);
        mSession = SessionHandle();
      }
      mFabricIndex = kUndefinedFabricIndex;
    }
  }

  // Returns KEY_NOT_FOUND when no fabric matches the destination id.
  ReturnErrorOnFailure(FindFabric(initiator_random, destination_id));
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);

  // The transcript starts with the raw Sigma1 bytes exactly as received, since the initiator
  // hashes what it sent.
  ReturnErrorOnFailure(mTranscript.Begin());
  ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(data, length)));

  // A fresh ephemeral key for each attempt. The shared secret it gives feeds S2K, S3K and the
  // session keys.
  ReturnErrorOnFailure(mEphemeralKey.Initialize(Crypto::ECPKeyTarget::ECDH));
  ReturnErrorOnFailure(mEphemeralKey.ECDH_derive_secret(
      Crypto::P256PublicKey(ByteSpan(mInitiatorEphPubKey)), mSharedSecret));

  // Allocated now because Sigma2 carries its local session id. It stays pending until Sigma3
  // checks out, and Clear releases it on failure once the state is past idle.
  mSession = mSessions->AllocateSecureSession();
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);

  // This node's chain.
  WorkBuffer certs;
  // NOC and ICAC get one kMaxCertLength half each of a single WorkBuffer, so two certificates of
  // that size must fit in kWorkBufferSize.
  MutableByteSpan noc(certs.data(), kMaxCertLength);
  MutableByteSpan icac(certs.data() + kMaxCertLength, kMaxCertLength);
  ReturnErrorOnFailure(mFabrics->FetchNOCCert(mFabricIndex, noc));
  // A missing ICAC is not an error: the empty span makes EncodeTBS and TBEData2 leave tag 2 out.
  if (mFabrics->FetchICACert(mFabricIndex, icac) != CHIP_NO_ERROR) {
    icac = MutableByteSpan();
  }

  // TBSData2, signed with the operational key.
  WorkBuffer work;
  TLV::TLVWriter writer;
  writer.Init(work.data(), kWorkBufferSize);
  // TBSData2 covers our chain, then our ephemeral key, then the initiator's.
  ReturnErrorOnFailure(EncodeTBS(writer, noc, icac, mEphemeralKey.Pubkey().Span(), initiator_key));
  Crypto::P256ECDSASignature signature;
  // The fabric table signs with the operational key; only the signature comes back.
  ReturnErrorOnFailure(mFabrics->SignWithOpKeypair(
      mFabricIndex, ByteSpan(work.data(), writer.GetLengthWritten()), signature));
  // TBEData2 carries the signature as a fixed-size raw value, so any other length is refused.
  VerifyOrReturnError(signature.Length() == kSignatureLength, CHIP_ERROR_INTERNAL);

  // TBEData2: chain, signature, a resumption id.
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mResumptionId, sizeof(mResumptionId)));
  // The limit is kWorkBufferSize - kTagLength so the 16-byte tag fits right after the plain text.
  // This overwrites TBSData2, which has already been signed.
  writer.Init(work.data(), kWorkBufferSize - kTagLength);
  TLV::TLVType tbe;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, tbe));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(noc)));
  if (!icac.empty()) {
    ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), ByteSpan(icac)));
  }
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), signature.Span()));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(4), ByteSpan(mResumptionId)));
  ReturnErrorOnFailure(writer.EndContainer(tbe));
  ReturnErrorOnFailure(writer.Finalize());
  const size_t tbe_length = writer.GetLengthWritten();

  // S2K: salt = IPK || responder random || responder key || SHA-256(Sigma1).
  uint8_t responder_random[kRandomLength];
  // The responder random enters the S2K salt and goes out in Sigma2 tag 1.
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(responder_random, sizeof(responder_random)));
  uint8_t salt[kIPKLength + kRandomLength + Crypto::kP256_PublicKey_Length +
               Crypto::kSHA256_Hash_Length];
  // S2K salt layout: IPK, responder random, our ephemeral public key, then the Sigma1 hash.
  memcpy(salt, mIPK, kIPKLength);
  memcpy(salt + kIPKLength, responder_random, kRandomLength);
  memcpy(salt + kIPKLength + kRandomLength,
         mEphemeralKey.Pubkey().ConstBytes(),
         Crypto::kP256_PublicKey_Length);
  MutableByteSpan digest(salt + kIPKLength + kRandomLength + Crypto::kP256_PublicKey_Length,
                         Crypto::kSHA256_Hash_Length);
  // GetDigest reads the running hash of Sigma1 without ending it, since the stream continues with
  // Sigma2 and Sigma3.
  ReturnErrorOnFailure(mTranscript.GetDigest(digest));
  uint8_t s2k[16];
  ReturnErrorOnFailure(DeriveKey(kSigma2Info, ByteSpan(salt), s2k));
  Crypto::Aes128KeyHandle key;
  // Once the key is in the handle, the raw S2K bytes are wiped.
  key.SetKey(s2k);
  Crypto::ClearSecretData(s2k, sizeof(s2k));
  // The tag is written directly after the cipher text, so tag 4 of Sigma2 can send both as one
  // span.
  uint8_t* tag = work.data() + tbe_length;
  // Encrypts in place, with source and destination both work.data(), and no associated data.
  ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(work.data(),
                                               tbe_length,
                                               nullptr,
                                               0,
                                               key,
                                               kSigma2Nonce,
                                               kNonceLength,
                                               work.data(),
                                               tag,
                                               kTagLength));

  // Sigma2 itself (into the certificate buffer, no longer needed).
  writer.Init(certs.data(), kWorkBufferSize);
  TLV::TLVType sigma2;
  // Sigma2 is written into the certificate buffer, whose certificates have already been copied
  // into TBEData2.
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, sigma2));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(responder_random)));
  // The initiator addresses this session by this id, taken from the pending session.
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), session->localSessionId));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), mEphemeralKey.Pubkey().Span()));
  ReturnErrorOnFailure(
      writer.Put(TLV::ContextTag(4), ByteSpan(work.data(), tbe_length + kTagLength)));
  ReturnErrorOnFailure(SecureChannel::EncodeSessionParameters(writer, TLV::ContextTag(5)));
  ReturnErrorOnFailure(writer.EndContainer(sigma2));
  ReturnErrorOnFailure(writer.Finalize());
  // The exact bytes sent go into the transcript, so both sides hash the same Sigma2.
  ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(certs.data(), writer.GetLengthWritten())));
  ReturnErrorOnFailure(ec->SendMessage(Protocols::SecureChannel::Id,
                                       static_cast<uint8_t>(MsgType::CASE_Sigma2),
                                       certs.data(),
                                       writer.GetLengthWritten(),
                                       Messaging::SendFlags::kExpectResponse));
  // The state moves on only after the send succeeds.
  mState = State::kWaitSigma3;
  ChipLogProgress(SecureChannel,
                  "CASE: Sigma2 sent for fabric %u (session %u)",
                  mFabricIndex,
                  session->localSessionId);
  return CHIP_NO_ERROR;
}

// Decrypts and checks TBEData3, verifies the initiator's chain and signature, then derives the
// session keys and activates the session.
CHIP_ERROR CASESession::HandleSigma3(Messaging::ExchangeContext* ec,
                                     const uint8_t* data,
                                     size_t length) {
  TLV::TLVReader reader;
  reader.Init(data, length);
  TLV::TLVType outer;
  ReturnErrorOnFailure(reader.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(reader.EnterContainer(outer));
  ByteSpan encrypted;
  ReturnErrorOnFailure(reader.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(reader.Get(encrypted));
  // The field must hold at least one plain-text byte plus its tag, and must fit one WorkBuffer,
  // into which it is decrypted.
  VerifyOrReturnError(encrypted.size() > kTagLength && encrypted.size() <= kWorkBufferSize,
                      CHIP_ERROR_INVALID_MESSAGE_LENGTH);

  // S3K: salt = IPK || SHA-256(Sigma1 || Sigma2).
  uint8_t salt[kIPKLength + Crypto::kSHA256_Hash_Length];
  // S3K salt: IPK followed by the hash of Sigma1 and Sigma2.
  memcpy(salt, mIPK, kIPKLength);
  MutableByteSpan digest(salt + kIPKLength, Crypto::kSHA256_Hash_Length);
  ReturnErrorOnFailure(mTranscript.GetDigest(digest));
  uint8_t s3k[16];
  ReturnErrorOnFailure(DeriveKey(kSigma3Info, ByteSpan(salt), s3k));
  Crypto::Aes128KeyHandle key;
  key.SetKey(s3k);
  Crypto::ClearSecretData(s3k, sizeof(s3k));
  WorkBuffer plain;
  const size_t plain_length = encrypted.size() - kTagLength;
  // The last 16 bytes are the tag. A wrong key or an altered message fails here before any field
  // is read.
  ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(encrypted.data(),
                                               plain_length,
                                               nullptr,
                                               0,
                                               encrypted.data() + plain_length,
                                               kTagLength,
                                               key,
                                               kSigma3Nonce,
                                               kNonceLength,
                                               plain.data()));
  // TBEData3: NOC, optional ICAC, signature.
  TLV::TLVReader tbe;
  tbe.Init(plain.data(), plain_length);
  ReturnErrorOnFailure(tbe.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
  ReturnErrorOnFailure(tbe.EnterContainer(outer));
  ByteSpan noc, icac, signature_bytes;
  ReturnErrorOnFailure(tbe.Next(TLV::ContextTag(1)));
  ReturnErrorOnFailure(tbe.Get(noc));
  // After the NOC, the next element decides. Tag 2 is the ICAC and another Next follows; otherwise
  // that element must already be the signature, tag 3. Elements after the signature are not read.
  ReturnErrorOnFailure(tbe.Next());
  if (tbe.GetTag() == TLV::ContextTag(2)) {
    ReturnErrorOnFailure(tbe.Get(icac));
    ReturnErrorOnFailure(tbe.Next());
  }
  VerifyOrReturnError(tbe.GetTag() == TLV::ContextTag(3), CHIP_ERROR_UNEXPECTED_TLV_ELEMENT);
  ReturnErrorOnFailure(tbe.Get(signature_bytes));
  VerifyOrReturnError(signature_bytes.size() == kSignatureLength, CHIP_ERROR_INVALID_SIGNATURE);
  // Each certificate must fit the kMaxCertLength slot used for certificates in this file.
  VerifyOrReturnError(noc.size() <= kMaxCertLength && icac.size() <= kMaxCertLength,
                      CHIP_ERROR_INVALID_ARGUMENT);

  // The chain must lead to this fabric's root, in this fabric.
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);
  WorkBuffer root_buffer;
  MutableByteSpan rcac(root_buffer.data(), kMaxCertLength);
  ReturnErrorOnFailure(mFabrics->FetchRootCert(mFabricIndex, rcac));
  NodeId peer_node = kUndefinedNodeId;
  FabricId peer_fabric = kUndefinedFabricId;
  Crypto::P256PublicKey root_key, noc_key;
  // VerifyCredentials yields the peer's node and fabric ids, the root key the chain ends at, and
  // the NOC's public key. The chain must also belong to the fabric chosen from Sigma1 and end at
  // that fabric's root.
  ReturnErrorOnFailure(
      FabricTable::VerifyCredentials(noc, icac, rcac, peer_node, peer_fabric, root_key, noc_key));
  VerifyOrReturnError(
      peer_fabric == fabric->GetFabricId() && root_key.Matches(fabric->GetRootPubkey()),
      CHIP_ERROR_CERT_NOT_TRUSTED);

  // TBSData3, signed by the initiator's NOC key.
  WorkBuffer tbs;
  TLV::TLVWriter writer;
  writer.Init(tbs.data(), kWorkBufferSize);
  // TBSData3 puts the initiator's chain and ephemeral key first and ours last, the mirror of
  // TBSData2.
  ReturnErrorOnFailure(
      EncodeTBS(writer, noc, icac, ByteSpan(mInitiatorEphPubKey), mEphemeralKey.Pubkey().Span()));
  Crypto::P256ECDSASignature signature;
  // The raw bytes are copied into the signature object, whose length is then set to the checked
  // 64-byte size.
  memcpy(signature.Bytes(), signature_bytes.data(), kSignatureLength);
  ReturnErrorOnFailure(signature.SetLength(kSignatureLength));
  ReturnErrorOnFailure(
      noc_key.ECDSA_validate_msg_signature(tbs.data(), writer.GetLengthWritten(), signature));

  // The peer's CASE authenticated tags, from its NOC's subject.
  Credentials::ChipCertificateData noc_data;
  // The NOC is decoded again to read its subject attributes, which hold the CATs.
  ReturnErrorOnFailure(Credentials::DecodeChipCert(noc, noc_data));

  // Session keys: salt = IPK || SHA-256(Sigma1 || Sigma2 || Sigma3).
  ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(data, length)));
  // Session salt: IPK followed by the hash of all three Sigma messages.
  uint8_t session_salt[kIPKLength + Crypto::kSHA256_Hash_Length];
  memcpy(session_salt, mIPK, kIPKLength);
  MutableByteSpan final_digest(session_salt + kIPKLength, Crypto::kSHA256_Hash_Length);
  // Finish ends the stream, so the transcript takes no more data until the next Begin.
  ReturnErrorOnFailure(mTranscript.Finish(final_digest));
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // Keys are taken in the responder role, so our send key is the initiator's receive key.
  ReturnErrorOnFailure(
      session->crypto.InitFromSecret(mSharedSecret.Span(),
                                     ByteSpan(session_salt),
                                     CryptoContext::SessionInfoType::kSessionEstablishment,
                                     CryptoContext::SessionRole::kResponder));
  session->fabricIndex = mFabricIndex;
  session->peerNodeId = peer_node;
  session->localNodeId = fabric->GetNodeId();
  size_t cats = 0;
  // Only subject attributes tagged as CASE authenticated tags are copied, in order, up to
  // kMaxSubjectCATs. A subject with a node id, a fabric id and two CATs fills peerCATs[0] and [1].
  for (uint8_t i = 0; i < noc_data.mSubjectDN.count && cats < Access::kMaxSubjectCATs; i++) {
    if (noc_data.mSubjectDN.rdn[i].mTag == Credentials::kTag_MatterCASEAuthTag) {
      session->peerCATs[cats++] = static_cast<CASEAuthTag>(noc_data.mSubjectDN.rdn[i].mChipVal);
    }
  }

  // The success report goes out on the handshake exchange before the session is activated.
  ReturnErrorOnFailure(SecureChannel::SendStatusReport(
      ec, SecureChannel::GeneralStatusCode::kSuccess, ProtocolCode::kSessionEstablishmentSuccess));
  ReturnErrorOnFailure(mSessions->ActivateSecureSession(
      mSession, SecureSession::Type::kCASE, mPeerSessionId, mPeer, mPeerConfig));
  // The record pairs the resumption id sent in Sigma2 with this ECDH secret.
  SaveResumptionRecord(peer_node, session->peerCATs);
  // Copied because Clear and the lines above empty mSession.
  const SessionHandle established = mSession;
  ChipLogProgress(SecureChannel,
                  "CASE session %u established with node " ChipLogFormatX64
                  " on fabric %u (%lu ms after Sigma1)",
                  session->localSessionId,
                  ChipLogValueX64(peer_node),
                  mFabricIndex,
                  ElapsedMs());
  // Idle state and an empty mSession first, so Clear does not release the session just activated.
  // mExchange is emptied because ec is closed directly here. The delegate runs last and sees an
  // idle object.
  mState = State::kIdle;
  mSession = SessionHandle();
  mExchange = nullptr;
  ec->SetDelegate(nullptr);
  ec->Close();
  Clear();
  if (mDelegate != nullptr) {
    mDelegate->OnCASEEstablished(established);
  }
  return CHIP_NO_ERROR;
}

}  // namespace chip

namespace chip {

// Time since the Sigma1 that set mStarted, read from the monotonic clock and logged as
// milliseconds.
unsigned long CASESession::ElapsedMs() const {
  return static_cast<unsigned long>(
      (System::Clock::SystemClock().GetMonotonicTimestamp() - mStarted).count());
}

// Resumes from a stored record. Any error here makes HandleSigma1 fall back to the full handshake.
CHIP_ERROR CASESession::TryResume(Messaging::ExchangeContext* ec,
                                  ByteSpan resumption_id,
                                  ByteSpan mic) {
  SessionResumptionStorage::Entry record;
  // An unknown resumption id ends resumption here.
  ReturnErrorOnFailure(mResumption->FindByResumptionId(resumption_id, record));
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(record.fabricIndex);
  // The record's fabric must still exist.
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);
  const ByteSpan secret(record.sharedSecret);
  const ByteSpan initiator_random(mInitiatorRandom);

  // The initiator proves it holds the secret: a tag over nothing.
  Crypto::Aes128KeyHandle key;
  // The initiator's MIC is checked as AES-CCM over an empty message: decrypting zero bytes only
  // verifies the 16-byte tag, under a key made with the old resumption id.
  ReturnErrorOnFailure(
      DeriveResumeKey(secret, initiator_random, resumption_id, kSigma1ResumeInfo, key));
  ReturnErrorOnFailure(Crypto::AES_CCM_decrypt(nullptr,
                                               0,
                                               nullptr,
                                               0,
                                               mic.data(),
                                               kTagLength,
                                               key,
                                               kSigma1ResumeNonce,
                                               kNonceLength,
                                               nullptr));

  // A new resumption id and the responder's proof.
  ReturnErrorOnFailure(Crypto::DRBG_get_bytes(mResumptionId, sizeof(mResumptionId)));
  // The responder's MIC key uses the newly drawn id in its salt, so the proof also binds the id
  // announced in Sigma2_Resume.
  ReturnErrorOnFailure(
      DeriveResumeKey(secret, initiator_random, ByteSpan(mResumptionId), kSigma2ResumeInfo, key));
  uint8_t responder_mic[kTagLength];
  // Encrypting zero bytes yields only the tag, which serves as the responder's proof.
  ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(nullptr,
                                               0,
                                               nullptr,
                                               0,
                                               key,
                                               kSigma2ResumeNonce,
                                               kNonceLength,
                                               nullptr,
                                               responder_mic,
                                               kTagLength));

  // If a later step fails, HandleSigma1 releases this session before the full handshake.
  mSession = mSessions->AllocateSecureSession();
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_NO_MEMORY);
  // Session keys: salt = initiator random || the resumption id of Sigma1 (the one resumed).
  uint8_t salt[kRandomLength + kResumptionIdLength];
  // The session keys use the old resumption id from Sigma1, not the new one.
  memcpy(salt, mInitiatorRandom, kRandomLength);
  memcpy(salt + kRandomLength, resumption_id.data(), kResumptionIdLength);
  ReturnErrorOnFailure(
      session->crypto.InitFromSecret(secret,
                                     ByteSpan(salt),
                                     CryptoContext::SessionInfoType::kSessionResumption,
                                     CryptoContext::SessionRole::kResponder));

  // The buffer is sized for these four members: a fixed-size id, the MIC, the session id and the
  // session parameters.
  uint8_t message[128];
  TLV::TLVWriter writer;
  writer.Init(message, sizeof(message));
  TLV::TLVType outer;
  ReturnErrorOnFailure(writer.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(1), ByteSpan(mResumptionId)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(2), ByteSpan(responder_mic)));
  ReturnErrorOnFailure(writer.Put(TLV::ContextTag(3), session->localSessionId));
  ReturnErrorOnFailure(SecureChannel::EncodeSessionParameters(writer, TLV::ContextTag(4)));
  ReturnErrorOnFailure(writer.EndContainer(outer));
  ReturnErrorOnFailure(writer.Finalize());
  ReturnErrorOnFailure(ec->SendMessage(Protocols::SecureChannel::Id,
                                       static_cast<uint8_t>(MsgType::CASE_Sigma2Resume),
                                       message,
                                       writer.GetLengthWritten(),
                                       Messaging::SendFlags::kExpectResponse));
  // Stored only after the send succeeds. The record's fabric, peer and CATs serve
  // HandleResumeStatus, and its secret lets SaveResumptionRecord store it again under the new id.
  mFabricIndex = record.fabricIndex;
  mResumedPeer = record.peerNodeId;
  memcpy(mResumedCATs, record.peerCATs, sizeof(mResumedCATs));
  memcpy(mSharedSecret.Bytes(), record.sharedSecret, sizeof(record.sharedSecret));
  ReturnErrorOnFailure(mSharedSecret.SetLength(sizeof(record.sharedSecret)));
  mState = State::kWaitResumeStatus;
  ChipLogProgress(SecureChannel,
                  "CASE: Sigma2_Resume sent for fabric %u (session %u)",
                  mFabricIndex,
                  session->localSessionId);
  return CHIP_NO_ERROR;
}

// Anything but general success with the session-establishment-success code fails the resumption.
// OnMessageReceived then clears the attempt without sending a report.
CHIP_ERROR CASESession::HandleResumeStatus(Messaging::ExchangeContext* ec,
                                           const uint8_t* data,
                                           size_t length) {
  SecureChannel::StatusReport report;
  ReturnErrorOnFailure(report.Decode(data, length));
  VerifyOrReturnError(
      report.general == SecureChannel::GeneralStatusCode::kSuccess &&
          report.protocolCode == static_cast<uint16_t>(ProtocolCode::kSessionEstablishmentSuccess),
      CHIP_ERROR_INVALID_ARGUMENT);
  // The fabric can have been removed between Sigma2_Resume and the status report.
  const FabricInfo* fabric = mFabrics->FindFabricWithIndex(mFabricIndex);
  VerifyOrReturnError(fabric != nullptr, CHIP_ERROR_KEY_NOT_FOUND);
  SecureSession* session = mSessions->GetSecureSession(mSession);
  VerifyOrReturnError(session != nullptr, CHIP_ERROR_INCORRECT_STATE);
  // The session's identity comes from the resumption record, since no certificates are exchanged.
  session->fabricIndex = mFabricIndex;
  session->peerNodeId = mResumedPeer;
  session->localNodeId = fabric->GetNodeId();
  memcpy(session->peerCATs, mResumedCATs, sizeof(session->peerCATs));
  ReturnErrorOnFailure(mSessions->ActivateSecureSession(
      mSession, SecureSession::Type::kCASE, mPeerSessionId, mPeer, mPeerConfig));
  // Stored again under the new id sent in Sigma2_Resume, so the next resumption must use that id.
  SaveResumptionRecord(mResumedPeer, mResumedCATs);
  const SessionHandle established = mSession;
  ChipLogProgress(SecureChannel,
                  "CASE session %u resumed with node " ChipLogFormatX64
                  " on fabric %u (%lu ms after Sigma1)",
                  session->localSessionId,
                  ChipLogValueX64(mResumedPeer),
                  mFabricIndex,
                  ElapsedMs());
  // Same teardown order as in HandleSigma3, so Clear keeps the activated session.
  mState = State::kIdle;
  mSession = SessionHandle();
  mExchange = nullptr;
  ec->SetDelegate(nullptr);
  ec->Close();
  Clear();
  if (mDelegate != nullptr) {
    mDelegate->OnCASEEstablished(established);
  }
  return CHIP_NO_ERROR;
}

void CASESession::SaveResumptionRecord(NodeId peer,
                                       const CASEAuthTag (&cats)[Access::kMaxSubjectCATs]) {
  // Skipped when there is no storage, or when the secret is not the record's fixed size.
  if (mResumption == nullptr ||
      mSharedSecret.Length() != SessionResumptionStorage::kSharedSecretSize) {
    return;
  }
  SessionResumptionStorage::Entry record;
  record.fabricIndex = mFabricIndex;
  record.peerNodeId = peer;
  memcpy(record.resumptionId, mResumptionId, sizeof(record.resumptionId));
  memcpy(record.sharedSecret, mSharedSecret.ConstBytes(), sizeof(record.sharedSecret));
  memcpy(record.peerCATs, cats, sizeof(record.peerCATs));
  // A failed save is only logged, and the established session stays.
  const CHIP_ERROR err = mResumption->Save(record);
  // The stack copy of the secret is wiped whatever Save returned.
  Crypto::ClearSecretData(record.sharedSecret, sizeof(record.sharedSecret));
  if (err != CHIP_NO_ERROR) {
    ChipLogError(SecureChannel, "CASE: the resumption record was not stored: %s", err.AsString());
  }
}

}  // namespace chip
