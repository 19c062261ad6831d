// Interoperability of the device's Matter stack with matter.js, an implementation nobody here
// wrote: TLV both ways, onboarding codes, SPAKE2+ in both roles, operational certificates (with
// OpenSSL checking the X.509 form) and secured messages both ways. The matter.js side is
// interop.mjs, run with Node for each step.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "matter/core/CodeUtils.h"
#include "matter/credentials/CHIPCert.h"
#include "matter/crypto/CHIPCryptoPAL.h"
#include "matter/setup_payload/SetupPayload.h"
#include "matter/testing/matter_test_util.h"
#include "matter/tlv/TLV.h"
#include "matter/transport/CryptoContext.h"
#include "qoro_hal/qoro_hal_random.h"

// Overrides the harness's empty weak hook: the HAL random source is set up on the reset context
// before the scheduler starts, ahead of the DRBG draws the tests below make on runtime threads.
void qoro_test_before_scheduler() { qoro_hal_random_init(); }

namespace {

using namespace chip;
using json = nlohmann::json;
using matter_test::Hex;
using matter_test::ToHex;

// Runs `interop.mjs command` with `request` on its standard input; returns its answer.
json MatterJs(const std::string& command, const json& request) {
  // The request goes through a temporary file fed to node as standard input; mkstemp fills in the
  // six X's in place, so input_path then names that file, which is unlinked once node has exited.
  char input_path[] = "/tmp/matter_js_requestXXXXXX";
  const int fd = mkstemp(input_path);
  EXPECT_GE(fd, 0);
  const std::string text = request.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  const std::string shell =
      std::string("node ") + MATTER_JS_DIR + "/interop.mjs " + command + " < " + input_path;
  // Only node's standard output comes back through the pipe; its standard error goes to the test's
  // own stderr.
  FILE* pipe = popen(shell.c_str(), "r");
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    output.append(buf, n);
  }
  const int status = pclose(pipe);
  unlink(input_path);
  EXPECT_EQ(status, 0) << command << ": " << output;
  // The answer is the JSON after the last marker line, so anything the script prints earlier is
  // skipped; 11 is the marker's length with its newline. On failure an empty object comes back, so
  // the callers' value() lookups yield their defaults and the test continues with failures instead
  // of throwing.
  const size_t marker = output.rfind("@@RESULT@@\n");
  if (status != 0 || marker == std::string::npos) {
    ADD_FAILURE() << "no answer from matter.js for " << command;
    return json::object();
  }
  return json::parse(output.substr(marker + 11));
}

// ---- TLV ---------------------------------------------------------------------------------

// A canonical line per element, "tag|type|value|width", as interop.mjs prints matter.js's view.
// Profile tags carry matter.js's profile number: the 32 bits that follow the control byte.
std::string TagText(TLV::Tag tag) {
  if (tag == TLV::AnonymousTag()) {
    return "anon";
  }
  // Context tags print as "ctx:N" with N the tag number, 0 to 255 in the table.
  if (TLV::IsContextTag(tag)) {
    return "ctx:" + std::to_string(TLV::TagNumFromTag(tag));
  }
  // Example: profile number 1 with vendor id 2 prints as "prof:65538:N", since (1 << 16) | 2 =
  // 65538.
  const uint32_t wire_profile =
      (static_cast<uint32_t>(TLV::ProfileNumFromTag(tag)) << 16) | TLV::VendorIdFromTag(tag);
  return "prof:" + std::to_string(wire_profile) + ":" + std::to_string(TLV::TagNumFromTag(tag));
}

// Inverse of TagText: a line that is neither "anon" nor "ctx:" is read as "prof:", so the search
// for the second colon starts at index 5, right after that prefix. Example "prof:0:100000": the
// colon is at 6, the profile field is "0" and the tag number 100000.
TLV::Tag ParseTag(const std::string& text) {
  if (text == "anon") {
    return TLV::AnonymousTag();
  }
  if (text.rfind("ctx:", 0) == 0) {
    return TLV::ContextTag(static_cast<uint8_t>(std::stoul(text.substr(4))));
  }
  const size_t colon = text.find(':', 5);
  const uint32_t wire_profile = static_cast<uint32_t>(std::stoul(text.substr(5, colon - 5)));
  const uint32_t num = static_cast<uint32_t>(std::stoul(text.substr(colon + 1)));
  // The low 16 bits go first and the high 16 second, the split TagText builds with the vendor id
  // low and the profile number high.
  return TLV::ProfileTag(
      static_cast<uint16_t>(wire_profile), static_cast<uint16_t>(wire_profile >> 16), num);
}

