// The Matter service end to end, through the host library as the host controller drives it: a
// device without factory data (Matter does not start, channel 8 stays silent), test factory data
// written by `vyxel-host matter provision` and checked with OpenSSL and matter.js, the pairing
// codes decoded by matter.js for several setups, the switch both ways, its start-up modes across
// restarts, Identify on the status light, fabrics added with certificates from matter.js and
// kept across a restart, the fail-safe expiring, a factory reset that removes them and erases
// the Matter configuration and key-value store but nothing else, and malformed frames.
#include "vyxel/link/matter.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "matter/tlv/TLV.h"
#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/device_io.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using vyxel::link::matter::FrameType;
using vyxel::link::matter::Message;
using Bytes = std::vector<uint8_t>;

// Time allowed for the simulator's link socket to appear when a transport connects; a process
// start happens inside it.
constexpr auto kBoot = 60s;
// Allowed for an explicit resync when the co-processor did not sync on its own within two seconds.
constexpr auto kSync = 30s;
constexpr auto kWait = 20s;

// Writes each byte as two lowercase digits, high nibble first, e.g. {0x0A, 0xFF} gives "0aff"; an
// empty vector gives "".
std::string hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Reads the text two characters at a time, so a trailing odd character is ignored: "0aff1" gives
// {0x0A, 0xFF}.
Bytes unhex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Runs `interop.mjs command` of matter.js with `request`; its answer.
json matter_js(const std::string& command, const json& request) {
  // The request goes through a file in a temporary directory and reaches the script on its
  // standard input.
  StateDir dir("vyxel-matter-js");
  dir.write("request.json", request.dump());
  const CommandResult result = run_command(std::string("node ") + MATTER_JS_DIR + "/interop.mjs " +
                                               command + " < " + dir.file("request.json"),
                                           120s);
  EXPECT_EQ(result.status, 0) << command << ": " << result.output;
  // Only the text after the last marker is the answer, so anything the script printed before it is
  // ignored; 11 is the marker's length, newline included.
  const size_t marker = result.output.rfind("@@RESULT@@\n");
  if (result.status != 0 || marker == std::string::npos) {
    ADD_FAILURE() << "no answer from matter.js for " << command;
    return json::object();
  }
  // Unlike the failure path above, this parse throws if the text after the marker is not JSON.
  return json::parse(result.output.substr(marker + 11));
}

// One simulated co-processor with the host library on its link and its board.
class MatterDevice {
 public:
  // Every device starts a simulator and connects at once, so a test's first shell or frame needs
  // no setup.
  MatterDevice() { start(); }
  // Only the link and client are dropped here; the simulator goes with the SimProcess member.
  ~MatterDevice() { disconnect(); }

  const std::string& dir() const { return state_.path(); }
  SimProcess& sim() { return *sim_; }
  vyxel::link::matter::MatterClient& client() { return *client_; }
  // Colour codes are removed so that the substring checks in the tests match plain text.
  std::string log() { return without_colours(sim_->log()); }

  void start() {
    // Each start makes a new SimProcess on the same state directory, so stored Matter state
    // carries over.
    sim_ = std::make_unique<SimProcess>(state_.path());
    connect();
  }

  // A power cut and a new start on the same state.
  void restart() {
    // The link belongs to the old process, so it is dropped before the restart and made again
    // after it.
    disconnect();
    sim_->restart();
    connect();
  }

  void connect() {
    auto transport = vyxel::link::SimTransport::connect(state_.path(), kBoot);
    // A fatal assertion here only returns from connect; the test goes on and fails at its next use
    // of the client.
    ASSERT_NE(transport, nullptr);
    // Board lines that parse as LED reports are appended under the mutex and announced to
    // wait_led; leds_ is never cleared, so indexes taken before a restart stay valid.
    transport->set_board_line_handler([this](const std::string& line) {
      std::optional<vyxel::link::LedState> led = vyxel::link::parse_led_line(line);
      if (led) {
        std::lock_guard<std::mutex> lock(mutex_);
        leds_.push_back(*led);
        changed_.notify_all();
      }
    });
    link_ = std::make_unique<vyxel::link::Link>(std::move(transport));
    // The client is built on *link_, which is why disconnect resets the client before the link.
    client_ = std::make_unique<vyxel::link::matter::MatterClient>(*link_);
    link_->start();
    // A co-processor that synced with an earlier host is asked for a new sync.
    ASSERT_TRUE(link_->wait_in_sync(2s) || link_->resync(kSync)) << log();
  }

