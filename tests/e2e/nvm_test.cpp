// The NVM store through vyxel-host's shell sessions against vyxel-sim: the nvm_test tool's texts,
// and completed writes surviving SIGKILL of the simulator in the middle of a stream of writes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sim_process.h"

namespace {

// vyxel-host's arguments for a shell session on `dir` that runs `lines`.
std::vector<std::string> shell_args(const std::string& dir, const std::vector<std::string>& lines) {
  std::vector<std::string> args = {"--sim", dir, "shell"};
  for (const std::string& line : lines) {
    args.push_back("-c");
    args.push_back(line);
  }
  return args;
}

// The same as one shell command line.
std::string shell_command(const std::string& dir, const std::vector<std::string>& lines) {
  std::string command = VYXEL_HOST_PATH;
  for (const std::string& arg : shell_args(dir, lines)) {
    command += " '" + arg + "'";
  }
  return command;
}

// Waits until the NVM service of a (re)started simulator is up.
void wait_nvm_up(SimProcess& sim) {
  ASSERT_FALSE(sim.wait_for_line("[Nvm] \x1b[0mInit OK", kSimStartDeadline).empty())
      << sim.all_output();
}

class NvmEndToEnd : public testing::Test {
 protected:
  StateDir dir_{"vyxel-e2e-nvm"};
};

TEST_F(NvmEndToEnd, ToolTextsAndSelfTest) {
  SimProcess sim(dir_.path());
  ASSERT_NO_FATAL_FAILURE(wait_nvm_up(sim));
  auto [output, status] = run_command(shell_command(dir_.path(),
                                                    {"nvm_test",
                                                     "write 0x10005 48656C6C6F0A",
                                                     "read 0x10005",
                                                     "write 5 0",
                                                     "read",
                                                     "del 0x10005",
                                                     "del 0x10005",
                                                     "test",
                                                     "erase",
                                                     "read 0x86FFF",
                                                     "exit"}));
  EXPECT_EQ(status, 0);
  size_t greeting = output.find("Welcome to nvm test shell!");
  ASSERT_NE(greeting, std::string::npos) << output;
  size_t after = output.find("Wrote ");
  ASSERT_NE(after, std::string::npos) << output;
  EXPECT_EQ(output.substr(after),
            "Wrote 6 bytes to key 0x10005\n"
            "Read 6 bytes: 48656C6C6FA\n"
            "Usage: write <key> <hex data>\n"
            "Usage: read <key>\n"
            "Deleted key 0x10005\n"
            "Failed to find key 0x10005\n"
            "Write/read key 0x10000 OK\n"
            "Delete key 0x10000 OK\n"
            "Counter 0x86FFF OK\n"
            "Erasing nvm storage...\n"
            "Successfully erased nvm storage\n"
            "Failed to find key 0x86FFF\n");
}

// What the tool prints for an object's bytes ("%hhX" each).
std::string printed(const std::vector<uint8_t>& bytes) {
  std::string text = "Read " + std::to_string(bytes.size()) + " bytes: ";
  for (uint8_t byte : bytes) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%X", byte);
    text += hex;
  }
  return text;
}

std::vector<uint8_t> value_of(uint32_t serial) {
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(serial * 131 + i * 17 + (serial >> 8));
  }
  return bytes;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02X", byte);
    text += hex;
  }
  return text;
}