// The double's 8 bytes in memory order as hex, so float values are compared bit for bit rather
// than numerically.
std::string DoubleHex(double value) {
  uint8_t bytes[8];
  memcpy(bytes, &value, 8);
  return ToHex(bytes, 8);
}

// Empty fields are kept: "ctx:17|utf8||0" splits into "ctx:17", "utf8", "" and "0". A line without
// a bar gives one part, since substr with npos takes the rest.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    parts.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) {
      return parts;
    }
    start = bar + 1;
  }
}

std::string StripWidth(const std::string& line) { return line.substr(0, line.rfind('|')); }

// Writes the elements of `lines` with our writer (integers in their smallest form).
std::vector<uint8_t> WriteLines(const std::vector<std::string>& lines) {
  // Room for the table's 70000-byte byte string and 300-byte text besides the small elements; the
  // vector is trimmed to the encoded length at the end.
  std::vector<uint8_t> buf(200000);
  TLV::TLVWriter writer;
  writer.Init(buf.data(), buf.size());
  // The enclosing container type that each StartContainer saves; the matching "end" line pops it
  // so EndContainer restores the writer to it.
  std::vector<TLV::TLVType> outer;
  for (const std::string& line : lines) {
    const auto p = Split(line);
    const TLV::Tag tag = ParseTag(p[0]);
    const std::string& type = p[1];
    CHIP_ERROR err = CHIP_NO_ERROR;
    // Integers go in as 64-bit values and the writer chooses the encoded width, so the line's
    // width field is only read for floats.
    if (type == "int") {
      err = writer.Put(tag, static_cast<int64_t>(std::stoll(p[2])));
    } else if (type == "uint") {
      err = writer.Put(tag, static_cast<uint64_t>(std::stoull(p[2])));
    } else if (type == "bool") {
      err = writer.PutBoolean(tag, p[2] == "true");
    } else if (type == "float") {
      // The value field is the hex of a double; width code 2 writes it narrowed to a 4-byte float,
      // any other code as an 8-byte double.
      double value;
      const auto bytes = Hex(p[2]);
      memcpy(&value, bytes.data(), 8);
      err = p[3] == "2" ? writer.Put(tag, static_cast<float>(value)) : writer.Put(tag, value);
    } else if (type == "utf8") {
      const auto bytes = Hex(p[2]);
      err = writer.PutString(tag, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (type == "bytes") {
      const auto bytes = Hex(p[2]);
      err = writer.PutBytes(tag, bytes.data(), bytes.size());
    } else if (type == "null") {
      err = writer.PutNull(tag);
    } else if (type == "struct" || type == "array" || type == "list") {
      const TLV::TLVType container = type == "struct"  ? TLV::kTLVType_Structure
                                     : type == "array" ? TLV::kTLVType_Array
                                                       : TLV::kTLVType_List;
      outer.emplace_back();
      err = writer.StartContainer(tag, container, outer.back());
    } else if (type == "end") {
      err = writer.EndContainer(outer.back());
      outer.pop_back();
    }
    // A type name that no branch matches writes nothing and still passes this check.
    EXPECT_EQ(err, CHIP_NO_ERROR) << line;
  }
  EXPECT_EQ(writer.Finalize(), CHIP_NO_ERROR);
  buf.resize(writer.GetLengthWritten());
  return buf;
}

// Reads every element with our reader into canonical lines (with the encoded width).
std::vector<std::string> ReadLines(const std::vector<uint8_t>& tlv) {
  std::vector<std::string> lines;
  TLV::TLVReader reader;
  reader.Init(tlv.data(), tlv.size());
  std::vector<TLV::TLVType> outer;
  for (;;) {
    // END_OF_TLV inside a container closes it and yields an "anon|end||" line, the form the table
    // uses for ends; at the top level it ends the walk.
    CHIP_ERROR err = reader.Next();
    if (err == CHIP_END_OF_TLV) {
      if (outer.empty()) {
        return lines;
      }
      EXPECT_EQ(reader.ExitContainer(outer.back()), CHIP_NO_ERROR);
      outer.pop_back();
      lines.push_back("anon|end||");
      continue;
    }
    if (!err.IsSuccess()) {
      ADD_FAILURE() << "reader: " << err.Format();
      return lines;
    }
    // The low two bits of the element type are the width code: 0, 1, 2, 3 for 1, 2, 4, 8 bytes of
    // value or of a string's length, so 300 prints 1 and a 70000-byte string prints 2. Boolean and
    // null lines leave the width empty, as in the table.
    const uint8_t element = static_cast<uint8_t>(reader.GetElementType());
    const std::string width = std::to_string(element & 0x03);
    std::string line = TagText(reader.GetTag()) + "|";
    switch (reader.GetType()) {
      case TLV::kTLVType_SignedInteger: {
        int64_t v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += "int|" + std::to_string(v) + "|" + width;
        break;
      }
      case TLV::kTLVType_UnsignedInteger: {
        uint64_t v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += "uint|" + std::to_string(v) + "|" + width;
        break;
      }
      case TLV::kTLVType_Boolean: {
        bool v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += std::string("bool|") + (v ? "true" : "false") + "|";
        break;
      }
      case TLV::kTLVType_FloatingPointNumber: {
        double v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += "float|" + DoubleHex(v) + "|" + width;
        break;
      }
      case TLV::kTLVType_UTF8String: {
        CharSpan v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += "utf8|" + ToHex(reinterpret_cast<const uint8_t*>(v.data()), v.size()) + "|" + width;
        break;
      }
      case TLV::kTLVType_ByteString: {
        ByteSpan v;
        EXPECT_EQ(reader.Get(v), CHIP_NO_ERROR);
        line += "bytes|" + ToHex(v.data(), v.size()) + "|" + width;
        break;
      }
      case TLV::kTLVType_Null:
        line += "null||";
        break;
      // Any other type is taken as a container, named struct, array or else list; it is entered
      // and its outer type pushed so the END_OF_TLV branch can leave it.
      default: {
        const TLV::TLVType type = reader.GetType();
        line += std::string(type == TLV::kTLVType_Structure ? "struct"
                            : type == TLV::kTLVType_Array   ? "array"
                                                            : "list") +
                "||";
        outer.emplace_back();
        EXPECT_EQ(reader.EnterContainer(outer.back()), CHIP_NO_ERROR);
      }
    }
    lines.push_back(line);
  }
}

// Integers sit at each width boundary (42 needs one byte, 300 two, 70000 four, 2^40 and the 64-bit
// extremes eight); 1.5 is exact as a 4-byte float while -17.9 stays a double; strings of 300 and
// 70000 bytes push the length field to widths 1 and 2. Nesting, the largest context tag 255,
// profile tags and an empty struct follow, and the last line closes the outer struct.
std::vector<std::string> TlvTable() {
  // Seven bytes of UTF-8 that are not all ASCII, as hex.
  const std::string utf8 = ToHex(reinterpret_cast<const uint8_t*>("Tsch\xc3\xbcs"), 7);
  return {
      "anon|struct||",
      "ctx:0|uint|42|0",
      "ctx:1|uint|300|1",
      "ctx:2|uint|70000|2",
      "ctx:3|uint|1099511627776|3",
      "ctx:4|uint|18446744073709551615|3",
      "ctx:5|int|-5|0",
      "ctx:6|int|-300|1",
      "ctx:7|int|-70000|2",
      "ctx:8|int|-1099511627776|3",
      "ctx:9|int|-9223372036854775808|3",
      "ctx:10|int|127|0",
      "ctx:11|bool|true|",
      "ctx:12|bool|false|",
      "ctx:13|float|" + DoubleHex(1.5f) + "|2",
      "ctx:14|float|" + DoubleHex(-17.9) + "|3",
      "ctx:15|utf8|" + utf8 + "|0",
      "ctx:16|utf8|" + ToHex(std::vector<uint8_t>(300, 'a')) + "|1",
      "ctx:17|utf8||0",
      "ctx:18|bytes|00ff10|0",
      "ctx:19|bytes|" + ToHex(std::vector<uint8_t>(70000, 0x5A)) + "|2",
      "ctx:20|null||",
      "ctx:21|array||",
      "anon|uint|1|0",
      "anon|int|-1|0",
      "anon|struct||",
      "anon|end||",
      "anon|end||",
      "ctx:22|list||",
      "ctx:1|null||",
      "anon|bool|true|",
      "ctx:255|utf8|" + utf8 + "|0",
      "anon|end||",
      "prof:0:1|uint|7|0",
      "prof:0:100000|uint|7|0",
      "prof:3740139505:1|uint|7|0",
      "ctx:23|struct||",
      "anon|end||",
      "anon|end||",
  };
}

TEST(MatterJsInterop, TlvWrittenByUsDecodesInMatterJs) {
  const auto table = TlvTable();
  const auto ours = WriteLines(table);
  const json answer = MatterJs("tlv-decode", {{"hex", ToHex(ours)}});
  const auto theirs = answer.value("lines", std::vector<std::string>());
  // The sizes must agree before indexing; each trace is cut to 80 characters because the longest
  // line carries 140000 hex digits.
  ASSERT_EQ(theirs.size(), table.size());
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].substr(0, 80));
    // Our writer picks the smallest width; the table's widths are those smallest widths.
    EXPECT_EQ(theirs[i], table[i]);
  }
}