  void disconnect() {
    client_.reset();
    link_.reset();
  }

  // Runs vyxel-host against the simulator (the link socket takes one client: ours steps aside).
  CommandResult host(const std::string& args) {
    // Waits up to 300 s for vyxel-host, longer than kBoot, since provisioning runs a whole tool
    // invocation.
    disconnect();
    const CommandResult result = run_host("--sim " + dir() + " " + args, 300s, true);
    connect();
    return result;
  }

  // Runs shell lines in one session; what they printed, in order.
  std::vector<std::string> shell(const std::vector<std::string>& lines) {
    // One CliSession serves all lines, so state such as an nvm_test prompt carries from line to
    // line; entry i of the result belongs to lines[i].
    std::vector<std::string> printed;
    vyxel::link::CliSession session(*link_);
    EXPECT_TRUE(session.spawn(kWait) && session.wait_prompt(kWait)) << log();
    for (const std::string& line : lines) {
      // Output still pending from the previous line is discarded, so each entry holds only its own
      // line's output.
      session.take_output();
      EXPECT_TRUE(session.type(line + "\r", kWait) && session.wait_prompt(kWait)) << line;
      printed.push_back(vyxel::link::terminal_to_lines(session.take_output()));
    }
    session.disconnect(kWait);
    return printed;
  }
  // One line in its own session; its printed text.
  std::string shell(const std::string& line) { return shell(std::vector<std::string>{line})[0]; }

  // The switch and fabric count announced after a sync (or at Matter's start).
  std::pair<bool, uint8_t> announcement() {
    // The switch comes first, then the fabric count; both are waited for by type.
    std::optional<Message> state = client_->wait(FrameType::kSwitchState, kWait);
    std::optional<Message> fabrics = client_->wait(FrameType::kFabricCountUpdate, kWait);
    EXPECT_TRUE(state && fabrics) << log();
    // A missing fabric count yields 0xFF, which none of the counts the tests expect (0, 1, 2)
    // equals.
    return {state && state->switch_on, fabrics ? fabrics->fabric_count : 0xFF};
  }

  std::vector<vyxel::link::LedState> leds() {
    // A copy under the lock, so the caller may iterate it while the board handler keeps appending.
    std::lock_guard<std::mutex> lock(mutex_);
    return leds_;
  }
  // Waits for an LED report after the `from`-th that satisfies `match`; its index or -1.
  long wait_led(const std::function<bool(const vyxel::link::LedState&)>& match,
                size_t from,
                std::chrono::milliseconds timeout = kWait) {
    // The predicate rescans from `from` on every wake, so a match already present returns at once;
    // e.g. with from 5 and a match at 7, the result is 7.
    std::unique_lock<std::mutex> lock(mutex_);
    long found = -1;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < leds_.size(); i++) {
        if (match(leds_[i])) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  // The state directory the simulator runs on; it outlives restarts, so fabrics and NVM persist
  // between them.
  StateDir state_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<vyxel::link::Link> link_;
  std::unique_ptr<vyxel::link::matter::MatterClient> client_;
  // Guards leds_; changed_ is signalled after each append.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<vyxel::link::LedState> leds_;
};

// Provisions through vyxel-host and restarts so that Matter starts with the factory data.
void provision(MatterDevice& device, const std::string& args) {
  // A failing provision returns here before the restart, so a later announcement would wait on the
  // old state.
  const CommandResult result = device.host("matter provision --wipe " + args);
  ASSERT_EQ(result.status, 0) << result.output << device.log();
  device.restart();
}

// ---- TLV of commands
// -----------------------------------------------------------------------------

template <typename F>
std::string tlv_struct(F fields) {
  // Builds an anonymous structure into a 2048-byte buffer, lets `fields` write its members, trims
  // to the bytes written and returns hex for a `matter invoke` argument.
  Bytes buffer(2048);
  chip::TLV::TLVWriter writer;
  writer.Init(buffer.data(), buffer.size());
  chip::TLV::TLVType outer;
  EXPECT_EQ(writer.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer),
            CHIP_NO_ERROR);
  fields(writer);
  EXPECT_EQ(writer.EndContainer(outer), CHIP_NO_ERROR);
  buffer.resize(writer.GetLengthWritten());
  return hex(buffer);
}

