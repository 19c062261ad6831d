// Command lines run through `vyxel-host shell -c` against vyxel-sim, as a script would.
#include <gtest/gtest.h>
#include <stdio.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <string>

#include "tests/e2e/sim_process.h"

namespace {

TEST(ShellScript, PrintsExactlyWhatTheCommandsPrint) {
  char path[] = "/tmp/vyxel-e2e-shell-XXXXXX";
  std::string dir = mkdtemp(path);
  {
    SimProcess sim(dir);
    ASSERT_FALSE(sim.wait_for_line("Running 5 startup hooks").empty()) << sim.all_output();
    const std::string host = std::string(VYXEL_HOST_PATH) + " --sim " + dir + " shell";
    auto [echo, status] = run_command("timeout 60 " + host + " -c 'echo hello world'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(echo, "hello world\n");

    auto [lines, lines_status] =
        run_command("printf 'echo one\\nfree\\nnope\\n' | timeout 60 " + host);
    EXPECT_EQ(lines_status, 0);
    EXPECT_EQ(lines.rfind("one\nFree heap size: ", 0), 0U) << lines;
    EXPECT_NE(lines.find("Total heap size: 156616\n"), std::string::npos);
    EXPECT_NE(lines.find("could not find command `nope`"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// Reads from `fd` until `text` has arrived or 30 s have passed; returns everything read.
std::string read_until(int fd, const std::string& text, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) {
      continue;
    }
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      break;
    }
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

// The interactive terminal as a person uses it: in a terminal, keys pass through as typed
// (Tab, Ctrl+C reach the shell, not the host tool) and Ctrl+] leaves, ending the session.
TEST(ShellTerminal, PassesKeysThroughAndCtrlBracketLeaves) {
  StateDir dir;
  SimProcess sim(dir.path());
  ASSERT_FALSE(sim.wait_for_line("Running 5 startup hooks").empty()) << sim.all_output();
  int terminal = -1;
  const pid_t host = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(host, 0);
  if (host == 0) {
    execl(VYXEL_HOST_PATH, VYXEL_HOST_PATH, "--sim", dir.path().c_str(), "shell", nullptr);
    _exit(127);
  }
  std::string seen;
  EXPECT_NE(read_until(terminal, "917>: ", seen).find("917>: "), std::string::npos) << seen;
  // Ctrl+C reaches the shell, which answers "^C" and a new prompt; the tool keeps running.
  ASSERT_EQ(write(terminal, "echo lost\x03", 10), 10);
  EXPECT_NE(read_until(terminal, "^C", seen).find("^C"), std::string::npos) << seen;
  ASSERT_EQ(write(terminal, "upt\t\r", 5), 5);
  EXPECT_NE(read_until(terminal, "Uptime: ", seen).find("uptime"), std::string::npos) << seen;
  ASSERT_EQ(write(terminal, "\x1d", 1), 1);
  int status = -1;
  for (int i = 0; i < 300 && waitpid(host, &status, WNOHANG) == 0; i++) {
    usleep(100 * 1000);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(sim.wait_for_line("ProtocolDisconnect").empty()) << sim.all_output();
  kill(host, SIGKILL);
  waitpid(host, nullptr, WNOHANG);
  close(terminal);
}

}  // namespace
