// The key tool `crypto` and the self-tests `crypto_test` through a shell on a pipe, as a session
// runs them, on the simulated network processor: their exact texts, argument errors, and what
// they leave in the key storage.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "qoro/core/kernel.h"
#include "qoro/core/record.h"
#include "qoro_hal/qoro_hal_crypto_storage.h"
#include "sim_nwp.h"
#include "system/crypto/crypto.h"
#include "system/crypto_test/crypto_test.h"
#include "tests/harness/qoro_test.h"

namespace {

// Banner callback for the shell; it prints nothing, so the first read only has to wait for the
// prompt.
void quiet_motd(void*) {}

// Reads from `pipe` until the output ends with `prompt` (or 60 s pass); returns it all.
std::string read_until(PipeSide* pipe, const std::string& prompt) {
  std::string output;
  const uint32_t start = qoro_get_tick();
  char buffer[256];
  // The ticks are unsigned 32-bit, so the difference stays correct across a tick wraparound; on
  // timeout the partial output is returned and the caller's comparison fails instead of hanging.
  while (qoro_get_tick() - start < 60000) {
    const size_t available = pipe_bytes_available(pipe);
    // Polling with a short sleep, rather than a blocking receive, keeps the timeout checked while
    // the tool is still working.
    if (available == 0) {
      qoro_delay_ms(2);
      continue;
    }
    // Asks for no more than is already buffered, so the receive returns at once with exactly those
    // bytes.
    const size_t n =
        pipe_receive(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer));
    output.append(buffer, n);
    // The end of the whole accumulated text is compared, so a prompt split across two reads still
    // ends the loop.
    if (output.size() >= prompt.size() &&
        output.compare(output.size() - prompt.size(), prompt.size(), prompt) == 0) {
      break;
    }
  }
  return output;
}

// Types `lines` into a shell holding the tools and returns what each printed (without the echo
// of the line and without the next prompt). A line that opens crypto_test's shell switches the
// prompt to that shell's.
std::vector<std::string> run_lines(const std::vector<std::string>& lines) {
  // The record is registered at most once per test process; every later call and test reuses it.
  static bool wifi_up = false;
  if (!wifi_up) {
    // The tools hold the Wi-Fi service's record while they run; the network processor is up.
    qoro_test_run([] {
      // Static, so the pointer handed to the record stays valid after the lambda returns.
      static int wifi;
      qoro_record_create("wifi", &wifi);
    });
    wifi_up = true;
  }
  std::vector<std::string> outputs;
  qoro_test_run([&] {
    CliRegistry* registry = cli_registry_alloc();
    // Both tools get a 4096-byte stack, the size they run with on the device.
    cli_registry_add_command_ex(
        registry, "crypto", CliCommandFlagDefault, crypto_command, nullptr, 4096);
    cli_registry_add_command_ex(
        registry, "crypto_test", CliCommandFlagDefault, crypto_test_command, nullptr, 4096);
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    // The shell owns Bob's side of the pipe; the test types and reads on Alice's side.
    CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipe.bobs_side, registry, nullptr);
    // The shell frees its own side when it exits, so only Alice's side is freed below.
    cli_shell_free_pipe_on_exit(shell);
    // With this prompt the shell prints "917>: " after each command, preceded by "\r\n".
    cli_shell_set_prompt(shell, "917");
    cli_shell_start(shell);
    std::string prompt = "\r\n917>: ";
    // Drops the startup output up to the first prompt, so the first command's output starts clean.
    read_until(pipe.alices_side, "917>: ");
    for (const std::string& line : lines) {
      if (line == "crypto_test") {
        prompt = "\r\ncrypto_test>: ";
      } else if (line == "exit") {
        prompt = "\r\n917>: ";
      }
      // A carriage return ends the line, as pressing Enter in a terminal would.
      const std::string typed = line + "\r";
      pipe_send(pipe.alices_side, typed.data(), typed.size());
      const std::string output = read_until(pipe.alices_side, prompt);
      // The shell echoes the typed line first; the command's own output starts after that echo's
      // "\r\n", or at 0 if none came.
      size_t start = output.find("\r\n");
      start = start == std::string::npos ? 0 : start + 2;
      // Cuts off the trailing prompt with its leading "\r\n": "crypto list
      // 1\r\n\t<part>\t<type>\t<id>\r\nRET: 0\r\n\r\n917>: " leaves
      // "\t<part>\t<type>\t<id>\r\nRET: 0\r\n". A timed-out, prompt-less output ends up empty or
      // cut.
      const size_t end = output.size() >= prompt.size() ? output.size() - prompt.size() : 0;
      outputs.push_back(end > start ? output.substr(start, end - start) : "");
    }
    // The shell ends: no prompt follows.
    pipe_send(pipe.alices_side, "exit\r", 5);
    // Alice's side is freed only after "exit" is sent; the join then waits for the shell's thread
    // to end.
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
  });
  return outputs;
}

