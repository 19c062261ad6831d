// Serial ports on the simulated UARTs: baud-rate bounds and wire speed, polled writes, DMA frames
// over the host-link socket with RTS/CTS back-pressure, misbehaving link clients, the ports'
// interrupts, and the serial control's hand-out of ports and of the log output.
#include "qoro_hal/qoro_hal_serial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core_cm4.h"
#include "link_socket.h"
#include "qoro/core/base.h"
#include "qoro/core/log.h"
#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "qoro_hal/qoro_hal_dma.h"
#include "qoro_hal/qoro_hal_serial_control.h"
#include "sim_uart.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/state_dir.h"
#include "tests/harness/wait_until.h"
#include "uart.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// kLinkBaud is the host link rate and also the top of the supported range. kFrame is the largest
// DMA transfer. kDeadline is the default wait.
constexpr uint32_t kLinkBaud = 11250000;
constexpr size_t kFrame = 1024;
constexpr milliseconds kDeadline{10000};

// Fixed pseudo-random bytes from a seed. Each test's data repeat across runs and differ between
// tests that use other seeds. Each byte keeps the low 8 bits of one mt19937 output.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) {
    byte = static_cast<uint8_t>(random());
  }
  return bytes;
}

// Counts notifications from any thread or interrupt handler.
class Signal {
 public:
  // Counting and notifying under the lock means a waiter cannot miss a notification between its
  // check and its wait.
  void notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_++;
    cv_.notify_all();
  }
  // The count is cumulative and never reset, so callers pass running totals. It returns false if
  // the total is not reached before the timeout.
  bool wait_for(int count, milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Everything a UART transmits while the tap is in place, with the time the last byte came.
class Tap {
 public:
  // Registers collect as the UART's tap. The destructor unregisters it, so the simulator never
  // calls into a destroyed Tap.
  explicit Tap(uint32_t uart) : uart_(uart) { sim_uart_set_tap(uart_, collect, this); }
  ~Tap() { sim_uart_set_tap(uart_, nullptr, nullptr); }

  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool wait_for_size(size_t size, milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return text_.size() >= size; });
  }
  bool wait_for_text(const std::string& wanted, milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return text_.find(wanted) != std::string::npos; });
  }
  Clock::time_point last_byte_time() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  // Runs on whatever thread the simulator transmits from. It appends the bytes and stamps the
  // time, so last_ is the time of the most recent byte.
  static void collect(const uint8_t* data, size_t size, void* context) {
    auto* tap = static_cast<Tap*>(context);
    std::lock_guard<std::mutex> lock(tap->mutex_);
    tap->text_.append(reinterpret_cast<const char*>(data), size);
    tap->last_ = Clock::now();
    tap->cv_.notify_all();
  }

  uint32_t uart_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  Clock::time_point last_;
};

// A host at the other end of link.sock.
class LinkClient {
 public:
  explicit LinkClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // connected_ only records whether connect succeeded. Tests assert on it before they use the
    // client.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~LinkClient() { close_now(); }

  bool connected() const { return connected_; }

