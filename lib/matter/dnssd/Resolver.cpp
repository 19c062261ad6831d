/*
 * Resolves an operational node to a port, a host and an IPv6 address over multicast DNS.
 * ResolveOperational registers the Resolver with the Advertiser, sends a query through it and arms
 * a one-second timer. HandleTimer resends until three queries have gone out, then fails the
 * resolution. The Advertiser passes each response it hears to OnResponse, and ParseResponse merges
 * it into mService, so the SRV and AAAA answers may come in separate messages. Finish reports
 * once, through the callback it saves before Cancel clears the callback, the timer and the
 * registration.
 */
#include "matter/dnssd/Resolver.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "matter/core/BufferReader.h"
#include "matter/core/CodeUtils.h"
#include "matter/core/Logging.h"
#include "matter/dnssd/Advertiser.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace Dnssd {

namespace {

constexpr uint16_t kTypeTXT = 16;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassMask = 0x7FFF;  // the top bit: cache flush (answers), unicast (questions)
// The fixed DNS header: an id, the flags and four 16-bit section counts.
constexpr size_t kHeaderLength = 12;
// AAAA records kept per message for matching against the SRV host; any beyond this are skipped,
// which is not an error.
constexpr size_t kMaxAddressesPerMessage = 8;
// The two instance questions take 128 bytes (12 header, plus 54 for the encoded name and 4 for
// type and class, twice), so an encoded host longer than 124 bytes leaves no room for the AAAA
// question.
constexpr size_t kMaxQuery = 256;

// A dotted name as labels; false when it does not fit or has an empty or overlong label.
bool PutName(const char* name, uint8_t* out, size_t out_size, size_t& at) {
  const char* label = name;
  while (*label != '\0') {
    const char* dot = strchr(label, '.');
    const size_t n = dot != nullptr ? static_cast<size_t>(dot - label) : strlen(label);
    // An empty label (from "a..b" or a leading dot) or one over 63 bytes cannot be encoded; the 1
    // counts the length byte.
    if (n == 0 || n > 63 || at + 1 + n > out_size) {
      return false;
    }
    out[at++] = static_cast<uint8_t>(n);
    memcpy(out + at, label, n);
    at += n;
    // Steps past the label and its dot; a trailing dot leaves label on the terminator, so "local."
    // encodes like "local".
    label += n + (dot != nullptr ? 1 : 0);
  }
  if (at + 1 > out_size) {
    return false;
  }
  // The zero-length root label ends the name; an empty input writes only this byte.
  out[at++] = 0;
  return true;
}

// Class IN with the top bit clear, so each question asks for a multicast answer.
bool PutQuestion(const char* name, uint16_t type, uint8_t* out, size_t out_size, size_t& at) {
  if (!PutName(name, out, out_size, at) || at + 4 > out_size) {
    return false;
  }
  Encoding::PutBE16(out + at, type);
  Encoding::PutBE16(out + at + 2, kClassIN);
  at += 4;
  return true;
}

}  // namespace

// Each 64-bit id is split into 32-bit halves because unsigned long may be only 32 bits; %08lX pads
// each half. Fabric 0x87E1B004E235A130 and node 0x1B give
// "87E1B004E235A130-000000000000001B._matter._tcp.local", 52 characters.
void OperationalInstanceName(CompressedFabricId fabric, NodeId node, char (&out)[64]) {
  snprintf(out,
           sizeof(out),
           "%08lX%08lX-%08lX%08lX._matter._tcp.local",
           static_cast<unsigned long>(fabric >> 32),
           static_cast<unsigned long>(fabric & 0xFFFFFFFF),
           static_cast<unsigned long>(node >> 32),
           static_cast<unsigned long>(node & 0xFFFFFFFF));
}

