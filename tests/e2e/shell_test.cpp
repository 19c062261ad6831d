// Command lines run through `vyxel-host shell -c` against vyxel-sim, as a script would.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"

namespace {

TEST(ShellScript, PrintsExactlyWhatTheCommandsPrint) {
  StateDir dir("vyxel-e2e-shell");
  SimProcess sim(dir.path());
  ASSERT_TRUE(sim.wait_started()) << sim.all_output();
  const std::string host = std::string(VYXEL_HOST_PATH) + " --sim " + dir.path() + " shell";
  auto [echo, status] = run_command(host + " -c 'echo hello world'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(echo, "hello world\n");

  auto [lines, lines_status] = run_command("printf 'echo one\\nfree\\nnope\\n' | " + host);
  EXPECT_EQ(lines_status, 0);
  EXPECT_EQ(lines.rfind("one\nFree heap size: ", 0), 0U) << lines;
  EXPECT_NE(lines.find("Total heap size: 156616\n"), std::string::npos);
  EXPECT_NE(lines.find("could not find command `nope`"), std::string::npos);
}

// Until a host answers, the co-processor tries to sync for a second every second and a half. A
// host that arrives as an attempt ends may begin its exchange on that attempt's last leader byte
// and get no answer: it tries again instead of giving up. The delays put the arrival around the
// end of the first attempt (a second after the start).
TEST(ShellScript, AHostArrivingAsAnAttemptEndsStillGetsTheLink) {
  for (const auto delay : {std::chrono::milliseconds(900),
                           std::chrono::milliseconds(1000),
                           std::chrono::milliseconds(1100)}) {
    SCOPED_TRACE(delay.count());
    StateDir dir("vyxel-e2e-shell");
    SimProcess sim(dir.path());
    std::this_thread::sleep_for(delay);
    auto [echo, status] = run_host("--sim " + dir.path() + " shell --sync-timeout 20 -c 'echo hi'",
                                   kSimStartDeadline);
    EXPECT_EQ(status, 0) << sim.log();
    EXPECT_EQ(echo, "hi\n");
  }
}

constexpr std::chrono::seconds kScreen{30};

// The interactive terminal as a person uses it: in a terminal, keys pass through as typed
// (Tab, Ctrl+C reach the shell, not the host tool) and Ctrl+] leaves, ending the session.
TEST(ShellTerminal, PassesKeysThroughAndCtrlBracketLeaves) {
  StateDir dir;
  SimProcess sim(dir.path());
  ASSERT_TRUE(sim.wait_started()) << sim.all_output();
  int terminal = -1;
  const pid_t host = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(host, 0);
  if (host == 0) {
    execl(VYXEL_HOST_PATH, VYXEL_HOST_PATH, "--sim", dir.path().c_str(), "shell", nullptr);
    _exit(127);
  }
  LineReader screen(terminal);
  EXPECT_TRUE(screen.wait_for_text("917>: ", kScreen)) << screen.received();
  // Ctrl+C reaches the shell, which answers "^C" and a new prompt; the tool keeps running.
  ASSERT_EQ(write(terminal, "echo lost\x03", 10), 10);
  EXPECT_TRUE(screen.wait_for_text("^C", kScreen)) << screen.received();
  ASSERT_EQ(write(terminal, "upt\t\r", 5), 5);
  EXPECT_TRUE(screen.wait_for_text("Uptime: ", kScreen)) << screen.received();
  EXPECT_NE(screen.received().find("uptime"), std::string::npos) << screen.received();
  ASSERT_EQ(write(terminal, "\x1d", 1), 1);
  int status = -1;
  wait_until([&] { return waitpid(host, &status, WNOHANG) == host; }, kScreen);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(sim.wait_for_line("ProtocolDisconnect").empty()) << sim.all_output();
  kill(host, SIGKILL);
  waitpid(host, nullptr, WNOHANG);
  close(terminal);
}

}  // namespace