  // Sends all of `bytes`; returns how many the socket took.
  size_t send_all(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a closed peer produce an error instead of SIGPIPE. A zero or negative
      // result ends the loop, and the partial count is returned.
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
    }
    return sent;
  }

  // Receives exactly `size` bytes, or what came before the deadline.
  std::vector<uint8_t> receive(size_t size, milliseconds timeout = kDeadline) {
    std::vector<uint8_t> bytes;
    const auto deadline = Clock::now() + timeout;
    while (bytes.size() < size && Clock::now() < deadline) {
      pollfd fd = {fd_, POLLIN, 0};
      // Polls in 10 ms slices, so the deadline is checked at least that often even when nothing
      // arrives.
      if (poll(&fd, 1, 10) <= 0) {
        continue;
      }
      uint8_t buffer[4096];
      // The read is capped at what is still missing, so it never consumes bytes beyond size. End
      // of file or an error ends the loop.
      const ssize_t n = recv(fd_, buffer, std::min(sizeof(buffer), size - bytes.size()), 0);
      if (n <= 0) {
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // Returns the number of bytes waiting to be read now.
  size_t pending() {
    uint8_t buffer[4096];
    // Peeks without blocking or consuming, counting at most 4096 bytes. It answers 0 both when
    // nothing waits and on error.
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  // Returns true once the connector has closed this client.
  bool wait_for_eof(milliseconds timeout = kDeadline) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd fd = {fd_, POLLIN, 0};
      if (poll(&fd, 1, 10) <= 0) {
        continue;
      }
      uint8_t buffer[4096];
      // A recv of 0 is the peer's orderly close. Data read on the way is discarded.
      if (recv(fd_, buffer, sizeof(buffer), 0) == 0) {
        return true;
      }
    }
    return false;
  }

  // Closes with a reset instead of an orderly shutdown.
  void reset() {
    // Linger on with a zero timeout.
    linger option = {1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close_now();
  }

  void close_now() {
    // Setting fd_ to -1 makes a second call, for example from the destructor after reset, a no-op.
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up's early part, which the test harness does not run: the cycle counter that
    // times polled writes, and the µDMA.
    qoro_test_run([] {
      // The µDMA early init is skipped when its bus clock is already on, so repeated SetUps do not
      // run it twice.
      qoro_hal_cortex_init_early();
      if (!qoro_hal_bus_is_enabled(QoroHalBusUDMA_HCLK)) {
        qoro_hal_dma_init_early();
      }
    });
  }

  void TearDown() override {
    // CTS, sink mode and repeats are cleared first. Otherwise a completion arriving before the
    // deinit could start another transfer. The deinit stops the DMA channels without callbacks,
    // and the wires are then emptied so the next test starts with nothing pending.
    sim_uart_set_cts_held(0, false);
    sink_ = false;
    tx_repeat_ = 0;
    qoro_test_run([this] {
      for (QoroHalSerialHandle* handle : {&usart0_, &uart1_}) {
        if (qoro_hal_serial_is_initialized(handle)) {
          qoro_hal_serial_deinit(handle);
        }
      }
    });
    sim_uart_wire_discard_rx(0);
    sim_uart_wire_discard_rx(1);
  }

  // The callbacks get this test as context, so they can reach its counters from interrupt context.
  void open(QoroHalSerialHandle* handle, uint32_t baud, QoroHalSerialHwFlowControl flow) {
    qoro_test_run([&] {
      qoro_hal_serial_init(handle, baud);
      qoro_hal_serial_set_hw_flow_control(handle, flow);
      qoro_hal_serial_set_callback(handle, on_tx, on_rx, this);
    });
  }

  void dma_tx(const std::vector<uint8_t>& bytes) {
    qoro_test_run([&] {
      // Set before the start, because the completion callback may run before
      // qoro_hal_serial_dma_tx returns. bytes must stay alive until tx_done_ fires.
      tx_in_flight_ = true;
      qoro_hal_serial_dma_tx(&usart0_, bytes.data(), bytes.size());
    });
  }

  void dma_rx(uint8_t* buffer, size_t size) {
    qoro_test_run([&] { qoro_hal_serial_dma_rx_start(&usart0_, buffer, size); });
  }

  // While repeats remain, it restarts the same buffer from interrupt context, which gives a
  // continuous stream. tx_in_flight_ drops only at the last completion. Every completion is
  // counted.
  static void on_tx(QoroHalSerialHandle* handle, QoroHalSerialTxEvent event, void* context) {
    auto* self = static_cast<SerialTest*>(context);
    EXPECT_EQ(event, QoroHalSerialTxEventComplete);
    if (self->tx_repeat_ > 0) {
      self->tx_repeat_--;
      qoro_hal_serial_dma_tx(handle, self->tx_buffer_->data(), self->tx_buffer_->size());
    } else {
      self->tx_in_flight_ = false;
    }
    self->tx_done_.notify();
  }

  // Events accumulate by OR and are never cleared here. In sink mode, reception is restarted at
  // once, so USART0 always has a receive buffer.
  static void on_rx(QoroHalSerialHandle* handle, QoroHalSerialRxEvent event, void* context) {
    auto* self = static_cast<SerialTest*>(context);
    self->rx_events_ |= event;
    if (self->sink_) {
      qoro_hal_serial_dma_rx_start(handle, self->sink_buffer_, sizeof(self->sink_buffer_));
    }
    self->rx_done_.notify();
  }

  // These handles are the test's own, not the serial control's. The tests init and deinit them
  // directly.
  QoroHalSerialHandle usart0_ = {QoroHalSerialIdUsart0, false};
  QoroHalSerialHandle uart1_ = {QoroHalSerialIdUart1, false};
  Signal tx_done_;
  Signal rx_done_;
  std::atomic<uint32_t> rx_events_{0};
  std::atomic<bool> tx_in_flight_{false};
  std::atomic<int> tx_repeat_{0};
  // Must point at a vector that outlives every repeat on_tx may start.
  const std::vector<uint8_t>* tx_buffer_ = nullptr;
  std::atomic<bool> sink_{false};
  uint8_t sink_buffer_[kFrame] = {};
};

// --- Baud rate and wire speed.

TEST(SerialBaudRate, SupportedRange) {
  struct Case {
    uint32_t baud;
    bool supported;
  };
  // One value on each side of both limits of the supported range.
  constexpr Case kCases[] = {{9599, false}, {9600, true}, {11250000, true}, {11250001, false}};
  // The handle is never initialised; the range check needs only a non-null handle.
  QoroHalSerialHandle handle = {QoroHalSerialIdUart1, false};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(qoro_hal_serial_is_baud_rate_supported(&handle, c.baud), c.supported);
  }
}

// Returns how long 1024 bytes took from the DMA start to the last byte on the wire.
double frame_wire_ms(QoroHalSerialHandle* handle,
                     uint32_t baud,
                     const std::vector<uint8_t>& frame) {
  // The tap is on UART 0, so only USART0 frames are measured. The start time is taken just before
  // the DMA start inside the same run.
  Tap tap(0);
  Clock::time_point start;
  qoro_test_run([&] {
    qoro_hal_serial_set_baud_rate(handle, baud);
    start = Clock::now();
    qoro_hal_serial_dma_tx(handle, frame.data(), frame.size());
  });
  EXPECT_TRUE(tap.wait_for_size(frame.size()));
  EXPECT_EQ(tap.text(), std::string(frame.begin(), frame.end()));
  return std::chrono::duration<double, std::milli>(tap.last_byte_time() - start).count();
}

TEST_F(SerialTest, DivisorProgramsTheWireSpeed) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlNone);
  const std::vector<uint8_t> frame = pattern(kFrame, 1);
  // The slow frame is sent first, and its completion is awaited before the next frame so that
  // transfers never overlap.
  const double slow = frame_wire_ms(&usart0_, 19200, frame);
  ASSERT_TRUE(tx_done_.wait_for(1));
  // 10240 bit times: 0.91 ms at 11,250,000 baud, 533 ms at 19,200 baud. The slow frame cannot
  // leave sooner than its bits take. The fast one is measured by the clock on the wall and may be
  // late on a busy machine, so the best of a few frames counts: a factor of ten still tells the
  // rates apart.
  EXPECT_GE(slow, 530.0);
  double fast = slow;
  // Stops as soon as one fast frame is ten times quicker than the slow one. tx_done_ is
  // cumulative: slow is 1, so attempt 0 waits for 2, attempt 1 for 3.
  for (int attempt = 0; attempt < 5 && fast * 10 >= slow; attempt++) {
    fast = std::min(fast, frame_wire_ms(&usart0_, kLinkBaud, frame));
    ASSERT_TRUE(tx_done_.wait_for(2 + attempt));
  }
  EXPECT_LT(fast * 10, slow) << "fast " << fast << " ms, slow " << slow << " ms";
}

