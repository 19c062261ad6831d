// µDMA driver on the simulated controller: descriptors and channel state, transfer sizes,
// completions that restart their channel, aborted receptions, and misuse.
#include "qoro_hal/qoro_hal_dma.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qoro_hal/qoro_hal_bus.h"
#include "qoro_hal/qoro_hal_cortex.h"
#include "qoro_hal/qoro_hal_serial.h"
#include "sim_uart.h"
#include "sim_udma.h"
#include "tests/harness/qoro_test.h"
#include "tests/harness/wait_until.h"

namespace {

using std::chrono::milliseconds;

// Bound on every wait in these tests: a wait that is not satisfied within 10 s returns false, so a
// lost completion fails the expectation instead of hanging the run.
constexpr milliseconds kDeadline{10000};
// Channel 5 is none of the UART channels 24..27, so starting and stopping it does not disturb the
// serial layer; TearDown stops it so each test begins with it stopped.
constexpr QoroHalDmaChannel kIdleChannel = static_cast<QoroHalDmaChannel>(5);

// Collects a UART's output.
class Tap {
 public:
  // Registers `collect` with this Tap as context; the destructor unregisters in its body, before
  // the members are destroyed, so `collect` never runs on a Tap being torn down.
  explicit Tap(uint32_t uart) : uart_(uart) { sim_uart_set_tap(uart_, collect, this); }
  ~Tap() { sim_uart_set_tap(uart_, nullptr, nullptr); }
  bool wait_for_size(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form re-checks the size after every wakeup, so spurious wakeups are harmless;
    // returns false once the deadline passes with fewer than `size` bytes.
    return cv_.wait_for(lock, kDeadline, [&] { return text_.size() >= size; });
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  // Appends under the same mutex that `wait_for_size` and `text` take, then wakes every waiter so
  // each re-checks its size.
  static void collect(const uint8_t* data, size_t size, void* context) {
    auto* tap = static_cast<Tap*>(context);
    std::lock_guard<std::mutex> lock(tap->mutex_);
    tap->text_.append(reinterpret_cast<const char*>(data), size);
    tap->cv_.notify_all();
  }

  uint32_t uart_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

class DmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The start-up's early part, which the test harness does not run: the cycle counter that
    // times polled writes, and the µDMA.
    qoro_test_run([] {
      qoro_hal_cortex_init_early();
      // qoro_hal_dma_init_early crashes if the µDMA clock is on already, and SetUp runs once per
      // test in one process, so it is only called while the clock is still off.
      if (!qoro_hal_bus_is_enabled(QoroHalBusUDMA_HCLK)) {
        qoro_hal_dma_init_early();
      }
    });
  }

  void TearDown() override {
    qoro_test_run([this] {
      qoro_hal_dma_deinit_channel(kIdleChannel);
      if (qoro_hal_serial_is_initialized(&usart0_)) {
        qoro_hal_serial_deinit(&usart0_);
      }
    });
    sim_uart_wire_discard_rx(0);
  }

  void open_usart0() {
    qoro_test_run([this] {
      qoro_hal_serial_init(&usart0_, 11250000);
      qoro_hal_serial_set_callback(&usart0_, on_tx, on_rx, this);
    });
  }

  // `counter` is taken by reference so the predicate re-reads the live field after each wakeup;
  // the callbacks change the counters under the same `mutex_`.
  bool wait_for(const int& counter, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return counter >= count; });
  }

  // Counts one transmit completion and, while `restarts_` is positive, starts the next chunk of
  // `tx_data_`.
  static void on_tx(QoroHalSerialHandle* handle, QoroHalSerialTxEvent, void* context) {
    auto* self = static_cast<DmaTest*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->tx_count_++;
    // Restart at once from the completion: the next chunk fits the FIFO and completes while
    // this callback still runs.
    if (self->restarts_ > 0) {
      self->restarts_--;
      // `tx_count_` was already incremented, so it indexes the next chunk: after the first
      // completion it is 1 and with `chunk_` 8 the offset is 8, which sends "89abcdef".
      const size_t offset = static_cast<size_t>(self->tx_count_) * self->chunk_;
      qoro_hal_serial_dma_tx(
          handle, reinterpret_cast<const uint8_t*>(self->tx_data_->data()) + offset, self->chunk_);
    }
    self->cv_.notify_all();
  }

  static void on_rx(QoroHalSerialHandle*, QoroHalSerialRxEvent, void* context) {
    auto* self = static_cast<DmaTest*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->rx_count_++;
    self->cv_.notify_all();
  }

  QoroHalSerialHandle usart0_ = {QoroHalSerialIdUsart0, false};
  std::mutex mutex_;
  std::condition_variable cv_;
  int tx_count_ = 0;
  int rx_count_ = 0;
  // How many more chunks `on_tx` starts; `tx_data_` must stay alive until the last of them
  // completes.
  int restarts_ = 0;
  size_t chunk_ = 0;
  const std::string* tx_data_ = nullptr;
};