// The value of a context-tagged member of a TLV structure (hex).
std::optional<chip::TLV::TLVReader> member(const Bytes& tlv, uint8_t tag) {
  // Enters the outermost element and walks only its direct members; nested structures are not
  // searched. Returns a reader positioned on the member, or nullopt if the outer element is not a
  // container or the tag is absent.
  chip::TLV::TLVReader reader;
  reader.Init(tlv.data(), tlv.size());
  chip::TLV::TLVType outer;
  if (reader.Next() != CHIP_NO_ERROR || reader.EnterContainer(outer) != CHIP_NO_ERROR) {
    return std::nullopt;
  }
  while (reader.Next() == CHIP_NO_ERROR) {
    if (reader.GetTag() == chip::TLV::ContextTag(tag)) {
      return reader;
    }
  }
  return std::nullopt;
}

// An absent member and one that is not a byte string both give an empty vector.
Bytes member_bytes(const Bytes& tlv, uint8_t tag) {
  std::optional<chip::TLV::TLVReader> reader = member(tlv, tag);
  chip::ByteSpan span;
  if (!reader || reader->Get(span) != CHIP_NO_ERROR) {
    return {};
  }
  return Bytes(span.data(), span.data() + span.size());
}

uint64_t member_uint(const Bytes& tlv, uint8_t tag) {
  std::optional<chip::TLV::TLVReader> reader = member(tlv, tag);
  // 0xFFFFFFFF when the member is absent, so a missing status never compares equal to the expected
  // 0.
  uint64_t value = 0xFFFFFFFF;
  if (reader) {
    EXPECT_EQ(reader->Get(value), CHIP_NO_ERROR);
  }
  return value;
}

// "response 0xNN <hex>" of a `matter invoke`; the TLV.
Bytes response_tlv(const std::string& printed, uint32_t response_id) {
  char head[32];
  // Two uppercase hex digits, e.g. 0x05 gives "response 0x05 ", matching what the shell prints.
  std::snprintf(head, sizeof(head), "response 0x%02X ", response_id);
  const size_t at = printed.find(head);
  EXPECT_NE(at, std::string::npos) << printed;
  if (at == std::string::npos) {
    return {};
  }
  const size_t start = at + std::strlen(head);
  // The hex runs to the end of the line; with no newline, find returns npos and substr takes the
  // rest of the text.
  return unhex(printed.substr(start, printed.find('\n', start) - start));
}

// The uncompressed public key of a DER certificate signing request whose signature verifies.
std::string csr_public_key(const Bytes& der) {
  // d2i_X509_REQ advances p over the DER; the key from get0 is borrowed and freed with the
  // request.
  const unsigned char* p = der.data();
  X509_REQ* request = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(request, nullptr);
  if (request == nullptr) {
    return "";
  }
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  EXPECT_EQ(X509_REQ_verify(request, key), 1) << "the CSR's signature does not verify";
  // 65 bytes hold an uncompressed P-256 point; if the parameter cannot be read, length stays 0 and
  // "" is returned.
  unsigned char point[65];
  size_t length = 0;
  EXPECT_EQ(
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &length),
      1);
  X509_REQ_free(request);
  return hex(Bytes(point, point + length));
}

