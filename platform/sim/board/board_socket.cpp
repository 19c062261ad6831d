// The board connector: the board's contacts, the shared sync line and the status LED behind a
// line-based Unix socket.
#include "board_socket.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_gpio.h"
#include "sim_mcpwm.h"
#include "sim_qei.h"
#include "sim_uart.h"

namespace {

// A line may hold 256 bytes before its newline; Receive drops it once the 257th byte arrives.
constexpr size_t kMaxLine = 256;
// Send closes a client whose unsent output would pass 64 KiB.
constexpr size_t kMaxPendingOutput = 64 * 1024;
// Bounds of the encoder command, in detents, both inclusive.
constexpr long kMaxEncoderCount = 1000;
// A bounced actuation drives five alternating levels, each held 300 µs, before the final one:
// about 1.5 ms of sleep on the thread that runs the line.
constexpr int kBounceChanges = 5;
constexpr auto kBounceInterval = std::chrono::microseconds(300);
constexpr uint32_t kHostLinkUart = 0;
constexpr uint8_t kLedFunction = 10;
// The firmware sets the LED's three duty cycles one register after the other; a report waits
// until they have been quiet this long, so that it shows the colour set, not a mix of the old
// and the new one.
constexpr auto kLedSettle = std::chrono::milliseconds(3);

struct Contact {
  SimGpioDomain domain;
  unsigned pin;
};

struct NamedContact {
  const char* name;
  Contact contact;
};

constexpr Contact kSyncLine = {SimGpioDomainUlp, 1};
constexpr NamedContact kButtons[] = {
    {"ok", {SimGpioDomainUulp, 1}},
    {"back", {SimGpioDomainUulp, 3}},
    {"start", {SimGpioDomainUulp, 2}},
};
constexpr NamedContact kSwitchPositions[] = {
    {"off", {SimGpioDomainUulp, 0}},
    {"busy", {SimGpioDomainHp, 50}},
    {"settings", {SimGpioDomainHp, 51}},
    {"status", {SimGpioDomainUlp, 7}},
    {"apps", {SimGpioDomainUlp, 6}},
};
// Index into kSwitchPositions of the position SetUpBoard closes.
constexpr size_t kSwitchStart = 0;  // "off"
// Pins watched by OnPin and checked by LedLine; kLedChannels lists the PWM channels whose levels
// LedLine prints, in this order, as the r, g and b of a report.
constexpr unsigned kLedPins[] = {7, 11, 15};
constexpr unsigned kLedChannels[] = {0, 2, 3};

// `in` holds the partial line received so far, `out` the bytes not yet sent; a client marked
// closed is closed and removed at the end of the Serve pass that marked it.
struct Client {
  int fd = -1;
  std::string in;
  std::string out;
  bool discarding = false;  // inside an overlong line, until its newline
  bool closed = false;
};

// One instance for the process; the fields up to wake_fd are read and written under `mutex` by the
// observers, sim_board_socket_report and the connector thread, while the fields after it are not
// guarded by it.
struct Board {
  // Shared with the pin and PWM observers; a leaf lock.
  std::mutex mutex;
  // While false, the observers and sim_board_socket_report drop everything.
  bool running = false;
  // Last level reported, so that only changes of the sync line become events.
  bool sync_level = true;
  std::vector<std::string> events;
  bool led_dirty = false;
  std::chrono::steady_clock::time_point led_changed_at;
  // eventfd whose counter makes poll in Serve return.
  int wake_fd = -1;