// --- Polled writes.

TEST_F(SerialTest, PolledWriteWithTimeoutZeroFillsTheFifoOnly) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  Tap tap(0);
  // With CTS held nothing leaves, so a time-out of 0 writes only the 16 bytes the transmit FIFO
  // holds, and the transmitter cannot drain within 5 ms.
  sim_uart_set_cts_held(0, true);
  const std::vector<uint8_t> bytes = pattern(64, 2);
  qoro_test_run([&] {
    EXPECT_EQ(qoro_hal_serial_tx(&usart0_, bytes.data(), bytes.size(), 0), 16U);
    EXPECT_FALSE(qoro_hal_serial_tx_wait_complete(&usart0_, 5));
  });
  sim_uart_set_cts_held(0, false);
  qoro_test_run([&] {
    EXPECT_TRUE(qoro_hal_serial_tx_wait_complete(&usart0_, 1000));
    EXPECT_EQ(qoro_hal_serial_tx(&usart0_, bytes.data(), bytes.size(), QoroWaitForever),
              bytes.size());
    EXPECT_TRUE(qoro_hal_serial_tx_wait_complete(&usart0_, 1000));
  });
  // 16 bytes from the first write followed by all 64 from the second: 80 bytes on the wire.
  std::string expected(bytes.begin(), bytes.begin() + 16);
  expected.append(bytes.begin(), bytes.end());
  EXPECT_EQ(tap.text(), expected);
}