// Commissions a fabric the way a commissioner would, through the data model by hand: fail-safe,
// CSR, matter.js's root and operational certificates for the CSR's key, AddNOC, then
// CommissioningComplete over the new fabric. Returns the new fabric index.
int add_fabric(MatterDevice& device, uint64_t fabric_id, uint64_t node_id) {
  // ArmFailSafe's fields: 60 as the expiry length and 0 as the breadcrumb.
  const std::string arm = tlv_struct([](chip::TLV::TLVWriter& w) {
    w.Put(chip::TLV::ContextTag(0), static_cast<uint16_t>(60));
    w.Put(chip::TLV::ContextTag(1), static_cast<uint64_t>(0));
  });
  // A fixed nonce is enough here, since only its echo in the response is checked.
  Bytes nonce(32, 0x5A);
  const std::string csr_request = tlv_struct([&](chip::TLV::TLVWriter& w) {
    w.Put(chip::TLV::ContextTag(0), chip::ByteSpan(nonce.data(), nonce.size()));
  });
  // Arming and CSRRequest go in one session and in this order, since the CSR is asked for under
  // the armed fail-safe.
  const std::vector<std::string> first =
      device.shell({"matter invoke 0 0x30 0 " + arm, "matter invoke 0 0x3e 4 " + csr_request});
  EXPECT_NE(first[0].find("response 0x01"), std::string::npos) << first[0];
  const Bytes csr_response = response_tlv(first[1], 0x05);
  // The CSR response's member 0 is itself TLV: its member 1 is the CSR and member 2 the nonce
  // sent.
  const Bytes elements = member_bytes(csr_response, 0);
  const Bytes csr = member_bytes(elements, 1);
  EXPECT_EQ(member_bytes(elements, 2), nonce);
  const std::string public_key = csr_public_key(csr);

  // The ids go as decimal strings so 64-bit values stay exact, which JavaScript numbers do not
  // beyond 2^53.
  const json certs = matter_js("certificates",
                               {{"publicKey", public_key},
                                {"fabricId", std::to_string(fabric_id)},
                                {"nodeId", std::to_string(node_id)}});
  const Bytes rcac = unhex(certs.value("rcac", ""));
  const Bytes icac = unhex(certs.value("icac", ""));
  const Bytes noc = unhex(certs.value("noc", ""));
  const std::string add_root = tlv_struct([&](chip::TLV::TLVWriter& w) {
    w.Put(chip::TLV::ContextTag(0), chip::ByteSpan(rcac.data(), rcac.size()));
  });
  // A fixed 16-byte IPK; the order of Put calls gives AddNOC's context tags 0 to 4.
  Bytes ipk(16, 0x11);
  const std::string add_noc = tlv_struct([&](chip::TLV::TLVWriter& w) {
    w.Put(chip::TLV::ContextTag(0), chip::ByteSpan(noc.data(), noc.size()));
    w.Put(chip::TLV::ContextTag(1), chip::ByteSpan(icac.data(), icac.size()));
    w.Put(chip::TLV::ContextTag(2), chip::ByteSpan(ipk.data(), ipk.size()));
    w.Put(chip::TLV::ContextTag(3), static_cast<uint64_t>(0x112233));
    w.Put(chip::TLV::ContextTag(4), static_cast<uint16_t>(0xFFF1));
  });
  // The root certificate is added before AddNOC, in the same session, so the NOC's chain has its
  // root on the device.
  const std::vector<std::string> second =
      device.shell({"matter invoke 0 0x3e 0xb " + add_root, "matter invoke 0 0x3e 6 " + add_noc});
  EXPECT_NE(second[0].find("status 0x00"), std::string::npos) << second[0];
  const Bytes noc_response = response_tlv(second[1], 0x08);
  // NOCResponse: member 0 is the status (0 expected) and member 1 the index of the new fabric.
  EXPECT_EQ(member_uint(noc_response, 0), 0u) << second[1];
  const int index = static_cast<int>(member_uint(noc_response, 1));
  // CommissioningComplete sent with -f over the fabric just added; its response's member 0 must be
  // 0.
  const std::string complete =
      device.shell("matter invoke -f " + std::to_string(index) + " 0 0x30 4");
  EXPECT_EQ(member_uint(response_tlv(complete, 0x05), 0), 0u) << complete;
  return index;
}

// ---- tests
// ---------------------------------------------------------------------------------------

TEST(MatterE2E, WithoutFactoryDataMatterDoesNotStartAndChannel8StaysSilent) {
  // No provisioning, so the simulator runs without factory data.
  MatterDevice device;
  EXPECT_FALSE(device.sim().wait_for_line("Failed to start: 0xa0", kBoot).empty()) << device.log();
  // The rest works: a shell answers, a frame on channel 8 gets nothing back.
  EXPECT_NE(device.shell("echo alive").find("alive"), std::string::npos);
  // Sending still succeeds on the link; the test is that nothing answers within three seconds and
  // nothing malformed arrived.
  ASSERT_TRUE(device.client().set_switch(true, kWait));
  ASSERT_TRUE(device.client().commission(kWait));
  EXPECT_FALSE(device.client().wait([](const Message&) { return true; }, 3s));
  EXPECT_EQ(device.client().malformed(), 0u);
  EXPECT_NE(device.shell("matter info").find("Matter is not running"), std::string::npos);
}