CHIP_ERROR ParseResponse(const uint8_t* message,
                         size_t length,
                         const char* instance,
                         ResolvedService& service) {
  VerifyOrReturnError(message != nullptr && length >= kHeaderLength,
                      CHIP_ERROR_INVALID_MESSAGE_LENGTH);
  const uint16_t flags = Encoding::GetBE16(message + 2);
  // Bit 15 (QR) is set only in responses, so a query is refused here.
  VerifyOrReturnError((flags & 0x8000) != 0, CHIP_ERROR_INVALID_MESSAGE_TYPE);
  VerifyOrReturnError((flags & 0x780F) == 0, CHIP_ERROR_INVALID_MESSAGE_TYPE);  // opcode, rcode
  const uint16_t questions = Encoding::GetBE16(message + 4);
  // Answer, authority and additional counts are summed in size_t so they cannot wrap, and records
  // of every section are read alike.
  const size_t records = static_cast<size_t>(Encoding::GetBE16(message + 6)) +
                         Encoding::GetBE16(message + 8) + Encoding::GetBE16(message + 10);

  // Found in this message; taken over only once all of it reads well.
  ResolvedService found = service;
  struct Address {
    size_t name;  // where the record's name starts (read again below)
    Inet::IPAddress address;
  };
  Address addresses[kMaxAddressesPerMessage];
  size_t address_count = 0;
  char name[256];
  size_t offset = kHeaderLength;
  // Questions are only skipped: the name, then 4 bytes of type and class.
  for (uint16_t q = 0; q < questions; q++) {
    ReturnErrorOnFailure(ReadName(message, length, offset, name, sizeof(name)));
    VerifyOrReturnError(offset + 4 <= length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    offset += 4;
  }
  for (size_t r = 0; r < records; r++) {
    const size_t name_at = offset;
    ReturnErrorOnFailure(ReadName(message, length, offset, name, sizeof(name)));
    // The record head after the name: type, class, a 4-byte TTL and the 2-byte data length.
    VerifyOrReturnError(offset + 10 <= length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    const uint16_t type = Encoding::GetBE16(message + offset);
    const uint16_t klass = Encoding::GetBE16(message + offset + 2) & kClassMask;
    const size_t data_length = Encoding::GetBE16(message + offset + 8);
    const size_t data = offset + 10;
    // The data must end within the message before any of it is read; offset moves past it even for
    // records that are ignored.
    VerifyOrReturnError(data + data_length <= length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
    offset = data + data_length;
    // The class was masked above, so a cache-flush class of 0x8001 counts as IN.
    if (klass != kClassIN) {
      continue;
    }
    if (type == kTypeSRV && strcasecmp(name, instance) == 0) {
      // SRV data: priority, weight and port, 2 bytes each, then the target, which needs at least
      // its root byte.
      VerifyOrReturnError(data_length >= 7, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
      size_t target = data + 6;
      // The target may point anywhere before; its own labels stay within the record.
      ReturnErrorOnFailure(
          ReadName(message, data + data_length, target, found.host, sizeof(found.host)));
      // An empty target gives no host to reach, so the whole message is refused.
      VerifyOrReturnError(found.host[0] != '\0', CHIP_ERROR_INVALID_MESSAGE_TYPE);
      found.port = Encoding::GetBE16(message + data + 4);
      VerifyOrReturnError(found.port != 0, CHIP_ERROR_INVALID_MESSAGE_TYPE);
      found.hasSrv = true;
    } else if (type == kTypeTXT && strcasecmp(name, instance) == 0) {
      // Strings of a length byte each, filling the record exactly.
      size_t at = data;
      // Each string is a length byte and that many bytes. at may step past the record, which the
      // check below catches, and each length byte read lies inside the record. Only the layout is
      // checked; the keys are not read.
      while (at < data + data_length) {
        at += 1 + message[at];
      }
      VerifyOrReturnError(at == data + data_length, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
      found.hasTxt = true;
    } else if (type == kTypeAAAA) {
      VerifyOrReturnError(data_length == 16, CHIP_ERROR_INVALID_MESSAGE_LENGTH);
      if (address_count < kMaxAddressesPerMessage) {
        Address& entry = addresses[address_count++];
        // Only the name's offset is stored; the name is decoded again below.
        entry.name = name_at;
        memcpy(entry.address.Addr, message + data, 16);
      }
    }
  }
  // The host's first address (the host may come before or after its SRV).
  if (found.hasSrv && !found.hasAddress) {
    // This pass is skipped once an earlier message gave an address, so that address stays. The
    // names are compared without regard to case.
    for (size_t i = 0; i < address_count; i++) {
      size_t at = addresses[i].name;
      ReturnErrorOnFailure(ReadName(message, length, at, name, sizeof(name)));
      // Unspecified and multicast addresses cannot be connected to, so the next candidate is
      // tried.
      if (strcasecmp(name, found.host) == 0 && !addresses[i].address.IsAny() &&
          !addresses[i].address.IsMulticast()) {
        found.address = addresses[i].address;
        found.hasAddress = true;
        break;
      }
    }
  }
  // The caller's service changes only here, after every record read well; any earlier return
  // leaves it as it was.
  service = found;
  return CHIP_NO_ERROR;
}

CHIP_ERROR Resolver::ResolveOperational(CompressedFabricId fabric,
                                        NodeId node,
                                        Callback* callback) {
  VerifyOrReturnError(callback != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
  // Only one resolution runs at a time; a non-null mCallback marks it busy.
  VerifyOrReturnError(mCallback == nullptr, CHIP_ERROR_INCORRECT_STATE);
  OperationalInstanceName(fabric, node, mInstance);
  mService = ResolvedService();
  mQueriesSent = 0;
  // Registered before the first send so that an immediate answer reaches OnResponse; undone if the
  // send fails.
  Advertiser::Instance().SetResolver(this);
  const CHIP_ERROR err = SendQuery();
  if (err != CHIP_NO_ERROR) {
    Advertiser::Instance().SetResolver(nullptr);
    return err;
  }
  // Set only after a successful send, so a failed call leaves the Resolver idle and the callback
  // is never called.
  mCallback = callback;
  return DeviceLayer::SystemLayer().StartTimer(
      System::Clock::Timeout(kQueryIntervalMs), HandleTimer, this);
}

// Does nothing when idle. Otherwise it stops the timer and detaches from the Advertiser, so no
// later tick or response acts on this resolution.
void Resolver::Cancel() {
  if (mCallback == nullptr) {
    return;
  }
  mCallback = nullptr;
  DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
  Advertiser::Instance().SetResolver(nullptr);
}

CHIP_ERROR Resolver::SendQuery() {
  // Zeroed, so the header's id and flags are 0, a standard query, and only the question count set
  // below is non-zero.
  uint8_t query[kMaxQuery] = {};
  size_t at = kHeaderLength;
  uint16_t count = 0;
  bool ok = PutQuestion(mInstance, kTypeSRV, query, sizeof(query), at) &&
            PutQuestion(mInstance, kTypeTXT, query, sizeof(query), at);
  count = 2;
  if (ok && mService.hasSrv) {
    // The SRV came without its host's address: ask for that too.
    ok = PutQuestion(mService.host, kTypeAAAA, query, sizeof(query), at);
    count++;
  }
  // Fails when the names do not fit in kMaxQuery; nothing is sent then.
  VerifyOrReturnError(ok, CHIP_ERROR_BUFFER_TOO_SMALL);
  Encoding::PutBE16(query + 4, count);
  // Counted before the send, so a send that fails still uses up one of the kQueries tries.
  mQueriesSent++;
  return Advertiser::Instance().SendQuery(query, at);
}

void Resolver::HandleTimer(System::Layer*, void* context) {
  auto* self = static_cast<Resolver*>(context);
  if (self->mCallback == nullptr) {
    return;
  }
  // The first query goes out at the start (count 1) and the ticks at 1 s and 2 s send the second
  // and third. The tick at 3 s finds 3 >= kQueries and fails with a timeout.
  if (self->mQueriesSent >= kQueries) {
    self->Finish(false, CHIP_ERROR_TIMEOUT);
    return;
  }
  const CHIP_ERROR err = self->SendQuery();
  // A failed resend is only logged; the timer is still re-armed, so the resolution runs on to its
  // timeout.
  if (err != CHIP_NO_ERROR) {
    ChipLogDetail(Discovery, "mDNS query for %s not sent: %s", self->mInstance, err.AsString());
  }
  (void)DeviceLayer::SystemLayer().StartTimer(
      System::Clock::Timeout(kQueryIntervalMs), HandleTimer, self);
}

void Resolver::OnResponse(const uint8_t* message, size_t length) {
  if (mCallback == nullptr) {
    return;
  }
  // mService keeps what earlier messages gave; ParseResponse adds to it and leaves it untouched
  // when this message is malformed.
  const CHIP_ERROR err = ParseResponse(message, length, mInstance, mService);
  if (err != CHIP_NO_ERROR) {
    ChipLogDetail(Discovery, "Dropped a malformed mDNS response: %s", err.AsString());
    return;
  }
  // Completion needs the SRV and an address; a TXT record is not required.
  if (mService.Complete()) {
    Finish(true, CHIP_NO_ERROR);
  }
}

void Resolver::Finish(bool resolved, CHIP_ERROR error) {
  // The callback is saved because Cancel clears mCallback; the timer and the registration are gone
  // before the callback runs.
  Callback* callback = mCallback;
  Cancel();
  if (resolved) {
    callback->OnNodeResolved(mService);
  } else {
    callback->OnNodeNotResolved(error);
  }
}

}  // namespace Dnssd
}  // namespace chip
