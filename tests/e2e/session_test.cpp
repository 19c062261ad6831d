// Command-line sessions on channel 4 against vyxel-sim, driven through the host library as the
// host controller drives them: the shell's greeting, line editing, history, completions, the
// built-in commands and the ways a session ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/cli_session.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::CliSession;
using vyxel::link::Link;

constexpr auto kWait = 20s;
const std::string kPrompt = "917>: ";
const std::string kUp = "\033[A";
const std::string kLeft = "\033[D";

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    n++;
  }
  return n;
}

// One co-processor for the whole suite; every test opens its own session and leaves none behind.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new StateDir;
    sim_ = new SimProcess(state_->path());
    link_ = new Link(vyxel::link::SimTransport::connect(state_->path(), kWait));
    link_->start();
    ASSERT_TRUE(link_->wait_in_sync(kWait)) << sim_->all_output();
  }
  static void TearDownTestSuite() {
    delete link_;
    delete sim_;
    delete state_;
  }

  void SetUp() override {
    session_ = std::make_unique<CliSession>(*link_);
    ASSERT_TRUE(session_->spawn(kWait));
    ASSERT_TRUE(session_->wait_prompt(kWait)) << session_->output() << sim_->all_output();
  }

  void TearDown() override {
    if (session_->disconnects() == 0) {
      ASSERT_TRUE(session_->disconnect(kWait));
    }
    // The session is gone on the co-processor's side before the next one opens.
    EXPECT_FALSE(sim_->wait_for_line("[CliShell] \033[0mStopped", kWait).empty());
    session_.reset();
  }

  // Types `keys` and waits for `expected` in what comes back; returns everything that came.
  std::string type_and_wait(const std::string& keys, const std::string& expected) {
    session_->take_output();
    EXPECT_TRUE(session_->type(keys, kWait));
    EXPECT_TRUE(session_->wait_for(expected, kWait))
        << "waiting for " << testing::PrintToString(expected) << " got "
        << testing::PrintToString(session_->output());
    return session_->output();
  }

  // Runs a command line and returns what came back up to and including the next prompt.
  std::string run(const std::string& line) {
    session_->take_output();
    EXPECT_TRUE(session_->type(line + "\r", kWait));
    EXPECT_TRUE(session_->wait_prompt(kWait)) << testing::PrintToString(session_->output());
    return session_->take_output();
  }

  static StateDir* state_;
  static SimProcess* sim_;
  static Link* link_;
  std::unique_ptr<CliSession> session_;
};

StateDir* Session::state_ = nullptr;
SimProcess* Session::sim_ = nullptr;
Link* Session::link_ = nullptr;

TEST_F(Session, OpensWithTheGreetingAndTheShellTakesKeysOneFramePerByte) {
  // SetUp saw the prompt; the greeting came before it.
  const std::string greeting = session_->output();
  EXPECT_NE(greeting.find("Command Line Interface!\r\nRead the manual"), std::string::npos);
  EXPECT_NE(greeting.find("Firmware version: "), std::string::npos);
  EXPECT_EQ(greeting.substr(greeting.size() - kPrompt.size() - 2), "\r\n" + kPrompt);

  session_->take_output();
  ASSERT_TRUE(session_->type("echo one byte a frame\r", kWait, 1));
  ASSERT_TRUE(session_->wait_prompt(kWait));
  EXPECT_EQ(session_->take_output(), "echo one byte a frame\r\none byte a frame\r\n\r\n" + kPrompt);

  const std::string unknown = run("nope");
  EXPECT_NE(unknown.find("could not find command `nope`"), std::string::npos) << unknown;
}