TEST(MatterE2E, TestFactoryDataIsAValidChainDeclarationAndVerifier) {
  // The verifier the tool computes is the one matter.js computes for the same setup.
  const Bytes salt = unhex("53504b453250204b65792053616c7431323334353637383930313233343536");
  // The tool's verifier is compared with w0 followed by L from matter.js, so the two must be laid
  // out in that order.
  const Bytes verifier = vyxel::link::matter::spake2p_verifier(20202021, salt, 1000);
  const json theirs = matter_js(
      "spake-verifier", {{"passcode", 20202021}, {"salt", hex(salt)}, {"iterations", 1000}});
  EXPECT_EQ(hex(verifier), theirs.value("w0", "") + theirs.value("L", ""));

  // The chain verifies with OpenSSL, the declaration's CMS signature too, and its content is the
  // declaration matter.js reads.
  vyxel::link::matter::FactoryOptions options;
  // The decoded declaration below must carry these: 65521 is 0xFFF1 and 32769 is 0x8001.
  options.vendor_id = 0xFFF1;
  options.product_id = 0x8001;
  const vyxel::link::matter::FactoryData data =
      vyxel::link::matter::make_test_factory_data(options);
  StateDir dir("vyxel-matter-pki");
  // Each DER blob goes to its own file for OpenSSL.
  auto save = [&](const std::string& name, const Bytes& der) {
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  };
  save("paa.der", data.paa);
  save("pai.der", data.pai);
  save("dac.der", data.dac);
  save("signer.der", data.cd_signer);
  save("cd.der", data.certification_declaration);
  const std::string d = dir.path() + "/";
  // The chain is checked strictly with the PAA as the only trust anchor and the PAI as an
  // untrusted intermediate; success prints "dac.pem: OK".
  const CommandResult chain = run_command(
      "cd " + d +
          " && for c in paa pai dac; do openssl x509 -inform DER -in $c.der -out $c.pem; "
          "done && openssl verify -x509_strict -CAfile paa.pem -untrusted pai.pem dac.pem",
      60s,
      true);
  EXPECT_EQ(chain.status, 0) << chain.output;
  EXPECT_NE(chain.output.find("dac.pem: OK"), std::string::npos) << chain.output;
  // -noverify checks the CMS signature with the signer certificate but not the signer's own chain;
  // the signed content lands in content.bin.
  const CommandResult cms = run_command(
      "cd " + d +
          " && openssl x509 -inform DER -in signer.der -out signer.pem && "
          "openssl cms -verify -binary -inform DER -in cd.der -certfile signer.pem -noverify -out "
          "content.bin",
      60s,
      true);
  EXPECT_EQ(cms.status, 0) << cms.output;
  const std::string content = dir.read("content.bin");
  const json decoded =
      matter_js("tlv-decode", {{"hex", hex(Bytes(content.begin(), content.end()))}});
  const std::vector<std::string> expected = {"anon|struct||",
                                             "ctx:0|uint|1|",
                                             "ctx:1|uint|65521|",
                                             "ctx:2|array||",
                                             "anon|uint|32769|",
                                             "anon|end||",
                                             "ctx:3|uint|266|"};
  ASSERT_TRUE(decoded.contains("lines"));
  std::vector<std::string> lines;
  for (const auto& line : decoded["lines"]) {
    const std::string text = line.get<std::string>();
    // Everything after each line's last '|' is cut, e.g. "ctx:0|uint|1|x" becomes "ctx:0|uint|1|";
    // only the first expected.size() lines are compared, more are allowed.
    lines.push_back(text.substr(0, text.rfind('|') + 1));
  }
  ASSERT_GE(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(lines[i], expected[i]) << i;
  }
}

// Arguments of one `matter provision` run and the values matter.js must decode back from the
// codes.
struct FactorySetup {
  uint32_t passcode;
  uint16_t discriminator;
  uint16_t vendor_id;
  uint16_t product_id;
};

