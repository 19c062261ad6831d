// The sync request line on a GPIO of a Linux GPIO character device: an input watched for falling
// edges, switched to an open-drain output driving low for the length of our own pulse (edges are
// not watched meanwhile, so our pulse is never taken for a request).
#include "vyxel/link/serial_transport.h"

#ifdef __linux__

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vyxel::link {

namespace {

// Appends strerror(errno), so errno must still hold the failed call's error when this is reached.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

// Splits at the last colon, so "gpiochip0:17" opens /dev/gpiochip0 and requests offset 17; a path
// with '/' is kept as given, and a non-numeric offset makes std::stoul throw.
GpioSyncLine::GpioSyncLine(const std::string& name) {
  size_t colon = name.rfind(':');
  if (colon == std::string::npos) {
    throw std::runtime_error("sync line '" + name + "' is not CHIP:OFFSET");
  }
  std::string chip = name.substr(0, colon);
  if (chip.find('/') == std::string::npos) {
    chip = "/dev/" + chip;
  }
  unsigned offset = static_cast<unsigned>(std::stoul(name.substr(colon + 1)));
  int chip_fd = open(chip.c_str(), O_RDWR | O_CLOEXEC);
  if (chip_fd < 0) {
    fail("open " + chip);
  }
  gpio_v2_line_request request{};
  request.offsets[0] = offset;
  request.num_lines = 1;
  std::strncpy(request.consumer, "vyxel-sync", sizeof(request.consumer) - 1);
  request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  int result = ioctl(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request);
  // close() may overwrite errno, so the ioctl's error is kept and restored before fail().
  int saved = errno;
  ::close(chip_fd);
  if (result != 0) {
    errno = saved;
    fail("request " + name);
  }
  line_fd_ = request.fd;
  // A throw here skips the destructor, so the line fd opened above is closed by hand.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(line_fd_);
    fail("pipe");
  }
  // Started last, once both file descriptors exist, since watch_loop polls them at once.
  thread_ = std::thread([this] { watch_loop(); });
}

// The byte on the wake pipe makes watch_loop return; joining before closing keeps the thread from
// polling closed descriptors.
GpioSyncLine::~GpioSyncLine() {
  const char wake = 1;
  (void)!::write(wake_[1], &wake, 1);
  thread_.join();
  ::close(line_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

// Mask 1 selects the only requested line, and value 0 drives it low; false restores the input with
// falling-edge detection.
void GpioSyncLine::configure(bool drive_low) {
  gpio_v2_line_config config{};
  if (drive_low) {
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN;
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = 0;
    config.attrs[0].mask = 1;
  } else {
    config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING;
  }
  if (ioctl(line_fd_, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) != 0) {
    fail("configure sync line");
  }
}

// mutex_ is held for the whole pulse, so a handler call in watch_loop waits until the line is an
// input again.
void GpioSyncLine::pulse() {
  std::lock_guard<std::mutex> lock(mutex_);
  configure(true);
  std::this_thread::sleep_for(std::chrono::microseconds(10));
  configure(false);
}

void GpioSyncLine::set_request_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// The wake pipe is checked before the line, so a stop wins over a pending edge. The handler runs
// with mutex_ held: it must not call pulse() or set_request_handler().
void GpioSyncLine::watch_loop() {
  for (;;) {
    pollfd pfds[2] = {{line_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(pfds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if ((pfds[1].revents & POLLIN) != 0) {
      return;
    }
    if ((pfds[0].revents & POLLIN) == 0) {
      continue;
    }
    gpio_v2_line_event event{};
    if (::read(line_fd_, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (event.id == GPIO_V2_LINE_EVENT_FALLING_EDGE && handler_) {
      handler_();
    }
  }
}

}  // namespace vyxel::link

#else  // !__linux__

#include <stdexcept>

namespace vyxel::link {

// Without Linux the constructor always throws, so the other members do nothing.
GpioSyncLine::GpioSyncLine(const std::string& name) {
  throw std::runtime_error("GPIO sync line " + name + " needs a Linux GPIO character device");
}
GpioSyncLine::~GpioSyncLine() = default;
void GpioSyncLine::pulse() {}
void GpioSyncLine::set_request_handler(std::function<void()>) {}

}  // namespace vyxel::link

#endif