TEST(MatterJsInterop, TlvWrittenByMatterJsDecodesInOurReader) {
  // Inserted before the last line, so the extra elements sit inside the outer struct ahead of its
  // closing end; each one names a width above the smallest, such as an 8-byte length for a 2-byte
  // string.
  auto table = TlvTable();
  // matter.js writes the widths it is given: lengths and integers wider than needed too.
  table.insert(table.end() - 1,
               {"ctx:24|bytes|0102|3",
                "ctx:25|uint|5|3",
                "ctx:26|int|-2|2",
                "ctx:27|utf8|41|1",
                "ctx:28|float|" + DoubleHex(0.25) + "|3"});
  const json answer = MatterJs("tlv-encode", {{"lines", table}});
  // A missing "hex" gives an empty buffer, whose reader yields no lines, so the size check below
  // fails instead of crashing.
  const auto lines = ReadLines(Hex(answer.value("hex", "")));
  ASSERT_EQ(lines.size(), table.size());
  for (size_t i = 0; i < table.size(); i++) {
    SCOPED_TRACE(table[i].substr(0, 80));
    EXPECT_EQ(lines[i], table[i]);
  }
}

// ---- onboarding codes ------------------------------------------------------------------------

TEST(MatterJsInterop, OnboardingCodesDecodeToTheSetupInMatterJs) {
  struct Case {
    uint16_t vid, pid, discriminator;
    uint32_t pin;
    CommissioningFlow flow;
    uint8_t flags;
  };
  // Discriminators 0 and 0xFFF are the 12-bit extremes; vendor, product, passcode, flow and
  // discovery flags vary between cases.
  const Case cases[] = {
      {0xFFF1, 0x8000, 3840, 20202021, CommissioningFlow::kStandard, 0x04},
      {0xFFF1, 0x8001, 0, 1, CommissioningFlow::kStandard, 0x04},
      {0xFFF1, 0x8001, 0xFFF, 99999998, CommissioningFlow::kStandard, 0x04},
      {0xFFF2, 0x0001, 0x100, 12345679, CommissioningFlow::kUserActionRequired, 0x06},
      {0xFFF4, 0xFFFF, 0xABC, 87654320, CommissioningFlow::kCustom, 0x02},
      {0x0001, 0x0000, 0x0FF, 2, CommissioningFlow::kStandard, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    PayloadContents payload;
    payload.vendorID = c.vid;
    payload.productID = c.pid;
    payload.discriminator.SetLongValue(c.discriminator);
    payload.setUpPINCode = c.pin;
    payload.commissioningFlow = c.flow;
    char qr[64];
    char manual[32];
    MutableCharSpan qr_span(qr);
    MutableCharSpan manual_span(manual);
    ASSERT_EQ(GetQRCode(qr_span, payload, RendezvousInformationFlags(c.flags)), CHIP_NO_ERROR);
    ASSERT_EQ(GetManualPairingCode(manual_span, payload, RendezvousInformationFlags(c.flags)),
              CHIP_NO_ERROR);
    const json answer = MatterJs("onboarding", {{"qr", qr}, {"manual", manual}});
    const json& q = answer["qr"];
    // Each lookup defaults to -1, so a field matter.js leaves out fails the comparison rather than
    // throwing.
    EXPECT_EQ(q.value("vendorId", -1), c.vid);
    EXPECT_EQ(q.value("productId", -1), c.pid);
    EXPECT_EQ(q.value("discriminator", -1), c.discriminator);
    EXPECT_EQ(q.value("passcode", -1), static_cast<int64_t>(c.pin));
    EXPECT_EQ(q.value("flowType", -1), static_cast<int>(c.flow));
    EXPECT_EQ(q.value("discoveryCapabilities", -1), c.flags);
    const json& m = answer["manual"];
    EXPECT_EQ(m.value("passcode", -1), static_cast<int64_t>(c.pin));
    // The manual code carries only the top 4 of the 12 discriminator bits: 3840 >> 8 = 15, 0x100
    // >> 8 = 1, 0x0FF >> 8 = 0.
    EXPECT_EQ(m.value("shortDiscriminator", -1), c.discriminator >> 8);
    // The standard flow gives the 11-digit code without vendor and product; the other flows give
    // 21 digits that carry both.
    if (c.flow == CommissioningFlow::kStandard) {
      EXPECT_EQ(strlen(manual), 11u);
      EXPECT_TRUE(m["vendorId"].is_null());
    } else {
      EXPECT_EQ(strlen(manual), 21u);
      EXPECT_EQ(m.value("vendorId", -1), c.vid);
      EXPECT_EQ(m.value("productId", -1), c.pid);
    }
  }
}

// ---- SPAKE2+ ---------------------------------------------------------------------------------

constexpr uint32_t kPasscode = 20202021;
constexpr uint32_t kIterations = 1000;
const char kSaltHex[] = "5350414b453250204b65792053616c74";  // "SPAKE2P Key Salt"

// The bytes are drawn on a runtime thread, like every crypto call here; the mask clears bits of
// the first byte only, the most significant one once read as a big-endian number.
std::string RandomHex(size_t len, uint8_t top_mask = 0xFF) {
  std::vector<uint8_t> bytes(len);
  qoro_test_run([&] { ASSERT_EQ(Crypto::DRBG_get_bytes(bytes.data(), len), CHIP_NO_ERROR); });
  bytes[0] &= top_mask;
  return ToHex(bytes);
}

// Both roles of matter.js get the same passcode, salt and iteration count that our verifier is
// generated from.
json SpakeRequest(const std::string& context, const std::string& random) {
  return {{"passcode", kPasscode},
          {"salt", kSaltHex},
          {"iterations", kIterations},
          {"context", context},
          {"random", random}};
}

TEST(MatterJsInterop, Spake2pVerifierMatchesMatterJs) {
  const json answer = MatterJs(
      "spake-verifier", {{"passcode", kPasscode}, {"salt", kSaltHex}, {"iterations", kIterations}});
  std::string ours;
  qoro_test_run([&] {
    Crypto::Spake2pVerifier verifier;
    const auto salt = Hex(kSaltHex);
    ASSERT_EQ(verifier.Generate(kIterations, ByteSpan(salt.data(), salt.size()), kPasscode),
              CHIP_NO_ERROR);
    // w0 is a 32-byte scalar and L a 65-byte point; the two are compared concatenated against
    // matter.js's w0 and L.
    ours = ToHex(verifier.mW0, 32) + ToHex(verifier.mL, 65);
  });
  EXPECT_EQ(ours, answer.value("w0", "") + answer.value("L", ""));
}

TEST(MatterJsInterop, Spake2pOurVerifierAgainstMatterJsProver) {
  const std::string context = RandomHex(32);
  const std::string random = RandomHex(32, 0x7F);  // below the group order
  const json round1 = MatterJs("spake-prover", SpakeRequest(context, random));
  const auto X = Hex(round1.value("X", ""));
  ASSERT_EQ(X.size(), 65u);
  std::vector<uint8_t> Y(65), cB(32), Ke(16);
  // On the heap because its state must last across two runtime threads; a local in the first
  // lambda would be gone when that thread ends. The last lambda deletes it.
  Crypto::Spake2p_P256_SHA256_HKDF_HMAC* verifier = nullptr;
  qoro_test_run([&] {
    verifier = new Crypto::Spake2p_P256_SHA256_HKDF_HMAC();
    Crypto::Spake2pVerifier stored;
    const auto salt = Hex(kSaltHex);
    ASSERT_EQ(stored.Generate(kIterations, ByteSpan(salt.data(), salt.size()), kPasscode),
              CHIP_NO_ERROR);
    const auto ctx = Hex(context);
    ASSERT_EQ(verifier->Init(ctx.data(), ctx.size()), CHIP_NO_ERROR);
    // Null, zero-length prover and verifier identities, for both sides' transcripts.
    ASSERT_EQ(verifier->BeginVerifier(nullptr, 0, nullptr, 0, stored.mW0, 32, stored.mL, 65),
              CHIP_NO_ERROR);
    size_t y_len = Y.size(), cb_len = cB.size();
    // Round one takes matter.js's X and yields our Y; round two yields our confirmation cB.
    ASSERT_EQ(verifier->ComputeRoundOne(X.data(), X.size(), Y.data(), &y_len), CHIP_NO_ERROR);
    ASSERT_EQ(verifier->ComputeRoundTwo(X.data(), X.size(), cB.data(), &cb_len), CHIP_NO_ERROR);
  });
  // The second call repeats the context and random, so matter.js rebuilds the same prover, with
  // the same X, and continues from our Y to cA, cB and Ke.
  json request = SpakeRequest(context, random);
  request["Y"] = ToHex(Y);
  const json round2 = MatterJs("spake-prover", request);
  EXPECT_EQ(ToHex(cB), round2.value("cB", ""));
  qoro_test_run([&] {
    const auto cA = Hex(round2.value("cA", ""));
    // KeyConfirm checks matter.js's cA; the 16-byte Ke taken afterwards must equal matter.js's.
    EXPECT_EQ(verifier->KeyConfirm(cA.data(), cA.size()), CHIP_NO_ERROR);
    size_t ke_len = Ke.size();
    EXPECT_EQ(verifier->GetKeys(Ke.data(), &ke_len), CHIP_NO_ERROR);
    delete verifier;
  });
  EXPECT_EQ(ToHex(Ke), round2.value("Ke", ""));
}

TEST(MatterJsInterop, Spake2pOurProverAgainstMatterJsVerifier) {
  const std::string context = RandomHex(32);
  std::vector<uint8_t> X(65), cA(32), Ke(16);
  Crypto::Spake2p_P256_SHA256_HKDF_HMAC* prover = nullptr;
  qoro_test_run([&] {
    prover = new Crypto::Spake2p_P256_SHA256_HKDF_HMAC();
    uint8_t ws[2 * Crypto::kSpake2p_WS_Length];
    const auto salt = Hex(kSaltHex);
    // ComputeWS yields w0s and w1s back to back; BeginProver below takes them as the two 40-byte
    // halves.
    ASSERT_EQ(Crypto::Spake2pVerifier::ComputeWS(
                  kIterations, ByteSpan(salt.data(), salt.size()), kPasscode, ws, sizeof(ws)),
              CHIP_NO_ERROR);
    const auto ctx = Hex(context);
    ASSERT_EQ(prover->Init(ctx.data(), ctx.size()), CHIP_NO_ERROR);
    ASSERT_EQ(prover->BeginProver(nullptr, 0, nullptr, 0, ws, 40, ws + 40, 40), CHIP_NO_ERROR);
    size_t x_len = X.size();
    // The prover's round one takes no peer input and yields X.
    ASSERT_EQ(prover->ComputeRoundOne(nullptr, 0, X.data(), &x_len), CHIP_NO_ERROR);
  });
  // matter.js's verifier gets its own fresh random and answers X with Y, cB, cA and Ke.
  json request = SpakeRequest(context, RandomHex(32, 0x7F));
  request["X"] = ToHex(X);
  const json answer = MatterJs("spake-verifier-round", request);
  qoro_test_run([&] {
    const auto Y = Hex(answer.value("Y", ""));
    size_t ca_len = cA.size();
    // Round two takes Y and yields our cA, which must match the cA matter.js computed; KeyConfirm
    // then checks matter.js's cB.
    ASSERT_EQ(prover->ComputeRoundTwo(Y.data(), Y.size(), cA.data(), &ca_len), CHIP_NO_ERROR);
    const auto cB = Hex(answer.value("cB", ""));
    EXPECT_EQ(prover->KeyConfirm(cB.data(), cB.size()), CHIP_NO_ERROR);
    size_t ke_len = Ke.size();
    EXPECT_EQ(prover->GetKeys(Ke.data(), &ke_len), CHIP_NO_ERROR);
    delete prover;
  });
  EXPECT_EQ(ToHex(cA), answer.value("cA", ""));
  EXPECT_EQ(ToHex(Ke), answer.value("Ke", ""));
}

// ---- certificates ----------------------------------------------------------------------------

std::string RunShell(const std::string& command, int* status) {
  // Standard error is merged into the output so OpenSSL's messages appear in the failure text; the
  // status is pclose's wait status, 0 on a clean exit.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::string output;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    output.append(buf, n);
  }
  *status = pclose(pipe);
  return output;
}

