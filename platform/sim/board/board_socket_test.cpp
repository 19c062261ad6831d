// The board connector against the simulated pins, PWM and QEI, with the firmware's hardware
// layer driving the other side.
#include "board_socket.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/sim/device/sim_gpio.h"
#include "platform/sim/device/sim_qei.h"
#include "qoro_hal/qoro_hal_gpio.h"
#include "qoro_hal/qoro_hal_pwm.h"
#include "qoro_hal/qoro_hal_qei.h"
#include "qoro_hal/qoro_hal_resources.h"
#include "tests/harness/line_reader.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/state_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Long enough for a loaded host; every wait on a client line gives up after it, so a missing line
// fails the test instead of hanging it.
constexpr milliseconds kDeadline(10000);

// Set once by SetUpTestSuite; each Client builds its socket path from it, so no Client may be made
// before the suite starts.
std::string state_dir;

// One client of board.sock.
class Client {
 public:
  Client() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = state_dir + "/board.sock";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A failed connect is recorded, not asserted, so each test asserts connected() itself and the
    // failure is reported under the test's name.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // The reader is given the descriptor even when connect failed.
    reader_.reset(fd_);
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL keeps a write to a connector that has already closed this client from raising
  // SIGPIPE and ending the test binary; the result is discarded, so a lost line shows up only as a
  // missing answer.
  void send_raw(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void send_line(const std::string& line) { send_raw(line + "\n"); }

  // The next line (without its newline), or "" when none arrives in time.
  std::string next_line(milliseconds timeout = kDeadline) {
    // The board sends no empty lines, so "" means only that the timeout ran out.
    return reader_.next_line(timeout).value_or("");
  }

  // Skips lines until `line` arrives; returns false if it does not in time.
  bool wait_for(const std::string& line) { return reader_.wait_for(line, kDeadline, true) == line; }

  // Every command before this one has been carried out once this returns true.
  bool settle() {
    send_line("sync release");  // whatever an earlier client left the line at
    // Lines act in the order received, so the echo of this pull can come only after every earlier
    // line of this client has been carried out; the echo is sent only on a level change, hence the
    // release before it.
    send_line("sync low");
    const bool low = wait_for("sync low");
    // Leaves the line released for the next test; waiting for "sync high" also consumes that echo,
    // so it does not reach the test's next next_line.
    send_line("sync release");
    return low && wait_for("sync high");
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  LineReader reader_{-1, false};
};

// A closed contact reads false here, an open one true.
bool level(SimGpioDomain domain, unsigned pin) {
  return sim_gpio_pin_state(domain, pin).line_level;
}

// An extension line as another simulation module would add one: "lamp on|off" reports back.
const char* LampCommand(int argc, const char* const* argv, void* context) {
  (void)context;
  // Anything but exactly one word "on" or "off" returns the reason, which the connector answers to
  // the sender alone as "error usage: lamp on|off".
  if (argc != 2 || (std::string(argv[1]) != "on" && std::string(argv[1]) != "off")) {
    return "usage: lamp on|off";
  }
  // A report goes to every client, so both clients of the extension test see it.
  sim_board_socket_report((std::string("lamp is ") + argv[1]).c_str());
  return nullptr;
}

class BoardSocket : public ::testing::Test {
 protected:
  // One connector and one state directory serve the whole suite; "lamp" is added before the start,
  // as registration requires.
  static void SetUpTestSuite() {
    dir = new StateDir("vyxel-board");
    state_dir = dir->path();
    sim_board_socket_add_command("lamp", LampCommand, nullptr);
    ASSERT_TRUE(sim_board_socket_start(state_dir.c_str()));
  }
  static void TearDownTestSuite() {
    // Stopping first closes the socket and removes its file before the directory is deleted.
    sim_board_socket_stop();
    delete dir;
  }
  static StateDir* dir;
};

StateDir* BoardSocket::dir = nullptr;

TEST_F(BoardSocket, EchoesEveryLevelChangeOfTheSyncLineWhoeverDrivesIt) {
  Client host;
  Client watcher;
  ASSERT_TRUE(host.connected());
  ASSERT_TRUE(watcher.connected());
  ASSERT_TRUE(host.settle());  // both are registered now
  // The watcher receives the settle's echoes too; skipping up to "sync high" leaves nothing
  // pending for it.
  ASSERT_TRUE(watcher.wait_for("sync high"));

  host.send_line("sync low");
  EXPECT_EQ(host.next_line(), "sync low");
  EXPECT_EQ(watcher.next_line(), "sync low");
  host.send_line("sync release");
  EXPECT_EQ(host.next_line(), "sync high");
  EXPECT_EQ(watcher.next_line(), "sync high");

  // The firmware's request pulse.
  qoro_test_run([] {
    // Open-drain: writing false pulls the line low, writing true lets it go, and switching back to
    // input keeps it released; clients see both edges although no client drove them.
    qoro_hal_gpio_init_simple(&gpio_u5_irq, GpioModeOutputOpenDrain);
    qoro_hal_gpio_write_open_drain(&gpio_u5_irq, false);
    qoro_hal_gpio_write_open_drain(&gpio_u5_irq, true);
    qoro_hal_gpio_init_simple(&gpio_u5_irq, GpioModeInput);
  });
  EXPECT_EQ(watcher.next_line(), "sync low");
  EXPECT_EQ(watcher.next_line(), "sync high");

  // Both sides pulling: the line rises only when the last one lets go.
  host.send_line("sync low");
  EXPECT_EQ(watcher.next_line(), "sync low");
  // The firmware pulls as well: no edge, so no report.
  qoro_test_run([] { qoro_hal_gpio_write_open_drain(&gpio_u5_irq, false); });
  // The line stays low under the firmware's pull and nothing is reported, which the next
  // expectation proves by receiving "sync high" straight after "sync low".
  host.send_line("sync release");
  qoro_test_run([] { qoro_hal_gpio_write_open_drain(&gpio_u5_irq, true); });
  EXPECT_EQ(watcher.next_line(), "sync high");
}

TEST_F(BoardSocket, AnswersWhatItDoesNotUnderstandAndChangesNothing) {
  Client client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.settle());
  // The ok button and the busy and off switch positions, by the pins the contact test uses; every
  // bad line must leave them as they were.
  const bool ok_before = level(SimGpioDomainUulp, 1);
  const bool busy_before = level(SimGpioDomainHp, 50);
  const bool off_before = level(SimGpioDomainUulp, 0);
  const char* const bad_lines[] = {
      "hello",
      "sync",
      "sync up",
      "sync low now",
      "cts",
      "button ok",
      "button nope up",
      "button ok down twice",
      "switch",
      "switch left",
      "switch busy x",
      "encoder",
      "encoder 1x",
      "encoder 1001",
      "encoder -1001",
      "SYNC LOW",
      "\x01\x02\xff\xfe",
  };
  for (const char* line : bad_lines) {
    SCOPED_TRACE(line);
    client.send_line(line);
    // Only the "error " prefix is checked; the reasons are not part of what is tested here.
    EXPECT_EQ(client.next_line().rfind("error ", 0), 0U);
  }
  // Over 256 bytes: one answer for the whole line, and its tail is not taken as a line of its own,
  // or the expectations below would see a second error.
  client.send_line(std::string(300, 'x') + " and then the rest of the long line");
  EXPECT_EQ(client.next_line(), "error line too long");
  // The length is given explicitly: a bare line end, CR LF and a line of spaces; none is answered,
  // which the "sync low" below confirms by being the next line.
  client.send_raw(std::string("\n\r\n   \n", 7));  // empty lines: nothing
  EXPECT_EQ(level(SimGpioDomainUulp, 1), ok_before);
  EXPECT_EQ(level(SimGpioDomainHp, 50), busy_before);
  EXPECT_EQ(level(SimGpioDomainUulp, 0), off_before);
  // Still serving, and CR LF line ends are fine.
  client.send_raw("sync low\r\n");
  EXPECT_EQ(client.next_line(), "sync low");
  client.send_line("sync release");
  EXPECT_EQ(client.next_line(), "sync high");
}

TEST_F(BoardSocket, SurvivesClientsThatVanish) {
  // Each client closes with an unfinished line in the connector's buffer; it must go with the
  // client, not be joined to another client's input.
  for (int i = 0; i < 3; i++) {
    Client gone;
    ASSERT_TRUE(gone.connected());
    gone.send_raw("button ok do");  // half a line, then gone
  }
  {
    Client silent;  // never reads its lines
    ASSERT_TRUE(silent.connected());
    // 2000 rounds send 44,000 bytes of commands, each round toggling the sync line and so
    // producing reports that this client never reads.
    for (int i = 0; i < 2000; i++) {
      silent.send_raw("sync low\nsync release\n");
    }
  }
  Client client;
  ASSERT_TRUE(client.connected());
  // A new client still gets its round trip, so the connector is not stuck on any of the vanished
  // ones.
  EXPECT_TRUE(client.settle());
  EXPECT_TRUE(level(SimGpioDomainUulp, 1));  // the half line did nothing
}

TEST_F(BoardSocket, ContactsPullTheirPinsLowAgainstThePullUps) {
  // The firmware's input setup on the other side of the contacts; each pin is expected to read
  // high while its contact is open.
  qoro_test_run([] { qoro_hal_resources_init_input_pins(); });
  Client client;
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* down;
    const char* up;
    SimGpioDomain domain;
    unsigned pin;
  };
  const Case buttons[] = {
      {"button ok down", "button ok up", SimGpioDomainUulp, 1},
      {"button back down", "button back up", SimGpioDomainUulp, 3},
      {"button start down bounce", "button start up bounce", SimGpioDomainUulp, 2},
  };
  // Each press and release is followed by a settle, so the pin is read only after the line was
  // carried out; with bounce the final level must still be the requested one.
  for (const Case& c : buttons) {
    SCOPED_TRACE(c.down);
    client.send_line(c.down);
    ASSERT_TRUE(client.settle());
    EXPECT_FALSE(level(c.domain, c.pin));
    client.send_line(c.up);
    ASSERT_TRUE(client.settle());
    EXPECT_TRUE(level(c.domain, c.pin));
  }
  // The slide switch: exactly one position closed at a time.
  const Case positions[] = {
      {"switch busy", nullptr, SimGpioDomainHp, 50},
      {"switch settings bounce", nullptr, SimGpioDomainHp, 51},
      {"switch status", nullptr, SimGpioDomainUlp, 7},
      {"switch apps", nullptr, SimGpioDomainUlp, 6},
      {"switch off", nullptr, SimGpioDomainUulp, 0},
  };
  // The last position, "off", leaves the switch where the board starts.
  for (const Case& selected : positions) {
    SCOPED_TRACE(selected.down);
    client.send_line(selected.down);
    ASSERT_TRUE(client.settle());
    for (const Case& other : positions) {
      // Comparing addresses picks out the selected entry: only its pin may read low, every other
      // position's pin high.
      EXPECT_EQ(level(other.domain, other.pin), &other != &selected) << other.down;
    }
  }
}