// Runs one line in a fresh shell of its own.
std::string run_line(const std::string& line) { return run_lines({line})[0]; }

class CryptoTool : public ::testing::Test {
 protected:
  // Every test starts from a booted simulated network processor with its flash powered and wiped,
  // so records never leak between tests.
  void SetUp() override {
    ASSERT_EQ(sim_nwp_boot_for_test(), SL_STATUS_OK);
    sim_nwp_flash_restore_power();
    sim_nwp_flash_wipe();
  }
};

// Printed for a missing or unknown subcommand; unlike every other output it has no "RET:" line.
const char kUsage[] =
    "Usage:\r\n"
    "crypto <cmd> <args>\r\n"
    "Cmd list:\r\n"
    "\tcrypto wipe <partition> Clear crypto storage.\r\n"
    "\tcrypto dump Dump crypto storage.\r\n"
    "\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n"
    "\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> Write "
    "key to NWP flash\r\n"
    "\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash\r\n"
    "\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from "
    "NWP flash\r\n"
    "\tcrypto list <partition> List keys from NWP flash\r\n"
    "\t\t<partition> 0-partition_main, 1-partition_user.\r\n";

TEST_F(CryptoTool, UsageAndArgumentErrors) {
  struct Case {
    std::string line;
    std::string output;
  };
  // The cases run in order in one session. Each argument error echoes the raw argument text and
  // ends "RET: 1". Size 997 is out of range; size 3 with four hex digits fails because 3 bytes
  // need six. "zz" is not a hex id, and the last two cases rely on the flash still being empty.
  const std::vector<Case> cases = {
      {"crypto", kUsage},
      {"crypto frobnicate", kUsage},
      {"crypto wipe 2",
       "crypto wipe: illegal option -- 2\r\nusage: crypto wipe <partition> 0-partition_main, "
       "1-partition_user\r\nRET: 1\r\n"},
      {"crypto read 0 12",
       "crypto read: illegal option -- 0 12\r\nusage: crypto read <partition> <type> <id: in HEX> "
       "Read key from NWP flash.\r\nRET: 1\r\n"},
      {"crypto write 0 12 10 0 997 AA",
       "crypto write: illegal option -- 0 12 10 0 997 AA\r\nusage: crypto write <size> of "
       "range\r\nRET: 1\r\n"},
      {"crypto write 0 12 10 0 3 AABB",
       "crypto write: illegal option -- 0 12 10 0 3 AABB\r\nusage: crypto write <partition> <type> "
       "<id: in HEX> <flags: in HEX> <size> <data: in byte>\r\nRET: 1\r\n"},
      {"crypto gen 0 9 10 0", "Error: Unsupported key type: 9\r\nRET: 1\r\n"},
      {"crypto gen 1 4",
       "crypto gen: illegal option -- 1 4\r\nusage: crypto gen <partition> <type> "
       "<id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\nRET: 1\r\n"},
      {"crypto gen_csr 0 zz 0",
       "crypto gen_csr: illegal option -- 0 zz 0\r\nusage: crypto gen_csr <partition> <id: in HEX> "
       "<flags: in HEX> <subject_name> Generate CSR from NWP flash.\r\nRET: 1\r\n"},
      {"crypto list",
       "crypto list: illegal option -- \r\nusage: crypto list <partition> List keys "
       "from NWP flash.\r\nRET: 1\r\n"},
      {"crypto list 1", "\t<part>\t<type>\t<id>\r\nRET: 0\r\n"},
      {"crypto read 0 12 10", "Key 0:12:10 read ERROR: Key not found\r\nRET: 1\r\n"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    lines.push_back(c.line);
  }
  const std::vector<std::string> outputs = run_lines(lines);
  for (size_t i = 0; i < cases.size(); i++) {
    // Tags any failure with the line that produced it.
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(outputs[i], cases[i].output);
  }
}

TEST_F(CryptoTool, WritesReadsListsAndWipes) {
  const std::vector<std::string> outputs = run_lines({
      "crypto write 0 12 10 0 3 AABBCC",
      "crypto write 0 12 10 0 3 AABBCC",
      "crypto read 0 12 10",
      "crypto write 1 14 4 0 4 78563412",
      "crypto list 0",
      "crypto wipe 1",
      "crypto list 1",
  });
  EXPECT_EQ(outputs[0], "Key 0:12:10 write SUCCESS\r\nRET: 0\r\n");
  // A second record with the same partition, type and id is refused, so the first is kept.
  EXPECT_EQ(outputs[1], "Key 0:12:10 write ERROR: Duplicate key\r\nRET: 1\r\n");
  QoroHalCryptoKeyHeader header;
  // The CRC is taken from the stored header (the first record, at offset 0), so the expected text
  // does not depend on how the storage computes it.
  sim_nwp_flash_read_raw(0, &header, sizeof(header));
  char crc[32];
  snprintf(crc, sizeof(crc), "0x%08lX", static_cast<unsigned long>(header.crc32));
  // The reserved fields read as all ones, the erased value, and the data prints as a hex row after
  // its offset.
  EXPECT_EQ(outputs[2],
            "partition: 0\r\n"
            "magic_number: 0x564e5452\r\n"
            "key_reserved: 0xFFFF\r\n"
            "key_size: 3\r\n"
            "key_type: 12\r\n"
            "key_type_name: QoroHalCryptoKeyTypeCrtDerEcdsa256\r\n"
            "key_flags: 0x00000000\r\n"
            "key_id: 0x00000010\r\n"
            "key_reserved1: 0xFFFFFFFF\r\n"
            "key_crc32: " +
                std::string(crc) +
                "\r\n"
                "key_data:\r\n"
                "00000000: aa bb cc \r\n"
                "\r\n"
                "Key 0:12:10 read SUCCESS\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[3], "Key 1:14:4 write SUCCESS\r\nRET: 0\r\n");
  // Only the Main record is listed; the record of type 14 went to User.
  EXPECT_EQ(outputs[4], "\t<part>\t<type>\t<id>\r\nkey:\t0\t12\t0x00000010\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[5], "Wipe NWP flash partition_user\r\nRET: 0\r\n");
  // Wiping User left it empty.
  EXPECT_EQ(outputs[6], "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
}

TEST_F(CryptoTool, ADamagedRecordReadsAsCrcError) {
  run_line("crypto write 0 12 10 0 4 01020304");
  const uint8_t damaged = 0x05;
  // The record's data starts 28 bytes in, after its header, so this replaces the third data byte,
  // 03, with 05; the stored CRC no longer matches.
  sim_nwp_flash_write_raw(28 + 2, &damaged, 1);
  EXPECT_EQ(run_line("crypto read 0 12 10"), "Key 0:12:10 read ERROR: CRC error\r\nRET: 1\r\n");
}

TEST_F(CryptoTool, GenCsrLeavesPublicKeyCsrAndWrappedPrivateKey) {
  const std::vector<std::string> outputs =
      run_lines({"crypto gen_csr 0 20 0", "crypto list 0", "crypto read 0 8 20"});
  EXPECT_EQ(outputs[0],
            "Warning: Subject name is required for CSR generation\r\n"
            "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n"
            "Generated public key successfully\r\n"
            "Generated CSR successfully\r\n"
            "Generated private key successfully\r\n"
            "Key 0:8:20 write SUCCESS\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[1],
            "\t<part>\t<type>\t<id>\r\n"
            "key:\t0\t10\t0x00000020\r\n"
            "key:\t0\t11\t0x00000020\r\n"
            "key:\t0\t8\t0x00000020\r\n"
            "RET: 0\r\n");
  // The private key is stored wrapped (flag bit 0) although the command's flags were 0, and is 32
  // bytes, the size of a P-256 private key.
  EXPECT_NE(outputs[2].find("key_flags: 0x00000001\r\n"), std::string::npos) << outputs[2];
  EXPECT_NE(outputs[2].find("key_size: 32\r\n"), std::string::npos);
}

TEST_F(CryptoTool, GenMakesKeysOfEveryKindWithTheirSizes) {
  const std::vector<std::string> outputs = run_lines({
      "crypto gen 0 1 1 1",
      "crypto gen 0 3 1 1",
      "crypto gen 0 7 1 0",
      "crypto list 0",
  });
  // Types 1 and 3 are asked for wrapped (flags 1); type 7 also produces a public key, which the
  // list shows as a separate record of type 9.
  EXPECT_EQ(outputs[0],
            "Generated private key successfully\r\nKey 0:1:1 write SUCCESS\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[1],
            "Generated private key successfully\r\nKey 0:3:1 write SUCCESS\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[2],
            "Generated public key successfully\r\nGenerated private key successfully\r\n"
            "Key 0:7:1 write SUCCESS\r\nRET: 0\r\n");
  EXPECT_EQ(outputs[3],
            "\t<part>\t<type>\t<id>\r\n"
            "key:\t0\t1\t0x00000001\r\n"
            "key:\t0\t3\t0x00000001\r\n"
            "key:\t0\t9\t0x00000001\r\n"
            "key:\t0\t7\t0x00000001\r\n"
            "RET: 0\r\n");
}

// A secret key stored plain is never shown: read withholds it, dump masks its bytes.
TEST_F(CryptoTool, PlainSecretsAreNotShown) {
  // Type 0 with flags 0 stores a 16-byte secret plain.
  const std::vector<std::string> outputs = run_lines({
      "crypto write 0 0 5 0 16 00112233445566778899AABBCCDDEEFF",
      "crypto read 0 0 5",
      "crypto dump",
  });
  EXPECT_NE(outputs[1].find("key_data:\r\n(withheld: a secret key stored plain)\r\n"),
            std::string::npos)
      << outputs[1];
  EXPECT_EQ(outputs[1].find("00 11 22 33"), std::string::npos);
  const std::string& dump = outputs[2];
  // rfind with position 0 tests that the dump starts with this text: the magic stored
  // little-endian, erased reserved bytes, then size 16 as "10 00".
  EXPECT_EQ(
      dump.rfind("Read data from NWP flash address:: 0x00000000\r\n00000000: 52 54 4e 56 ff ff "
                 "10 00 ",
                 0),
      0U)
      << dump.substr(0, 200);
  // The 16 data bytes from offset 28 (0x1c) are masked: 4 on the first row, 12 on the next, then
  // erased flash.
  EXPECT_NE(dump.find("** ** ** ** \r\n00000020: ** ** ** ** ** ** ** ** ** ** ** ** ff ff "),
            std::string::npos);
  EXPECT_EQ(dump.find("00 11 22 33"), std::string::npos);
  // The dump also covers the block starting at 0x4c00, and like every subcommand it ends with
  // "RET: 0".
  EXPECT_NE(dump.find("Read data from NWP flash address:: 0x00004c00\r\n"), std::string::npos);
  EXPECT_EQ(dump.substr(dump.size() - 8), "RET: 0\r\n");
}

TEST_F(CryptoTool, SelfTestsAllPass) {
  // outputs[0] is the opening of crypto_test's own shell, outputs[1] to outputs[6] the six tests,
  // and "exit" returns to the outer prompt.
  const std::vector<std::string> outputs =
      run_lines({"crypto_test", "aes", "ecdsa", "hmac", "sha", "mbedtls_edsa", "csr", "exit"});
  EXPECT_NE(outputs[0].find("| Welcome to crypto test shell! |"), std::string::npos);
  const char* const ends[] = {"Crypto AES Encryption done\r\n",
                              "Crypto ECDSA done\r\n",
                              "Crypto HMAC done\r\n",
                              "Crypto SHA done\r\n",
                              "Crypto MbedTLS ECDSA done\r\n"};
  for (size_t i = 0; i < std::size(ends); i++) {
    SCOPED_TRACE(ends[i]);
    const std::string& output = outputs[1 + i];
    // Red (ANSI 31) marks a failed check; none may appear, and each test must end with its own
    // done line.
    EXPECT_EQ(output.find("\033[31m"), std::string::npos) << output;
    EXPECT_GE(output.size(), strlen(ends[i]));
    EXPECT_EQ(output.substr(output.size() - strlen(ends[i])), ends[i]) << output;
  }
  // Every check printed its green line: 3 key sizes x (3 known answers + 3 round trips + 3
  // wrapped); the reference signature, 2 curves x 2 key forms x 3 hashes; 4 x 2 HMACs; 5 digests.
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      n++;
    }
    return n;
  };
  EXPECT_EQ(count(outputs[1], "\033[32m"), 27U);
  EXPECT_EQ(count(outputs[2], "\033[32m"), 13U);
  EXPECT_NE(outputs[2].find("\033[32m ECDSA signature_test success\033[0m\r\n"), std::string::npos);
  EXPECT_EQ(count(outputs[3], "\033[32m"), 8U);
  EXPECT_EQ(count(outputs[4], "\033[32m"), 5U);
  // The MbedTLS and CSR tests are checked by their texts rather than by counts: the fixed Matter
  // subject, a PEM request, and the size of its DER form.
  EXPECT_NE(outputs[5].find("Verify signature with public key success"), std::string::npos)
      << outputs[5];
  EXPECT_NE(outputs[6].find("Subject name: CN=Matter Light #1 Mvid:1049 Mpid:8005\r\n"),
            std::string::npos);
  EXPECT_NE(outputs[6].find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos)
      << outputs[6];
  EXPECT_NE(outputs[6].find("CSR in DER format, size: "), std::string::npos);
}

}  // namespace