  // The connector's thread (and start/stop).
  std::atomic<bool> stop{false};
  std::thread thread;
  int listen_fd = -1;
  std::string path;
  std::vector<Client> clients;
  // Last LED report sent; a new one goes out only when the line differs.
  std::string led_line = "led off";
  size_t switch_position = kSwitchStart;
  bool board_set_up = false;
  bool observing = false;
  struct Extension {
    std::string word;
    const char* help;  // may be null
    sim_board_command_handler handler;
    void* context;
  };
  std::vector<Extension> extensions;
};

Board& B() {
  static Board* board = new Board;  // never destroyed: observers may run late
  return *board;
}

// Adds one to the eventfd counter; the result is ignored, since Serve resets the counter whatever
// its value.
void Wake(Board& b) {
  const uint64_t one = 1;
  (void)!write(b.wake_fd, &one, sizeof(one));
}

// Filters on the pin before taking the lock, so unrelated pins cost nothing; a sync change is
// queued only when its level differs from the last one, while an LED pin only marks the LED dirty
// and stamps the time for settling.
void OnPin(SimGpioDomain domain, unsigned pin, const SimGpioPinState& state, void* context) {
  (void)context;
  const bool sync = domain == kSyncLine.domain && pin == kSyncLine.pin;
  const bool led =
      domain == SimGpioDomainHp && (pin == kLedPins[0] || pin == kLedPins[1] || pin == kLedPins[2]);
  if (!sync && !led) {
    return;
  }
  Board& b = B();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.running) {
    return;
  }
  if (sync && state.line_level != b.sync_level) {
    b.sync_level = state.line_level;
    b.events.push_back(state.line_level ? "sync high" : "sync low");
  }
  if (led) {
    b.led_dirty = true;
    b.led_changed_at = std::chrono::steady_clock::now();
  }
  Wake(b);
}

// Any PWM change marks the LED dirty; DrainEvents decides whether a report follows.
void OnPwm(void* context) {
  (void)context;
  Board& b = B();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.running) {
    return;
  }
  b.led_dirty = true;
  b.led_changed_at = std::chrono::steady_clock::now();
  Wake(b);
}

// --- Output to clients.

void Flush(Client& client) {
  // Sends until the buffer is empty: a partial send drops what went out and goes on, EAGAIN leaves
  // the rest for POLLOUT in Serve, EINTR retries, and a zero count or any other failure closes the
  // client. MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
  while (!client.out.empty() && !client.closed) {
    const ssize_t n =
        send(client.fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    client.closed = true;
  }
}

// Queues the line with its newline and tries to send at once; a closed client gets nothing.
void Send(Client& client, const std::string& line) {
  if (client.closed) {
    return;
  }
  client.out += line;
  client.out += '\n';
  if (client.out.size() > kMaxPendingOutput) {
    client.closed = true;  // it does not read: let it go rather than hold the board up
    return;
  }
  Flush(client);
}

void Broadcast(Board& b, const std::string& line) {
  for (Client& client : b.clients) {
    Send(client, line);
  }
}

// Reports "led off" unless every LED pin is driven with kLedFunction; otherwise the three channel
// levels, as in "led 255 0 12".
std::string LedLine() {
  for (unsigned pin : kLedPins) {
    const SimGpioPinState state = sim_gpio_pin_state(SimGpioDomainHp, pin);
    if (!state.driving || state.function != kLedFunction) {
      return "led off";
    }
  }
  std::string line = "led";
  for (unsigned channel : kLedChannels) {
    line += ' ';
    line += std::to_string(sim_mcpwm_output_level(channel));
  }
  return line;
}

// Sends what the board reported since the last call. Called on the connector's thread, without
// the board's lock (the LED queries take the models' locks). Returns how long to wait before
// the LED report that is still settling (-1: none).
int DrainEvents(Board& b) {
  std::vector<std::string> events;
  bool led_dirty;
  int settle_ms = -1;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    // The swap takes every queued event under the lock and leaves the queue empty for the
    // observers.
    events.swap(b.events);
    led_dirty = b.led_dirty;
    const auto quiet = std::chrono::steady_clock::now() - b.led_changed_at;
    // A change younger than kLedSettle leaves led_dirty set for a later call and asks for the rest
    // of the wait, rounded up: a change 1.2 ms ago leaves 1.8 ms, so 2.
    if (led_dirty && quiet < kLedSettle) {
      led_dirty = false;
      settle_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(kLedSettle - quiet).count());
    } else {
      b.led_dirty = false;
    }
  }
  for (const std::string& event : events) {
    Broadcast(b, event);
  }
  if (!led_dirty) {
    return settle_ms;
  }
  // LedLine runs after the lock is released.
  std::string line = LedLine();
  if (line != b.led_line) {
    b.led_line = line;
    Broadcast(b, line);
  }
  return -1;
}