TEST_F(DmaTest, ChannelStartAndStopSetTheDescriptorAndTheController) {
  // Static storage, so the source address stays valid for as long as the channel may read from it.
  static uint8_t source[64];
  qoro_test_run([] {
    const QoroHalDmaTransfer transfer = {
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source)),
        0x40000000U,
        64,
        QoroHalDmaTransferTypeSimple,
        QoroHalDmaDataWidth8,
        QoroHalDmaAddressIncrement8,
        QoroHalDmaDataWidth32,
        QoroHalDmaAddressIncrementNone,
    };
    qoro_hal_dma_init_channel(kIdleChannel, &transfer);
    // A channel's primary descriptor sits at its own index, since the table holds the 32 primaries
    // first.
    const QoroHalDmaDescriptor& descriptor = qoro_hal_dma_descriptor[kIdleChannel];
    EXPECT_EQ(descriptor.config.transfer_type, QoroHalDmaTransferTypeSimple);
    // The count field holds items minus one: 64 items give 63.
    EXPECT_EQ(descriptor.config.transfer_count, 63U);
    // The end address is the last item's address: 64 bytes read with 8-bit increments end at start
    // + 63, while the destination, which does not increment, ends where it starts.
    EXPECT_EQ(descriptor.src_end_addr, transfer.src_address + 63);
    EXPECT_EQ(descriptor.dst_end_addr, transfer.dst_address);
    EXPECT_EQ(descriptor.config.dst_width, QoroHalDmaDataWidth32);
    const uint32_t bit = 1U << kIdleChannel;
    EXPECT_EQ(UDMA0->CHNL_ENABLE_SET & bit, bit);
    // A clear alternate bit means the primary descriptor is in use, and a clear mask bit means the
    // completion interrupt is unmasked.
    EXPECT_EQ(UDMA0->CHNL_PRI_ALT_SET & bit, 0U);
    EXPECT_EQ(UDMA0->INTR_MASK_SET & bit, 0U);

    qoro_hal_dma_deinit_channel(kIdleChannel);
    EXPECT_EQ(descriptor.config.transfer_type, QoroHalDmaTransferTypeStop);
    EXPECT_EQ(UDMA0->CHNL_ENABLE_SET & bit, 0U);
    EXPECT_EQ(UDMA0->INTR_MASK_SET & bit, bit);
    EXPECT_EQ(UDMA0->DONE_STATUS & bit, 0U);
  });
}

// 1024 is the largest count: its items-minus-one value, 1023, is the largest the 10-bit count
// field holds.
TEST_F(DmaTest, TransferOfExactly1024BytesIsAccepted) {
  open_usart0();
  Tap tap(0);
  std::string frame(1024, '\0');
  for (size_t i = 0; i < frame.size(); i++) {
    // The cast wraps i * 7 into a byte, so neighbouring bytes differ and a dropped or reordered
    // byte shows in the comparison.
    frame[i] = static_cast<char>(i * 7);
  }
  qoro_test_run([&] {
    qoro_hal_serial_dma_tx(&usart0_, reinterpret_cast<const uint8_t*>(frame.data()), 1024);
  });
  EXPECT_TRUE(wait_for(tx_count_, 1));
  EXPECT_TRUE(tap.wait_for_size(1024));
  EXPECT_EQ(tap.text(), frame);
}

