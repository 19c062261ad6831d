// The command "matter": the data model by hand (read, write, invoke) and a summary of the
// device's Matter state. Requests are carried out on the Matter thread.
#include "services/matter/matter_cli.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "matter/app/DataModelProvider.h"
#include "matter/app/server/Server.h"
#include "matter/core/CHIPMem.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/platform/ConfigurationManager.h"
#include "matter/platform/PlatformManager.h"
#include "qoro/core/allocator.h"
#include "qoro/core/semaphore.h"

namespace {

// Containers on the firmware heap.
using String = std::basic_string<char, std::char_traits<char>, QoroAllocator<char>>;
using Bytes = std::vector<uint8_t, QoroAllocator<uint8_t>>;
using WordList = std::vector<String, QoroAllocator<String>>;

using chip::Protocols::InteractionModel::ClusterStatusCode;
using chip::Protocols::InteractionModel::Status;

constexpr size_t kMaxTlv = 1024;
constexpr size_t kChallengeLength = 16;

enum class Op : uint8_t { kInfo, kRead, kWrite, kInvoke };

struct Request {
  Op op = Op::kInfo;
  chip::FabricIndex fabric = chip::kUndefinedFabricIndex;
  chip::EndpointId endpoint = 0;
  uint32_t cluster = 0;
  uint32_t item = 0;  // attribute or command
  Bytes tlv;
  // Results.
  String text;
  QoroSemaphore* done = nullptr;
};

// Writes two lowercase digits per byte, high nibble first, with no separators. For example, {0x1F,
// 0xA0} gives "1fa0", and a length of 0 gives an empty string.
String Hex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  String out;
  for (size_t i = 0; i < length; i++) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

// Formats the status as one CRLF-terminated line, adding the cluster-specific code only when there
// is one. Run also passes plain Status values here, and they convert to ClusterStatusCode.
String StatusText(const ClusterStatusCode& status) {
  char text[48];
  if (status.HasClusterSpecificCode()) {
    snprintf(text,
             sizeof(text),
             "status 0x%02X cluster 0x%02X\r\n",
             static_cast<unsigned>(status.GetStatus()),
             status.GetClusterSpecificCode());
  } else {
    snprintf(text, sizeof(text), "status 0x%02X\r\n", static_cast<unsigned>(status.GetStatus()));
  }
  return text;
}

// With no fabric given, the subject is a PASE commissioning session with no node set. Otherwise it
// is CASE with the node ID of that fabric's table entry, or kUndefinedNodeId if the index names no
// fabric.
chip::Access::SubjectDescriptor Subject(chip::FabricIndex fabric) {
  chip::Access::SubjectDescriptor subject;
  subject.fabricIndex = fabric;
  if (fabric == chip::kUndefinedFabricIndex) {
    subject.authMode = chip::Access::AuthMode::kPase;
    subject.isCommissioning = true;
  } else {
    subject.authMode = chip::Access::AuthMode::kCase;
    const chip::FabricInfo* info =
        chip::Server::GetInstance().GetFabricTable().FindFabricWithIndex(fabric);
    subject.subject = info != nullptr ? info->GetNodeId() : chip::kUndefinedNodeId;
  }
  return subject;
}

// Answers of a command invoked from here.
class CliCommandHandler final : public chip::app::CommandHandler {
 public:
  // The DRBG status is discarded.
  explicit CliCommandHandler(chip::FabricIndex fabric) : mFabric(fabric) {
    (void)chip::Crypto::DRBG_get_bytes(mChallenge, sizeof(mChallenge));
  }
  // Each status is appended as its own line, so several statuses from one invoke accumulate in
  // mText in call order. The context string is ignored.
  void AddStatus(const chip::app::ConcreteCommandPath&,
                 const ClusterStatusCode& status,
                 const char*) override {
    mText += StatusText(status);
  }
  chip::FabricIndex GetAccessingFabricIndex() const override { return mFabric; }
  // Access checks during the invoke see the same identity that Subject builds for writes: PASE
  // without -f, CASE with it.
  chip::Access::SubjectDescriptor GetSubjectDescriptor() const override { return Subject(mFabric); }
  chip::ByteSpan GetAttestationChallenge() const override {
    return chip::ByteSpan(mChallenge, sizeof(mChallenge));
  }
  // Every invoke from here reports itself as timed.
  bool IsTimedInvoke() const override { return true; }
  // Run calls this once, after Invoke returns, and moves the accumulated lines into the request.
  String Take() { return std::move(mText); }