TEST(MatterE2E, PairingCodesDecodeWithMatterJsToTheProvisionedSetup) {
  // One device serves all setups; each provision wipes and restarts it.
  MatterDevice device;
  const FactorySetup setups[] = {
      {20202021, 3840, 0xFFF1, 0x8000},  // the well-known test setup
      {1, 0, 0xFFF1, 0x0001},            // the lowest passcode and discriminator
      {99999998, 4095, 0xFFF4, 0xFFFF},  // the highest
  };
  for (const FactorySetup& setup : setups) {
    SCOPED_TRACE(setup.passcode);
    char args[160];
    std::snprintf(args,
                  sizeof(args),
                  "--passcode %u --discriminator %u --vendor-id 0x%04X --product-id 0x%04X",
                  setup.passcode,
                  setup.discriminator,
                  setup.vendor_id,
                  setup.product_id);
    provision(device, args);
    // The announcement made at Matter's start is read before the Commission frame.
    device.announcement();
    ASSERT_TRUE(device.client().commission(kWait));
    std::optional<Message> codes = device.client().wait(FrameType::kPairingCodes, kWait);
    ASSERT_TRUE(codes) << device.log();
    // rfind at position 0 is a prefix test: the QR payload starts with "MT:".
    EXPECT_EQ(codes->qr_code.rfind("MT:", 0), 0u) << codes->qr_code;
    EXPECT_TRUE(std::regex_match(codes->manual_code, std::regex("[0-9]{4}-[0-9]{3}-[0-9]{4}")))
        << codes->manual_code;
    const json decoded =
        matter_js("onboarding", {{"qr", codes->qr_code}, {"manual", codes->manual_code}});
    ASSERT_TRUE(decoded.contains("qr") && decoded.contains("manual")) << decoded.dump();
    const json& qr = decoded["qr"];
    EXPECT_EQ(qr.value("vendorId", -1), setup.vendor_id);
    EXPECT_EQ(qr.value("productId", -1), setup.product_id);
    EXPECT_EQ(qr.value("discriminator", -1), setup.discriminator);
    EXPECT_EQ(qr.value("passcode", 0u), setup.passcode);
    EXPECT_EQ(qr.value("flowType", -1), 0);
    EXPECT_EQ(qr.value("discoveryCapabilities", -1), 4);  // on the network only
    const json& manual = decoded["manual"];
    EXPECT_EQ(manual.value("passcode", 0u), setup.passcode);
    // The manual code keeps only the top four of the discriminator's twelve bits: 3840 >> 8 and
    // 4095 >> 8 are both 15, 0 gives 0.
    EXPECT_EQ(manual.value("shortDiscriminator", -1), setup.discriminator >> 8);
    EXPECT_TRUE(manual["vendorId"].is_null());
  }
  // The window the Commission frame opened.
  EXPECT_NE(device.shell("matter info").find("window: basic"), std::string::npos);
}

TEST(MatterE2E, SwitchFollowsTheHostAndStartUpModesHoldAcrossRestarts) {
  MatterDevice device;
  provision(device, "");
  // Freshly provisioned: switch off, no fabric.
  EXPECT_EQ(device.announcement(), std::make_pair(false, static_cast<uint8_t>(0)));
  ASSERT_TRUE(device.client().set_switch(true, kWait));
  std::optional<Message> state = device.client().wait(FrameType::kSwitchState, kWait);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->switch_on);
  EXPECT_NE(device.shell("matter info").find("switch: on"), std::string::npos);

  // Each row: the switch before the restart, the start-up mode, the switch after it.
  struct Row {
    bool before;
    uint8_t mode;
    bool after;
  };
  // Modes 0, 1 and 2 read as off, on and toggle in matter info, and any other as previous; e.g.
  // {true, 2, false}: toggling an on switch gives off, and mode 200 keeps off as it was.
  const Row rows[] = {{true, 0, false},
                      {false, 1, true},
                      {true, 2, false},
                      {false, 2, true},
                      {true, 3, true},
                      {false, 200, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    ASSERT_TRUE(device.client().set_switch(row.before, kWait));
    ASSERT_TRUE(device.client().set_startup_mode(row.mode, kWait));
    // Both reached the data model before the power cut.
    ASSERT_TRUE(wait_until([&] {
      const std::string info = device.shell("matter info");
      const char* modes[] = {"off", "on", "toggle"};
      return info.find(std::string("switch: ") + (row.before ? "on" : "off")) !=
                 std::string::npos &&
             info.find(std::string("start-up: ") + (row.mode < 3 ? modes[row.mode] : "previous")) !=
                 std::string::npos;
    }));
    device.restart();
    EXPECT_EQ(device.announcement().first, row.after) << device.log();
  }
}