TEST_F(DmaTest, CompletionCallbackMayRestartItsChannel) {
  open_usart0();
  Tap tap(0);
  // 40 characters, so one chunk is started here and the four restarts in `on_tx` send the other
  // four.
  const std::string data = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // five chunks of 8
  chunk_ = 8;
  tx_data_ = &data;
  restarts_ = 4;
  qoro_test_run([&] {
    qoro_hal_serial_dma_tx(&usart0_, reinterpret_cast<const uint8_t*>(data.data()), chunk_);
  });
  EXPECT_TRUE(wait_for(tx_count_, 5));
  EXPECT_TRUE(tap.wait_for_size(data.size()));
  EXPECT_EQ(tap.text(), data);
}

TEST_F(DmaTest, StoppedReceptionEndsWithoutCallback) {
  open_usart0();
  std::vector<uint8_t> buffer(64);
  qoro_test_run([&] { qoro_hal_serial_dma_rx_start(&usart0_, buffer.data(), buffer.size()); });
  // The receive statistic is read as a difference from this baseline, so bytes counted before this
  // test do not matter.
  const uint64_t before = sim_uart_get_stats(0).rx_bytes;
  const std::string first(40, 'x');
  sim_uart_feed_rx(0, reinterpret_cast<const uint8_t*>(first.data()), first.size());
  // The stop comes only after the simulator has taken all 40 bytes, so it cuts off a transfer with
  // 24 of its 64 items still outstanding.
  ASSERT_TRUE(wait_until([&] { return sim_uart_get_stats(0).rx_bytes == before + 40; }));
  qoro_test_run([&] { qoro_hal_serial_dma_rx_stop(&usart0_); });
  // Bytes after the stop wait in the FIFO; a fresh reception takes them.
  const std::string second(16, 'y');
  sim_uart_feed_rx(0, reinterpret_cast<const uint8_t*>(second.data()), second.size());
  // 56 = 40 before the stop plus 16 after it.
  ASSERT_TRUE(wait_until([&] { return sim_uart_get_stats(0).rx_bytes == before + 56; }));
  std::vector<uint8_t> fresh(16);
  qoro_test_run([&] { qoro_hal_serial_dma_rx_start(&usart0_, fresh.data(), fresh.size()); });
  EXPECT_TRUE(wait_for(rx_count_, 1));
  // Exactly one receive callback, the fresh 16-byte reception filling its buffer; the stopped
  // reception adds none.
  EXPECT_EQ(rx_count_, 1);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 40), first);
  EXPECT_EQ(std::string(fresh.begin(), fresh.end()), second);
}

using DmaDeathTest = DmaTest;

// In order: a count of 1025, one above the largest; a count of 0; a null buffer; the ULP UART,
// which has no DMA channel here; channel 32, one past the last; and a null transfer.
TEST_F(DmaDeathTest, MisuseCrashes) {
  // 1025 bytes, so the buffer is large enough for the count passed and only the count itself is
  // out of range.
  static uint8_t buffer[1025];
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUsart0, false};
                      qoro_hal_serial_init(&handle, 11250000);
                      qoro_hal_serial_dma_tx(&handle, buffer, 1025);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUsart0, false};
                      qoro_hal_serial_init(&handle, 11250000);
                      qoro_hal_serial_dma_rx_start(&handle, buffer, 0);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUsart0, false};
                      qoro_hal_serial_init(&handle, 11250000);
                      qoro_hal_serial_dma_tx(&handle, nullptr, 16);
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      QoroHalSerialHandle handle = {QoroHalSerialIdUlpuart, false};
                      qoro_hal_serial_init(&handle, 230400);
                      qoro_hal_serial_dma_tx(&handle, buffer, 16);
                    }),
                    "qoro_check failed");
  const auto channel_32 = static_cast<QoroHalDmaChannel>(32);
  EXPECT_QORO_CRASH(qoro_test_run([&] { qoro_hal_dma_set_callback(channel_32, nullptr, nullptr); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([&] { qoro_hal_dma_deinit_channel(channel_32); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_hal_dma_init_channel(kIdleChannel, nullptr); }),
                    "qoro_check failed");
}

}  // namespace
