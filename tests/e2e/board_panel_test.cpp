// vyxel-host's board panel as a person sees it: run in a tmux session of its own (a private
// tmux server), read back from the screen, worked with keys, left with q.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/e2e/sim_process.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) { return run_command(command).output; }

class BoardPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = "vyxel-panel-" + std::to_string(getpid());
    sim_ = std::make_unique<SimProcess>(dir_.path(),
                                        std::vector<std::string>{"--board", "switch apps"});
  }
  void TearDown() override {
    run(tmux() + " kill-server 2>/dev/null");
    sim_.reset();
  }

  std::string tmux() const { return "tmux -L " + server_; }

  std::string screen() { return run(tmux() + " capture-pane -p -t panel 2>/dev/null"); }

  // Waits until the screen shows `text`; returns the screen.
  std::string wait_screen(const std::string& text, std::chrono::seconds timeout = 30s) {
    std::string shown;
    if (wait_until(
            [&] {
              shown = screen();
              return shown.find(text) != std::string::npos;
            },
            timeout,
            100ms)) {
      return shown;
    }
    ADD_FAILURE() << "the panel never showed '" << text << "'; it shows:\n"
                  << shown << "\nThe co-processor logged:\n"
                  << sim_->log();
    return shown;
  }

  StateDir dir_{"vyxel-e2e-panel"};
  std::string server_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(BoardPanel, ShowsTheBoardFollowsItAndRestoresTheTerminal) {
  const std::string command = std::string(VYXEL_HOST_PATH) + " --sim " + dir_.path() + " board";
  ASSERT_EQ(std::system((tmux() + " new-session -d -s panel -x 100 -y 30 '" + command +
                         "; echo panel-ended; sleep 30'")
                            .c_str()),
            0);
  std::string shown = wait_screen("in sync");
  EXPECT_NE(shown.find("VYXEL board"), std::string::npos) << shown;
  wait_screen("switch apps");  // announced after the sync
  run(tmux() + " send-keys -t panel o");
  shown = wait_screen("button ok press");
  run(tmux() + " send-keys -t panel 1");
  shown = wait_screen("switch busy");
  run(tmux() + " send-keys -t panel + + +");
  shown = wait_screen("Encoder      3");
  // The LED: the panel lights it as the host, the board reports it, the panel shows it.
  run(tmux() + " send-keys -t panel l");
  shown = wait_screen("#FFA500  (255 165 0)");
  run(tmux() + " send-keys -t panel q");
  shown = wait_screen("panel-ended");
  // Back on the normal screen: the panel's lines are gone with its alternate screen.
  EXPECT_EQ(shown.find("Recent events"), std::string::npos) << shown;
}

}  // namespace