TEST_F(Session, BuiltInCommandsPrintWhatTheyShould) {
  const std::string free = run("free");
  EXPECT_NE(free.find("Total heap size: 156616\r\n"), std::string::npos) << free;
  // "top 0" prints one table and returns to the prompt.
  const std::string top = run("top 0");
  EXPECT_EQ(count(top, "AppID"), 1U) << top;
  EXPECT_NE(top.find("CliIntercomSrv"), std::string::npos) << top;
  EXPECT_EQ(top.find("\033[H"), std::string::npos) << top;
  // Each thread's row: the declared stack, what it used of it so far, the chip build's bound.
  EXPECT_NE(top.find("Stack    Used  Bound"), std::string::npos) << top;
  const size_t row = top.find("CliIntercomSrv");
  ASSERT_NE(row, std::string::npos);
  std::istringstream fields(top.substr(row, top.find('\r', row) - row));
  std::string name, state, prio, start, stack, used, bound;
  fields >> name >> state >> prio >> start >> stack >> used >> bound;
  EXPECT_EQ(stack, "2048") << top;
  EXPECT_GT(std::stoul(used), 0U) << top;
  EXPECT_LE(std::stoul(used), 2048U) << top;
  EXPECT_GT(std::stoul(bound), 0U) << top;
  EXPECT_NE(run("top help").find("Bound   the worst case"), std::string::npos);
  const std::string uptime = run("uptime");
  EXPECT_NE(uptime.find("Uptime: "), std::string::npos) << uptime;
}

TEST_F(Session, HistoryRecallsTheNineMostRecentCommandsWithoutDuplicates) {
  for (int i = 1; i <= 12; i++) {
    run("echo " + std::to_string(i));
  }
  run("echo 11");  // already in the history: it moves to the front, not in twice
  // Most recent first: 11, 12, 10, 9, ..., 4 — nine entries.
  const char* expected[] = {"11", "12", "10", "9", "8", "7", "6", "5", "4"};
  for (const char* entry : expected) {
    type_and_wait(kUp, "\033[1G" + kPrompt + "echo " + entry + "\033[0K");
  }
  // There is nothing older: Up changes nothing and prints nothing.
  session_->take_output();
  ASSERT_TRUE(session_->type(kUp + "\r", kWait));
  ASSERT_TRUE(session_->wait_prompt(kWait));
  EXPECT_EQ(session_->take_output(), "\r\n4\r\n\r\n" + kPrompt);
}

TEST_F(Session, BackspaceRingsAtTheLineStartAndRedrawsTheRest) {
  EXPECT_EQ(type_and_wait("\x7f", "\x07"), "\x07");
  type_and_wait("abc" + kLeft, "\033[1D");
  // Deletes "b": the cursor moves left, "c" is redrawn and the cursor returns before it.
  EXPECT_EQ(type_and_wait("\x7f", "\033[1D"), "\033[1Dc\033[0K\033[1D");
  EXPECT_EQ(run("").substr(0, 2), "\r\n");
}

TEST_F(Session, TabListsTheCompletionsAndEnterInsertsTheSelection) {
  const std::string list = type_and_wait("fr\t", "free_blocks");
  EXPECT_NE(list.find("\033[7mfree                          \033[0mfree_blocks"), std::string::npos)
      << testing::PrintToString(list);
  type_and_wait("\t", "\033[7mfree_blocks");  // Tab again: the next one
  type_and_wait("\r", "free_blocks\033[0K");  // Enter inserts it
  const std::string ran = run("");            // and Enter again runs it
  EXPECT_NE(ran.find("A "), std::string::npos) << testing::PrintToString(ran);
}

TEST_F(Session, CtrlCDropsTheLineAndStopsARunningCommand) {
  EXPECT_NE(type_and_wait("echo lost\x03", "^C").find("^C"), std::string::npos);
  ASSERT_TRUE(session_->wait_prompt(kWait));
  EXPECT_EQ(run("echo kept"), "echo kept\r\nkept\r\n\r\n" + kPrompt);
  // "top" refreshes until Ctrl+C.
  type_and_wait("top 100\r", "AppID");
  session_->take_output();
  ASSERT_TRUE(session_->type("\x03", kWait));
  EXPECT_TRUE(session_->wait_prompt(kWait));
}

TEST_F(Session, LogStreamsIntoTheSessionUntilCtrlC) {
  // `log` takes the log's lines from its last line of text on: a line logged before is not seen.
  type_and_wait("log\r", "Press CTRL+C to stop...");
  // Something to log: a malformed channel-4 message (a Spawn with a length) is dropped with a
  // warning, and the open session is not disturbed by it.
  const uint8_t malformed[] = {0x05};
  ASSERT_EQ(link_->send(vyxel::link::kChannelCli, malformed, kWait), 1U);
  EXPECT_TRUE(session_->wait_for("Malformed message dropped", kWait))
      << testing::PrintToString(session_->output());
  ASSERT_TRUE(session_->type("\x03", kWait));
  ASSERT_TRUE(session_->wait_prompt(kWait));
  EXPECT_EQ(run("echo still here"), "echo still here\r\nstill here\r\n\r\n" + kPrompt);
}

