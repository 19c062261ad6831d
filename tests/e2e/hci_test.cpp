// vyxel-sim's HCI controller (--hci) spoken to byte by byte, as a careless host would: what it
// answers to malformed HCI input (unknown packet types, broken and unknown commands, ACL data for
// no connection, a port closed in the middle of a packet) and, through a real connection to the
// firmware's GATT server, to malformed and refused ATT requests; vyxel-sim keeps running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/sim_process.h"
#include "vyxel/link/ble.h"
#include "vyxel/link/link.h"
#include "vyxel/link/sim_transport.h"

namespace {

using namespace std::chrono_literals;
using vyxel::link::Link;
using vyxel::link::SimTransport;
using namespace vyxel::link::ble;
using Bytes = std::vector<uint8_t>;

constexpr auto kWait = 30s;

// A host on the controller's port: raw bytes out, H4 packets in.
class RawHost {
 public:
  explicit RawHost(const std::string& port) {
    fd_ = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode;
    if (fd_ >= 0 && tcgetattr(fd_, &mode) == 0) {
      cfmakeraw(&mode);
      tcsetattr(fd_, TCSANOW, &mode);
    }
  }
  ~RawHost() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  bool open_ok() const { return fd_ >= 0; }

  void send(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void command(uint16_t op, const Bytes& parameters = {}) {
    Bytes packet = {0x01, uint8_t(op), uint8_t(op >> 8), uint8_t(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    send(packet);
  }

  // The next whole packet (indicator first), or nullopt at the deadline.
  std::optional<Bytes> packet(std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (buffer_.size() >= 3) {
        size_t whole = 0;
        if (buffer_[0] == 0x04) {
          whole = 3 + buffer_[2];
        } else if (buffer_[0] == 0x02 && buffer_.size() >= 5) {
          whole = 5 + (buffer_[3] | buffer_[4] << 8);
        }
        if (whole != 0 && buffer_.size() >= whole) {
          Bytes p(buffer_.begin(), buffer_.begin() + long(whole));
          buffer_.erase(buffer_.begin(), buffer_.begin() + long(whole));
          return p;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return std::nullopt;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) {
        continue;
      }
      uint8_t chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n > 0) {
        buffer_.insert(buffer_.end(), chunk, chunk + n);
      }
    }
  }

  // The next packet that `want` accepts, skipping others (advertising reports, say).
  template <typename Want>
  std::optional<Bytes> until(Want want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Bytes> p = packet(1s);
      if (p && want(*p)) {
        return p;
      }
    }
    return std::nullopt;
  }
  std::optional<Bytes> event(uint8_t code) {
    return until([code](const Bytes& p) { return p[0] == 0x04 && p[1] == code; });
  }
  // The Command Complete or Command Status of `op`.
  std::optional<Bytes> answer(uint16_t op) {
    return until([op](const Bytes& p) {
      return p[0] == 0x04 && ((p[1] == 0x0E && p[4] == uint8_t(op) && p[5] == uint8_t(op >> 8)) ||
                              (p[1] == 0x0F && p[5] == uint8_t(op) && p[6] == uint8_t(op >> 8)));
    });
  }

 private:
  int fd_ = -1;
  Bytes buffer_;
};

// An ATT PDU on the connection `handle` (fits one 27-octet ACL packet).
Bytes att(uint16_t handle, const Bytes& pdu) {
  Bytes p = {0x02,
             uint8_t(handle),
             uint8_t(handle >> 8 | 0x20),
             uint8_t(pdu.size() + 4),
             0,
             uint8_t(pdu.size()),
             0,
             0x04,
             0x00};
  p.insert(p.end(), pdu.begin(), pdu.end());
  return p;
}

TEST(HciController, MalformedInputGetsTheControllersAndTheAttServersAnswers) {
  StateDir dir;
  const std::string port = dir.path() + "/hci";
  SimProcess sim(dir.path(), {"--hci", port});
  ASSERT_TRUE(sim.wait_started()) << sim.log();
  Link link(SimTransport::connect(dir.path(), kWait));
  BleClient client(link);
  link.start();
  ASSERT_TRUE(link.wait_in_sync(kWait));
  ASSERT_TRUE(client.system(SystemCommand::kInit, kWait)->result);
  ASSERT_TRUE(client.system(SystemCommand::kEnable, kWait)->result);

  {
    // Closed in the middle of a command: the next host starts afresh.
    RawHost first(port);
    ASSERT_TRUE(first.open_ok());
    first.send({0x01, 0x0C, 0x20, 0x02, 0x01});
  }
  BoardClient board(dir.path());
  auto hci_line = [&] {
    board.send_line("hci");
    return board.wait_for("hci ", true, kWait);
  };
  ASSERT_TRUE(wait_until([&] { return hci_line().find(" resets=1") != std::string::npos; }, kWait));
  RawHost host(port);
  ASSERT_TRUE(host.open_ok());
  host.command(0x0C03);  // Reset
  EXPECT_EQ(host.answer(0x0C03), (Bytes{0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  host.command(0x0C01, Bytes(8, 0xFF));  // every event
  EXPECT_EQ(host.answer(0x0C01).value_or(Bytes{}).back(), 0x00);

  struct Case {
    const char* name;
    Bytes input;
    Bytes answer;
  };
  const Case cases[] = {
      {"unknown packet type", {0x07}, {0x04, 0x10, 0x01, 0x01}},
      {"unknown command", {0x01, 0x01, 0xFC, 0x00}, {0x04, 0x0F, 0x04, 0x01, 0x01, 0x01, 0xFC}},
      {"scan parameters short of two octets",
       {0x01, 0x0B, 0x20, 0x05, 0x01, 0x10, 0x00, 0x10, 0x00},
       {0x04, 0x0E, 0x04, 0x01, 0x0B, 0x20, 0x12}},
      {"disconnect of no connection",
       {0x01, 0x06, 0x04, 0x03, 0x01, 0x0E, 0x13},
       {0x04, 0x0F, 0x04, 0x02, 0x01, 0x06, 0x04}},
      {"ACL data for no connection",
       {0x02, 0x23, 0x01, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x0A},
       {0x04, 0x13, 0x05, 0x01, 0x23, 0x01, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.send(c.input);
    EXPECT_EQ(host.packet(), c.answer);
  }

  // A connection to the firmware's peripheral.
  host.command(0x200B, {0x01, 0x12, 0x00, 0x12, 0x00, 0x00, 0x00});  // active scanning
  ASSERT_TRUE(host.answer(0x200B));
  host.command(0x200C, {0x01, 0x01});
  const std::optional<Bytes> report =
      host.until([](const Bytes& p) { return p[1] == 0x3E && p[3] == 0x02; });
  ASSERT_TRUE(report);
  host.command(0x200C, {0x00, 0x00});
  ASSERT_TRUE(host.answer(0x200C));
  Bytes create = {0x60, 0x00, 0x30, 0x00, 0x00, (*report)[6]};
  create.insert(create.end(), report->begin() + 7, report->begin() + 13);
  const Bytes rest = {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x00};
  create.insert(create.end(), rest.begin(), rest.end());
  host.command(0x200D, create);
  const std::optional<Bytes> complete =
      host.until([](const Bytes& p) { return p[1] == 0x3E && p[3] == 0x01; });
  ASSERT_TRUE(complete);
  ASSERT_EQ((*complete)[4], 0x00);
  const uint16_t handle = uint16_t((*complete)[5] | (*complete)[6] << 8);

  // ATT: the GATT server's error responses.
  const Case att_cases[] = {
      {"read with a one-octet handle", {0x0A, 0x03}, {0x01, 0x0A, 0x00, 0x00, 0x04}},
      {"write to a handle that does not exist",
       {0x12, 0xFF, 0x0F, 0x41},
       {0x01, 0x12, 0xFF, 0x0F, 0x01}},
      {"write to the read-only device name",
       {0x12, 0x03, 0x00, 0x41},
       {0x01, 0x12, 0x03, 0x00, 0x03}},
  };
  for (const Case& c : att_cases) {
    SCOPED_TRACE(c.name);
    host.send(att(handle, c.input));
    const std::optional<Bytes> response = host.until([](const Bytes& p) {
      return p[0] == 0x02 && p[7] == 0x04 && p[8] == 0x00 && p.size() > 9 && p[9] == 0x01;
    });
    ASSERT_TRUE(response);
    EXPECT_EQ(Bytes(response->begin() + 9, response->end()), c.answer);
  }

  host.command(0x0406, {uint8_t(handle), uint8_t(handle >> 8), 0x13});
  const std::optional<Bytes> ended = host.event(0x05);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)[6], 0x16);

  // Still running: the controller's counts, and the firmware answers the host (advertising
  // again once its worker has seen the link end).
  const std::string line = hci_line();
  EXPECT_NE(line.find(" unknown=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" acl_dropped=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" garbage=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" resets=2"), std::string::npos) << line;
  EXPECT_TRUE(wait_until(
      [&] {
        std::optional<Status> status = client.status(kWait);
        return status && status->state == ServiceState::kAdvertising;
      },
      kWait));
  EXPECT_TRUE(sim.running());
}

}  // namespace
