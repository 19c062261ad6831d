// The host-link connector: DIR/link.sock carries USART0's wire. One thread polls the listening
// socket, the client and a wake-up counter that USART0's wire callbacks signal.
#include "link_socket.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_uart.h"

namespace {

constexpr uint32_t kUsart0 = 0;
constexpr size_t kHighWater = 64 * 1024;  // the transmitter is held above this
constexpr size_t kLowWater = 16 * 1024;   // and released below this
constexpr size_t kMaxBuffered = 1 << 20;  // without flow control, bytes beyond this are dropped
constexpr size_t kReadChunk = 4096;
// Output smaller than a frame is gathered this long before it goes to the client: one wake-up
// and one send for a few hundred bytes instead of one for every few bytes the UART puts out.
// The wire's byte stream stays the same; the client only sees it in larger pieces.
constexpr timespec kGather = {0, 200 * 1000};
constexpr size_t kGatherBytes = 1024;

struct Link {
  // Guarded by `mutex` (written by USART0's wire callback under the serial lock).
  std::mutex mutex;
  std::vector<uint8_t> out;   // USART0 bytes for the client
  bool wake_pending = false;  // the connector has been woken for `out` and has not taken it yet
  bool accepting_tx = false;  // a client that can still take bytes is connected
  bool hold_requested = false;
  SimLinkSocketStats stats = {};

  // Owned by the connector thread (set up before it starts).
  std::string path;
  int listen_fd = -1;
  int wake_fd = -1;
  int client_fd = -1;
  bool client_hung_up = false;
  std::vector<uint8_t> sending;   // taken from `out`, partly written
  std::vector<uint8_t> in_carry;  // read from the client, not yet on the wire
  bool stop = false;
  std::thread thread;
};

Link* active_link = nullptr;

void Wake(Link* l) {
  const uint64_t one = 1;
  (void)!write(l->wake_fd, &one, sizeof(one));
}

bool OnTx(const uint8_t* data, size_t size, void* context) {
  auto* l = static_cast<Link*>(context);
  bool wake = false;
  bool hold = false;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    if (!l->accepting_tx) {
      l->stats.dropped += size;
      return false;
    }
    const size_t room = kMaxBuffered > l->out.size() ? kMaxBuffered - l->out.size() : 0;
    const size_t kept = std::min(size, room);
    wake = !l->wake_pending && kept > 0;
    l->wake_pending = l->wake_pending || wake;
    l->out.insert(l->out.end(), data, data + kept);
    l->stats.dropped += size - kept;
    if (l->out.size() + l->sending.size() > kHighWater) {
      l->hold_requested = true;
      hold = true;
    }
  }
  if (wake) {
    Wake(l);
  }
  return hold;
}

void OnRxSpace(void* context) { Wake(static_cast<Link*>(context)); }

void ReleaseHold(Link* l) {
  bool release;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    release = l->hold_requested;
    l->hold_requested = false;
  }
  if (release) {
    sim_uart_wire_release(kUsart0);
  }
}

void DropClient(Link* l) {
  if (l->client_fd < 0) {
    return;
  }
  close(l->client_fd);
  l->client_fd = -1;
  l->client_hung_up = false;
  l->sending.clear();
  l->in_carry.clear();
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    l->accepting_tx = false;
    l->stats.connected = false;
    l->stats.dropped += l->out.size();
    l->out.clear();
    l->wake_pending = false;
  }
  ReleaseHold(l);
}

void AcceptClient(Link* l) {
  const int fd = accept4(l->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  DropClient(l);  // a new client replaces the old one
  l->client_fd = fd;
  std::lock_guard<std::mutex> lock(l->mutex);
  l->accepting_tx = true;
  l->stats.clients++;
  l->stats.connected = true;
}

// The client went away for writing: what USART0 sends from now on is dropped.
void StopSending(Link* l) {
  l->sending.clear();
  std::lock_guard<std::mutex> lock(l->mutex);
  l->accepting_tx = false;
  l->stats.dropped += l->out.size();
  l->out.clear();
  l->wake_pending = false;
}

// Hands the carried bytes to the wire; returns true if all are on it.
bool FeedCarry(Link* l) {
  if (l->in_carry.empty()) {
    return true;
  }
  const size_t fed = sim_uart_feed_rx(kUsart0, l->in_carry.data(), l->in_carry.size());
  l->in_carry.erase(l->in_carry.begin(), l->in_carry.begin() + static_cast<ptrdiff_t>(fed));
  std::lock_guard<std::mutex> lock(l->mutex);
  l->stats.from_client += fed;
  return l->in_carry.empty();
}

// Reads what the wire can take now. Returns false if the client is gone.
bool ReadClient(Link* l) {
  if (!FeedCarry(l)) {
    return true;
  }
  const size_t space = sim_uart_wire_rx_space(kUsart0);
  if (space == 0) {
    return true;
  }
  uint8_t buffer[kReadChunk];
  const ssize_t n = recv(l->client_fd, buffer, std::min(space, sizeof(buffer)), MSG_DONTWAIT);
  if (n == 0) {
    return false;
  }
  if (n < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  l->in_carry.assign(buffer, buffer + n);
  FeedCarry(l);
  return true;
}

// Writes what the client takes now. Returns false if it cannot take anything any more.
bool WriteClient(Link* l) {
  if (l->sending.empty()) {
    std::lock_guard<std::mutex> lock(l->mutex);
    l->sending.swap(l->out);
    l->wake_pending = false;
  }
  while (!l->sending.empty()) {
    const ssize_t n =
        send(l->client_fd, l->sending.data(), l->sending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        break;
      }
      return false;
    }
    l->sending.erase(l->sending.begin(), l->sending.begin() + n);
    std::lock_guard<std::mutex> lock(l->mutex);
    l->stats.to_client += static_cast<uint64_t>(n);
    if (l->sending.empty()) {
      l->sending.swap(l->out);
      l->wake_pending = false;
    }
  }
  size_t waiting;
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    waiting = l->out.size() + l->sending.size();
  }
  if (waiting < kLowWater) {
    ReleaseHold(l);
  }
  return true;
}