TEST(MatterJsInterop, MatterJsCertificatesConvertToX509ThatOpenSslVerifies) {
  std::string public_key;
  qoro_test_run([&] {
    Crypto::P256Keypair keypair;
    ASSERT_EQ(keypair.Initialize(Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
    // 65 bytes of the uncompressed public key; matter.js issues the node certificate for it.
    public_key = ToHex(keypair.Pubkey().ConstBytes(), 65);
  });
  // The fabric id, 81985529216486895, is above 2^53, past which a JavaScript number does not hold
  // every integer; both ids go as decimal strings.
  const json answer = MatterJs(
      "certificates",
      {{"publicKey", public_key}, {"fabricId", "81985529216486895"}, {"nodeId", "12345678901234"}});
  const char* names[] = {"rcac", "icac", "noc"};
  char dir[] = "/tmp/matter_certsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::vector<uint8_t> tlv[3];
  // Index 0 is the root, 1 the intermediate and 2 the node certificate, in the order of names.
  Credentials::ChipCertificateData data[3];
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(names[i]);
    tlv[i] = Hex(answer.value(names[i], ""));
    ASSERT_FALSE(tlv[i].empty());
    // Both buffers start at the largest size allowed and are trimmed to what each conversion
    // wrote.
    std::vector<uint8_t> der(Credentials::kMaxDERCertLength);
    std::vector<uint8_t> back(Credentials::kMaxCHIPCertLength);
    qoro_test_run([&] {
      MutableByteSpan der_span(der.data(), der.size());
      ASSERT_EQ(
          Credentials::ConvertChipCertToX509Cert(ByteSpan(tlv[i].data(), tlv[i].size()), der_span),
          CHIP_NO_ERROR);
      der.resize(der_span.size());
      MutableByteSpan back_span(back.data(), back.size());
      ASSERT_EQ(Credentials::ConvertX509CertToChipCert(ByteSpan(der.data(), der.size()), back_span),
                CHIP_NO_ERROR);
      back.resize(back_span.size());
      // The decoded form is kept for the signature and field checks after the loop.
      ASSERT_EQ(Credentials::DecodeChipCert(ByteSpan(tlv[i].data(), tlv[i].size()), data[i]),
                CHIP_NO_ERROR);
    });
    EXPECT_EQ(ToHex(back), ToHex(tlv[i])) << "TLV -> DER -> TLV must be the identity";
    const std::string path = std::string(dir) + "/" + names[i];
    std::ofstream(path + ".der", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), der.size());
    int status;
    // Each DER file is turned into PEM and printed as text; the PEM files feed the chain check
    // below.
    const std::string text = RunShell("openssl x509 -inform DER -in " + path + ".der -out " + path +
                                          ".pem && openssl x509 -in " + path + ".pem -noout -text",
                                      &status);
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  }
  int status;
  // The root is the trust anchor, the intermediate is supplied as untrusted, and the node
  // certificate must verify through both.
  const std::string verify =
      RunShell(std::string("openssl verify -CAfile ") + dir + "/rcac.pem -untrusted " + dir +
                   "/icac.pem " + dir + "/noc.pem",
               &status);
  EXPECT_EQ(status, 0) << verify;
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  RunShell(std::string("rm -rf ") + dir, &status);

  qoro_test_run([&] {
    // Arguments are the certificate and its issuer: the root signs itself, the intermediate is
    // signed by the root, the node by the intermediate, and the node checked against the root must
    // fail.
    EXPECT_EQ(Credentials::VerifyCertSignature(data[0], data[0]), CHIP_NO_ERROR);
    EXPECT_EQ(Credentials::VerifyCertSignature(data[1], data[0]), CHIP_NO_ERROR);
    EXPECT_EQ(Credentials::VerifyCertSignature(data[2], data[1]), CHIP_NO_ERROR);
    EXPECT_EQ(Credentials::VerifyCertSignature(data[2], data[0]), CHIP_ERROR_INVALID_SIGNATURE);
  });
  NodeId node = 0;
  FabricId fabric = 0;
  // The node and fabric ids must come back as the numbers sent to matter.js, and the node
  // certificate must hold our public key.
  EXPECT_EQ(Credentials::ExtractNodeIdFabricIdFromOpCert(data[2], &node, &fabric), CHIP_NO_ERROR);
  EXPECT_EQ(node, 12345678901234u);
  EXPECT_EQ(fabric, 81985529216486895u);
  EXPECT_EQ(ToHex(data[2].mPublicKey.ConstBytes(), 65), public_key);
  EXPECT_TRUE(data[0].mIsCA);
  EXPECT_FALSE(data[2].mIsCA);
}

