/*
 * Opens a serial device in raw non-blocking mode and moves bytes through reads and writes that
 * wait in poll and can be cut short by close. A self-pipe, wake_, is polled next to the device:
 * close sets closed_ and writes one byte into it, so a thread blocked in read or write wakes at
 * once and sees closed_. Flow control is RTS/CTS, which hold_peer can suspend, and an optional
 * sync line object receives pulses and request handlers.
 */
#include "vyxel/link/serial_transport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vyxel::link {

namespace {

// Appends the errno text, so errno must be preserved up to this call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

// A return of 0 means there is no constant, and configure_serial takes that as the cue to use the
// custom-rate path.
speed_t standard_speed(unsigned baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 2000000:
      return B2000000;
    case 3000000:
      return B3000000;
    case 4000000:
      return B4000000;
    default:
      return 0;
  }
}

}  // namespace

// Rates without a B constant go through the driver's arbitrary-rate interface
// (serial_baud_linux.cpp); elsewhere they are refused.
bool set_custom_baud(int fd, unsigned baud);

void configure_serial(int fd, unsigned baud) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    fail("tcgetattr");
  }
  // Raw mode turns off line editing and character translation, so every byte value passes through;
  // VMIN and VTIME of 0 make read return at once, and poll does the waiting.
  cfmakeraw(&tio);
  // Sets 8N1 with hardware flow control; CLOCAL ignores the modem status lines.
  tio.c_cflag |= CLOCAL | CREAD | CRTSCTS;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE);
  tio.c_cflag |= CS8;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = standard_speed(baud);
  if (speed != 0) {
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  if (tcsetattr(fd, TCSANOW, &tio) != 0) {
    fail("tcsetattr");
  }
  // The custom rate is set after tcsetattr so that the attributes above are already in place; a
  // rate with no constant throws when the custom path fails, for example everywhere off Linux.
  if (speed == 0 && !set_custom_baud(fd, baud)) {
    throw std::runtime_error("baud rate " + std::to_string(baud) + " not supported");
  }
  // Discards anything queued before the port was configured.
  tcflush(fd, TCIOFLUSH);
}

SerialTransport::SerialTransport(const std::string& device,
                                 unsigned baud,
                                 std::unique_ptr<SyncLine> sync_line)
    : sync_line_(std::move(sync_line)) {
  // O_NONBLOCK keeps reads and writes from blocking, so all waiting happens in poll; O_NOCTTY
  // keeps the device from becoming the controlling terminal.
  fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    fail("open " + device);
  }
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // close can change errno, so it is saved for fail's message.
    int saved = errno;
    ::close(fd_);
    errno = saved;
    fail("pipe");
  }
  // A constructor that throws runs no destructor, so every descriptor opened so far is closed here
  // before rethrowing.
  try {
    configure_serial(fd_, baud);
  } catch (...) {
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw;
  }
}

SerialTransport::~SerialTransport() {
  // close first wakes any blocked reader or writer; the sync line is released before the
  // descriptors are closed.
  close();
  sync_line_.reset();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

size_t SerialTransport::write(const uint8_t* data,
                              size_t size,
                              std::chrono::steady_clock::time_point deadline) {
  size_t written = 0;
  // Loops until every byte is written, the deadline passes, a hard error occurs or the transport
  // is closed, and returns the count written, which may be partial.
  while (written < size && !closed_) {
    ssize_t n = ::write(fd_, data + written, size - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd pfds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    // Each wait lasts at most 100 ms before the write is tried again, and the +1 keeps a remainder
    // under 1 ms from becoming a zero timeout.
    poll(pfds, 2, static_cast<int>(std::min<long long>(left.count() + 1, 100)));
  }
  return written;
}

long SerialTransport::read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) {
  pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // A byte on the wake pipe ends the wait early, and closed_ then turns that into -1.
  int ready = poll(pfds, 2, static_cast<int>(timeout.count()));
  if (closed_) {
    return -1;
  }
  if (ready <= 0) {
    // A timeout or an interrupted poll gives 0, meaning no data yet; other poll errors give -1.
    return ready < 0 && errno != EINTR ? -1 : 0;
  }
  if ((pfds[0].revents & (POLLERR | POLLNVAL)) != 0) {
    return -1;
  }
  ssize_t n = ::read(fd_, data, size);
  if (n < 0) {
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
  }
  // A terminal whose other end went away reads 0 with POLLHUP.
  if (n == 0 && (pfds[0].revents & POLLHUP) != 0) {
    return -1;
  }
  return n;
}

// Blocks until all output written so far has been transmitted.
void SerialTransport::drain() { tcdrain(fd_); }

void SerialTransport::pulse_sync_line() {
  if (sync_line_) {
    sync_line_->pulse();
  }
}

void SerialTransport::set_sync_request_handler(std::function<void()> handler) {
  if (sync_line_) {
    sync_line_->set_request_handler(std::move(handler));
  }
}

bool SerialTransport::hold_peer(bool hold) {
  // Our RTS is the co-processor's CTS: automatic flow control is switched off while we hold it.
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) {
    return false;
  }
  int rts = TIOCM_RTS;
  // When holding, flow control is switched off before RTS is cleared; when releasing, RTS is set
  // before flow control is handed back.
  if (hold) {
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    return tcsetattr(fd_, TCSANOW, &tio) == 0 && ioctl(fd_, TIOCMBIC, &rts) == 0;
  }
  tio.c_cflag |= CRTSCTS;
  return ioctl(fd_, TIOCMBIS, &rts) == 0 && tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void SerialTransport::close() {
  // exchange lets only the first call write the wake byte; that byte is never read, so every later
  // poll on the pipe returns at once.
  if (closed_.exchange(true)) {
    return;
  }
  const char wake = 1;
  (void)!::write(wake_[1], &wake, 1);
}

}  // namespace vyxel::link
