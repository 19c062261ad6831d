// The device's controls end to end: the simulated board's buttons, slide switch and encoder,
// the co-processor's input service, and the events the host receives on channel 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/device_io_session.h"

namespace {

using namespace device_io_e2e;
using Events = std::vector<std::string>;

// The board starts with the switch at "off"; the co-processor announces it.
class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(session_.start_link());
    session_.wait_events(1);
    const Events start = session_.take_events_when_quiet();
    ASSERT_FALSE(start.empty());
    for (const std::string& event : start) {
      EXPECT_EQ(event, "switch off");
    }
  }

  // Carries out `lines` one after the other, each once the co-processor has reported the one
  // before (as a person's hand would), and returns what arrived.
  Events act(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); i++) {
      session_.board(lines[i]);
      session_.wait_events(i + 1);
    }
    return session_.take_events_when_quiet();
  }

  Session session_;
};

TEST_F(Controls, EachButtonAndPositionReportsItsEventsInOrder) {
  const Events buttons = act({"button ok down",
                              "button ok up",
                              "button back down",
                              "button back up",
                              "button start down",
                              "button start up"});
  EXPECT_EQ(buttons,
            (Events{"button ok press",
                    "button ok release",
                    "button back press",
                    "button back release",
                    "button start press",
                    "button start release"}));
  // Leaving a position says nothing; arriving at the next says where the switch stands.
  const Events positions =
      act({"switch busy", "switch status", "switch apps", "switch settings", "switch off"});
  EXPECT_EQ(
      positions,
      (Events{"switch busy", "switch status", "switch apps", "switch settings", "switch off"}));
  // Two buttons held together: each reports for itself.
  const Events chord =
      act({"button ok down", "button start down", "button start up", "button ok up"});
  EXPECT_EQ(
      chord,
      (Events{
          "button ok press", "button start press", "button start release", "button ok release"}));
}

TEST_F(Controls, BouncingContactsReportOnce) {
  EXPECT_EQ(act({"button back down bounce"}), (Events{"button back press"}));
  EXPECT_EQ(act({"button back up bounce"}), (Events{"button back release"}));
  EXPECT_EQ(act({"switch apps bounce"}), (Events{"switch apps"}));
}

TEST_F(Controls, EncoderTurnsArriveAsSignedSteps) {
  session_.board("encoder 5");
  ASSERT_TRUE(session_.wait_encoder_sum(5));
  session_.take_events_when_quiet();  // the turn is over: the knob rests
  session_.board("encoder -12");
  ASSERT_TRUE(session_.wait_encoder_sum(-7));
  for (const std::string& event : session_.wait_events(0)) {
    EXPECT_EQ(event.rfind("encoder ", 0), 0U) << event;
    EXPECT_NE(event, "encoder +0");
  }
}

// What is held at power-on is announced, and again after every re-sync.
TEST(ControlsAtBoot, HeldControlsAreAnnouncedAndReannouncedAfterResync) {
  Session session({"button back down", "switch apps"});
  ASSERT_NO_FATAL_FAILURE(session.start_link());
  auto expect_held = [](const Events& events) {
    EXPECT_NE(std::find(events.begin(), events.end(), "button back press"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "switch apps"), events.end());
    for (const std::string& event : events) {
      EXPECT_TRUE(event == "button back press" || event == "switch apps") << event;
    }
  };
  session.wait_events(2);
  expect_held(session.take_events_when_quiet());
  ASSERT_TRUE(session.link().resync(kSync));
  session.wait_events(2);
  expect_held(session.take_events_when_quiet());
}

// vyxel-host input watch prints the events as they arrive.
TEST(InputTool, WatchPrintsTheEvents) {
  StateDir dir;
  SimProcess sim(dir.path(), {"--board", "switch settings"});
  EXPECT_EQ(run_host("--sim " + dir.path() + " input watch --count 1 --timeout 30").output,
            "switch settings\n");
}

}  // namespace