TEST(MatterE2E, IdentifyBlinksTheStatusLightAndStops) {
  MatterDevice device;
  provision(device, "");
  device.announcement();
  // Only reports after this index count, so earlier LED states cannot satisfy the waits.
  const size_t from = device.leds().size();
  // IdentifyTime 3 on endpoint 1, as a controller writes it.
  EXPECT_NE(device.shell("matter write 1 3 0 0403").find("status 0x00"), std::string::npos);
  // Orange here: lit, red and green both present, no blue, more red than green.
  const auto orange = [](const vyxel::link::LedState& led) {
    return led.lit && led.color.r > 0 && led.color.g > 0 && led.color.b == 0 &&
           led.color.r > led.color.g;
  };
  const long lit = device.wait_led(orange, from);
  ASSERT_GE(lit, 0) << device.log();
  // The dark half of a blink (black), or the light switched off.
  const auto dark_led = [](const vyxel::link::LedState& led) {
    return !led.lit || led.color == vyxel::link::Rgb{};
  };
  // A dark report after the orange one and orange again after that show blinking rather than a
  // single flash.
  const long dark = device.wait_led(dark_led, static_cast<size_t>(lit) + 1);
  ASSERT_GE(dark, 0);
  EXPECT_GE(device.wait_led(orange, static_cast<size_t>(dark) + 1), 0) << "blinks, not one flash";
  // IdentifyTime counts down to 0 and the light goes off for good.
  ASSERT_TRUE(wait_until(
      [&] { return device.shell("matter read 1 3 0").find("value 0400") != std::string::npos; },
      kWait));
  // Reports from here on come after IdentifyTime read 0; none during the next 1.5 s may be orange.
  const size_t settled = device.leds().size();
  std::this_thread::sleep_for(1500ms);
  for (size_t i = settled; i < device.leds().size(); i++) {
    EXPECT_FALSE(orange(device.leds()[i])) << "still blinking after IdentifyTime reached 0";
  }
  // leds_ holds at least the reports found above, so back() has an element.
  EXPECT_FALSE(device.leds().back().lit);
}