// ---- messages --------------------------------------------------------------------------------

const char kSessionSecret[] = "5e1aeff11c2198061dfcc6f7e612c3ef";

TEST(MatterJsInterop, SecuredMessagesDecryptBothWays) {
  // matter.js as the initiator of a passcode session encrypts; we, the responder, decrypt.
  const json encoded = MatterJs("message-encode",
                                {{"secret", kSessionSecret},
                                 {"sessionId", 0x1234},
                                 {"counter", 0x01020304},
                                 {"exchangeId", 0xBEEF},
                                 {"opcode", 0x08},
                                 {"payload", "15300104deadbeef18"},
                                 {"ackedCounter", 77}});
  auto message = Hex(encoded.value("message", ""));
  qoro_test_run([&] {
    CryptoContext context;
    const auto secret = Hex(kSessionSecret);
    // Keys derived from the shared secret with an empty salt, in the responder role, facing
    // matter.js as initiator.
    ASSERT_EQ(context.InitFromSecret(ByteSpan(secret.data(), secret.size()),
                                     ByteSpan(),
                                     CryptoContext::SessionInfoType::kSessionEstablishment,
                                     CryptoContext::SessionRole::kResponder),
              CHIP_NO_ERROR);
    PacketHeader header;
    PayloadHeader payload_header;
    ByteSpan payload;
    // A copy, because DecryptMessage works in place through the mutable span and the intact
    // message is decrypted afterwards.
    auto tampered = message;
    // One flipped bit, 20 bytes from the end, must make authentication fail.
    tampered[tampered.size() - 20] ^= 1;
    EXPECT_EQ(context.DecryptMessage(MutableByteSpan(tampered.data(), tampered.size()),
                                     kUndefinedNodeId,
                                     header,
                                     payload_header,
                                     payload),
              CHIP_ERROR_INTERNAL);
    ASSERT_EQ(context.DecryptMessage(MutableByteSpan(message.data(), message.size()),
                                     kUndefinedNodeId,
                                     header,
                                     payload_header,
                                     payload),
              CHIP_NO_ERROR);
    EXPECT_EQ(header.GetSessionId(), 0x1234);
    EXPECT_EQ(header.GetMessageCounter(), 0x01020304u);
    EXPECT_EQ(payload_header.GetExchangeID(), 0xBEEF);
    EXPECT_EQ(payload_header.GetMessageType(), 0x08);
    // Protocol, initiator flag, ack request and acked counter 77 all come from matter.js's
    // encoding.
    EXPECT_TRUE(payload_header.GetProtocolID() == Protocols::InteractionModel::Id);
    EXPECT_TRUE(payload_header.IsInitiator());
    EXPECT_TRUE(payload_header.NeedsAck());
    ASSERT_TRUE(payload_header.GetAckMessageCounter().HasValue());
    EXPECT_EQ(payload_header.GetAckMessageCounter().Value(), 77u);
    EXPECT_EQ(ToHex(payload.data(), payload.size()), "15300104deadbeef18");
  });

  // We answer, with and without privacy; matter.js decrypts.
  for (bool privacy : {false, true}) {
    SCOPED_TRACE(privacy);
    // 128 bytes hold the short message; the vector is trimmed to the length written.
    std::vector<uint8_t> out(128);
    qoro_test_run([&] {
      CryptoContext context;
      const auto secret = Hex(kSessionSecret);
      ASSERT_EQ(context.InitFromSecret(ByteSpan(secret.data(), secret.size()),
                                       ByteSpan(),
                                       CryptoContext::SessionInfoType::kSessionEstablishment,
                                       CryptoContext::SessionRole::kResponder),
                CHIP_NO_ERROR);
      PacketHeader header;
      header.SetSessionId(1).SetMessageCounter(0xA0B0C0D0).SetSourceNodeId(0x1122334455667788);
      // The same message is sent once without and once with the privacy flag.
      header.SetFlags(Header::SecFlagValues::kPrivacyFlag, privacy);
      PayloadHeader payload_header;
      // No initiator flag is set, so matter.js must report the message as not from the initiator.
      payload_header.SetMessageType(Protocols::InteractionModel::Id, 0x05).SetExchangeID(0xBEEF);
      payload_header.SetAckMessageCounter(0x01020304);
      const auto payload = Hex("1528003601181818");
      MutableByteSpan span(out.data(), out.size());
      // A passcode session: the nonce's node id is unspecified, whatever the header carries.
      ASSERT_EQ(context.EncryptMessage(header,
                                       payload_header,
                                       ByteSpan(payload.data(), payload.size()),
                                       kUndefinedNodeId,
                                       span),
                CHIP_NO_ERROR);
      out.resize(span.size());
    });
    // matter.js is told whether privacy was applied so it can decode accordingly.
    const json decoded =
        MatterJs("message-decode",
                 {{"secret", kSessionSecret}, {"message", ToHex(out)}, {"privacy", privacy}});
    EXPECT_EQ(decoded.value("sessionId", -1), 1);
    // value() returns the default's type; with int64_t the counter 0xA0B0C0D0, above the range of
    // int, compares correctly.
    EXPECT_EQ(decoded.value("counter", int64_t{-1}), 0xA0B0C0D0);
    EXPECT_EQ(decoded.value("exchangeId", -1), 0xBEEF);
    EXPECT_EQ(decoded.value("opcode", -1), 0x05);
    // The default is true, so a missing field fails this check.
    EXPECT_FALSE(decoded.value("initiator", true));
    EXPECT_EQ(decoded.value("ackedCounter", -1), 0x01020304);
    EXPECT_EQ(decoded.value("payload", ""), "1528003601181818");
  }
}

}  // namespace
