// vyxel-sim's HCI controller on a pseudo-terminal: the terminal, the link to it, and the thread
// that moves the host's bytes into the controller and the controller's packets out.
//
// A pseudo-terminal's master hears "hang-up" while no process holds the terminal open: the
// thread then waits for a host (polling the master now and then) and hands the controller only
// what the air delivers. When a host closes it again, the controller resets.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hci_controller.h"
#include "sim_hci.h"

namespace {

// The central's public address: 02:56:59:58:48:43 ("VYXHC" after a zero octet).
constexpr std::array<uint8_t, 6> kPublicAddress = {0x43, 0x48, 0x58, 0x59, 0x56, 0x02};
constexpr int kHostPollMs = 100;
constexpr int kWriteTimeoutMs = 5000;

struct Pty {
  int master = -1;
  int wake = -1;
  bool host_open = false;
  std::unique_ptr<sim_hci::Controller> controller;
};

std::mutex& pty_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Pty* the_pty = nullptr;  // set once, under pty_mutex

// Writes all of `packet` to the host, unless it stops reading for kWriteTimeoutMs.
void write_packet(Pty& pty, const std::vector<uint8_t>& packet) {
  if (!pty.host_open) {
    return;  // nobody reads: dropped, as a controller's output to an unplugged port
  }
  size_t done = 0;
  while (done < packet.size()) {
    const ssize_t n = write(pty.master, packet.data() + done, packet.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      pollfd out = {pty.master, POLLOUT, 0};
      if (poll(&out, 1, kWriteTimeoutMs) > 0 && (out.revents & POLLOUT) != 0) {
        continue;
      }
      fprintf(stderr, "hci: the host reads nothing: %zu octets dropped\n", packet.size() - done);
    }
    return;  // EIO: the host has gone (the thread sees it next)
  }
}

// Whether a host holds the terminal open now. What a host wrote and left behind when it closed
// the terminal before this thread saw it come is another session's: dropped, and the
// controller resets as for any host that leaves.
bool host_present(Pty& pty, std::vector<uint8_t>& buffer) {
  pollfd fd = {pty.master, POLLIN, 0};
  if (poll(&fd, 1, 0) < 0) {
    return false;
  }
  if ((fd.revents & POLLHUP) == 0) {
    return true;
  }
  if ((fd.revents & POLLIN) != 0) {
    while (read(pty.master, buffer.data(), buffer.size()) > 0) {
    }
    pty.controller->host_gone();
  }
  return false;
}

void run(Pty* pty) {
  pthread_setname_np(pthread_self(), "hci");
  std::vector<uint8_t> buffer(4096);
  std::chrono::milliseconds next = pty->controller->poll();
  for (;;) {
    if (!pty->host_open && host_present(*pty, buffer)) {
      pty->host_open = true;
    }
    pollfd fds[2] = {{pty->wake, POLLIN, 0}, {pty->master, POLLIN, 0}};
    const int timeout = pty->host_open ? static_cast<int>(next.count())
                                       : std::min<int>(kHostPollMs, static_cast<int>(next.count()));
    const int ready = poll(fds, pty->host_open ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "hci: poll: %s\n", strerror(errno));
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!read(pty->wake, &count, sizeof(count));
    }
    if (pty->host_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(pty->master, buffer.data(), buffer.size());
      if (n > 0) {
        pty->controller->host_bytes(
            std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The host closed the port: what it left is forgotten.
        pty->host_open = false;
        pty->controller->host_gone();
      }
    }
    next = pty->controller->poll();
  }
}

bool fail(char* error, size_t size, const std::string& text) {
  snprintf(error, size, "%s", text.c_str());
  return false;
}

}  // namespace

extern "C" bool sim_hci_start(const char* link_path, char* error, size_t error_size) {
  std::lock_guard<std::mutex> lock(pty_mutex());
  if (the_pty != nullptr) {
    return fail(error, error_size, "the HCI controller runs already");
  }
  struct stat st;
  if (lstat(link_path, &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return fail(error, error_size, std::string(link_path) + " exists and is no symbolic link");
    }
    unlink(link_path);
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return fail(error, error_size, std::string("no pseudo-terminal: ") + strerror(errno));
  }
  const char* name = ptsname(master);
  // Raw from the start: a host that sets no mode of its own gets the bytes as they are.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave >= 0) {
    termios mode;
    if (tcgetattr(slave, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
    }
    close(slave);
  }
  if (symlink(name, link_path) != 0) {
    const std::string why = strerror(errno);
    close(master);
    return fail(error, error_size, std::string("cannot link ") + link_path + ": " + why);
  }
  auto* pty = new Pty;
  pty->master = master;
  pty->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake = pty->wake;
  pty->controller = std::make_unique<sim_hci::Controller>(
      kPublicAddress,
      [pty](std::vector<uint8_t> packet) { write_packet(*pty, packet); },
      [wake] {
        const uint64_t one = 1;
        (void)!write(wake, &one, sizeof(one));
      });
  the_pty = pty;
  std::thread(run, pty).detach();
  return true;
}

extern "C" bool sim_hci_status(char* line, size_t size) {
  std::lock_guard<std::mutex> lock(pty_mutex());
  if (the_pty == nullptr) {
    return false;
  }
  snprintf(line, size, "%s", the_pty->controller->status_line().c_str());
  return true;
}