// Atomic because the observer runs on the thread that changes the pin, here the connector's, while
// the test thread reads it.
std::atomic<int> ok_changes{0};

// Counts only the ok button's pin; every other pin change is ignored.
void count_ok_changes(SimGpioDomain domain, unsigned pin, const SimGpioPinState&, void*) {
  if (domain == SimGpioDomainUulp && pin == 1) {
    ok_changes++;
  }
}

TEST_F(BoardSocket, BounceChattersBeforeItSettles) {
  sim_gpio_add_observer(count_ok_changes, nullptr);
  Client client;
  ASSERT_TRUE(client.connected());
  // Reset after adding the observer and connecting, so only changes from the lines below count.
  ok_changes = 0;
  client.send_line("button ok down");
  ASSERT_TRUE(client.settle());
  // A plain press changes the pin exactly once.
  EXPECT_EQ(ok_changes, 1);
  client.send_line("button ok up bounce");
  ASSERT_TRUE(client.settle());
  // One settling change plus at least four from the chatter; the exact number of bounces is left
  // open.
  EXPECT_GE(ok_changes, 1 + 4);
  EXPECT_TRUE(level(SimGpioDomainUulp, 1));
}

TEST_F(BoardSocket, EncoderTurnsTheKnobIntoTheQei) {
  sim_qei_set_manual_windows(true);  // no window ends the turn while we look
  qoro_test_run([] { qoro_hal_qei_init(); });
  Client client;
  ASSERT_TRUE(client.connected());
  client.send_line("encoder 3");
  ASSERT_TRUE(client.settle());
  // The test expects the QEI init to start the count at 0, so three detents read 3.
  EXPECT_EQ(sim_qei_position(), 3U);
  client.send_line("encoder -5");
  ASSERT_TRUE(client.settle());
  // -5 from 3 is -2, which the 16-bit position shows as 0xFFFE.
  EXPECT_EQ(sim_qei_position(), 0xFFFEU);
}