// --- The board's hardware.

void Drive(const Contact& contact, bool closed) {
  // UULP pins have no pull-up of their own: the board has resistors on them.
  const SimGpioDrive open =
      contact.domain == SimGpioDomainUulp ? SimGpioDriveWeakHigh : SimGpioDriveNone;
  // A closed contact drives the pin low; an open one releases it, or holds it weakly high on UULP.
  sim_gpio_drive(contact.domain, contact.pin, closed ? SimGpioDriveLow : open);
}

void Actuate(const Contact& contact, bool closed, bool bounce) {
  if (bounce) {
    for (int i = 0; i < kBounceChanges; i++) {
      // Closing drives closed, open, closed, open, closed; opening drives the reverse; the Drive
      // after the loop then settles on the target.
      Drive(contact, (i % 2 == 0) == closed);
      std::this_thread::sleep_for(kBounceInterval);
    }
  }
  Drive(contact, closed);
}

// Opens every button and every switch position, then closes "off", so the switch starts in one
// position only; the sync line gets its pull-up.
void SetUpBoard(Board& b) {
  for (const NamedContact& button : kButtons) {
    Drive(button.contact, false);
  }
  for (const NamedContact& position : kSwitchPositions) {
    Drive(position.contact, false);
  }
  Drive(kSwitchPositions[kSwitchStart].contact, true);
  b.switch_position = kSwitchStart;
  sim_gpio_drive(kSyncLine.domain, kSyncLine.pin, SimGpioDriveWeakHigh);  // the host's pull-up
}

// --- Commands.

std::vector<std::string> Words(const std::string& line) {
  // Splits on spaces and tabs; runs of them yield no empty words, so "  a\t b " gives "a" and "b".
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos) {
      break;
    }
    const size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  return words;
}

// Linear search by exact name; null when no entry matches.
const NamedContact* Find(const NamedContact* table, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; i++) {
    if (name == table[i].name) {
      return &table[i];
    }
  }
  return nullptr;
}

// What vyxel-sim --help says about the board's own lines (those Execute carries out below): keep
// the two together.
constexpr const char* kBuiltInHelp =
    "sync low | sync release      the host pulls the shared sync request line low or lets it\n"
    "                             go (open-drain: it stays low while the firmware pulls it)\n"
    "cts hold | cts release       the host holds or releases the link's CTS (back-pressure)\n"
    "button ok|back|start down|up [bounce]\n"
    "                             a button's contact closes (down) or opens (up); bounce: it\n"
    "                             chatters a few times first\n"
    "switch off|busy|settings|status|apps [bounce]\n"
    "                             the five-position switch moves (break before make)\n"
    "encoder <count>              turns the knob by <count> detents, -1000..1000\n"
    "led                          asks for the LED's state: answered, to this client alone,\n"
    "                             with a line as the reports below";

constexpr const char* kReportsHelp =
    "Sent to every client:\n"
    "  sync low | sync high         every level change of the sync line, whoever drives it\n"
    "  led <r> <g> <b> | led off    every change of the status LED's duty cycles (0..255), or\n"
    "                               its pins no longer driven\n"
    "Answered to the client that sent a line the board does not understand (unknown, malformed,\n"
    "binary, over 256 bytes): error <reason>. Empty lines are ignored.";

// The answer of the line whose extension handler runs (sim_board_socket_answer).
thread_local std::string* extension_answer = nullptr;

