// The device's configuration across power cuts of the whole simulator: vyxel-sim is killed
// (SIGKILL) at random moments of a stream of configuration writes made as the host controller
// makes them, again and again. The writes: the Matter switch and its start-up mode (channel 8
// frames), the node label and the location of the Matter device (the `matter write` command in a
// CLI session); the device itself counts its boots. After every restart each setting holds its
// last finished write, or the one under way at the kill; nothing else changed (the start-up mode
// applied to the switch, one more boot counted, no fabric, the factory data still there: Matter
// starts and answers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/key_device.h"
#include "vyxel/link/matter.h"

namespace {

using namespace key_e2e;
using vyxel::link::matter::FrameType;
using vyxel::link::matter::Message;

constexpr uint8_t kPrevious = 3;  // the start-up mode "previous" (null in the data model)

// Everything the test writes, as the device should hold it.
struct Config {
  bool on = false;
  uint8_t mode = kPrevious;
  std::string label;
  std::string location = "XX";  // none stored

  bool operator==(const Config&) const = default;
};

std::string describe(const Config& c) {
  static const char* const kModes[] = {"off", "on", "toggle", "previous"};
  return std::string("switch ") + (c.on ? "on" : "off") + ", start-up " + kModes[c.mode] +
         ", label \"" + c.label + "\", location \"" + c.location + "\"";
}

// The switch after a start with `stored`.
bool switch_after_start(const Config& stored) {
  switch (stored.mode) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      return !stored.on;
    default:
      return stored.on;
  }
}

// One configuration write.
struct Op {
  enum class Kind { kSwitch, kLabel, kLocation } kind;
  uint8_t mode = kPrevious;  // kSwitch: the start-up mode sent first, then the switch flipped
  std::string text;          // kLabel, kLocation

  // `config` with this write applied; `half`: only the start-up mode of a kSwitch.
  Config applied(Config config, bool half = false) const {
    switch (kind) {
      case Kind::kSwitch:
        config.mode = mode;
        if (!half) {
          config.on = !config.on;
        }
        break;
      case Kind::kLabel:
        config.label = text;
        break;
      case Kind::kLocation:
        config.location = text;
        break;
    }
    return config;
  }
};

// A Matter character string (TLV, anonymous tag) in hex.
std::string tlv_string(const std::string& text) {
  Bytes bytes = {0x0C, static_cast<uint8_t>(text.size())};
  bytes.insert(bytes.end(), text.begin(), text.end());
  return hex(bytes);
}

std::string write_line(const Op& op) {
  return std::string("matter write 0 0x28 ") + (op.kind == Op::Kind::kLabel ? "5 " : "6 ") +
         tlv_string(op.text);
}

// The string of a `matter read` answer ("value 0c...") or nullopt.
std::optional<std::string> read_string(const std::string& output) {
  const size_t at = output.find("value 0c");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  std::string digits;
  for (size_t i = at + 6; i < output.size() && isxdigit(static_cast<unsigned char>(output[i]));
       i++) {
    digits += output[i];
  }
  std::string text;
  for (size_t i = 4; i + 1 < digits.size(); i += 2) {
    text += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
  }
  if (digits.size() < 4 || std::stoul(digits.substr(2, 2), nullptr, 16) != text.size()) {
    return std::nullopt;
  }
  return text;
}

// What the device shows after a start: its configuration, boot count and fabric count.
struct Shown {
  Config config;
  unsigned long boots = 0;
  int fabrics = -1;
};

