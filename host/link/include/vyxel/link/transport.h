// What the host link needs from the hardware: the UART's byte stream both ways (with RTS/CTS
// flow control) and the shared open-drain sync request line. Implementations: SimTransport (the
// simulator's board connector) and SerialTransport (a POSIX serial port plus a GPIO).
//
// Threads: the Link calls read() from its receive thread only and write()/drain() under its own
// write lock, so implementations need no locking between those; pulse_sync_line() and
// hold_peer() come from user threads. The sync-request handler is called from a thread of the
// transport and must return quickly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vyxel::link {

class Transport {
 public:
  virtual ~Transport() = default;

  // Writes the bytes, waiting while the peer holds the line back, until all are written or
  // `deadline` passes. Returns the count written: all of them, or fewer when the deadline passed
  // or the wire is closed or broken.
  virtual size_t write(const uint8_t* data,
                       size_t size,
                       std::chrono::steady_clock::time_point deadline) = 0;

  // Reads up to `size` bytes, waiting at most `timeout` for the first one. Returns the count, 0
  // on time-out, or -1 when the wire is closed (for good).
  virtual long read(uint8_t* data, size_t size, std::chrono::milliseconds timeout) = 0;

  // Returns once every written byte has left the host side.
  virtual void drain() = 0;

  // Pulls the sync request line low briefly and releases it. Our own pulse never reaches the
  // sync-request handler.
  virtual void pulse_sync_line() = 0;

  // Sets the handler called on every falling edge of the sync line that the other side caused.
  virtual void set_sync_request_handler(std::function<void()> handler) = 0;

  // Stops (true) or resumes (false) accepting bytes from the co-processor: holds its CTS.
  // Returns false when the transport cannot do it.
  virtual bool hold_peer(bool hold) = 0;

  // Closes the wire: a blocked read() returns -1.
  virtual void close() = 0;
};

}  // namespace vyxel::link