TEST_F(SerialTest, PolledReceiveAndClear) {
  open(&uart1_, 115200, QoroHalSerialHwFlowControlNone);
  const std::string text = "abc";
  const uint64_t first = sim_uart_get_stats(1).rx_bytes;
  sim_uart_feed_rx(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Waits until the simulator has delivered all three bytes into the receive FIFO, so the polling
  // loop does not stop early on an empty FIFO.
  ASSERT_TRUE(wait_until([&] { return sim_uart_get_stats(1).rx_bytes >= first + 3; }));
  qoro_test_run([&] {
    std::string received;
    while (qoro_hal_serial_rx_available(&uart1_)) {
      received.push_back(static_cast<char>(qoro_hal_serial_rx(&uart1_)));
    }
    EXPECT_EQ(received, text);
  });
  const uint64_t before = sim_uart_get_stats(1).rx_bytes;
  sim_uart_feed_rx(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ASSERT_TRUE(wait_until([&] { return sim_uart_get_stats(1).rx_bytes >= before + 3; }));
  qoro_test_run([&] {
    EXPECT_TRUE(qoro_hal_serial_rx_available(&uart1_));
    qoro_hal_serial_clear(&uart1_, QoroHalSerialDirectionRx);
    EXPECT_FALSE(qoro_hal_serial_rx_available(&uart1_));
  });
}

// --- The ports' interrupts.

TEST_F(SerialTest, PortInterruptReportsDataAndLineEvents) {
  open(&uart1_, 115200, QoroHalSerialHwFlowControlNone);
  struct Received {
    std::mutex mutex;
    std::string bytes;
    uint32_t events = 0;
  } received;
  qoro_test_run([&] {
    // The rx callback must read the waiting bytes itself. Without an rx callback the handler would
    // switch the receive interrupts off.
    qoro_hal_serial_set_callback(
        &uart1_,
        nullptr,
        [](QoroHalSerialHandle* handle, QoroHalSerialRxEvent event, void* context) {
          auto* r = static_cast<Received*>(context);
          std::lock_guard<std::mutex> lock(r->mutex);
          r->events |= event;
          while (qoro_hal_serial_rx_available(handle)) {
            r->bytes.push_back(static_cast<char>(qoro_hal_serial_rx(handle)));
          }
        },
        &received);
    // Receive-data interrupts only; the NVIC line must be enabled as well.
    UART1->IER = UART_IER_ERBFI;
    NVIC_EnableIRQ(UART1_IRQn);
  });
  const std::string text = "hello, port";
  sim_uart_feed_rx(1, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(received.mutex);
    return received.bytes == text;
  }));
  // Only line-status interrupts: nobody reads, so a long burst overruns the FIFO.
  qoro_test_run([] { UART1->IER = UART_IER_ELSI; });
  // 40 bytes against a 16-byte receive FIFO with nobody reading, so the line-status interrupt must
  // report an overrun.
  const std::vector<uint8_t> burst = pattern(40, 3);
  sim_uart_feed_rx(1, burst.data(), burst.size());
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(received.mutex);
    return (received.events & QoroHalSerialRxEventOverrunError) != 0;
  }));
  {
    std::lock_guard<std::mutex> lock(received.mutex);
    // events still holds everything since the first phase, so a Data event from that phase already
    // satisfies this.
    EXPECT_NE(received.events & QoroHalSerialRxEventData, 0U);
    received.events = 0;
  }
  // A damaged byte and a break on the line: exactly those two are reported. (The burst's last
  // overruns may still be reported after the reset above, on a busy machine: they are not
  // counted.)
  sim_uart_inject_line_status(1, UART_LSR_FE | UART_LSR_BI);
  // Late overrun and Data reports from the burst are masked, so only the injected frame error and
  // break are compared.
  constexpr uint32_t kBurstEvents = QoroHalSerialRxEventOverrunError | QoroHalSerialRxEventData;
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(received.mutex);
    return (received.events & ~kBurstEvents) ==
           (QoroHalSerialRxEventFrameError | QoroHalSerialRxEventBreak);
  }));
  qoro_test_run([] {
    NVIC_DisableIRQ(UART1_IRQn);
    UART1->IER = 0;
  });
}

