// The serial transport over a pseudo-terminal: raw bytes both ways at the link's baud rate, and
// a closed transport ends a blocked read.
#include "vyxel/link/serial_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <vector>

namespace vyxel::link {
namespace {

using namespace std::chrono_literals;

// A fixture that provides a pseudo-terminal pair: the transport opens the slave side by its path,
// and the test talks through the master descriptor.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_path_ = ptsname(master_);
  }
  void TearDown() override { close(master_); }

  // Reads until size bytes have arrived, stopping after 10 s without input or on end of file or an
  // error, so a short result shows up as a failed comparison rather than a hang.
  std::vector<uint8_t> read_master(size_t size) {
    std::vector<uint8_t> data;
    while (data.size() < size) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 10000) <= 0) {
        break;
      }
      uint8_t buffer[256];
      ssize_t n = read(master_, buffer, std::min(sizeof(buffer), size - data.size()));
      if (n <= 0) {
        break;
      }
      data.insert(data.end(), buffer, buffer + n);
    }
    return data;
  }

  int master_ = -1;
  std::string slave_path_;
};

TEST_F(PtyTest, CarriesRawBytesBothWays) {
  SerialTransport transport(slave_path_, 230400, nullptr);
  // Every byte value, including the ones a cooked terminal would act on.
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); i++) {
    all[i] = static_cast<uint8_t>(i);
  }
  // The 10 s deadline lets the write wait if the pseudo-terminal buffer fills.
  ASSERT_EQ(transport.write(all.data(), all.size(), std::chrono::steady_clock::now() + 10s),
            all.size());
  EXPECT_EQ(read_master(all.size()), all);

  ASSERT_EQ(write(master_, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  std::vector<uint8_t> received;
  // The loop is needed because the transport may return the 256 bytes in several pieces.
  while (received.size() < all.size()) {
    uint8_t buffer[300];
    long n = transport.read(buffer, sizeof(buffer), 10000ms);
    ASSERT_GT(n, 0);
    received.insert(received.end(), buffer, buffer + n);
  }
  EXPECT_EQ(received, all);
}

TEST_F(PtyTest, CloseEndsABlockedRead) {
  SerialTransport transport(slave_path_, 115200, nullptr);
  // The read runs on another thread with a 60 s timeout, so only close can end it within the 10 s
  // wait below, and it must return -1.
  std::future<long> blocked = std::async(std::launch::async, [&] {
    uint8_t byte;
    return transport.read(&byte, 1, 60000ms);
  });
  transport.close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), -1);
}

// The transport constructor must throw for a path that cannot be opened, and GpioSyncLine must
// throw for the spec "no-offset".
TEST(SerialTransport, RefusesMissingDeviceAndBadSyncLine) {
  EXPECT_THROW(SerialTransport("/nonexistent/tty", 115200, nullptr), std::runtime_error);
  EXPECT_THROW(GpioSyncLine("no-offset"), std::runtime_error);
}

}  // namespace
}  // namespace vyxel::link