std::optional<Shown> read_shown(KeyDevice& device) {
  const std::string info = device.run("matter info");
  const std::string label = device.run("matter read 0 0x28 5");
  const std::string location = device.run("matter read 0 0x28 6");
  Shown shown;
  static const char* const kModes[] = {"off", "on", "toggle", "previous"};
  const bool on = info.find("switch: on\n") != std::string::npos;
  const bool off = info.find("switch: off\n") != std::string::npos;
  int mode = -1;
  for (int m = 0; m < 4; m++) {
    if (info.find(std::string("start-up: ") + kModes[m] + "\n") != std::string::npos) {
      mode = m;
    }
  }
  const size_t boots = info.find("boot count: ");
  const size_t fabrics = info.find("fabrics: ");
  std::optional<std::string> label_text = read_string(label);
  std::optional<std::string> location_text = read_string(location);
  if (on == off || mode < 0 || boots == std::string::npos || fabrics == std::string::npos ||
      !label_text || !location_text) {
    ADD_FAILURE() << "unexpected answers:\n" << info << label << location;
    return std::nullopt;
  }
  shown.config = {on, static_cast<uint8_t>(mode), *label_text, *location_text};
  shown.boots = std::stoul(info.substr(boots + 12));
  shown.fabrics = std::stoi(info.substr(fabrics + 9));
  return shown;
}

// Makes the writes of `ops` one after the other, each finished before the next starts, until the
// list ends, the test stops it or the simulator is gone.
class Writer {
 public:
  Writer(vyxel::link::Link& link, std::vector<Op> ops, bool on)
      : matter_(link), session_(link), ops_(std::move(ops)), on_(on) {
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  // Writes finished so far (a prefix of the list).
  size_t finished() const { return finished_; }
  // The write under way (the one after the finished ones) has started.
  bool started_next() const { return started_ > finished_; }
  std::chrono::microseconds last_duration() const { return std::chrono::microseconds(last_us_); }
  bool failed() const { return failed_; }
  bool ended() const { return ended_; }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void run() {
    serve();
    ended_ = true;
  }

  void fail(const std::string& error) {
    if (!stop_) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
      failed_ = true;
    }
  }

  void serve() {
    if (!session_.spawn(kWait) || !session_.wait_prompt(kWait)) {
      fail("no CLI session");
      return;
    }
    for (const Op& op : ops_) {
      if (stop_) {
        return;
      }
      matter_.take_all();
      session_.take_output();
      const auto begun = std::chrono::steady_clock::now();
      started_++;
      if (op.kind == Op::Kind::kSwitch) {
        // Both go to the Matter thread in this order: the switch's report means both are stored.
        const bool on = !on_;
        if (!matter_.set_startup_mode(op.mode, 5s) || !matter_.set_switch(on, 5s)) {
          return;  // the simulator is gone
        }
        const auto report = [on](const Message& m) {
          return m.type == FrameType::kSwitchState && m.switch_on == on;
        };
        if (!wait([&] { return matter_.wait(report, 50ms).has_value(); })) {
          return fail("no switch report");
        }
        on_ = on;
      } else {
        if (!session_.type(write_line(op) + "\r", 5s)) {
          return;
        }
        if (!wait([&] { return session_.wait_prompt(50ms); })) {
          return fail("no prompt after " + write_line(op));
        }
        const std::string output = session_.take_output();
        if (output.find("status 0x00") == std::string::npos) {
          return fail(write_line(op) + ": " + output);
        }
      }
      last_us_ = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - begun)
                     .count();
      finished_++;
    }
  }

  // Polls `done` until it holds; false when the test stops the writer or after 10 s.
  template <typename F>
  bool wait(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      if (done()) {
        return true;
      }
    }
    return false;
  }

  vyxel::link::matter::MatterClient matter_;
  vyxel::link::CliSession session_;
  const std::vector<Op> ops_;
  bool on_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> started_{0};
  std::atomic<size_t> finished_{0};
  std::atomic<long long> last_us_{1000};
  std::mutex mutex_;
  std::string error_;
  std::thread thread_;
};

Op random_op(std::mt19937& random, int serial) {
  static const char* const kLocations[] = {"DE", "FR", "US", "JP", "CH", "IT"};
  switch (random() % 4) {
    case 0:
    case 1:
      return {Op::Kind::kSwitch, static_cast<uint8_t>(random() % 4), ""};
    case 2: {
      // 0 to 32 characters, distinct from one write to the next.
      std::string label = "desk-" + std::to_string(serial);
      label.resize(std::min<size_t>(32, label.size() + random() % 28), 'a' + serial % 26);
      if (random() % 8 == 0) {
        label.clear();
      }
      return {Op::Kind::kLabel, kPrevious, label};
    }
    default:
      return {Op::Kind::kLocation, kPrevious, kLocations[random() % 6]};
  }
}

