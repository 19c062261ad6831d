// The crypto backup service's events on channel 6, and save and restore built on them.
#include "vyxel/link/crypto_backup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vyxel::link::crypto_backup {

namespace {

// Every record begins with this four-byte value, read low byte first.
constexpr uint32_t kRecordMagic = 0x564E5452;
// Erased storage reads as all 0xFF bytes, so this first word marks the end of a partition's
// records.
constexpr uint32_t kErasedMagic = 0xFFFFFFFF;
// A record is a 28-byte header, whose bytes 6 and 7 hold the data size, followed by that many data
// bytes, at most kRecordData.
constexpr size_t kRecordHeader = 28;
constexpr size_t kRecordData = 996;

// Stores the value low byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The record chain of one partition, as the co-processor's key storage scans it.
std::string check_partition(std::span<const uint8_t> image,
                            size_t first,
                            size_t last,
                            const char* name) {
  // A record at p with size 100 puts the next one at p + 128. The walk succeeds at the first
  // erased word or once no further header fits before last; any other first word, or a size above
  // 996, yields a message naming the partition and offset.
  size_t p = first;
  while (p + kRecordHeader <= last) {
    const uint32_t magic = get_u32(&image[p]);
    if (magic == kErasedMagic) {
      return {};
    }
    const uint16_t size = static_cast<uint16_t>(image[p + 6] | image[p + 7] << 8);
    if (magic != kRecordMagic || size > kRecordData) {
      char text[96];
      std::snprintf(
          text, sizeof(text), "the %s partition holds no record at offset 0x%04zx", name, p);
      return text;
    }
    p += kRecordHeader + size;
  }
  return {};
}

}  // namespace

// Layout: cmd at 0, address at 4 and data length at 8, each low byte first, with data from offset
// 12 and zeros up to kEventSize, so every event has the same length.
std::vector<uint8_t> encode(uint32_t cmd, uint32_t address, std::span<const uint8_t> data) {
  if (data.size() > kDataSize) {
    throw std::invalid_argument("a backup event carries at most 512 bytes");
  }
  std::vector<uint8_t> out(kEventSize, 0);
  put_u32(&out[0], cmd);
  put_u32(&out[4], address);
  put_u32(&out[8], static_cast<uint32_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin() + 12);
  return out;
}

// Only payloads of exactly kEventSize decode. data_size is taken as sent and is not compared with
// the bytes copied.
std::optional<Event> decode(std::span<const uint8_t> payload) {
  if (payload.size() != kEventSize) {
    return std::nullopt;
  }
  Event event;
  event.cmd = get_u32(&payload[0]);
  event.address = get_u32(&payload[4]);
  event.data_size = get_u32(&payload[8]);
  std::copy(payload.begin() + 12, payload.end(), event.data.begin());
  return event;
}

// Main is checked before User, and User only if Main passes, so at most one problem is reported;
// an empty string means both chains passed.
std::string check_image(std::span<const uint8_t> image) {
  if (image.size() != kImageSize) {
    return "an image has 20480 bytes, this one " + std::to_string(image.size());
  }
  std::string problem = check_partition(image, 0, kUserPartitionOffset - 1, "Main");
  if (problem.empty()) {
    problem = check_partition(image, kUserPartitionOffset, kImageSize - 1, "User");
  }
  return problem;
}

std::string to_string(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kNoAnswer:
      return "no answer from the co-processor";
    case Status::kRefused:
      return "refused by the co-processor";
    case Status::kBadImage:
      return "not a key storage image";
    case Status::kMismatch:
      return "the storage does not read back as written";
    case Status::kInterrupted:
      return "interrupted";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

BackupClient::BackupClient(Link& link) : link_(link) {
  // As in the CLI session, the lambda captures this, and the destructor's nullptr handler ends the
  // registration.
  link_.set_channel_handler(kChannelCryptoBackup, [this](const Frame& frame) { on_frame(frame); });
}

BackupClient::~BackupClient() { link_.set_channel_handler(kChannelCryptoBackup, nullptr); }

void BackupClient::on_frame(const Frame& frame) {
  // Frames that do not decode as events are dropped without notice.
  std::optional<Event> event = decode(frame.data);
  if (!event) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(*event);
  // A host that stopped listening does not grow without bound.
  if (events_.size() > 2 * kPackets) {
    events_.pop_front();
  }
  changed_.notify_all();
}

std::optional<Event> BackupClient::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked first, so a queued event returns at once; events come out oldest
  // first.
  if (!changed_.wait_for(lock, timeout, [this] { return !events_.empty(); })) {
    return std::nullopt;
  }
  Event event = events_.front();
  events_.pop_front();
  return event;
}

bool BackupClient::send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout) {
  return link_.send(kChannelCryptoBackup, payload, timeout) == payload.size();
}

