// vyxel-sim boots the firmware: the start-up lines reach the log UART in order and format.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/e2e/sim_process.h"

namespace {

TEST(Boot, StartsEveryServiceAndRunsTheHooks) {
  StateDir dir;
  SimProcess sim(dir.path());
  std::string first = sim.wait_for_line("Starting 8 services", kSimStartDeadline);
  ASSERT_FALSE(first.empty()) << sim.all_output();
  // tick, space, green, "[I][SvcStartup] ", colour reset, message, CR LF
  EXPECT_TRUE(std::regex_match(
      first,
      std::regex("[0-9]+ \x1b\\[0;32m\\[I\\]\\[SvcStartup\\] \x1b\\[0mStarting 8 services\r\n")))
      << first;
  const char* const kServices[] = {"CliIntercomSrv",
                                   "IntercomSrv",
                                   "InputSrv",
                                   "tls_crypto_server",
                                   "WifiSrv",
                                   "StatusLightsSrv",
                                   "BleSrv",
                                   "MatterSrv"};
  for (const char* service : kServices) {
    std::string line = sim.wait_for_line(std::string("Starting service ") + service + "\r\n");
    ASSERT_FALSE(line.empty()) << service << "\n" << sim.all_output();
    EXPECT_NE(line.find("\x1b[0;34m[D][SvcStartup] \x1b[0m"), std::string::npos) << line;
  }
  std::string hooks = sim.wait_for_line("Running 5 startup hooks");
  ASSERT_FALSE(hooks.empty()) << sim.all_output();
  EXPECT_NE(hooks.find("[I][SvcStartup] "), std::string::npos);
  // Nothing logged before the log UART was configured reaches it.
  EXPECT_NE(sim.lines().front().find("Starting 8 services"), std::string::npos) << sim.all_output();
}

TEST(Boot, RejectsMissingState) {
  SimProcess sim("");
  EXPECT_EQ(sim.wait_exit(), 2);
}

}  // namespace