 protected:
  // Encodes the response with an anonymous tag into a kMaxTlv heap buffer and appends a "response
  // <id> <hex>" line. If allocation or encoding fails, the error is returned and nothing is
  // appended.
  CHIP_ERROR AddResponseData(const chip::app::ConcreteCommandPath&,
                             chip::CommandId response_id,
                             const ResponseEncoder& encoder) override {
    chip::Platform::ScopedMemoryBuffer<uint8_t> buffer;
    VerifyOrReturnError(buffer.Alloc(kMaxTlv), CHIP_ERROR_NO_MEMORY);
    chip::TLV::TLVWriter writer;
    writer.Init(buffer.Get(), kMaxTlv);
    ReturnErrorOnFailure(encoder.Encode(writer, chip::TLV::AnonymousTag()));
    char head[32];
    // %02lX pads to at least two digits, so response ID 1 prints as "response 0x01 ".
    snprintf(head, sizeof(head), "response 0x%02lX ", static_cast<unsigned long>(response_id));
    mText += head + Hex(buffer.Get(), writer.GetLengthWritten()) + "\r\n";
    return CHIP_NO_ERROR;
  }

 private:
  chip::FabricIndex mFabric;
  uint8_t mChallenge[kChallengeLength] = {};
  String mText;
};

// Runs on the Matter thread and reads the OnOff attributes of endpoint 1. The switch and start-up
// lines are left out when their Get fails.
String Info() {
  String out;
  char line[160];
  namespace OnOff = chip::app::Clusters::OnOff;
  bool on = false;
  if (OnOff::Attributes::OnOff::Get(1, &on) == Status::Success) {
    out += String("switch: ") + (on ? "on" : "off") + "\r\n";
  }
  chip::app::DataModel::Nullable<OnOff::StartUpOnOffEnum> mode;
  if (OnOff::Attributes::StartUpOnOff::Get(1, mode) == Status::Success) {
    static const char* const kModes[] = {"off", "on", "toggle"};
    // A null start-up value maps to 3, which selects "previous". Values 0 to 2 index kModes, and
    // anything from 3 upward also prints "previous".
    const unsigned value = mode.IsNull() ? 3 : static_cast<unsigned>(mode.Value());
    out += String("start-up: ") + (value < 3 ? kModes[value] : "previous") + "\r\n";
  }
  chip::FabricTable& fabrics = chip::Server::GetInstance().GetFabricTable();
  snprintf(line, sizeof(line), "fabrics: %u\r\n", fabrics.FabricCount());
  out += line;
  // The 64-bit node and fabric IDs are printed as two 32-bit halves, because unsigned long may be
  // only 32 bits. The label is not NUL-terminated, so it is printed with %.*s and its span length.
  fabrics.ForEachFabric([&](const chip::FabricInfo& info) {
    const chip::CharSpan label = info.GetFabricLabel();
    snprintf(line,
             sizeof(line),
             "fabric %u: node 0x%08lX%08lX fabric 0x%08lX%08lX vendor 0x%04X label \"%.*s\"\r\n",
             info.GetFabricIndex(),
             static_cast<unsigned long>(info.GetNodeId() >> 32),
             static_cast<unsigned long>(info.GetNodeId()),
             static_cast<unsigned long>(info.GetFabricId() >> 32),
             static_cast<unsigned long>(info.GetFabricId()),
             static_cast<unsigned>(info.GetVendorId()),
             static_cast<int>(label.size()),
             label.data());
    out += line;
  });
  const chip::CommissioningWindowManager& window =
      chip::Server::GetInstance().GetCommissioningWindowManager();
  static const char* const kWindow[] = {"closed", "enhanced", "basic"};
  const auto status = static_cast<unsigned>(window.CommissioningWindowStatusForCluster());
  // A window status outside the three known values prints "?".
  snprintf(line, sizeof(line), "window: %s\r\n", status < 3 ? kWindow[status] : "?");
  out += line;
  uint32_t boots = 0;
  // The boot count line is omitted when the configuration manager reports an error.
  if (chip::DeviceLayer::ConfigurationMgr().GetRebootCount(boots) == CHIP_NO_ERROR) {
    snprintf(line, sizeof(line), "boot count: %lu\r\n", static_cast<unsigned long>(boots));
    out += line;
  }
  return out;
}

// On the Matter thread.
void Run(intptr_t arg) {
  // This is the same Request object whose address matter_cli_command passed to ScheduleWork. It
  // lives on that caller's stack, which stays blocked until done is released.
  auto* request = reinterpret_cast<Request*>(arg);
  auto& provider = chip::app::CodegenDataModelProvider::Instance();
  switch (request->op) {
    case Op::kInfo:
      request->text = Info();
      break;
    case Op::kRead: {
      chip::Platform::ScopedMemoryBuffer<uint8_t> buffer;
      // Every break in this switch still reaches the release below, so the waiting caller wakes
      // even on failure.
      if (!buffer.Alloc(kMaxTlv)) {
        request->text = "out of memory\r\n";
        break;
      }
      chip::TLV::TLVWriter writer;
      writer.Init(buffer.Get(), kMaxTlv);
      const chip::app::ConcreteReadAttributePath path(
          request->endpoint, request->cluster, request->item);
      // The last argument is true only when -f was given, so reads are filtered by fabric only for
      // a named fabric.
      chip::app::AttributeValueEncoder encoder(writer,
                                               chip::TLV::AnonymousTag(),
                                               request->fabric,
                                               path,
                                               request->fabric != chip::kUndefinedFabricIndex);
      const Status status = provider.ReadAttribute(path, encoder);
      request->text = StatusText(status);
      if (status == Status::Success) {
        request->text += "value " + Hex(buffer.Get(), writer.GetLengthWritten()) + "\r\n";
      }
      break;
    }
    case Op::kWrite: {
      chip::TLV::TLVReader reader;
      reader.Init(request->tlv.data(), request->tlv.size());
      // Next must position the reader on the first element, so malformed bytes are rejected here
      // before any write happens.
      if (reader.Next() != CHIP_NO_ERROR) {
        request->text = "the value is not TLV\r\n";
        break;
      }
      chip::app::ConcreteDataAttributePath path(request->endpoint, request->cluster, request->item);
      // A top-level array writes the whole list at once with ReplaceAll. Any other type is a plain
      // attribute write.
      if (reader.GetType() == chip::TLV::kTLVType_Array) {
        path.mListOp = chip::app::ConcreteDataAttributePath::ListOperation::ReplaceAll;
      }
      chip::app::AttributeValueDecoder decoder(reader, Subject(request->fabric));
      request->text = StatusText(provider.WriteAttribute(path, decoder));
      break;
    }
    case Op::kInvoke: {
      // No fields: an empty structure.
      static const uint8_t kEmpty[] = {0x15, 0x18};
      const uint8_t* fields = request->tlv.empty() ? kEmpty : request->tlv.data();
      const size_t length = request->tlv.empty() ? sizeof(kEmpty) : request->tlv.size();
      chip::TLV::TLVReader reader;
      reader.Init(fields, length);
      if (reader.Next() != CHIP_NO_ERROR) {
        request->text = "the fields are not TLV\r\n";
        break;
      }
      // The handler lives only on this stack frame. Whatever statuses and responses Invoke reports
      // are collected in it, and an invoke that reports none leaves the text empty.
      CliCommandHandler handler(request->fabric);
      provider.Invoke(
          chip::app::ConcreteCommandPath(request->endpoint, request->cluster, request->item),
          reader,
          handler);
      request->text = handler.Take();
      break;
    }
  }
  // This must stay the last use of the request: once it is released, the caller prints the text
  // and its stack frame goes away.
  qoro_semaphore_release(request->done);
}

// Splits on space, tab, CR and LF, collapsing runs of them. For example, "read  1\t6 0" gives
// {"read", "1", "6", "0"}, and blank text gives an empty list.
WordList Words(const char* text) {
  WordList words;
  String word;
  for (const char* p = text;; p++) {
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
      if (*p == '\0') {
        return words;
      }
    } else {
      word.push_back(*p);
    }
  }
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "0x0006" gives 6 and "08" fails at the
// '8'. Empty text is rejected explicitly, overflow fails through errno, and values above max fail.
bool Number(const String& text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = strtoul(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0' && errno == 0 && out <= max;
}

// Takes an even number of hex digits making at most kMaxTlv bytes, so "1fA0" gives {0x1F, 0xA0}.
// The isxdigit test rejects pairs such as "+f" or " f" that strtoul would accept. On failure, out
// may already hold some bytes.
bool HexBytes(const String& text, Bytes& out) {
  if (text.size() % 2 != 0 || text.size() / 2 > kMaxTlv) {
    return false;
  }
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char pair[3] = {text[i], text[i + 1], '\0'};
    char* end = nullptr;
    const unsigned long value = strtoul(pair, &end, 16);
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0]))) {
      return false;
    }
    out.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