using SerialDeathTest = SerialTest;

// Enables UART1's transmit-empty interrupt and waits for the crash it leads to.
void enable_transmit_empty_interrupt() {
  // The no-op rx callback keeps the handler from just switching the port's interrupts off, so the
  // transmit-empty event reaches the check that crashes.
  QoroHalSerialHandle handle = {QoroHalSerialIdUart1, false};
  qoro_test_run([&] {
    qoro_hal_serial_init(&handle, 115200);
    qoro_hal_serial_set_callback(
        &handle, nullptr, [](QoroHalSerialHandle*, QoroHalSerialRxEvent, void*) {}, nullptr);
    UART1->IER = UART_IER_ETBEI;
    NVIC_EnableIRQ(UART1_IRQn);
  });
  // Waits until the deadline; the crash is expected to end the process before then.
  wait_until([] { return false; });
}

TEST_F(SerialDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      // QoroHalSerialIdMax is no port, so init crashes with the id message.
                      QoroHalSerialHandle handle = {QoroHalSerialIdMax, false};
                      qoro_hal_serial_init(&handle, 115200);
                    }),
                    "Invalid serial id");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUart1, false};
                      qoro_hal_serial_init(&handle, 115200);
                      qoro_hal_serial_init(&handle, 115200);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUart1, false};
                      qoro_hal_serial_init(&handle, 115200);
                      qoro_hal_serial_set_hw_flow_control(
                          &handle, static_cast<QoroHalSerialHwFlowControl>(2));
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUart1, false};
                      uint8_t byte = 0;
                      // A write to a port that was never initialised.
                      qoro_hal_serial_tx(&handle, &byte, 1, 0);
                    }),
                    "qoro_check failed");
  // A transmit-empty interrupt is not one of the port interrupt's events.
  EXPECT_QORO_CRASH(enable_transmit_empty_interrupt(), "qoro_check failed");
}

// --- DMA frames over the host-link socket.

class LinkTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    // Each test gets a fresh state directory with its own link.sock.
    dir_ = std::make_unique<StateDir>("vyxel-link");
    ASSERT_TRUE(sim_link_socket_start(dir_->path().c_str()));
    path_ = dir_->file("link.sock");
  }

  void TearDown() override {
    SerialTest::TearDown();
    sim_link_socket_stop();
    dir_.reset();
  }

  // clients is a running total of accepted connections, so callers pass how many have connected so
  // far. connected must also be true.
  bool wait_for_clients(uint64_t clients) {
    return wait_until([&] {
      const SimLinkSocketStats stats = sim_link_socket_get_stats();
      return stats.clients == clients && stats.connected;
    });
  }

  std::unique_ptr<StateDir> dir_;
  std::string path_;
};

TEST_F(LinkTest, FrameFromTheClientArrivesByDma) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  std::vector<uint8_t> received(kFrame);
  // Reception is started before the client connects, so the frame has a buffer from its first
  // byte.
  dma_rx(received.data(), received.size());
  LinkClient client(path_);
  ASSERT_TRUE(client.connected());
  const std::vector<uint8_t> frame = pattern(kFrame, 4);
  ASSERT_EQ(client.send_all(frame), frame.size());
  ASSERT_TRUE(rx_done_.wait_for(1));
  // Exactly Data: a complete DMA reception with no line event.
  EXPECT_EQ(rx_events_.load(), QoroHalSerialRxEventData);
  EXPECT_EQ(received, frame);
}