// Carries out one line. Returns the error to answer, or an empty string; `answer` gets a line
// for the asking client alone.
std::string Execute(Board& b, const std::string& line, std::string* answer) {
  // Any byte outside printable ASCII except tab, a carriage return included, rejects the whole
  // line before it is split.
  for (unsigned char c : line) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') {
      return "not a text line";
    }
  }
  const std::vector<std::string> w = Words(line);
  const std::string& command = w[0];
  if (command == "sync") {
    if (w.size() != 2 || (w[1] != "low" && w[1] != "release")) {
      return "usage: sync low|release";
    }
    // Release drives the line weakly high, the same pull-up SetUpBoard gives it.
    sim_gpio_drive(
        kSyncLine.domain, kSyncLine.pin, w[1] == "low" ? SimGpioDriveLow : SimGpioDriveWeakHigh);
    return "";
  }
  if (command == "cts") {
    if (w.size() != 2 || (w[1] != "hold" && w[1] != "release")) {
      return "usage: cts hold|release";
    }
    sim_uart_set_cts_held(kHostLinkUart, w[1] == "hold");
    return "";
  }
  if (command == "button") {
    // The name lookup runs only when a second word exists; a valid line has three words, or four
    // ending in "bounce".
    const NamedContact* button =
        w.size() >= 2 ? Find(kButtons, sizeof(kButtons) / sizeof(kButtons[0]), w[1]) : nullptr;
    if (button == nullptr || w.size() < 3 || w.size() > 4 || (w[2] != "down" && w[2] != "up") ||
        (w.size() == 4 && w[3] != "bounce")) {
      return "usage: button ok|back|start down|up [bounce]";
    }
    Actuate(button->contact, w[2] == "down", w.size() == 4);
    return "";
  }
  if (command == "switch") {
    constexpr size_t kCount = sizeof(kSwitchPositions) / sizeof(kSwitchPositions[0]);
    const NamedContact* position = w.size() >= 2 ? Find(kSwitchPositions, kCount, w[1]) : nullptr;
    if (position == nullptr || w.size() > 3 || (w.size() == 3 && w[2] != "bounce")) {
      return "usage: switch off|busy|settings|status|apps [bounce]";
    }
    const size_t index = static_cast<size_t>(position - kSwitchPositions);
    // Moving to the current position does nothing, not even a bounce.
    if (index == b.switch_position) {
      return "";
    }
    // The old contact opens before the new one closes, so two positions are not closed together;
    // switch_position follows only after the move.
    Drive(kSwitchPositions[b.switch_position].contact, false);  // break before make
    Actuate(position->contact, true, w.size() == 3);
    b.switch_position = index;
    return "";
  }
  if (command == "led") {
    if (w.size() != 1) {
      return "usage: led";
    }
    *answer = LedLine();
    return "";
  }
  if (command == "encoder") {
    if (w.size() != 2) {
      return "usage: encoder <signed count>";
    }
    char* end = nullptr;
    // errno is cleared so that a range error from strtol can be told apart; the end checks reject
    // an empty word and trailing characters such as "12x", and the bounds reject anything past
    // 1000 either way.
    errno = 0;
    const long count = strtol(w[1].c_str(), &end, 10);
    if (errno != 0 || end == w[1].c_str() || *end != '\0' || count < -kMaxEncoderCount ||
        count > kMaxEncoderCount) {
      return "usage: encoder <signed count>, at most 1000 detents";
    }
    sim_qei_turn(static_cast<int>(count));
    return "";
  }
  // Extensions are matched after every built-in word, so none can replace one, and of two with the
  // same word the first registered wins. argv[0] is the command word, and its pointers live only
  // while the handler runs.
  for (const Board::Extension& extension : b.extensions) {
    if (extension.word == command) {
      std::vector<const char*> argv;
      for (const std::string& word : w) {
        argv.push_back(word.c_str());
      }
      // Set only for the handler's duration, so sim_board_socket_answer called from it lands in
      // this line's answer.
      extension_answer = answer;
      const char* error =
          extension.handler(static_cast<int>(argv.size()), argv.data(), extension.context);
      extension_answer = nullptr;
      // A handler returns null for success, or the error text to answer.
      return error == nullptr ? "" : error;
    }
  }
  return "unknown command";
}

void HandleLine(Board& b, Client& client, std::string line) {
  // One trailing carriage return is dropped for CRLF clients; blank lines get no answer at all.
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (line.find_first_not_of(" \t") == std::string::npos) {
    return;
  }
  std::string answer;
  const std::string error = Execute(b, line, &answer);
  DrainEvents(b);  // what the line did, before its answer and the next line
  if (!error.empty()) {
    Send(client, "error " + error);
  }
  if (!answer.empty()) {
    Send(client, answer);
  }
}