std::optional<Event> BackupClient::command(uint32_t cmd,
                                           uint32_t address,
                                           std::span<const uint8_t> data,
                                           std::chrono::milliseconds timeout) {
  // The lock is recursive because save and restore already hold it when they call command. Holding
  // it across send and wait keeps another thread's command from taking this one's answer.
  std::lock_guard<std::recursive_mutex> one_at_a_time(command_mutex_);
  {
    // Answers of an earlier command that timed out are no answers to this one.
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  const std::vector<uint8_t> payload = encode(cmd, address, data);
  // Send and wait each get the full timeout, so a command can take up to twice that long.
  if (!send_raw(payload, timeout)) {
    return std::nullopt;
  }
  return next_event(timeout);
}

std::optional<std::vector<uint8_t>> BackupClient::save(std::chrono::milliseconds timeout,
                                                       Status* status) {
  std::lock_guard<std::recursive_mutex> one_at_a_time(command_mutex_);
  auto fail = [status](Status why) -> std::optional<std::vector<uint8_t>> {
    if (status != nullptr) {
      *status = why;
    }
    return std::nullopt;
  };
  // The co-processor answers a read with an ask event, then sends kPackets read events of
  // kDataSize bytes each; the image is their data in arrival order, and each packet gets its own
  // timeout.
  std::optional<Event> ask = command(static_cast<uint32_t>(Cmd::kRead), 0, {}, timeout);
  if (!ask) {
    return fail(Status::kNoAnswer);
  }
  if (ask->cmd != static_cast<uint32_t>(Cmd::kAsk)) {
    return fail(Status::kRefused);
  }
  std::vector<uint8_t> image;
  image.reserve(kImageSize);
  for (size_t packet = 0; packet < kPackets; packet++) {
    std::optional<Event> event = next_event(timeout);
    if (!event) {
      return fail(Status::kNoAnswer);
    }
    // A packet of another type or of a different size fails the whole save rather than leaving a
    // gap in the image.
    if (event->cmd != static_cast<uint32_t>(Cmd::kRead) || event->data_size != kDataSize) {
      return fail(Status::kRefused);
    }
    image.insert(image.end(), event->data.begin(), event->data.end());
  }
  if (status != nullptr) {
    *status = Status::kOk;
  }
  return image;
}

Status BackupClient::wipe(std::chrono::milliseconds timeout) {
  std::optional<Event> answer = command(static_cast<uint32_t>(Cmd::kUserDataWipe), 0, {}, timeout);
  if (!answer) {
    return Status::kNoAnswer;
  }
  // Any answer other than an ask counts as a refusal.
  return answer->cmd == static_cast<uint32_t>(Cmd::kAsk) ? Status::kOk : Status::kRefused;
}

Status BackupClient::write(uint32_t address,
                           std::span<const uint8_t> data,
                           std::chrono::milliseconds timeout) {
  std::optional<Event> answer = command(static_cast<uint32_t>(Cmd::kWrite), address, data, timeout);
  if (!answer) {
    return Status::kNoAnswer;
  }
  return answer->cmd == static_cast<uint32_t>(Cmd::kAsk) ? Status::kOk : Status::kRefused;
}

Status BackupClient::put_image(std::span<const uint8_t> image,
                               std::chrono::milliseconds timeout,
                               const std::function<bool()>& should_stop,
                               std::string* detail) {
  // The wipe comes first so that skipped chunks are erased. If it fails, nothing is written;
  // detail is set on every failure, so callers must pass a string.
  Status status = wipe(timeout);
  if (status != Status::kOk) {
    *detail = "the wipe: " + to_string(status);
    return status;
  }
  // subspan needs image to hold kImageSize bytes, and restore checks that before calling.
  for (size_t offset = 0; offset < kImageSize; offset += kDataSize) {
    // Checked before each chunk; chunks already written stay written, so an interruption leaves
    // the storage partly written.
    if (should_stop && should_stop()) {
      *detail = "stopped at offset " + std::to_string(offset);
      return Status::kInterrupted;
    }
    std::span<const uint8_t> chunk = image.subspan(offset, kDataSize);
    if (std::all_of(chunk.begin(), chunk.end(), [](uint8_t b) { return b == 0xFF; })) {
      continue;  // erased already
    }
    status = write(static_cast<uint32_t>(offset), chunk, timeout);
    if (status != Status::kOk) {
      *detail = "the write at offset " + std::to_string(offset) + ": " + to_string(status);
      return status;
    }
  }
  return Status::kOk;
}

RestoreReport BackupClient::restore(std::span<const uint8_t> image,
                                    std::chrono::milliseconds timeout,
                                    bool force,
                                    const std::function<bool()>& should_stop) {
  std::lock_guard<std::recursive_mutex> one_at_a_time(command_mutex_);
  RestoreReport report;
  // force skips the record check but not the size check, so an image of the wrong size is never
  // written.
  std::string problem = check_image(image);
  if (image.size() != kImageSize || (!force && !problem.empty())) {
    report.status = Status::kBadImage;
    report.detail = problem;
    return report;
  }
  Status status;
  // The current contents are read first so that a failure can be undone; if this read fails,
  // nothing has been written yet.
  std::optional<std::vector<uint8_t>> previous = save(timeout, &status);
  if (!previous) {
    report.status = status;
    report.detail = "reading the current storage: " + to_string(status);
    return report;
  }
  report.status = put_image(image, timeout, should_stop, &report.detail);
  if (report.status == Status::kOk) {
    // Verifies by reading the whole storage back and comparing it with the image.
    std::optional<std::vector<uint8_t>> written = save(timeout, &status);
    if (!written) {
      report.status = status;
      report.detail = "reading the storage back: " + to_string(status);
    } else if (!std::equal(written->begin(), written->end(), image.begin())) {
      report.status = Status::kMismatch;
      report.detail = "the storage does not read back as the image";
    }
  }
  // Rolls back on any failure after the save, including interruption and mismatch. The rollback
  // gets no stop callback, so it cannot be interrupted, and its detail is discarded, so
  // report.detail keeps the first failure.
  if (report.status != Status::kOk) {
    std::string ignored;
    report.rolled_back = put_image(*previous, timeout, nullptr, &ignored) == Status::kOk;
  }
  return report;
}

}  // namespace vyxel::link::crypto_backup
