// nvm_test through a shell on a pipe, as a session would run it: the commands' texts, their
// argument forms, and the self-test on the store.
#include "system/nvm_test/nvm_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "qoro/core/kernel.h"
#include "qoro/core/record.h"
#include "services/nvm/nvm.h"
#include "tests/harness/qoro_test.h"

namespace {

// Gives the outer shell no greeting, so only its prompt has to be waited for.
void quiet_motd(void*) {}

Nvm* started_nvm() {
  // Static, so the NVM service starts once per test process and later tests reuse the same handle
  // and store.
  static Nvm* nvm = nullptr;
  if (nvm == nullptr) {
    qoro_test_run([] {
      // Record "wifi" is created before nvm_on_system_start. Its int is static, so the pointer
      // stays valid after the lambda returns.
      static int wifi;
      qoro_record_create("wifi", &wifi);
      nvm_on_system_start();
      nvm = static_cast<Nvm*>(qoro_record_open("nvm"));
    });
  }
  return nvm;
}

// Reads from `pipe` until the output ends with `prompt` (or 10 s pass); returns it all.
std::string read_until(PipeSide* pipe, const std::string& prompt) {
  std::string output;
  const uint32_t start = qoro_get_tick();
  while (qoro_get_tick() - start < 10000) {
    char c;
    // Polls every 2 ms while the pipe is empty and reads one byte at a time, so it stops right at
    // the end of the prompt. On timeout it returns whatever arrived, which then fails the
    // comparisons.
    if (pipe_bytes_available(pipe) == 0) {
      qoro_delay_ms(2);
      continue;
    }
    pipe_receive(pipe, &c, 1);
    output += c;
    if (output.size() >= prompt.size() &&
        output.compare(output.size() - prompt.size(), prompt.size(), prompt) == 0) {
      break;
    }
  }
  return output;
}

// Runs nvm_test in a shell, types `lines` into its nested shell and returns, per line, what the
// command printed (without the echo of the line and without the next prompt). The first entry is
// the nested shell's greeting.
std::vector<std::string> run_tool(const std::vector<std::string>& lines) {
  started_nvm();
  std::vector<std::string> outputs;
  qoro_test_run([&] {
    CliRegistry* registry = cli_registry_alloc();
    // The command is registered with the 2048-byte stack that nvm_test_app declares.
    cli_registry_add_command_ex(
        registry, "nvm_test", CliCommandFlagDefault, nvm_test_app, nullptr, 2048);
    // Bob's side goes to the shell, which frees it on exit. The test writes and reads on Alice's
    // side and frees that side itself.
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc(quiet_motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_set_prompt(shell, "917");
    cli_shell_start(shell);
    read_until(pipe.alices_side, "917>: ");
    const std::string prompt = "\r\nnvm_test>: ";
    // 9 bytes: the command name and its carriage return. Everything up to the nested prompt is the
    // greeting.
    pipe_send(pipe.alices_side, "nvm_test\r", 9);
    outputs.push_back(read_until(pipe.alices_side, prompt));
    for (const std::string& line : lines) {
      std::string typed = line + "\r";
      pipe_send(pipe.alices_side, typed.data(), typed.size());
      std::string output = read_until(pipe.alices_side, prompt);
      // The echo of the line and its line end come first.
      size_t start = output.find("\r\n");
      // For the line "del", the output "del\r\nUsage: del <key>\r\n\r\nnvm_test>: " keeps "Usage:
      // del <key>\r\n". start skips past the first "\r\n", and end drops the prompt together with
      // its leading "\r\n".
      start = start == std::string::npos ? 0 : start + 2;
      size_t end = output.size() >= prompt.size() ? output.size() - prompt.size() : 0;
      outputs.push_back(end > start ? output.substr(start, end - start) : "");
    }
    // Leaving the nested shell ends nvm_test and brings back the outer prompt before the pipe and
    // shell are torn down.
    pipe_send(pipe.alices_side, "exit\r", 5);
    read_until(pipe.alices_side, "917>: ");
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
  });
  return outputs;
}

TEST(NvmTestTool, CommandsPrintTheirResults) {
  Nvm* nvm = started_nvm();
  // An object longer than 100 bytes, and one that is a counter.
  qoro_test_run([nvm] {
    // Starts from an empty store so the missing-key cases hold. A 150-byte object (bytes 0 to 149)
    // and a counter set up the partial-read and counter-read cases.
    ASSERT_TRUE(nvm_erase_all(nvm));
    uint8_t long_object[150];
    for (size_t i = 0; i < sizeof(long_object); i++) {
      long_object[i] = static_cast<uint8_t>(i);
    }
    ASSERT_TRUE(nvm_write(nvm, 0x20000, long_object, sizeof(long_object)));
    ASSERT_TRUE(nvm_write_counter(nvm, 0x20001, 3));
  });
  std::string first_100;
  // The expected hex of bytes 0 to 99, unpadded as read prints it: "0123456789ABCDEF1011...".
  for (int i = 0; i < 100; i++) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%X", i);
    first_100 += hex;
  }
  // 202 digits, one byte over the 100-byte limit.
  std::string too_long(202, 'a');
  struct Case {
    std::string line;
    std::string output;
  };
  // Order matters. 0x10005 is written, overwritten through its decimal form 65541, then deleted
  // twice; erase comes last, so 0x20000 is gone afterwards.
  const std::vector<Case> cases = {
      {"write 0x10005 48656C6c6F", "Wrote 5 bytes to key 0x10005\r\n"},
      {"read 0x10005", "Read 5 bytes: 48656C6C6F\r\n"},
      {"write 65541 000A10FF", "Wrote 4 bytes to key 0x10005\r\n"},
      {"read 65541", "Read 4 bytes: 0A10FF\r\n"},  // bytes below 0x10 with one digit
      {"read 0x20000", "Read 100 bytes: " + first_100 + "\r\n"},
      {"read 0x20001", "Failed to read 4 bytes from key 0x20001\r\n"},
      {"read 0x30000", "Failed to find key 0x30000\r\n"},
      {"read", "Usage: read <key>\r\n"},
      {"read 12x", "Usage: read <key>\r\n"},
      {"write 5 0", "Usage: write <key> <hex data>\r\n"},
      {"write 5", "Usage: write <key> <hex data>\r\n"},
      {"write 5 0G", "Usage: write <key> <hex data>\r\n"},
      {"write 5 00 11", "Usage: write <key> <hex data>\r\n"},
      {"write 5 " + std::string(200, 'b'), "Wrote 100 bytes to key 0x5\r\n"},
      {"write 5 " + too_long, "Data too long: 101 > 100\r\n"},
      {"write 0x1000000 00", "Failed to write 1 bytes to key 0x1000000\r\n"},
      {"del 0x10005", "Deleted key 0x10005\r\n"},
      {"del 0x10005", "Failed to find key 0x10005\r\n"},
      {"del", "Usage: del <key>\r\n"},
      {"erase", "Erasing nvm storage...\r\nSuccessfully erased nvm storage\r\n"},
      {"read 0x20000", "Failed to find key 0x20000\r\n"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    lines.push_back(c.line);
  }
  std::vector<std::string> outputs = run_tool(lines);
  // One more output than lines, for the greeting.
  ASSERT_EQ(outputs.size(), cases.size() + 1);
  EXPECT_NE(outputs[0].find("Welcome to nvm test shell!"), std::string::npos) << outputs[0];
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(outputs[i + 1], cases[i].output) << cases[i].line;
  }
}

TEST(NvmTestTool, SelfTestPassesAndSparesTheBleBond) {
  Nvm* nvm = started_nvm();
  // 116 bytes starting 1, 2, 3 with the rest zero, stored at the BLE bond key that the self-test
  // must leave alone.
  const uint8_t bond[116] = {1, 2, 3};
  qoro_test_run([&] { ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond, sizeof(bond))); });
  // Both runs print the same lines because the self-test rewrites the counter to 5 before
  // counting.
  std::vector<std::string> outputs = run_tool({"test", "test"});
  ASSERT_EQ(outputs.size(), 3U);
  const std::string expected =
      "Write/read key 0x10000 OK\r\n"
      "Delete key 0x10000 OK\r\n"
      "Counter 0x86FFF OK\r\n";
  EXPECT_EQ(outputs[1], expected);
  EXPECT_EQ(outputs[2], expected);
  qoro_test_run([&] {
    uint8_t back[116];
    ASSERT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, back, sizeof(back)));
    EXPECT_EQ(memcmp(back, bond, sizeof(bond)), 0);
    uint32_t counter = 0;
    // The counter stays at 7 and the data key is gone, which is the state the self-test leaves
    // behind.
    EXPECT_TRUE(nvm_read_counter(nvm, NvmTestKeyCounter, &counter));
    EXPECT_EQ(counter, 7U);
    EXPECT_FALSE(nvm_exists(nvm, NvmTestKeyData, nullptr));
  });
}

}  // namespace