void Receive(Board& b, Client& client) {
  char buffer[4096];
  // One recv of at most 4096 bytes per readiness; a zero count means the peer closed, and errors
  // other than EAGAIN or EINTR close the client too.
  const ssize_t n = recv(client.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    client.closed = true;
    return;
  }
  // Stops early when a Send inside this loop closed the client.
  for (ssize_t i = 0; i < n && !client.closed; i++) {
    const char c = buffer[i];
    if (client.discarding) {
      // Discarding ends with the newline, which is dropped as well.
      client.discarding = c != '\n';
      continue;
    }
    if (c == '\n') {
      std::string line;
      line.swap(client.in);
      HandleLine(b, client, std::move(line));
      continue;
    }
    client.in += c;
    // Checked after appending, so a 256-byte line passes and the 257th byte triggers the error,
    // which is sent once per overlong line.
    if (client.in.size() > kMaxLine) {
      client.in.clear();
      client.discarding = true;
      Send(client, "error line too long");
    }
  }
}

void Serve(Board& b) {
  std::vector<pollfd> fds;
  while (!b.stop) {
    // The timeout is the LED settle wait, or -1 to block until a wake, a connection or client
    // traffic.
    const int settle_ms = DrainEvents(b);
    fds.clear();
    fds.push_back(pollfd{b.wake_fd, POLLIN, 0});
    fds.push_back(pollfd{b.listen_fd, POLLIN, 0});
    for (const Client& client : b.clients) {
      fds.push_back(
          pollfd{client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)), 0});
    }
    // Any poll failure other than EINTR ends the thread; sim_board_socket_stop still joins it.
    if (poll(fds.data(), fds.size(), settle_ms) < 0 && errno != EINTR) {
      perror("vyxel-sim: board socket: poll");
      return;
    }
    // Reading resets the eventfd counter so the next poll blocks again.
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!read(b.wake_fd, &count, sizeof(count));
    }
    // Sends what the wake announced before any client line is read.
    DrainEvents(b);
    // Clients are only added after this loop, so fds[2 + i] belongs to clients[i].
    for (size_t i = 0; i < b.clients.size(); i++) {
      Client& client = b.clients[i];
      const short revents = fds[2 + i].revents;
      if ((revents & POLLOUT) != 0) {
        Flush(client);
      }
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Receive(b, client);
      }
    }
    // Closed clients are closed here and erased in one step after the loop, never during it.
    for (Client& client : b.clients) {
      if (client.closed) {
        close(client.fd);
      }
    }
    std::erase_if(b.clients, [](const Client& client) { return client.closed; });
    // A new connection is accepted last, after the erase, so the new client's first pollfd comes
    // in the next pass.
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = accept4(b.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        Client client;
        client.fd = fd;
        b.clients.push_back(std::move(client));
      }
    }
  }
}

}  // namespace

extern "C" bool sim_board_socket_start(const char* state_dir) {
  Board& b = B();
  // Only one connector runs at a time.
  if (b.thread.joinable()) {
    fprintf(stderr, "vyxel-sim: board socket already runs\n");
    return false;
  }
  const std::string path = std::string(state_dir) + "/board.sock";
  sockaddr_un address{};
  // sun_path must hold the path and its terminating NUL, hence the >=.
  if (path.size() >= sizeof(address.sun_path)) {
    fprintf(stderr, "vyxel-sim: board socket path too long: %s\n", path.c_str());
    return false;
  }
  // The contacts are set up once per process, so a restart keeps the switch where it was.
  if (!b.board_set_up) {
    SetUpBoard(b);
    b.board_set_up = true;
  }
  // A socket file left from an earlier run would make bind fail.
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    fprintf(stderr, "vyxel-sim: cannot serve %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  b.listen_fd = fd;
  b.path = path;
  b.wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Starting from the present LED line means the first report comes only with a change.
  b.led_line = LedLine();
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    // Under the lock the sync level is reread and stale events and LED marks dropped before the
    // observers are let through.
    b.sync_level = sim_gpio_pin_state(kSyncLine.domain, kSyncLine.pin).line_level;
    b.events.clear();
    b.led_dirty = false;
    b.running = true;
  }
  // Observers are added only once; between runs, `running` keeps them silent.
  if (!b.observing) {
    sim_gpio_add_observer(OnPin, nullptr);
    sim_mcpwm_add_observer(OnPwm, nullptr);
    b.observing = true;
  }
  b.stop = false;
  // Captures the singleton by reference, and it lives for the whole process.
  b.thread = std::thread([&b] { Serve(b); });
  return true;
}

