// vyxel-host's board panel as a person sees it: run in a tmux session of its own (a private
// tmux server), read back from the screen, worked with keys, left with q.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    out.append(buffer, n);
  }
  pclose(pipe);
  return out;
}

class BoardPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/vyxel-e2e-panel-XXXXXX";
    dir_ = mkdtemp(path);
    server_ = "vyxel-panel-" + std::to_string(getpid());
    sim_ = std::make_unique<SimProcess>(dir_, std::vector<std::string>{"--board", "switch apps"});
  }
  void TearDown() override {
    run(tmux() + " kill-server 2>/dev/null");
    sim_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string tmux() const { return "tmux -L " + server_; }

  std::string screen() { return run(tmux() + " capture-pane -p -t panel 2>/dev/null"); }

  // Waits until the screen shows `text`; returns the screen.
  std::string wait_screen(const std::string& text, std::chrono::seconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = screen();
      if (shown.find(text) != std::string::npos) {
        return shown;
      }
      std::this_thread::sleep_for(100ms);
    }
    sim_->wait_for_line("\n\n", 200ms);
    ADD_FAILURE() << "the panel never showed '" << text << "'; it shows:\n"
                  << shown << "\nThe co-processor logged:\n"
                  << sim_->all_output();
    return shown;
  }

  std::string dir_;
  std::string server_;
  std::unique_ptr<SimProcess> sim_;
};

TEST_F(BoardPanel, ShowsTheBoardFollowsItAndRestoresTheTerminal) {
  const std::string command = std::string(VYXEL_HOST_PATH) + " --sim " + dir_ + " board";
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
