// The simulator's board connector as a transport: DIR/link.sock carries the raw bytes of the
// host link (the simulator holds us back with the co-processor's RTS), DIR/board.sock carries
// text lines: "sync low" / "sync release" / "cts hold" / "cts release" and the controls to the
// board, "sync low" / "sync high" / "led ..." from it.
//
// Threads: one thread reads the board lines; it runs the sync-request handler and the board-line
// handler. Everything else may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vyxel/link/transport.h"

namespace vyxel::link {

class SimTransport : public Transport {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  // Connects to the simulator whose state directory is `state_dir`, retrying until its sockets
  // accept or `timeout` passes. Throws std::runtime_error on time-out.
  static std::unique_ptr<SimTransport> connect(const std::string& state_dir,
                                               std::chrono::milliseconds timeout);
  ~SimTransport() override;

  size_t write(const uint8_t* data,
               size_t size,
               std::chrono::steady_clock::time_point deadline) override;
  long read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) override;
  void drain() override;
  void pulse_sync_line() override;
  void set_sync_request_handler(std::function<void()> handler) override;
  bool hold_peer(bool hold) override;
  void close() override;

  // Sends one line to the board ("button ok down", "encoder -3", ...). Returns false when the
  // board connection is gone.
  bool send_board_line(const std::string& line);
  // Sets the handler of board lines other than the sync line's ("led 10 0 0", "error ...").
  void set_board_line_handler(LineHandler handler);

 private:
  SimTransport(int link_fd, int board_fd);
  void board_loop();

  int link_fd_;
  int board_fd_;
  std::atomic<bool> closed_{false};
  std::mutex board_write_mutex_;
  std::mutex handler_mutex_;
  std::function<void()> sync_handler_;
  LineHandler line_handler_;
  // Our own pulse is on the line until the board reports the line high again.
  std::atomic<bool> own_pulse_{false};
  std::thread board_thread_;
};

}  // namespace vyxel::link