TEST_F(LinkTest, FrameFromTheFirmwareReachesTheClient) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  LinkClient client(path_);
  // Waits until the connector has the client, so the frame goes out to an attached client.
  ASSERT_TRUE(wait_for_clients(1));
  const std::vector<uint8_t> frame = pattern(kFrame, 5);
  dma_tx(frame);
  EXPECT_EQ(client.receive(kFrame), frame);
  EXPECT_TRUE(tx_done_.wait_for(1));
}

TEST_F(LinkTest, RtsHoldsBackAClientThatWritesFasterThanTheFirmwareReads) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  constexpr int kFrames = 6;
  const std::vector<uint8_t> stream = pattern(kFrames * kFrame, 6);
  const uint64_t overruns = sim_uart_get_stats(0).rx_overruns;
  LinkClient client(path_);
  // All six frames (6,144 bytes) are written at once, while the firmware takes only one frame per
  // dma_rx.
  ASSERT_EQ(client.send_all(stream), stream.size());
  std::vector<uint8_t> received(stream.size());
  for (int frame = 0; frame < kFrames; frame++) {
    SCOPED_TRACE(frame);
    dma_rx(received.data() + frame * kFrame, kFrame);
    ASSERT_TRUE(rx_done_.wait_for(frame + 1));
    if (frame == 0) {
      // Nobody reads: the FIFO fills, RTS falls, and the socket is left unread.
      ASSERT_TRUE(wait_until([] { return !sim_uart_rts_asserted(0); }));
      EXPECT_LT(sim_link_socket_get_stats().from_client, stream.size());
    }
  }
  EXPECT_EQ(received, stream);
  // The overrun count did not move: back-pressure, not loss, held the client back.
  EXPECT_EQ(sim_uart_get_stats(0).rx_overruns, overruns);
}

TEST_F(LinkTest, CtsHoldStallsTheTransmitterUntilReleased) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  LinkClient client(path_);
  ASSERT_TRUE(wait_for_clients(1));
  sim_uart_set_cts_held(0, true);
  const std::vector<uint8_t> frame = pattern(kFrame, 7);
  dma_tx(frame);
  // The DMA fills the transmit FIFO, and there it stays.
  ASSERT_TRUE(wait_until([] { return USART0->TFL == 16; }));
  EXPECT_EQ(client.pending(), 0U);
  EXPECT_EQ(tx_done_.count(), 0);
  sim_uart_set_cts_held(0, false);
  EXPECT_EQ(client.receive(kFrame), frame);
  EXPECT_TRUE(tx_done_.wait_for(1));
}

TEST_F(LinkTest, NewClientReplacesTheOldOne) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  LinkClient first(path_);
  ASSERT_TRUE(wait_for_clients(1));
  LinkClient second(path_);
  ASSERT_TRUE(wait_for_clients(2));
  // The first client sees end of file once the second has been accepted.
  EXPECT_TRUE(first.wait_for_eof());
  const std::vector<uint8_t> bytes = pattern(64, 8);
  dma_tx(bytes);
  EXPECT_EQ(second.receive(bytes.size()), bytes);
}