// Runs a line on the caller's thread, outside the connector; its answer is dropped and its error
// printed, and any sync or LED change it causes reaches clients through the observers.
extern "C" bool sim_board_socket_apply(const char* line) {
  std::string answer;
  const std::string error = Execute(B(), line, &answer);
  if (!error.empty()) {
    fprintf(stderr, "vyxel-sim: board line '%s': %s\n", line, error.c_str());
    return false;
  }
  return true;
}

extern "C" void sim_board_socket_add_command_with_help(const char* word,
                                                       const char* help,
                                                       sim_board_command_handler handler,
                                                       void* context) {
  // The word is copied, but `help` is kept as a pointer, so its text must stay valid for as long
  // as help may be printed.
  B().extensions.push_back(Board::Extension{word, help, handler, context});
}

extern "C" void sim_board_socket_add_command(const char* word,
                                             sim_board_command_handler handler,
                                             void* context) {
  // Without help, sim_board_socket_print_help shows the word with a placeholder.
  sim_board_socket_add_command_with_help(word, nullptr, handler, context);
}

extern "C" void sim_board_socket_print_help(FILE* out) {
  // A help text's lines, indented by two spaces whatever their own common indentation, without
  // trailing empty lines.
  auto print_indented = [out](std::string text) {
    // Trailing newlines go, so the text ends without empty lines.
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    std::vector<std::string> lines;
    // `common` becomes the smallest indent of the non-blank lines; it stays npos when every line
    // is blank.
    size_t common = std::string::npos;
    for (size_t start = 0; start <= text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      lines.push_back(text.substr(start, end - start));
      const size_t indent = lines.back().find_first_not_of(' ');
      if (indent != std::string::npos) {
        common = std::min(common, indent);
      }
      start = end + 1;
    }
    for (const std::string& line : lines) {
      // "  a\n    b" has common 2 and prints as "  a" and "    b"; a line no longer than common
      // prints empty.
      fprintf(out, "  %s\n", line.size() > common ? line.substr(common).c_str() : "");
    }
  };
  fprintf(out, "Lines a client sends (one per line, ASCII, carried out in order):\n");
  print_indented(kBuiltInHelp);
  for (const Board::Extension& extension : B().extensions) {
    print_indented(extension.help != nullptr ? extension.help
                                             : extension.word + " ...   (no description given)");
  }
  fprintf(out, "%s\n", kReportsHelp);
}

extern "C" void sim_board_socket_answer(const char* line) {
  // Outside an extension handler on this thread, answers are dropped.
  if (extension_answer == nullptr) {
    return;
  }
  // Several answers join with newlines into one text, which Send ends with a final newline.
  if (!extension_answer->empty()) {
    *extension_answer += "\n";
  }
  *extension_answer += line;
}

// Queues a line for every client while the connector runs, and wakes it; dropped otherwise.
extern "C" void sim_board_socket_report(const char* line) {
  Board& b = B();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (!b.running) {
    return;
  }
  b.events.push_back(line);
  Wake(b);
}

extern "C" void sim_board_socket_stop(void) {
  Board& b = B();
  if (!b.thread.joinable()) {
    return;
  }
  // The flag alone would not end a blocking poll, so the wake follows.
  b.stop = true;
  Wake(b);
  b.thread.join();
  {
    // `running` goes false only after the join; events queued meanwhile are cleared by the next
    // start.
    std::lock_guard<std::mutex> lock(b.mutex);
    b.running = false;
  }
  for (Client& client : b.clients) {
    close(client.fd);
  }
  b.clients.clear();
  close(b.listen_fd);
  b.listen_fd = -1;
  // Removes the socket file so the path can be bound again.
  unlink(b.path.c_str());
  close(b.wake_fd);
  b.wake_fd = -1;
}