void Usage() {
  printf("Usage:\r\n");
  printf("matter info\r\n");
  printf("matter read [-f <fabric>] <endpoint> <cluster> <attribute>\r\n");
  printf("matter write [-f <fabric>] <endpoint> <cluster> <attribute> <TLV in hex>\r\n");
  printf("matter invoke [-f <fabric>] <endpoint> <cluster> <command> [<TLV in hex>]\r\n");
  // Command output ends with a RET line: 1 for usage, Matter not running and busy, 0 only after
  // Run has carried out the request.
  printf("RET: 1\r\n");
}

// The first word picks the operation, and info takes no further words. An optional "-f <fabric>"
// comes next, followed by endpoint, cluster and attribute or command, then hex TLV. For example,
// "invoke -f 2 1 6 1" sets fabric 2, endpoint 1, cluster 6 and command 1, with no fields.
bool Parse(const WordList& words, Request& request) {
  if (words.empty()) {
    return false;
  }
  if (words[0] == "info") {
    request.op = Op::kInfo;
    return words.size() == 1;
  }
  if (words[0] == "read") {
    request.op = Op::kRead;
  } else if (words[0] == "write") {
    request.op = Op::kWrite;
  } else if (words[0] == "invoke") {
    request.op = Op::kInvoke;
  } else {
    return false;
  }
  size_t next = 1;
  unsigned long value = 0;
  // "-f" is recognised only when a value follows it. "read -f" on its own falls through, and "-f"
  // then fails as the endpoint number.
  if (words.size() > 2 && words[1] == "-f") {
    if (!Number(words[2], chip::kMaxValidFabricIndex, value)) {
      return false;
    }
    request.fabric = static_cast<chip::FabricIndex>(value);
    next = 3;
  }
  const size_t args = words.size() - next;
  // Read takes exactly 3 arguments, write exactly 4, and invoke 3 or 4, where the fourth is the
  // command's fields.
  const size_t needed = request.op == Op::kRead ? 3 : request.op == Op::kWrite ? 4 : 3;
  if (args < needed || args > (request.op == Op::kRead ? 3u : 4u)) {
    return false;
  }
  if (!Number(words[next], 0xFFFE, value)) {
    return false;
  }
  request.endpoint = static_cast<chip::EndpointId>(value);
  if (!Number(words[next + 1], 0xFFFFFFFF, value)) {
    return false;
  }
  request.cluster = static_cast<uint32_t>(value);
  if (!Number(words[next + 2], 0xFFFFFFFF, value)) {
    return false;
  }
  request.item = static_cast<uint32_t>(value);
  if (args == 4 && !HexBytes(words[next + 3], request.tlv)) {
    return false;
  }
  return true;
}

}  // namespace

// Parses first, then checks that the server is running, then hands the request to the Matter
// thread and waits on done. The semaphore is only allocated after the early returns, so they have
// nothing to free.
extern "C" void matter_cli_command(PipeSide*, QoroString* args, void*) {
  Request request;
  if (!Parse(Words(qoro_string_get_cstr(args)), request)) {
    Usage();
    return;
  }
  if (!chip::Server::GetInstance().IsInitialized()) {
    printf("Matter is not running\r\nRET: 1\r\n");
    return;
  }
  request.done = qoro_semaphore_alloc(1, 0);
  const CHIP_ERROR err =
      chip::DeviceLayer::PlatformMgr().ScheduleWork(Run, reinterpret_cast<intptr_t>(&request));
  // When scheduling fails, Run never runs, so done is freed without being waited on.
  if (err != CHIP_NO_ERROR) {
    printf("Matter is busy\r\nRET: 1\r\n");
  } else {
    // The loop runs for ever once the server is up: the request is carried out.
    qoro_semaphore_acquire(request.done, QoroWaitForever);
    printf("%s", request.text.c_str());
    printf("RET: 0\r\n");
  }
  qoro_semaphore_free(request.done);
}