TEST_F(LinkTest, MisbehavingClientsDoNotDisturbTheFirmware) {
  open(&usart0_, kLinkBaud, QoroHalSerialHwFlowControlRtsCts);
  const uint64_t received_before = sim_uart_get_stats(0).rx_bytes;
  const uint64_t overruns = sim_uart_get_stats(0).rx_overruns;
  // The firmware keeps receiving into a sink and keeps transmitting frames meanwhile.
  sink_ = true;
  dma_rx(sink_buffer_, sizeof(sink_buffer_));
  const std::vector<uint8_t> chatter = pattern(kFrame, 9);
  tx_buffer_ = &chatter;
  tx_repeat_ = 1000000;
  dma_tx(chatter);

  std::mt19937 random(10);
  uint64_t garbage = 0;
  constexpr int kClients = 12;
  for (int i = 0; i < kClients; i++) {
    SCOPED_TRACE(i);
    LinkClient client(path_);
    ASSERT_TRUE(client.connected());
    // By i % 4: 0 sends then closes, 1 sends then resets, 2 sends, reads for 20 ms, then closes,
    // and 3 closes without sending. garbage sums what the socket accepted.
    if (i % 4 != 3) {
      garbage += client.send_all(pattern(random() % 5000, static_cast<uint32_t>(100 + i)));
    }
    if (i % 4 == 2) {
      client.receive(100, milliseconds(20));
    }
    if (i % 4 == 1) {
      client.reset();
    } else {
      client.close_now();
    }
    // Each client must have been accepted and gone before the next connects.
    ASSERT_TRUE(wait_until([&] {
      const SimLinkSocketStats stats = sim_link_socket_get_stats();
      return stats.clients == static_cast<uint64_t>(i + 1) && !stats.connected;
    }));
  }
  // Every byte the clients sent reached the firmware, none was lost.
  EXPECT_TRUE(
      wait_until([&] { return sim_uart_get_stats(0).rx_bytes - received_before == garbage; }));
  EXPECT_EQ(sim_uart_get_stats(0).rx_overruns, overruns);
  // Stopping the repeats lets the stream end with the transfer in flight, whose completion clears
  // tx_in_flight_.
  tx_repeat_ = 0;
  ASSERT_TRUE(wait_until([&] { return !tx_in_flight_; }));
  EXPECT_GE(tx_done_.count(), 1);

  // A well-behaved host afterwards gets a clean link both ways.
  sink_ = false;
  qoro_test_run([&] {
    // The transmitter is drained, the sink reception stopped and both FIFOs cleared, so leftover
    // chatter or garbage does not reach the new host or its frame.
    EXPECT_TRUE(qoro_hal_serial_tx_wait_complete(&usart0_, 1000));
    qoro_hal_serial_dma_rx_stop(&usart0_);
    qoro_hal_serial_clear(&usart0_, QoroHalSerialDirectionTxRx);
  });
  LinkClient host(path_);
  ASSERT_TRUE(wait_for_clients(kClients + 1));
  std::vector<uint8_t> received(kFrame);
  const int rx_before = rx_done_.count();
  dma_rx(received.data(), received.size());
  const std::vector<uint8_t> to_firmware = pattern(kFrame, 11);
  const std::vector<uint8_t> to_host = pattern(kFrame, 12);
  ASSERT_EQ(host.send_all(to_firmware), kFrame);
  dma_tx(to_host);
  EXPECT_EQ(host.receive(kFrame), to_host);
  ASSERT_TRUE(rx_done_.wait_for(rx_before + 1));
  EXPECT_EQ(received, to_firmware);
}

// --- Serial control.

void ensure_serial_control() {
  // qoro_hal_serial_control_init crashes on a second call, so this process starts it once, for all
  // control tests.
  static bool started = false;
  if (!started) {
    qoro_test_run([] { qoro_hal_serial_control_init(); });
    started = true;
  }
}

void log_line(const char* text) {
  qoro_test_run([&] { QORO_LOG_I("SerialTest", "%s", text); });
}

TEST(SerialControl, AcquiringTheLogPortSilencesTheLogUntilReleased) {
  ensure_serial_control();
  Tap tap(2);
  // From here on the log goes to the ULP UART at 230,400, which is tap 2.
  qoro_test_run([] { qoro_hal_serial_control_set_logging_config(QoroHalSerialIdUlpuart, 230400); });
  log_line("before-acquire");
  ASSERT_TRUE(tap.wait_for_text("before-acquire"));

  QoroHalSerialHandle* holder = nullptr;
  qoro_test_run([&] {
    holder = qoro_hal_serial_control_acquire(QoroHalSerialIdUlpuart);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->id, QoroHalSerialIdUlpuart);
    EXPECT_TRUE(qoro_hal_serial_control_is_busy(QoroHalSerialIdUlpuart));
    // A second acquire of a held port answers null rather than crashing.
    EXPECT_EQ(qoro_hal_serial_control_acquire(QoroHalSerialIdUlpuart), nullptr);
    EXPECT_FALSE(qoro_hal_serial_control_is_busy(QoroHalSerialIdUart1));
    // The holder owns the port now.
    qoro_hal_serial_init(holder, 115200);
    const char kHolder[] = "holder-bytes";
    qoro_hal_serial_tx(
        holder, reinterpret_cast<const uint8_t*>(kHolder), sizeof(kHolder) - 1, QoroWaitForever);
  });
  // Logged while the port is held, so it must never appear. Logging is not buffered while the port
  // is held.
  log_line("while-held");
  ASSERT_TRUE(tap.wait_for_text("holder-bytes"));
  qoro_test_run([&] {
    qoro_hal_serial_control_release(holder);
    EXPECT_FALSE(qoro_hal_serial_control_is_busy(QoroHalSerialIdUlpuart));
  });
  log_line("after-release");
  ASSERT_TRUE(tap.wait_for_text("after-release"));
  EXPECT_EQ(tap.text().find("while-held"), std::string::npos) << tap.text();
}