TEST(ConfigPowerCut, FinishedConfigurationWritesSurviveSigkill) {
  // VYXEL_CONFIG_KILLS sets how often (longer runs by hand and in make soak).
  const int kKills =
      getenv("VYXEL_CONFIG_KILLS") != nullptr ? atoi(getenv("VYXEL_CONFIG_KILLS")) : 3;
  KeyDevice device;
  // Factory data, so that Matter starts.
  device.disconnect();
  const CommandResult provisioned =
      run_host("--sim " + device.dir() + " matter provision --wipe", 300s, true);
  ASSERT_EQ(provisioned.status, 0) << provisioned.output;
  device.restart();

  std::mt19937 random(2028);
  Config done;              // every finished write applied
  std::optional<Op> maybe;  // the write under way at the kill
  unsigned long boots = 0;
  int kills = 0;
  int finished_writes = 0;
  int in_flight_stored = 0;
  int in_flight_not_stored = 0;
  int serial = 0;
  for (int round = 0; round <= kKills; round++) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::optional<Shown> shown = read_shown(device);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->fabrics, 0);
    if (round == 0) {
      done = shown->config;  // the settings of a freshly provisioned device
    } else {
      EXPECT_EQ(shown->boots, boots + 1) << "one start more";
    }
    boots = shown->boots;
    // The stored configuration: everything finished, and of the write under way none, all, or
    // (the switch's pair) its start-up mode alone.
    std::vector<Config> candidates = {done};
    if (maybe) {
      candidates.push_back(maybe->applied(done));
      if (maybe->kind == Op::Kind::kSwitch) {
        candidates.push_back(maybe->applied(done, true));
      }
    }
    bool matched = false;
    for (size_t i = 0; i < candidates.size() && !matched; i++) {
      Config started = candidates[i];
      started.on = switch_after_start(candidates[i]);
      if (shown->config == started) {
        matched = true;
        if (maybe) {
          (i == 0 ? in_flight_not_stored : in_flight_stored)++;
        }
      }
    }
    ASSERT_TRUE(matched) << "shown: " << describe(shown->config) << "\nfinished: " << describe(done)
                         << (maybe ? "\nunder way: " + describe(maybe->applied(done)) : "");
    // The start-up mode has been applied (and stored) by now.
    done = shown->config;
    maybe.reset();
    if (round == kKills) {
      break;
    }
    // A stream of writes; the simulator dies after a few of them, at a random moment.
    std::vector<Op> ops;
    std::vector<Config> after;  // the configuration after each write
    Config config = done;
    for (int i = 0; i < 12; i++) {
      ops.push_back(random_op(random, ++serial));
      config = ops.back().applied(config);
      after.push_back(config);
    }
    const size_t stop_after = random() % 5;
    device.disconnect();  // the writer's session takes the link's channel 4
    size_t finished = 0;
    {
      Writer writer(device.link(), ops, done.on);
      ASSERT_TRUE(
          wait_until([&] { return writer.finished() >= stop_after || writer.ended(); }, 60s));
      ASSERT_FALSE(writer.failed()) << writer.error() << device.sim().log();
      // The kill lands at a random moment of the next write.
      wait_until([&] { return writer.started_next() || writer.ended(); }, 10s);
      const long long span = std::max<long long>(writer.last_duration().count(), 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
      device.sim().kill_now();
      kills++;
      finished = writer.finished();
      ASSERT_FALSE(writer.failed()) << writer.error();
    }
    device.disconnect();
    finished_writes += static_cast<int>(finished);
    if (finished > 0) {
      done = after[finished - 1];
    }
    if (finished < ops.size()) {
      maybe = ops[finished];
    }
    device.restart();
  }
  printf(
      "Power cuts during configuration writes: %d, writes finished: %d, finished writes lost: 0; "
      "the write under way: stored %d, not stored %d\n",
      kills,
      finished_writes,
      in_flight_stored,
      in_flight_not_stored);
}

}  // namespace