// CPU time (user and system) that process `pid` has used so far.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // After the command name in parentheses: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; number++) {
    if (number >= 14) {
      ticks += std::stoll(field);
    }
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// The share of one core that process `pid` used from `cpu` and `wall` on.
double load_since(pid_t pid,
                  std::chrono::milliseconds cpu,
                  std::chrono::steady_clock::time_point wall) {
  const auto used = cpu_time(pid) - cpu;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - wall);
  return static_cast<double>(used.count()) / static_cast<double>(std::max<long>(1, spent.count()));
}

// A command that does not read its input while the host keeps typing: the shell's input pipe
// fills and stays full while `log` takes one key every 100 ms. The co-processor waits for room
// instead of spinning, and every byte typed after Ctrl+C reaches the shell.
TEST_F(Session, AFullInputPipeWaitsWithoutSpinningAndLosesNothing) {
  type_and_wait("log\r", "Press CTRL+C to stop...");
  // The simulator's own load with a session open and nothing typed.
  const pid_t pid = sim_->pid();
  auto cpu = cpu_time(pid);
  auto wall = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double idle = load_since(pid, cpu, wall);

  // 1,400 bytes at once: 30 keys that `log` reads and drops (the pipe stays full for about 3 s),
  // Ctrl+C, and a command line for the shell.
  std::string text;
  for (size_t i = 0; text.size() < 1400 - 30 - 1 - 5 - 1; i++) {
    text += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
  }
  const std::string keys = std::string(30, 'x') + "\x03" + "echo " + text + "\r";
  ASSERT_EQ(keys.size(), 1400U);
  session_->take_output();
  cpu = cpu_time(pid);
  wall = std::chrono::steady_clock::now();
  ASSERT_TRUE(session_->type(keys, kWait));
  EXPECT_TRUE(session_->wait_for("\r\n" + text + "\r\n", kWait))
      << testing::PrintToString(session_->output()) << sim_->log();
  const double busy = load_since(pid, cpu, wall);
  // Spinning costs most of a core on top of the idle load; waiting costs next to nothing.
  EXPECT_LT(busy, idle + 0.4) << "idle " << idle << ", with the pipe full " << busy;
  std::printf("simulator load: idle %.2f, with the input pipe full %.2f of a core\n", idle, busy);
  EXPECT_TRUE(session_->wait_prompt(kWait));
}

// The ways a session ends on the co-processor's side: exactly one Disconnect each.
class SessionEnd : public Session, public ::testing::WithParamInterface<const char*> {};

TEST_P(SessionEnd, SendsExactlyOneDisconnect) {
  ASSERT_TRUE(session_->type(GetParam(), kWait));
  ASSERT_TRUE(session_->wait_disconnects(1, kWait)) << testing::PrintToString(session_->output());
  // Give a second Disconnect time to show up, if there were one.
  EXPECT_FALSE(session_->wait_disconnects(2, 1s));
  EXPECT_FALSE(session_->at_prompt());
}

INSTANTIATE_TEST_SUITE_P(Keys, SessionEnd, ::testing::Values("exit\r", "\x04"));

TEST_F(Session, HostDisconnectDuringACommandEndsTheSessionAndANewOneOpens) {
  type_and_wait("top 100\r", "AppID");
  ASSERT_TRUE(session_->disconnect(kWait));
  EXPECT_FALSE(sim_->wait_for_line("[CliShell] \033[0mStopped", kWait).empty())
      << sim_->all_output();
  EXPECT_EQ(session_->disconnects(), 0U);  // the host ended it: no Disconnect comes back

  session_.reset();  // gives channel 4 back before the next session takes it
  session_ = std::make_unique<CliSession>(*link_);
  ASSERT_TRUE(session_->spawn(kWait));
  ASSERT_TRUE(session_->wait_prompt(kWait)) << sim_->all_output();
  EXPECT_NE(session_->output().find("Command Line Interface!"), std::string::npos);
  EXPECT_EQ(run("echo fresh"), "echo fresh\r\nfresh\r\n\r\n" + kPrompt);
}

}  // namespace
