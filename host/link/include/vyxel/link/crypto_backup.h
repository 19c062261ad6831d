// The co-processor's crypto backup service as the host controller speaks it (channel 6): the raw
// image of the whole key storage area (20480 bytes: the Main partition at 0x0000, the User
// partition at 0x4000) can be read out and written back, for example to carry factory
// credentials across a replacement of the network processor. Keys stored wrapped stay wrapped in
// the image and only work again on the chip that wrapped them.
//
// Every message, both ways, is one 524-byte event (little-endian): cmd u32, address u32,
// data_size u32, 512 data bytes. Encoding and decoding are pure functions; BackupClient runs the
// commands over a Link, one at a time, and builds save and restore from them.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyxel/link/link.h"

namespace vyxel::link::crypto_backup {

inline constexpr size_t kEventSize = 524;
inline constexpr size_t kDataSize = 512;
inline constexpr size_t kImageSize = 0x5000;
inline constexpr size_t kPackets = kImageSize / kDataSize;  // 40
inline constexpr size_t kUserPartitionOffset = 0x4000;

enum class Cmd : uint32_t {
  kRead = 0,
  kWrite = 1,
  kNwpInit = 2,
  kNwpDeinit = 3,
  kUserDataWipe = 4,
  kAsk = 5,  // acknowledgement
  kNack = 6,
  kMax = 7,
  kError = 0xFFFFFFFF,
};

struct Event {
  uint32_t cmd = 0;  // Cmd, or any other value received
  uint32_t address = 0;
  uint32_t data_size = 0;
  std::array<uint8_t, kDataSize> data{};
};

// The 524-byte wire form. Throws std::invalid_argument for data over 512 bytes.
std::vector<uint8_t> encode(uint32_t cmd, uint32_t address, std::span<const uint8_t> data);
// A received event, or nullopt when `payload` is not 524 bytes.
std::optional<Event> decode(std::span<const uint8_t> payload);

// Checks that `image` can be a key storage image: 20480 bytes, and each partition a chain of
// records (28-byte headers with the record magic and at most 996 data bytes) that ends in erased
// flash or at the partition's end. Returns the problem, or an empty string.
std::string check_image(std::span<const uint8_t> image);

enum class Status {
  kOk,
  kNoAnswer,     // the co-processor did not answer in time
  kRefused,      // it answered Nack or Error
  kBadImage,     // the image is not a key storage image (nothing was changed)
  kMismatch,     // the written image does not read back equal
  kInterrupted,  // stopped on request
};
std::string to_string(Status status);

struct RestoreReport {
  Status status = Status::kOk;
  std::string detail;        // what went wrong, for people
  bool rolled_back = false;  // after a failure past the wipe: the previous image is back
};

// Commands over a link, one at a time. Takes channel 6 of the link for as long as it lives.
class BackupClient {
 public:
  explicit BackupClient(Link& link);
  ~BackupClient();
  BackupClient(const BackupClient&) = delete;
  BackupClient& operator=(const BackupClient&) = delete;

  // Reads the whole area: the image, or nullopt (with the reason in `status`) when the Ask or any
  // of the 40 packets did not come within `timeout` of the one before.
  std::optional<std::vector<uint8_t>> save(std::chrono::milliseconds timeout,
                                           Status* status = nullptr);
  // Erases the whole area.
  Status wipe(std::chrono::milliseconds timeout);
  // Programs `data` (1 to 512 bytes) at `address` without erasing.
  Status write(uint32_t address, std::span<const uint8_t> data, std::chrono::milliseconds timeout);
  // Sends a command and returns the first answer (tests of the protocol), or nullopt.
  std::optional<Event> command(uint32_t cmd,
                               uint32_t address,
                               std::span<const uint8_t> data,
                               std::chrono::milliseconds timeout);
  // Sends raw bytes on channel 6 (tests of malformed frames).
  bool send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout);
  // The oldest event nobody took, waiting at most `timeout`.
  std::optional<Event> next_event(std::chrono::milliseconds timeout);

  // Puts `image` in place of the area's content: checks it (unless `force`), reads the current
  // image, wipes, writes the image in 512-byte steps at increasing offsets (erased steps are
  // skipped), and reads it back. A failure or a stop after the wipe writes the previous image back
  // (rolled_back). `should_stop` is polled between steps.
  RestoreReport restore(std::span<const uint8_t> image,
                        std::chrono::milliseconds timeout,
                        bool force = false,
                        const std::function<bool()>& should_stop = nullptr);

 private:
  void on_frame(const Frame& frame);
  Status put_image(std::span<const uint8_t> image,
                   std::chrono::milliseconds timeout,
                   const std::function<bool()>& should_stop,
                   std::string* detail);

  Link& link_;
  std::recursive_mutex command_mutex_;  // one command (or save / restore) at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
};

}  // namespace vyxel::link::crypto_backup