TEST(MatterE2E, FabricsPersistAndAResetRemovesThemAndOnlyTheMatterState) {
  MatterDevice device;
  provision(device, "");
  device.announcement();
  // Something of the firmware's own beside Matter's: it must survive the reset.
  EXPECT_NE(device.shell({"nvm_test", "write 0x10000 0badcafe", "exit"})[1].find("Wrote 4 bytes"),
            std::string::npos);

  // Indexes are given in order: the first fabric gets 1, the second 2.
  EXPECT_EQ(add_fabric(device, 0x1000, 0x11), 1);
  std::optional<Message> status = device.client().wait(FrameType::kCommissionStatus, kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, vyxel::link::matter::CommissioningStatus::kComplete);
  std::optional<Message> count = device.client().wait(FrameType::kFabricCountUpdate, kWait);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->fabric_count, 1);
  EXPECT_EQ(add_fabric(device, 0x2000, 0x22), 2);
  // A predicate wait skips the commissioning status frames of the second fabric.
  ASSERT_TRUE(device.client().wait(
      [](const Message& m) {
        return m.type == FrameType::kFabricCountUpdate && m.fabric_count == 2;
      },
      kWait));

  // A fail-safe that runs out says so.
  EXPECT_NE(device
                .shell("matter invoke -f 1 0 0x30 0 1524000125010100"
                       "18")
                .find("response 0x01"),
            std::string::npos);
  EXPECT_TRUE(device.client().wait(
      [](const Message& m) {
        return m.type == FrameType::kCommissionStatus &&
               m.status == vyxel::link::matter::CommissioningStatus::kFailed;
      },
      kWait))
      << device.log();

  // Both fabrics are stored.
  device.restart();
  // Both fabrics came back from storage after the power cut.
  EXPECT_EQ(device.announcement().second, 2) << device.log();
  const std::string info = device.shell("matter info");
  EXPECT_NE(info.find("fabric 1: node 0x0000000000000011 fabric 0x0000000000001000"),
            std::string::npos)
      << info;

  ASSERT_TRUE(device.client().reset(kWait));
  // The count drops one fabric at a time, 1 then 0.
  for (uint8_t left : {1, 0}) {
    std::optional<Message> update = device.client().wait(FrameType::kFabricCountUpdate, kWait);
    ASSERT_TRUE(update) << device.log();
    EXPECT_EQ(update->fabric_count, left);
  }
  EXPECT_FALSE(device.sim().wait_for_line("Performing factory reset", kWait).empty());
  // The Matter configuration and key-value store are gone; the rest of the NVM and the key
  // storage stay.
  const std::vector<std::string> nvm = device.shell({"nvm_test",
                                                     "read 0x87500",
                                                     "read 0x87501",
                                                     "read 0x87321",
                                                     "read 0x87318",
                                                     "read 0x87403",
                                                     "read 0x10000",
                                                     "exit"});
  EXPECT_NE(nvm[1].find("Failed to find key 0x87500"), std::string::npos) << nvm[1];
  EXPECT_NE(nvm[2].find("Failed to find key 0x87501"), std::string::npos) << nvm[2];
  EXPECT_NE(nvm[3].find("Failed to find key 0x87321"), std::string::npos) << nvm[3];
  EXPECT_NE(nvm[4].find("Failed to find key 0x87318"), std::string::npos) << nvm[4];
  // This key and the firmware's own value written above are still readable after the reset.
  EXPECT_NE(nvm[5].find("Read 4 bytes"), std::string::npos) << nvm[5];
  EXPECT_NE(nvm[6].find("Read 4 bytes: BADCAFE"), std::string::npos) << nvm[6];
  EXPECT_NE(device.shell("crypto list 0").find("key:\t0\t14\t0x00000004"), std::string::npos);

  // After a restart: no fabric, a fresh configuration (first boot again).
  device.restart();
  EXPECT_EQ(device.announcement().second, 0);
  // A boot count of 1 shows the Matter configuration started afresh.
  EXPECT_NE(device.shell("matter info").find("boot count: 1"), std::string::npos);
}

TEST(MatterE2E, MalformedFramesAreLoggedAndDropped) {
  MatterDevice device;
  provision(device, "");
  device.announcement();
  struct Case {
    Bytes frame;
    const char* log;
  };
  // 284-byte frames are not rejected for their length (285 is), so each is dropped for the type in
  // its first byte.
  Bytes device_types[4];
  const uint8_t types[] = {4, 5, 6, 200};
  for (size_t i = 0; i < 4; i++) {
    device_types[i] = Bytes(284, 0);
    device_types[i][0] = types[i];
  }
  // Byte 1 carries the switch value; 2 is neither on nor off.
  Bytes bad_value = vyxel::link::matter::encode_switch_state(true);
  bad_value[1] = 2;
  const Case cases[] = {
      {Bytes(10, 0), "Dropping frame of 10 bytes"},
      {Bytes(285, 0), "Dropping frame of 285 bytes"},
      {device_types[0], "Dropping frame of type 4"},
      {device_types[1], "Dropping frame of type 5"},
      {device_types[2], "Dropping frame of type 6"},
      {device_types[3], "Dropping frame of type 200"},
      {bad_value, "Dropping SwitchState value 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Each frame goes out raw, past the client's encoding, and the device's log must name why it
    // dropped it.
    ASSERT_TRUE(device.client().send_raw(c.frame, kWait));
    EXPECT_FALSE(device.sim().wait_for_line(c.log, kWait).empty());
  }
  // Nothing changed, and the device still serves the host.
  EXPECT_FALSE(device.client().wait([](const Message&) { return true; }, 1s));
  ASSERT_TRUE(device.client().set_switch(true, kWait));
  std::optional<Message> state = device.client().wait(FrameType::kSwitchState, kWait);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->switch_on);
}

}  // namespace