bool HasOutput(Link* l) {
  if (!l->sending.empty()) {
    return true;
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  return !l->out.empty();
}

void ConnectorMain(Link* l) {
  pthread_setname_np(pthread_self(), "sim-link-sock");
  for (;;) {
    pollfd fds[3] = {};
    fds[0] = {l->wake_fd, POLLIN, 0};
    fds[1] = {l->listen_fd, POLLIN, 0};
    nfds_t count = 2;
    // Reads in large pieces: taking every few bytes the wire has made room for, as the UART
    // shifts them in, would spin this thread at the byte rate.
    const bool can_take =
        FeedCarry(l) && sim_uart_wire_rx_space(kUsart0) >= SIM_UART_WIRE_CAPACITY / 2;
    if (l->client_fd >= 0) {
      short events = 0;
      if (can_take) {
        events |= POLLIN;
      }
      if (!l->client_hung_up && HasOutput(l)) {
        events |= POLLOUT;
      }
      // A client that hung up is only watched when its last bytes can be read.
      if (!l->client_hung_up || events != 0) {
        fds[2] = {l->client_fd, events, 0};
        count = 3;
      }
    }
    if (poll(fds, count, -1) < 0 && errno != EINTR) {
      fprintf(stderr, "sim_link_socket: poll: %s\n", strerror(errno));
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t value;
      (void)!read(l->wake_fd, &value, sizeof(value));
      bool gather;
      {
        std::lock_guard<std::mutex> lock(l->mutex);
        gather = l->wake_pending && l->out.size() < kGatherBytes;
      }
      if (gather) {
        nanosleep(&kGather, nullptr);
      }
    }
    {
      std::lock_guard<std::mutex> lock(l->mutex);
      if (l->stop) {
        return;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      AcceptClient(l);
      continue;
    }
    if (count < 3 || l->client_fd < 0) {
      continue;
    }
    const short revents = fds[2].revents;
    if ((revents & POLLOUT) != 0 && !WriteClient(l)) {
      l->client_hung_up = true;
      StopSending(l);
    }
    if ((revents & (POLLHUP | POLLERR)) != 0 && !l->client_hung_up) {
      l->client_hung_up = true;
      StopSending(l);
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && can_take && !ReadClient(l)) {
      DropClient(l);
    }
  }
}

}  // namespace

extern "C" {

bool sim_link_socket_start(const char* state_dir) {
  if (active_link != nullptr) {
    fprintf(stderr, "sim_link_socket: already running\n");
    return false;
  }
  auto* l = new Link;
  l->path = std::string(state_dir) + "/link.sock";
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (l->path.size() >= sizeof(address.sun_path)) {
    fprintf(stderr, "sim_link_socket: path too long: %s\n", l->path.c_str());
    delete l;
    return false;
  }
  memcpy(address.sun_path, l->path.c_str(), l->path.size() + 1);
  l->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  l->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  unlink(l->path.c_str());
  if (l->listen_fd < 0 || l->wake_fd < 0 ||
      bind(l->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(l->listen_fd, 4) != 0) {
    fprintf(stderr, "sim_link_socket: cannot serve %s: %s\n", l->path.c_str(), strerror(errno));
    if (l->listen_fd >= 0) {
      close(l->listen_fd);
    }
    if (l->wake_fd >= 0) {
      close(l->wake_fd);
    }
    delete l;
    return false;
  }
  active_link = l;
  const SimUartWire wire = {OnTx, OnRxSpace, l};
  sim_uart_attach_wire(kUsart0, &wire);
  l->thread = std::thread(ConnectorMain, l);
  return true;
}

void sim_link_socket_stop(void) {
  Link* l = active_link;
  if (l == nullptr) {
    return;
  }
  sim_uart_attach_wire(kUsart0, nullptr);
  {
    std::lock_guard<std::mutex> lock(l->mutex);
    l->stop = true;
  }
  Wake(l);
  l->thread.join();
  if (l->client_fd >= 0) {
    close(l->client_fd);
  }
  sim_uart_wire_discard_rx(kUsart0);
  sim_uart_wire_release(kUsart0);
  close(l->listen_fd);
  close(l->wake_fd);
  unlink(l->path.c_str());
  active_link = nullptr;
  delete l;
}

SimLinkSocketStats sim_link_socket_get_stats(void) {
  Link* l = active_link;
  if (l == nullptr) {
    return SimLinkSocketStats{};
  }
  std::lock_guard<std::mutex> lock(l->mutex);
  return l->stats;
}

}  // extern "C"
