// The LAN behind the simulated access point: a Linux TAP interface (vyxel-sim --tap NAME), or
// the internal segment, where one echo station answers every frame sent to it.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_nwp.h"
#include "station.h"

namespace sim_nwp {

namespace {

constexpr uint8_t kEchoMac[6] = SIM_NWP_LAN_ECHO_MAC;
constexpr uint8_t kBurstMagic[] = SIM_NWP_LAN_BURST_MAGIC;
// Frames the echo station holds before it answers them (beyond: dropped, as a switch would).
constexpr size_t kEchoQueueFrames = 256;
// A burst keeps the access point's receive queue at most this full.
constexpr size_t kBurstQueueFrames = 16;

struct Lan {
  std::mutex mutex;
  int tap_fd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};
  SimNwpLanCounters counters{};
  // The echo station answers on its own thread, later than the frame was sent, as a station on
  // a real LAN does; a burst is sent from there too.
  std::condition_variable echo_cv;
  std::deque<std::vector<uint8_t>> echo_queue;
  std::vector<uint8_t> burst_frame;
  uint32_t burst_left = 0;
  bool echo_started = false;
};

Lan& lan() {
  static Lan* l = new Lan;
  return *l;
}

// A frame from the echo station to the frame's sender: the addresses swapped.
std::vector<uint8_t> answer_to(const uint8_t* frame, size_t size) {
  std::vector<uint8_t> answer(frame, frame + size);
  memcpy(answer.data(), frame + 6, 6);
  memcpy(answer.data() + 6, kEchoMac, 6);
  return answer;
}

// A burst request: EtherType 0x88B5 (local experimental), the magic text, a little-endian count.
bool is_burst_request(const uint8_t* frame, size_t size, uint32_t* count) {
  const size_t magic = sizeof(kBurstMagic);
  if (size < 14 + magic + 4 || frame[12] != 0x88 || frame[13] != 0xB5 ||
      memcmp(frame + 14, kBurstMagic, magic) != 0) {
    return false;
  }
  const uint8_t* n = frame + 14 + magic;
  *count = static_cast<uint32_t>(n[0] | n[1] << 8 | n[2] << 16 | static_cast<uint32_t>(n[3]) << 24);
  return true;
}

void echo_main() {
  pthread_setname_np(pthread_self(), "sim-lan-echo");
  Lan& l = lan();
  std::unique_lock<std::mutex> lock(l.mutex);
  for (;;) {
    l.echo_cv.wait(lock, [&] { return !l.echo_queue.empty() || l.burst_left > 0; });
    if (!l.echo_queue.empty()) {
      std::vector<uint8_t> answer = std::move(l.echo_queue.front());
      l.echo_queue.pop_front();
      lock.unlock();
      station_receive_from_lan(answer.data(), answer.size());
      lock.lock();
      continue;
    }
    // A burst goes as fast as the access point takes it: never more than a few frames ahead.
    std::vector<uint8_t> frame = l.burst_frame;
    l.burst_left--;
    lock.unlock();
    station_wait_rx_room(kBurstQueueFrames);
    station_receive_from_lan(frame.data(), frame.size());
    lock.lock();
  }
}

void read_tap(int fd) {
  uint8_t frame[2048];
  while (!lan().stop.load()) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) {
      continue;
    }
    const ssize_t n = read(fd, frame, sizeof(frame));
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(lan().mutex);
      lan().counters.from_lan++;
    }
    station_receive_from_lan(frame, static_cast<size_t>(n));
  }
}

}  // namespace

bool lan_open_tap(const std::string& name, std::string* error) {
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = "an interface name has 1 to 15 characters";
    return false;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + strerror(errno);
    return false;
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    *error = "cannot create TAP interface " + name + ": " + strerror(errno);
    close(fd);
    return false;
  }
  // Bring the LAN side up; whoever owns the interface may change that later.
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    ifreq flags{};
    strncpy(flags.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &flags) == 0) {
      flags.ifr_flags |= IFF_UP;
      ioctl(sock, SIOCSIFFLAGS, &flags);
    }
    close(sock);
  }
  Lan& l = lan();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.tap_fd >= 0) {
    close(fd);
    *error = "a TAP interface is open already";
    return false;
  }
  l.tap_fd = fd;
  l.stop = false;
  l.reader = std::thread(read_tap, fd);
  return true;
}

void lan_close() {
  Lan& l = lan();
  std::thread reader;
  int fd;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    fd = l.tap_fd;
    l.tap_fd = -1;
    l.stop = true;
    reader = std::move(l.reader);
  }
  if (reader.joinable()) {
    reader.join();
  }
  if (fd >= 0) {
    close(fd);
  }
}

void lan_send(const uint8_t* frame, size_t size) {
  Lan& l = lan();
  int fd;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.counters.to_lan++;
    fd = l.tap_fd;
  }
  if (fd >= 0) {
    if (write(fd, frame, size) < 0) {
      std::lock_guard<std::mutex> lock(l.mutex);
      l.counters.lan_dropped++;
    }
    return;
  }
  // The internal segment: the echo station sends every frame addressed to it back, or a burst
  // for a burst request.
  std::lock_guard<std::mutex> lock(l.mutex);
  if (memcmp(frame, kEchoMac, 6) != 0 || l.echo_queue.size() >= kEchoQueueFrames) {
    l.counters.lan_dropped++;
    return;
  }
  if (!l.echo_started) {
    l.echo_started = true;
    std::thread(echo_main).detach();  // lives as long as the program
  }
  uint32_t count = 0;
  if (is_burst_request(frame, size, &count)) {
    l.burst_frame = answer_to(frame, size);
    l.burst_left = count;
    l.counters.bursts++;
  } else {
    l.echo_queue.push_back(answer_to(frame, size));
    l.counters.echoed++;
  }
  l.echo_cv.notify_one();
}

}  // namespace sim_nwp

extern "C" bool sim_nwp_lan_open_tap(const char* name, char* error, size_t error_size) {
  std::string reason;
  if (sim_nwp::lan_open_tap(name != nullptr ? name : "", &reason)) {
    return true;
  }
  if (error != nullptr && error_size > 0) {
    snprintf(error, error_size, "%s", reason.c_str());
  }
  return false;
}

extern "C" void sim_nwp_lan_close(void) { sim_nwp::lan_close(); }

extern "C" void sim_nwp_get_lan_counters(SimNwpLanCounters* counters) {
  std::lock_guard<std::mutex> lock(sim_nwp::lan().mutex);
  *counters = sim_nwp::lan().counters;
}
