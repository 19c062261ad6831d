// A POSIX serial port (termios, raw 8N1, RTS/CTS flow control) as the host link's wire, with the
// sync request line on a separate SyncLine: GpioSyncLine drives any GPIO line of a Linux GPIO
// character device ("/dev/gpiochip0:17") as an open-drain line and watches its falling edges.
//
// Threads: as Transport. A SyncLine's request handler runs on the line's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyxel/link/transport.h"

namespace vyxel::link {

// The shared open-drain sync request line.
class SyncLine {
 public:
  virtual ~SyncLine() = default;
  // Drives the line low for about 10 µs and releases it; our own pulse is not reported.
  virtual void pulse() = 0;
  // Sets the handler of falling edges caused by the other side.
  virtual void set_request_handler(std::function<void()> handler) = 0;
};

// A GPIO line of a Linux GPIO character device.
class GpioSyncLine : public SyncLine {
 public:
  // `name` is "CHIP:OFFSET" (CHIP a path such as /dev/gpiochip0, or gpiochip0). Throws
  // std::runtime_error when the line cannot be had.
  explicit GpioSyncLine(const std::string& name);
  ~GpioSyncLine() override;
  void pulse() override;
  void set_request_handler(std::function<void()> handler) override;

 private:
  void configure(bool drive_low);
  void watch_loop();

  int line_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::function<void()> handler_;
  std::thread thread_;
};

class SerialTransport : public Transport {
 public:
  // Opens `device` at `baud` (any rate the driver accepts, e.g. 11250000) with RTS/CTS. Throws
  // std::runtime_error on failure.
  SerialTransport(const std::string& device, unsigned baud, std::unique_ptr<SyncLine> sync_line);
  ~SerialTransport() override;

  size_t write(const uint8_t* data,
               size_t size,
               std::chrono::steady_clock::time_point deadline) override;
  long read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) override;
  void drain() override;
  void pulse_sync_line() override;
  void set_sync_request_handler(std::function<void()> handler) override;
  bool hold_peer(bool hold) override;
  void close() override;

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::unique_ptr<SyncLine> sync_line_;
};

// Sets raw 8N1 with RTS/CTS and `baud` on the terminal `fd`. Throws std::runtime_error.
void configure_serial(int fd, unsigned baud);

}  // namespace vyxel::link