// Kills vyxel-sim at random moments of a stream of writes, again and again. After every restart
// each object holds its last completed write (the one whose result line was printed) or the
// write that was under way when the process died.
TEST_F(NvmEndToEnd, CompletedWritesSurviveSigkill) {
  constexpr uint32_t kKeys = 6;
  // VYXEL_NVM_KILLS sets how often (for longer runs by hand).
  const int kKills = getenv("VYXEL_NVM_KILLS") != nullptr ? atoi(getenv("VYXEL_NVM_KILLS")) : 15;
  std::mt19937 random(2026);
  std::map<uint32_t, uint32_t> done;   // key -> serial of its last completed write
  std::map<uint32_t, uint32_t> maybe;  // key -> serial of the write under way at the kill
  uint32_t serial = 1;
  int kills = 0;
  int completed_writes = 0;
  SimProcess sim(dir_.path());
  for (int round = 0; round <= kKills; round++) {
    if (round > 0) {
      sim.restart();
    }
    ASSERT_NO_FATAL_FAILURE(wait_nvm_up(sim));
    // Everything completed is there; an interrupted write is there in full or not at all.
    std::vector<std::string> reads = {"nvm_test"};
    for (uint32_t key = 0; key < kKeys; key++) {
      reads.push_back("read " + std::to_string(0x20000 + key));
    }
    auto [output, status] = run_command(shell_command(dir_.path(), reads));
    ASSERT_EQ(status, 0) << output;
    // The reads' lines are the last ones, in key order.
    std::vector<std::string> printed_lines;
    for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos;
         start = end + 1) {
      printed_lines.push_back(output.substr(start, end - start));
    }
    ASSERT_GE(printed_lines.size(), kKeys) << output;
    for (uint32_t key = 0; key < kKeys; key++) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", key " << key);
      const std::string& line = printed_lines[printed_lines.size() - kKeys + key];
      char none[64];
      snprintf(none, sizeof(none), "Failed to find key 0x%X", 0x20000 + key);
      auto it = done.find(key);
      bool ok = line == (it == done.end() ? std::string(none) : printed(value_of(it->second)));
      auto in_flight = maybe.find(key);
      if (!ok && in_flight != maybe.end() && line == printed(value_of(in_flight->second))) {
        ok = true;
        done[key] = in_flight->second;
      }
      ASSERT_TRUE(ok) << line;
    }
    maybe.clear();
    if (round == kKills) {
      break;
    }
    // A stream of writes; the simulator dies after a random number of them, at a random moment.
    std::vector<std::string> lines = {"nvm_test"};
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (key, serial) per line after the first
    for (int i = 0; i < 60; i++) {
      uint32_t key = random() % kKeys;
      writes.emplace_back(key, serial);
      lines.push_back("write " + std::to_string(0x20000 + key) + " " + hex_of(value_of(serial)));
      serial++;
    }
    const size_t stop_after = 5 + random() % 30;
    // A vyxel-host session typing the writes; its output is read line by line.
    ChildOptions quiet;
    quiet.err = ChildOptions::Stderr::kDiscard;
    quiet.keep_newline = false;
    HostProcess writer(shell_args(dir_.path(), lines), quiet);
    size_t completed = 0;
    while (completed < stop_after) {
      std::optional<std::string> line = writer.next_line(std::chrono::seconds(60));
      ASSERT_TRUE(line.has_value()) << "the writes stalled";
      if (line->rfind("Wrote 100 bytes to key 0x", 0) == 0) {
        const auto& [key, number] = writes[completed];
        char expected[64];
        snprintf(expected, sizeof(expected), "Wrote 100 bytes to key 0x%X", 0x20000 + key);
        ASSERT_EQ(*line, expected);
        done[key] = number;
        completed++;
        completed_writes++;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    sim.kill_now();  // the power cut
    kills++;
    // The write typed after the last completed one may have reached the store.
    if (completed < writes.size()) {
      maybe[writes[completed].first] = writes[completed].second;
    }
    // Lines that completed between the last read and the kill count as well.
    while (std::optional<std::string> line = writer.next_line(std::chrono::milliseconds(200))) {
      if (line->rfind("Wrote 100 bytes to key 0x", 0) == 0 && completed < writes.size()) {
        done[writes[completed].first] = writes[completed].second;
        completed++;
        completed_writes++;
        maybe.clear();
        if (completed < writes.size()) {
          maybe[writes[completed].first] = writes[completed].second;
        }
      }
    }
  }
  printf(
      "SIGKILLs of vyxel-sim during writes: %d, writes completed: %d\n", kills, completed_writes);
}

}  // namespace
