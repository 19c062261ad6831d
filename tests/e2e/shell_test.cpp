// Command lines run through `vyxel-host shell -c` against vyxel-sim, as a script would.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "tests/e2e/sim_process.h"

namespace {

// Runs `command` and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return {"", -1};
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    output.append(buffer, n);
  }
  int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ShellScript, PrintsExactlyWhatTheCommandsPrint) {
  char path[] = "/tmp/vyxel-e2e-shell-XXXXXX";
  std::string dir = mkdtemp(path);
  {
    SimProcess sim(dir);
    ASSERT_FALSE(sim.wait_for_line("Running 5 startup hooks").empty()) << sim.all_output();
    const std::string host = std::string(VYXEL_HOST_PATH) + " --sim " + dir + " shell";
    auto [echo, status] = run("timeout 60 " + host + " -c 'echo hello world'");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(echo, "hello world\n");

    auto [lines, lines_status] =
        run("printf 'echo one\\nfree\\nnope\\n' | timeout 60 " + host);
    EXPECT_EQ(lines_status, 0);
    EXPECT_EQ(lines.rfind("one\nFree heap size: ", 0), 0U) << lines;
    EXPECT_NE(lines.find("Total heap size: 156616\n"), std::string::npos);
    EXPECT_NE(lines.find("could not find command `nope`"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
