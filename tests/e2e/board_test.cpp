// vyxel-sim's board connector: clients that misbehave do not disturb the firmware, and the
// shared sync line is seen from both sides.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/sim_process.h"

namespace {

TEST(Board, SurvivesBadClientsAndEchoesTheSyncLine) {
  StateDir dir("vyxel-e2e-board");
  {
    SimProcess sim(dir.path());
    ASSERT_TRUE(sim.wait_started()) << sim.all_output();

    {
      BoardClient rude(dir.path());
      ASSERT_TRUE(rude.connected());
      std::string garbage;
      for (int i = 0; i < 4096; i++) {
        garbage += static_cast<char>((i * 37) & 0xFF);
      }
      rude.send_raw(garbage);                  // binary, lines of all lengths
      rude.send_raw(std::string(10000, 'A'));  // an overlong line
      rude.send_raw("button ok d");            // and half a command: then gone
    }

    BoardClient host(dir.path());
    ASSERT_TRUE(host.connected());
    host.send_raw("sync release\nsync low\n");
    EXPECT_EQ(host.wait_for("sync low"), "sync low");
    host.send_raw("sync release\n");
    EXPECT_EQ(host.wait_for("sync high"), "sync high");

    host.send_raw("open the pod bay doors\n");
    EXPECT_EQ(host.wait_for("error ", true).rfind("error ", 0), 0U);

    // Still alive: the line is still echoed, and the firmware has not crashed.
    host.send_raw("sync low\n");
    EXPECT_EQ(host.wait_for("sync low"), "sync low");
    host.send_raw("sync release\n");
    EXPECT_EQ(host.wait_for("sync high"), "sync high");
    EXPECT_EQ(sim.all_output().find("[CRASH]"), std::string::npos) << sim.all_output();
  }
}

}  // namespace
