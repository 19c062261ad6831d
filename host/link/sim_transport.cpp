/*
 * Connects the host link to a simulated co-processor through two Unix stream sockets in a state
 * directory. link.sock carries the raw link bytes, and board.sock carries newline-terminated text
 * lines about board signals. Callers' threads write and read the link socket. A background thread,
 * started by the constructor, reads board lines and routes sync requests and other lines to the
 * registered handlers. close() shuts both sockets down, which wakes that thread and any blocked
 * read; the destructor calls it, joins the thread and only then closes the descriptors.
 */
#include "vyxel/link/sim_transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <cstring>
#include <stdexcept>

namespace vyxel::link {

namespace {

// A path as long as sun_path is refused because strcpy needs room for the terminating NUL. A
// failing socket() throws, but a failing connect() only returns -1, so connect() below can keep
// retrying while the simulator has not yet created its socket.
int connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    throw std::runtime_error("socket path too long: " + path);
  }
  std::strcpy(address.sun_path, path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string("socket: ") + strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocking send that continues after partial sends and EINTR; MSG_NOSIGNAL makes a closed peer
// show up as a false return instead of SIGPIPE.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes while the socket takes bytes, waiting for room until `deadline`; returns the count.
size_t write_until(int fd,
                   const uint8_t* data,
                   size_t size,
                   std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  while (written < size) {
    // MSG_DONTWAIT keeps a full socket from blocking past the deadline; a return of 0 or EAGAIN
    // falls through to the wait below.
    ssize_t n = send(fd, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd pfd{fd, POLLOUT, 0};
    // Waits for room at most 100 ms so the deadline is rechecked; the +1 rounds the truncated
    // remainder up, e.g. 5.7 ms left truncates to 5 and polls 6, so the loop does not wake just
    // short of the deadline.
    poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 100)));
  }
  return written;
}

}  // namespace

std::unique_ptr<SimTransport> SimTransport::connect(const std::string& state_dir,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int link_fd = -1;
  int board_fd = -1;
  // Retries every 20 ms until both sockets connect, keeping whichever already succeeded; a 10 s
  // timeout allows about 500 rounds, and on timeout the one open socket is closed before throwing.
  for (;;) {
    if (link_fd < 0) {
      link_fd = connect_unix(state_dir + "/link.sock");
    }
    if (board_fd < 0) {
      board_fd = connect_unix(state_dir + "/board.sock");
    }
    if (link_fd >= 0 && board_fd >= 0) {
      return std::unique_ptr<SimTransport>(new SimTransport(link_fd, board_fd));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (link_fd >= 0) {
        ::close(link_fd);
      }
      if (board_fd >= 0) {
        ::close(board_fd);
      }
      throw std::runtime_error("no simulator answers in " + state_dir);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SimTransport::SimTransport(int link_fd, int board_fd) : link_fd_(link_fd), board_fd_(board_fd) {
  board_thread_ = std::thread([this] { board_loop(); });
}

SimTransport::~SimTransport() {
  // close() shuts the sockets down, which ends board_loop's recv; the descriptors are closed only
  // after the join, so the thread never reads a closed or reused descriptor.
  close();
  board_thread_.join();
  ::close(link_fd_);
  ::close(board_fd_);
}

size_t SimTransport::write(const uint8_t* data,
                           size_t size,
                           std::chrono::steady_clock::time_point deadline) {
  return closed_ ? 0 : write_until(link_fd_, data, size, deadline);
}

long SimTransport::read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  pollfd pfd{link_fd_, POLLIN, 0};
  // closed_ is checked after poll because close() shuts the socket down, which wakes a poll
  // blocked here.
  int ready = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (closed_) {
    return -1;
  }
  if (ready < 0) {
    return errno == EINTR ? 0 : -1;
  }
  if (ready == 0) {
    return 0;
  }
  ssize_t n = recv(link_fd_, data, size, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
    return 0;
  }
  return n > 0 ? n : -1;
}

// Checks the kernel's unsent byte count every 1 ms, up to 2000 times (about 2 s), stopping at 0,
// on ioctl failure or after close; where SIOCOUTQ is not defined it returns at once.
void SimTransport::drain() {
  // The socket's send queue empties as the simulated UART takes the bytes.
#ifdef SIOCOUTQ
  for (int i = 0; i < 2000 && !closed_; i++) {
    int queued = 0;
    if (ioctl(link_fd_, SIOCOUTQ, &queued) != 0 || queued == 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
#endif
}

void SimTransport::pulse_sync_line() {
  // Set before the lines go out, so a "sync low" from the board is not passed to the sync handler
  // until board_loop sees "sync high" and clears it.
  own_pulse_ = true;
  send_board_line("sync low");
  send_board_line("sync release");
}

void SimTransport::set_sync_request_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  sync_handler_ = std::move(handler);
}

bool SimTransport::hold_peer(bool hold) {
  return send_board_line(hold ? "cts hold" : "cts release");
}

void SimTransport::close() {
  // exchange makes a second close() a no-op; shutdown rather than ::close keeps the descriptor
  // numbers valid for the board thread and readers until the destructor.
  if (closed_.exchange(true)) {
    return;
  }
  shutdown(link_fd_, SHUT_RDWR);
  shutdown(board_fd_, SHUT_RDWR);
}

bool SimTransport::send_board_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(board_write_mutex_);
  std::string text = line + "\n";
  return !closed_ &&
         write_all(board_fd_, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void SimTransport::set_board_line_handler(LineHandler handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  line_handler_ = std::move(handler);
}

void SimTransport::board_loop() {
  // pending keeps the bytes after the last newline until the rest of that line arrives; a trailing
  // CR is dropped so CRLF lines compare equal.
  std::string pending;
  char buffer[512];
  for (;;) {
    ssize_t n = recv(board_fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      if (line == "sync high") {
        own_pulse_ = false;
        continue;
      }
      // Handlers run under handler_mutex_, so a setter replacing a handler waits until a running
      // call returns.
      std::lock_guard<std::mutex> lock(handler_mutex_);
      if (line == "sync low") {
        if (!own_pulse_ && sync_handler_) {
          sync_handler_();
        }
        continue;
      }
      if (line_handler_) {
        line_handler_(line);
      }
    }
  }
}

}  // namespace vyxel::link
