// vyxel-host tls: the co-processor's TLS crypto service (channel 7), the device key never leaving
// it.
//   tls sign SLOT FILE [--hex]   sign FILE's bytes (at most 800; - for standard input) with the
//                                slot's key: SHA-256 and ECDSA P-256, the DER signature to standard
//                                output (binary, or hexadecimal with --hex)
//   tls cert SLOT [--der]        the slot's certificate, PEM to standard output (DER with --der)
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "host_tool.h"
#include "vyxel/link/tls_crypto.h"

namespace {

using vyxel::host::Context;
using vyxel::host::seconds;
using namespace vyxel::link::tls_crypto;

struct TlsOptions {
  double timeout = 10;
  double sync_timeout = 10;
  unsigned slot = 0;
  std::string file;
  bool hex = false;
  bool der = false;
};

TlsOptions options;

// Reads the whole file, or all of standard input for "-", into bytes. Returns false only when the
// file cannot be opened or a hard read error set badbit. An empty file gives an empty vector and
// true.
bool read_input(const std::string& file, std::vector<uint8_t>* bytes) {
  if (file == "-") {
    // Reading to end of stream means the command blocks until standard input is closed, and this
    // branch always reports success.
    bytes->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes the raw bytes through C stdio and flushes, so the whole output is out before the function
// returns.
void write_binary(const std::vector<uint8_t>& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

// Standard base64 with '=' padding: every 3 input bytes become 4 characters. Example: the bytes
// 0x61 0x62 form the chunk 0x616200, whose 6-bit indices are 24, 22 and 8, followed by '=' for the
// missing third byte, giving "YWI=". Empty input gives an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero so the shifts stay the same for a short last group; the
    // checks below decide whether a character or '=' is emitted.
    const uint32_t chunk = static_cast<uint32_t>(bytes[i]) << 16 |
                           (i + 1 < bytes.size() ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kAlphabet[chunk >> 18 & 63];
    text += kAlphabet[chunk >> 12 & 63];
    text += i + 1 < bytes.size() ? kAlphabet[chunk >> 6 & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return text;
}

// Rejects a slot above kMaxKeySlot before any link traffic, so a bad slot costs no sync.
bool check_slot() {
  if (options.slot > kMaxKeySlot) {
    std::fprintf(stderr, "vyxel-host: the key slots are 0 and 1\n");
    return false;
  }
  return true;
}

// Names the outcome for the current slot on stderr and returns exit status 1, used for failures
// reported by the device, as against 2 for bad arguments or input.
int report_failure(const char* what, const Result& result) {
  std::fprintf(stderr,
               "vyxel-host: %s of slot %u: %s\n",
               what,
               options.slot,
               to_string(result.outcome).c_str());
  return 1;
}

// Order matters here: check the slot, then read and size-check the input, and only then sync.
// Every local error (exit 2) is found before the link is touched. A failed sync returns 1 without
// a further message from this function.
int run_sign(Context& context) {
  if (!check_slot()) {
    return 2;
  }
  std::vector<uint8_t> message;
  if (!read_input(options.file, &message)) {
    std::fprintf(stderr, "vyxel-host: cannot read %s\n", options.file.c_str());
    return 2;
  }
  // Inputs over kMaxData are refused here rather than sent to the co-processor.
  if (message.size() > kMaxData) {
    std::fprintf(stderr,
                 "vyxel-host: the co-processor signs at most %zu bytes, %s has %zu\n",
                 kMaxData,
                 options.file.c_str(),
                 message.size());
    return 2;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  TlsCryptoClient client(context.link);
  const Result result =
      client.sign(static_cast<uint8_t>(options.slot), message, seconds(options.timeout));
  if (result.outcome != Outcome::kOk) {
    return report_failure("signing", result);
  }
  // Two lowercase hex digits per byte on one line, so a 72-byte DER signature prints as 144
  // characters.
  if (options.hex) {
    std::string text;
    for (uint8_t byte : result.data) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02x", byte);
      text += hex;
    }
    vyxel::host::print_line(text);
  } else {
    write_binary(result.data);
  }
  return 0;
}

// Follows the same check, sync and request flow as run_sign. The DER bytes from the device are
// either written raw or wrapped as PEM.
int run_cert(Context& context) {
  if (!check_slot()) {
    return 2;
  }
  if (!vyxel::host::bring_in_sync(context.link, seconds(options.sync_timeout))) {
    return 1;
  }
  TlsCryptoClient client(context.link);
  const Result result =
      client.certificate(static_cast<uint8_t>(options.slot), seconds(options.timeout));
  if (result.outcome != Outcome::kOk) {
    return report_failure("the certificate", result);
  }
  if (options.der) {
    write_binary(result.data);
    return 0;
  }
  // The PEM body is the base64 text cut into lines of 64 characters, with the last line shorter.
  // For example, 1000 DER bytes give 334 groups, which is 1336 characters, or 20 full lines and
  // one of 56.
  const std::string encoded = base64(result.data);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < encoded.size(); i += 64) {
    pem += encoded.substr(i, 64) + "\n";
  }
  pem += "-----END CERTIFICATE-----";
  vyxel::host::print_line(pem);
  return 0;
}

// Registers tls and its two subcommands. The options are bound to fields of the global options,
// which CLI11 fills during parsing. Each subcommand is paired with its run function in commands,
// and main runs whichever was parsed.
void add_tls_commands(CLI::App& app, std::vector<vyxel::host::Command>& commands) {
  CLI::App* tls = vyxel::host::add_command(app,
                                           "tls",
                                           "signatures and certificates of the device's TLS keys",
                                           "vyxel-host --sim run tls cert 0");
  // Exactly one of sign or cert must follow tls.
  tls->require_subcommand(1);
  tls->add_option("--timeout", options.timeout, "seconds to wait for an answer")
      ->capture_default_str();
  tls->add_option("--sync-timeout", options.sync_timeout, "seconds to wait for the sync")
      ->capture_default_str();
  CLI::App* sign = vyxel::host::add_command(*tls,
                                            "sign",
                                            "sign a file's bytes with a slot's key",
                                            "vyxel-host --sim run tls sign 0 message.bin --hex");
  sign->add_option("slot", options.slot, "key slot, 0 or 1")->required();
  sign->add_option("file", options.file, "the bytes to sign (at most 800; - for standard input)")
      ->required();
  sign->add_flag("--hex", options.hex, "print the signature in hexadecimal");
  commands.push_back({sign, run_sign});
  CLI::App* cert = vyxel::host::add_command(*tls,
                                            "cert",
                                            "print a slot's certificate in PEM",
                                            "vyxel-host --sim run tls cert 0 > device.pem");
  cert->add_option("slot", options.slot, "key slot, 0 or 1")->required();
  cert->add_flag("--der", options.der, "write the certificate in DER instead");
  commands.push_back({cert, run_cert});
}

}  // namespace

VYXEL_HOST_COMMANDS(add_tls_commands);
