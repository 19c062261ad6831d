// The built-in commands through a shell on a pipe, as a session would run them.
#include "services/cli_r5k/cli_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/shell/cli_shell.h"
#include "containers/pipe.h"
#include "qoro/core/kernel.h"
#include "tests/harness/qoro_test.h"

namespace {

// Types `line` into a fresh shell with the global command table and returns what the shell
// printed until the command's output settled and the next prompt appeared.
std::string run_line(const std::string& line) {
  std::string output;
  qoro_test_run([&] {
    CliRegistry* registry = cli_registry_alloc();
    cli_commands_init(registry);
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    CliShell* shell = cli_shell_alloc(cli_main_motd, nullptr, pipe.bobs_side, registry, nullptr);
    cli_shell_free_pipe_on_exit(shell);
    cli_shell_set_prompt(shell, "917");
    cli_shell_start(shell);
    std::string typed = line + "\r";
    pipe_send(pipe.alices_side, typed.data(), typed.size());
    // Read until the prompt follows the command's output.
    const uint32_t start = qoro_get_tick();
    size_t prompts = 0;
    while (qoro_get_tick() - start < 5000) {
      char c;
      if (pipe_bytes_available(pipe.alices_side) == 0) {
        qoro_delay_ms(5);
        continue;
      }
      pipe_receive(pipe.alices_side, &c, 1);
      output += c;
      if (output.size() >= 5 && output.compare(output.size() - 5, 5, "917>:") == 0) {
        if (++prompts == 2) {
          break;
        }
      }
    }
    pipe_free(pipe.alices_side);
    cli_shell_join(shell);
    cli_shell_free(shell);
    cli_registry_free(registry);
  });
  return output;
}

TEST(CliCommands, GreetingAndCommands) {
  std::string echo = run_line("echo hello world");
  EXPECT_NE(echo.find("Welcome to VYXEL \033[93m917\033[97m Command Line Interface!"),
            std::string::npos);
  EXPECT_NE(echo.find("Firmware version: "), std::string::npos);
  EXPECT_NE(echo.find("\r\nhello world\r\n"), std::string::npos) << echo;

  EXPECT_NE(run_line("echo").find("echo\r\n\r\n"), std::string::npos);
  EXPECT_NE(run_line("free").find("Total heap size: 156616\r\n"), std::string::npos);
  std::string uptime = run_line("uptime");
  EXPECT_NE(uptime.find("Uptime: 00d 00h 00m "), std::string::npos) << uptime;

  std::string log = run_line("log Warn");
  EXPECT_NE(log.find("<log error> — only critical errors and other important messages\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Current log level"), std::string::npos);

  std::string top = run_line("top 0");
  EXPECT_NE(top.find("Threads: "), std::string::npos) << top;
  EXPECT_EQ(top.find("\033[1;1H"), std::string::npos);
  EXPECT_NE(top.find("AppID"), std::string::npos);
  EXPECT_NE(top.find("CliShell"), std::string::npos);
}

}  // namespace