TEST_F(BoardSocket, ReportsTheLedDutyCyclesAndOffWhileItsPinsAreNotDriven) {
  Client client;
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.settle());
  qoro_test_run([] {
    qoro_hal_pwm_init();
    qoro_hal_pwm_set_rgb(10, 20, 30);
    qoro_hal_pwm_start();
  });
  // wait_for skips any LED reports sent before these duty cycles took effect.
  EXPECT_TRUE(client.wait_for("led 10 20 30"));
  qoro_test_run([] { qoro_hal_pwm_set_rgb(0, 0, 255); });
  EXPECT_TRUE(client.wait_for("led 0 0 255"));
  qoro_test_run([] { qoro_hal_pwm_stop(); });
  // Stopping the PWM leaves the LED pins undriven, hence "led off".
  EXPECT_TRUE(client.wait_for("led off"));
}

TEST_F(BoardSocket, HoldsAndReleasesTheHostLinkCts) {
  Client client;
  ASSERT_TRUE(client.connected());
  client.send_line("cts hold");
  client.send_line("cts release");
  client.send_line("sync low");
  // Neither cts line has an answer of its own; the sync echo being the next line shows both were
  // accepted.
  EXPECT_EQ(client.next_line(), "sync low");  // no error before it
  client.send_line("sync release");
  EXPECT_EQ(client.next_line(), "sync high");
}

TEST_F(BoardSocket, PassesLinesOfOtherModulesToThemAndTheirReportsToEveryClient) {
  Client client;
  Client other;
  ASSERT_TRUE(client.connected() && other.connected());
  // Settling both shows the connector serves both before the report is sent, so neither can miss
  // it.
  ASSERT_TRUE(client.settle() && other.settle());  // both are served
  client.send_line("lamp on");
  EXPECT_TRUE(client.wait_for("lamp is on"));
  EXPECT_TRUE(other.wait_for("lamp is on"));
  client.send_line("lamp dim");
  // The reason goes back to the sender alone as "error <reason>"; the other client is not checked
  // for it.
  EXPECT_TRUE(client.wait_for("error usage: lamp on|off"));
}

}  // namespace
