// The key storage across power cuts of the whole simulator: vyxel-sim is killed (SIGKILL) at
// random moments of a stream of `crypto write` commands typed into a CLI session, again and again.
// After every restart each record whose write was reported finished reads back exactly; the write
// under way at the kill reads back whole, as absent, as the CRC error, or stops the log where its
// header was torn, and everything before it stays readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/key_device.h"

namespace {

using namespace key_e2e;

Bytes value_of(uint32_t id) {
  // 300 to 899 bytes: about a millisecond or more of flash programming each.
  Bytes bytes(300 + (id * 97) % 600);
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<uint8_t>(id * 31 + i * 13 + 7);
  }
  return bytes;
}

std::string write_line(uint32_t id) {
  const Bytes value = value_of(id);
  return "crypto write 0 12 " +
         hex(Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}) + " 0 " +
         std::to_string(value.size()) + " " + hex(value);
}

std::string success_line(uint32_t id) {
  char line[64];
  snprintf(line, sizeof(line), "Key 0:12:%X write SUCCESS", id);
  return line;
}

// Types write commands for ids from `first` on into its own CLI session, until the wire goes;
// counts the ones whose success line came back.
class Writer {
 public:
  Writer(vyxel::link::Link& link, uint32_t first) : session_(link), next_(first) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  // Ids whose write finished, in order.
  std::vector<uint32_t> finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  // Lines typed whole (handed to the wire) so far.
  size_t typed() const { return typed_; }
  // How long the last finished command took from the end of its typing to its prompt (the wire
  // time of the line, the write itself, the answer).
  std::chrono::microseconds last_duration() const { return std::chrono::microseconds(last_us_); }
  // The id typed after the last finished one.
  uint32_t in_flight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
  }
  bool failed() const { return failed_; }
  // The session ended by itself: the storage refused a write, or the wire went.
  bool ended() const { return ended_; }

 private:
  void run() {
    serve();
    ended_ = true;
  }

  void serve() {
    if (!session_.spawn(kWait) || !session_.wait_prompt(kWait)) {
      failed_ = true;
      return;
    }
    while (!stop_) {
      const uint32_t id = next_++;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_ = id;
      }
      session_.take_output();
      if (!session_.type(write_line(id) + "\r", 5s)) {
        return;  // the simulator is gone
      }
      typed_++;
      const auto typed_at = std::chrono::steady_clock::now();
      if (!wait_prompt()) {
        return;
      }
      last_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - typed_at)
                     .count();
      const std::string output = session_.take_output();
      if (output.find(success_line(id)) == std::string::npos) {
        // A refusal ends with "RET: 1"; anything else is a fault.
        failed_ = output.find("RET: 1") == std::string::npos;
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      finished_.push_back(id);
    }
  }

  // The prompt after a command, or false when the test stops the writer or the simulator is gone.
  bool wait_prompt() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (session_.wait_prompt(50ms)) {
        return true;
      }
    }
    return false;
  }

  vyxel::link::CliSession session_;
  uint32_t next_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> typed_{0};
  std::atomic<long long> last_us_{1000};
  std::mutex mutex_;
  std::vector<uint32_t> finished_;
  uint32_t in_flight_ = 0;
  std::thread thread_;
};

TEST(KeyStorageKill, FinishedRecordsSurviveSigkillDuringAStreamOfWrites) {
  // VYXEL_KEY_KILLS sets how often (longer runs by hand).
  const int kKills = getenv("VYXEL_KEY_KILLS") != nullptr ? atoi(getenv("VYXEL_KEY_KILLS")) : 30;
  KeyDevice device;
  std::mt19937 random(2027);
  std::vector<uint32_t> done;
  std::optional<uint32_t> maybe;
  uint32_t next_id = 1;
  int kills = 0;
  int torn = 0;
  int crc_errors = 0;
  int whole = 0;
  int absent = 0;
  int finished_writes = 0;
  for (int round = 0; round <= kKills; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    // Everything finished reads back; the interrupted write is whole, absent, a CRC error, or a
    // torn header that ends the log (a read past it fails).
    for (uint32_t id : done) {
      const std::string read =
          device.run("crypto read 0 12 " +
                     hex(Bytes{static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}));
      ASSERT_NE(read.find("read SUCCESS"), std::string::npos) << id << ": " << read;
      ASSERT_EQ(key_data_of(read), value_of(id)) << id;
    }
    bool damaged = false;
    if (maybe) {
      const std::string read =
          device.run("crypto read 0 12 " +
                     hex(Bytes{static_cast<uint8_t>(*maybe >> 8), static_cast<uint8_t>(*maybe)}));
      if (read.find("read SUCCESS") != std::string::npos) {
        ASSERT_EQ(key_data_of(read), value_of(*maybe));
        done.push_back(*maybe);
        whole++;
      } else if (read.find("CRC error") != std::string::npos) {
        crc_errors++;
      } else if (read.find("ERROR: Fail") != std::string::npos) {
        damaged = true;
        torn++;
      } else {
        ASSERT_NE(read.find("Key not found"), std::string::npos) << read;
        absent++;
      }
      maybe.reset();
    }
    // The list shows every record up to the end of the log or the damage.
    const std::string list = device.run("crypto list 0");
    ASSERT_TRUE(list.find("RET: 0") != std::string::npos ||
                (damaged && list.find("ERROR: Fail") != std::string::npos))
        << list;
    if (round == kKills) {
      break;
    }
    // A full or damaged partition takes no more records: production would wipe it and
    // provision again.
    if (damaged || done.size() > 16) {
      ASSERT_EQ(device.run("crypto wipe 0"), "Wipe NWP flash partition_main\nRET: 0\n");
      done.clear();
    }
    // A stream of writes; the simulator dies after a few of them, at a random moment.
    const size_t stop_after = 1 + random() % 6;
    device.disconnect();  // the writer's session takes the link's channel 4
    {
      Writer writer(device.link(), next_id);
      ASSERT_TRUE(wait_until(
          [&] { return writer.finished().size() >= stop_after || writer.ended(); }, 60s));
      ASSERT_FALSE(writer.failed());
      // The next command is on its way: the kill lands at a random moment of it, as the
      // co-processor receives it, runs it (a millisecond or more of flash programming) or answers.
      wait_until([&] { return writer.typed() > writer.finished().size() || writer.ended(); }, 10s);
      const long long span = std::max<long long>(writer.last_duration().count(), 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
      device.sim().kill_now();
      kills++;
      const std::vector<uint32_t> finished = writer.finished();
      done.insert(done.end(), finished.begin(), finished.end());
      finished_writes += static_cast<int>(finished.size());
      const uint32_t in_flight = writer.in_flight();
      next_id = in_flight + 1;
      if (std::find(done.begin(), done.end(), in_flight) == done.end()) {
        maybe = in_flight;
      }
    }
    // The writer's session ends before the link it runs on goes.
    device.disconnect();
    device.restart();
  }
  printf(
      "SIGKILLs of vyxel-sim during key writes: %d, writes finished: %d; the write under way: "
      "whole %d, absent %d, CRC error %d, torn header %d\n",
      kills,
      finished_writes,
      whole,
      absent,
      crc_errors,
      torn);
}

}  // namespace
