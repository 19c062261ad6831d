// The Matter stack's cost on this firmware: time and peak heap of a device-side SPAKE2+ exchange
// (the verifier, with a prover beside it), of decoding and checking an operational certificate,
// and of a secured message's encryption and decryption. The heap figure is the deepest the free
// heap went below its level before the operation (counter heap_peak_bytes); the stack figure how
// far below the thread body's frame the operation wrote, found by painting the stack beneath it
// first (counter stack_peak_bytes: the Matter thread has 8192 bytes on the chip). The simulation
// builds for 32-bit x86, the chip for Thumb-2; both are ILP32 with the same structures, so the
// figure is a close estimate, not the chip's own.
#include <FreeRTOS.h>
#include <benchmark/benchmark.h>
#include <string.h>
#include <sys/random.h>
#include <task.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "matter/credentials/CHIPCert.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/tlv/TLV.h"
#include "matter/transport/CryptoContext.h"
#include "qoro/core/memmgr.h"
#include "qoro/core/qoro.h"
#include "qoro/core/thread.h"

namespace {

using namespace chip;

int HostRandom(uint8_t* dest, unsigned size) {
  return getrandom(dest, size, 0) == static_cast<ssize_t>(size) ? static_cast<int>(size) : 0;
}

template <typename Body>
size_t HeapPeakHere(Body body);

// Stack painting below the running frame. The host thread behind a firmware thread has many
// times the chip's stack, so painting twice the Matter thread's size beneath the body's frame
// stays inside it and also shows an operation that would overflow the chip's 8192 bytes.
constexpr uint32_t kPaint = 0x5AA55AA5U;
constexpr size_t kPaintBytes = 2 * 8192;
constexpr size_t kPaintGap = 512;  // the painting function's own frame lies in here

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanPaint = false;  // ASan keeps its own books on the stack
#else
constexpr bool kCanPaint = true;
#endif

__attribute__((noinline)) void PaintBelow(uintptr_t top) {
  volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>((top - kPaintBytes) & ~3U);
  volatile uint32_t* end = reinterpret_cast<volatile uint32_t*>((top - kPaintGap) & ~3U);
  while (word < end) {
    *word++ = kPaint;
  }
}

// Bytes below `top` that were written since PaintBelow(top).
__attribute__((noinline)) size_t UsedBelow(uintptr_t top) {
  volatile uint32_t* word = reinterpret_cast<volatile uint32_t*>((top - kPaintBytes) & ~3U);
  volatile uint32_t* end = reinterpret_cast<volatile uint32_t*>((top - kPaintGap) & ~3U);
  while (word < end && *word == kPaint) {
    word++;
  }
  return top - reinterpret_cast<uintptr_t>(word);
}

struct ThreadBody {
  std::function<void()> fn;
  std::promise<void> done;
};

int32_t RunThreadBody(void* context) {
  auto* body = static_cast<ThreadBody*>(context);
  body->fn();
  body->done.set_value();
  return 0;
}

int32_t Reaper(void*) {
  qoro_background();
  return 0;
}

// Boots the runtime once and runs `fn` on a firmware thread with the Matter thread's stack size.
void OnMatterSizedThread(std::function<void()> fn) {
  static bool booted = false;
  if (!booted) {
    booted = true;
    qoro_init();
    qoro_thread_start(qoro_thread_alloc_ex("Init", 2048, Reaper, nullptr));
    std::thread([] { qoro_run(); }).detach();
    while (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ThreadBody body{std::move(fn), {}};
  auto done = body.done.get_future();
  QoroThread* thread = qoro_thread_alloc_ex("MatterBench", 8192, RunThreadBody, &body);
  qoro_thread_start(thread);
  done.wait();
  while (qoro_thread_get_state(thread) != QoroThreadStateStopped) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  qoro_thread_free(thread);
}

// Runs `body` on a firmware thread with the Matter thread's stack size and returns how many bytes
// of stack it used below the caller's frame (0 where painting is not possible).
template <typename Body>
size_t StackPeak(Body body) {
  size_t used = 0;
  OnMatterSizedThread([&] {
    volatile uint32_t marker = 0;
    const uintptr_t top = reinterpret_cast<uintptr_t>(&marker);
    if (kCanPaint) {
      PaintBelow(top);
    }
    body();
    used = kCanPaint ? UsedBelow(top) : 0;
    (void)marker;
  });
  return used;
}

// Runs `body` on a firmware thread and returns how far the free heap went below its level at the
// start.
template <typename Body>
size_t HeapPeak(Body body) {
  size_t peak = 0;
  OnMatterSizedThread([&] { peak = HeapPeakHere(body); });
  return peak;
}

template <typename Body>
size_t HeapPeakHere(Body body) {
  // The heap keeps only its lowest-ever free figure. Hold a block that brings the free heap just
  // below that mark, so that the mark afterwards says how deep this operation went.
  const size_t free_now = xPortGetFreeHeapSize();
  const size_t lowest = xPortGetMinimumEverFreeHeapSize();
  void* filler = pvPortMalloc(free_now - lowest + 16);
  const size_t before = xPortGetFreeHeapSize();
  body();
  const size_t peak = before - xPortGetMinimumEverFreeHeapSize();
  vPortFree(filler);
  return peak;
}

const uint8_t kSalt[] = "SPAKE2P Key Salt";

void RunSpake2p() {
  uint8_t ws[2 * Crypto::kSpake2p_WS_Length];
  Crypto::Spake2pVerifier::ComputeWS(1000, ByteSpan(kSalt, 16), 20202021, ws, sizeof(ws));
  Crypto::Spake2pVerifier stored;
  stored.Generate(1000, ByteSpan(kSalt, 16), 20202021);
  const uint8_t context[32] = {};
  auto* prover = new Crypto::Spake2p_P256_SHA256_HKDF_HMAC();
  auto* verifier = new Crypto::Spake2p_P256_SHA256_HKDF_HMAC();
  prover->Init(context, sizeof(context));
  verifier->Init(context, sizeof(context));
  prover->BeginProver(nullptr, 0, nullptr, 0, ws, 40, ws + 40, 40);
  verifier->BeginVerifier(nullptr, 0, nullptr, 0, stored.mW0, 32, stored.mL, 65);
  uint8_t pa[65], pb[65], ca[32], cb[32];
  size_t pa_len = 65, pb_len = 65, ca_len = 32, cb_len = 32;
  prover->ComputeRoundOne(nullptr, 0, pa, &pa_len);
  verifier->ComputeRoundOne(pa, pa_len, pb, &pb_len);
  verifier->ComputeRoundTwo(pa, pa_len, cb, &cb_len);
  prover->ComputeRoundTwo(pb, pb_len, ca, &ca_len);
  prover->KeyConfirm(cb, cb_len);
  if (!verifier->KeyConfirm(ca, ca_len).IsSuccess()) {
    abort();
  }
  delete prover;
  delete verifier;
}

void BM_Spake2pExchange(benchmark::State& state) {
  Crypto::SetEccRngFunction(HostRandom);
  state.counters["heap_peak_bytes"] = static_cast<double>(HeapPeak(RunSpake2p));
  state.counters["stack_peak_bytes"] = static_cast<double>(StackPeak(RunSpake2p));
  for (auto _ : state) {
    RunSpake2p();
  }
}
BENCHMARK(BM_Spake2pExchange)->Unit(benchmark::kMillisecond);

// A self-signed certificate for the certificate benchmark, built once.
std::vector<uint8_t> MakeCertificate() {
  Crypto::P256Keypair key;
  key.Initialize(Crypto::ECPKeyTarget::ECDSA);
  std::vector<uint8_t> buf(Credentials::kMaxCHIPCertLength);
  TLV::TLVWriter w;
  w.Init(buf.data(), buf.size());
  TLV::TLVType outer, list, ext, bc;
  const uint8_t serial[8] = {1};
  const uint8_t key_id[20] = {2};
  w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
  w.PutBytes(TLV::ContextTag(1), serial, sizeof(serial));
  w.Put(TLV::ContextTag(2), uint8_t{1});
  w.StartContainer(TLV::ContextTag(3), TLV::kTLVType_List, list);
  w.Put(TLV::ContextTag(20), uint64_t{1});
  w.EndContainer(TLV::kTLVType_Structure);
  w.Put(TLV::ContextTag(4), uint32_t{750270532});
  w.Put(TLV::ContextTag(5), uint32_t{0});
  w.StartContainer(TLV::ContextTag(6), TLV::kTLVType_List, list);
  w.Put(TLV::ContextTag(17), uint64_t{0x1122});
  w.Put(TLV::ContextTag(21), uint64_t{0x3344});
  w.EndContainer(TLV::kTLVType_Structure);
  w.Put(TLV::ContextTag(7), uint8_t{1});
  w.Put(TLV::ContextTag(8), uint8_t{1});
  w.PutBytes(TLV::ContextTag(9), key.Pubkey().ConstBytes(), 65);
  w.StartContainer(TLV::ContextTag(10), TLV::kTLVType_List, ext);
  w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, bc);
  w.PutBoolean(TLV::ContextTag(1), false);
  w.EndContainer(TLV::kTLVType_List);
  w.Put(TLV::ContextTag(2), uint16_t{1});
  w.PutBytes(TLV::ContextTag(4), key_id, sizeof(key_id));
  w.PutBytes(TLV::ContextTag(5), key_id, sizeof(key_id));
  w.EndContainer(TLV::kTLVType_Structure);
  uint8_t signature[64] = {1};
  signature[32] = 1;
  w.PutBytes(TLV::ContextTag(11), signature, 64);
  w.EndContainer(TLV::kTLVType_NotSpecified);
  buf.resize(w.GetLengthWritten());
  return buf;
}

void BM_CertificateDecodeAndCheck(benchmark::State& state) {
  Crypto::SetEccRngFunction(HostRandom);
  const auto cert = MakeCertificate();
  auto run = [&] {
    Credentials::ChipCertificateData data;
    if (!Credentials::DecodeChipCert(ByteSpan(cert.data(), cert.size()), data).IsSuccess()) {
      abort();
    }
    // The signature is made up: checking it costs the same as a real one.
    (void)Credentials::VerifyCertSignature(data, data);
    uint8_t der[Credentials::kMaxDERCertLength];
    MutableByteSpan der_span(der);
    Credentials::ConvertChipCertToX509Cert(ByteSpan(cert.data(), cert.size()), der_span);
    uint8_t tlv[Credentials::kMaxCHIPCertLength];
    MutableByteSpan tlv_span(tlv);
    Credentials::ConvertX509CertToChipCert(der_span, tlv_span);
  };
  state.counters["heap_peak_bytes"] = static_cast<double>(HeapPeak(run));
  state.counters["stack_peak_bytes"] = static_cast<double>(StackPeak(run));
  for (auto _ : state) {
    run();
  }
}
BENCHMARK(BM_CertificateDecodeAndCheck)->Unit(benchmark::kMillisecond);

void BM_SecuredMessageRoundTrip(benchmark::State& state) {
  const uint8_t secret[16] = {7};
  CryptoContext sender, receiver;
  sender.InitFromSecret(ByteSpan(secret),
                        ByteSpan(),
                        CryptoContext::SessionInfoType::kSessionEstablishment,
                        CryptoContext::SessionRole::kInitiator);
  receiver.InitFromSecret(ByteSpan(secret),
                          ByteSpan(),
                          CryptoContext::SessionInfoType::kSessionEstablishment,
                          CryptoContext::SessionRole::kResponder);
  std::vector<uint8_t> payload(100, 0x15);
  auto run = [&] {
    PacketHeader header;
    header.SetSessionId(1).SetMessageCounter(5).SetFlags(Header::SecFlagValues::kPrivacyFlag);
    PayloadHeader payload_header;
    payload_header.SetMessageType(Protocols::InteractionModel::Id, 5).SetExchangeID(3);
    uint8_t buf[200];
    MutableByteSpan out(buf);
    sender.EncryptMessage(header, payload_header, ByteSpan(payload.data(), payload.size()), 0, out);
    PayloadHeader decoded_payload;
    ByteSpan body;
    if (!receiver.DecryptMessage(out, 0, header, decoded_payload, body).IsSuccess()) {
      abort();
    }
  };
  state.counters["heap_peak_bytes"] = static_cast<double>(HeapPeak(run));
  state.counters["stack_peak_bytes"] = static_cast<double>(StackPeak(run));
  for (auto _ : state) {
    run();
  }
}
BENCHMARK(BM_SecuredMessageRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