TEST(SerialControl, ReleaseOfAPortItsHolderNeverBroughtUp) {
  ensure_serial_control();
  qoro_test_run([] {
    QoroHalSerialHandle* handle = qoro_hal_serial_control_acquire(QoroHalSerialIdUart1);
    ASSERT_NE(handle, nullptr);
    // The holder never called qoro_hal_serial_init, so the release skips the deinit.
    qoro_hal_serial_control_release(handle);
    EXPECT_FALSE(qoro_hal_serial_control_is_busy(QoroHalSerialIdUart1));
  });
}

TEST(SerialControl, LoggingConfigBaudRatesAndLogOff) {
  ensure_serial_control();
  struct Case {
    QoroHalSerialId id;
    uint32_t baud;
    bool logs;
  };
  // Both ends of the log range, then logging off, and finally back to 230,400.
  constexpr Case kCases[] = {
      {QoroHalSerialIdUlpuart, 9600, true},
      {QoroHalSerialIdUlpuart, 4000000, true},
      {QoroHalSerialIdMax, 230400, false},
      {QoroHalSerialIdUlpuart, 230400, true},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.baud);
    // A fresh tap per case, so text from earlier cases cannot match.
    Tap tap(2);
    qoro_test_run([&] { qoro_hal_serial_control_set_logging_config(c.id, c.baud); });
    const std::string marker = "config-marker-" + std::to_string(i);
    log_line(marker.c_str());
    if (c.logs) {
      EXPECT_TRUE(tap.wait_for_text(marker));
      continue;
    }
    // Log off: the marker never goes out, not even once logging is back on.
    qoro_test_run(
        [] { qoro_hal_serial_control_set_logging_config(QoroHalSerialIdUlpuart, 230400); });
    log_line("config-back-on");
    EXPECT_TRUE(tap.wait_for_text("config-back-on"));
    EXPECT_EQ(tap.text().find(marker), std::string::npos);
  }
}

TEST(SerialControlDeathTest, MisuseCrashes) {
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_serial_control_acquire(QoroHalSerialIdUart1); }),
                    "qoro_check failed");
  struct Case {
    QoroHalSerialId id;
    uint32_t baud;
  };
  // One rate below and one above the log range, and an id past QoroHalSerialIdMax.
  constexpr Case kBadConfigs[] = {
      {QoroHalSerialIdUlpuart, 9599},
      {QoroHalSerialIdUlpuart, 4000001},
      {static_cast<QoroHalSerialId>(QoroHalSerialIdMax + 1), 230400},
  };
  for (const Case& c : kBadConfigs) {
    SCOPED_TRACE(c.baud);
    EXPECT_QORO_CRASH(
        qoro_test_run([&] { qoro_hal_serial_control_set_logging_config(c.id, c.baud); }),
        "qoro_check failed");
  }
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_serial_control_init();
                      qoro_hal_serial_control_init();
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_hal_serial_control_init();
                      QoroHalSerialHandle* handle =
                          qoro_hal_serial_control_acquire(QoroHalSerialIdUart1);
                      qoro_hal_serial_control_release(handle);
                      // The first release freed the handle, so the second fails the in_use check.
                      qoro_hal_serial_control_release(handle);
                    }),
                    "qoro_check failed");
}

}  // namespace
