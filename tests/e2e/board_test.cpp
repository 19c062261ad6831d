// vyxel-sim's board connector: clients that misbehave do not disturb the firmware, and the
// shared sync line is seen from both sides.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/sim_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kDeadline(20000);

class BoardClient {
 public:
  // Connects to `path`, waiting for the simulator to create it.
  explicit BoardClient(const std::string& path) {
    const auto deadline = steady_clock::now() + kDeadline;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (steady_clock::now() < deadline) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        return;
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  ~BoardClient() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  BoardClient(const BoardClient&) = delete;
  BoardClient& operator=(const BoardClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Skips lines until one equal to `line` (or, with `prefix`, starting with it) arrives.
  // Returns the line, or "" if none does in time.
  std::string wait_for(const std::string& line, bool prefix = false) {
    const auto deadline = steady_clock::now() + kDeadline;
    for (;;) {
      size_t end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        std::string got = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (got == line || (prefix && got.rfind(line, 0) == 0)) {
          return got;
        }
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
        return "";
      }
      char buffer[1024];
      const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        return "";
      }
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

TEST(Board, SurvivesBadClientsAndEchoesTheSyncLine) {
  char dir[] = "/tmp/vyxel-e2e-board-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string socket_path = std::string(dir) + "/board.sock";
  {
    SimProcess sim(dir);
    ASSERT_FALSE(sim.wait_for_line("Running 5 startup hooks", kDeadline).empty())
        << sim.all_output();

    {
      BoardClient rude(socket_path);
      ASSERT_TRUE(rude.connected());
      std::string garbage;
      for (int i = 0; i < 4096; i++) {
        garbage += static_cast<char>((i * 37) & 0xFF);
      }
      rude.send(garbage);                  // binary, lines of all lengths
      rude.send(std::string(10000, 'A'));  // an overlong line
      rude.send("button ok d");            // and half a command: then gone
    }

    BoardClient host(socket_path);
    ASSERT_TRUE(host.connected());
    host.send("sync release\nsync low\n");
    EXPECT_EQ(host.wait_for("sync low"), "sync low");
    host.send("sync release\n");
    EXPECT_EQ(host.wait_for("sync high"), "sync high");

    host.send("open the pod bay doors\n");
    EXPECT_EQ(host.wait_for("error ", true).rfind("error ", 0), 0U);

    // Still alive: the line is still echoed, and the firmware has not crashed.
    host.send("sync low\n");
    EXPECT_EQ(host.wait_for("sync low"), "sync low");
    host.send("sync release\n");
    EXPECT_EQ(host.wait_for("sync high"), "sync high");
    EXPECT_EQ(sim.all_output().find("[CRASH]"), std::string::npos) << sim.all_output();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
