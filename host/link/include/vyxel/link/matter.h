// The co-processor's Matter service as the host controller speaks it (channel 8): fixed 284-byte
// frames, a type byte and a body. The host sets the switch (the plug's on/off state), chooses its
// start-up behaviour, asks for commissioning (and gets the pairing codes) and for a factory
// reset; the co-processor reports the switch, commissioning progress and the fabric count. It
// announces the switch and the fabric count when Matter starts and after each link sync.
//
// Also here: the test factory data a Matter device needs (setup data with its SPAKE2+ verifier,
// an attestation chain PAA -> PAI -> DAC and a certification declaration for a test vendor,
// device information), made with OpenSSL, as the key tool's records.
//
// Encoding and decoding are pure functions; MatterClient keeps the frames it receives (on the
// link's receive thread) for waiting callers on other threads.
#pragma once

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

namespace vyxel::link::matter {

inline constexpr size_t kFrameSize = 284;
inline constexpr size_t kQrCodeSize = 256;
inline constexpr size_t kManualCodeSize = 27;

enum class FrameType : uint8_t {
  kSwitchState = 0,        // both ways
  kSwitchStartupMode = 1,  // host to device
  kReset = 2,              // host to device
  kCommission = 3,         // host to device
  kPairingCodes = 4,       // device to host
  kCommissionStatus = 5,   // device to host
  kFabricCountUpdate = 6,  // device to host
};

enum class CommissioningStatus : uint8_t { kStarted = 0, kComplete = 1, kFailed = 2 };

// 0 off, 1 on, 2 toggle the last state; anything larger keeps the last state.
enum class StartupMode : uint8_t { kOff = 0, kOn = 1, kToggle = 2, kPrevious = 3 };

// "started", "complete", "failed"; "off", "on", "toggle", "previous".
std::string to_string(CommissioningStatus status);
std::string to_string(StartupMode mode);
// Accepts the names above ("previous" also as "keep" or "null").
std::optional<StartupMode> parse_startup_mode(const std::string& name);

// One frame from the co-processor; only the fields of its type mean something.
struct Message {
  FrameType type = FrameType::kSwitchState;
  bool switch_on = false;
  CommissioningStatus status = CommissioningStatus::kStarted;
  uint8_t fabric_count = 0;
  std::string qr_code;
  std::string manual_code;
};

// The frames the host sends (284 bytes each).
std::vector<uint8_t> encode_switch_state(bool on);
std::vector<uint8_t> encode_startup_mode(uint8_t mode);
std::vector<uint8_t> encode_reset();
std::vector<uint8_t> encode_commission();

// A device frame; nullopt unless it is 284 bytes of a type the device sends (4 to 6, or 0),
// with a known commissioning status and terminated code strings.
std::optional<Message> decode(std::span<const uint8_t> payload);

// "switch on", "commission-status complete", "fabrics 2", "pairing-codes MT:... 1234-567-8901".
std::string describe(const Message& message);

// Channel 8 of a link, for as long as it lives.
class MatterClient {
 public:
  explicit MatterClient(Link& link);
  ~MatterClient();
  MatterClient(const MatterClient&) = delete;
  MatterClient& operator=(const MatterClient&) = delete;

  // Called for every decoded frame, on the link's receive thread (set before traffic starts).
  void set_handler(std::function<void(const Message&)> handler);

  bool set_switch(bool on, std::chrono::milliseconds timeout);
  bool set_startup_mode(uint8_t mode, std::chrono::milliseconds timeout);
  bool reset(std::chrono::milliseconds timeout);
  bool commission(std::chrono::milliseconds timeout);
  // Raw bytes on channel 8 (for tests of malformed frames).
  bool send_raw(std::span<const uint8_t> payload, std::chrono::milliseconds timeout);

  // The oldest frame not taken yet that `match` accepts (frames before it stay), waiting at most
  // `timeout`.
  std::optional<Message> wait(const std::function<bool(const Message&)>& match,
                              std::chrono::milliseconds timeout);
  std::optional<Message> wait(FrameType type, std::chrono::milliseconds timeout);
  // Every frame not taken yet, in order.
  std::vector<Message> take_all();
  // Frames that did not decode.
  size_t malformed() const;

 private:
  void on_frame(const Frame& frame);

  Link& link_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> messages_;
  size_t malformed_ = 0;
  std::function<void(const Message&)> handler_;
};

// ---- factory data
// ---------------------------------------------------------------------------------

struct FactoryOptions {
  uint32_t passcode = 20202021;
  uint16_t discriminator = 3840;
  uint16_t vendor_id = 0xFFF1;
  uint16_t product_id = 0x8000;
  std::string serial = "VYX-0001";
  uint32_t iterations = 1000;
  std::string vendor_name = "VYXEL";
  std::string product_name = "VYXEL status display";
  std::string part_number = "VYX-R5K";
  std::string product_url = "https://vyxel.example/r5k";
  std::string product_label = "VYXEL";
  uint16_t hardware_version = 1;
  std::string hardware_version_string = "1";
  uint16_t year = 2024;
  uint8_t month = 1;
  uint8_t day = 1;
};

// One record for the key tool: `crypto write 0 <type> <id> <flags> <size> <hex>`.
struct FactoryRecord {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t flags = 0;  // bit 0: stored wrapped
  std::vector<uint8_t> data;
  std::string name;  // for messages: "SetupPasscode", "DAC", ...
};

// What was made: the records, and the public parts of the test PKI (DER).
struct FactoryData {
  std::vector<FactoryRecord> records;
  std::vector<uint8_t> paa;
  std::vector<uint8_t> pai;
  std::vector<uint8_t> dac;
  std::vector<uint8_t> cd_signer;
  std::vector<uint8_t> certification_declaration;
  std::vector<uint8_t> verifier;  // w0 || L
  std::vector<uint8_t> salt;
};

// Checks the options (passcode 1..99999998 and not a trivial one, discriminator up to 0xFFF,
// iterations 1000..100000, serial up to 32 bytes); throws std::invalid_argument otherwise.
void check_factory_options(const FactoryOptions& options);

// Makes fresh test factory data (new keys each time). Throws std::runtime_error when OpenSSL
// fails.
FactoryData make_test_factory_data(const FactoryOptions& options);

// The SPAKE2+ verifier (w0 || L, 97 bytes) of a passcode: PBKDF2-HMAC-SHA-256 of the passcode
// (4 bytes little-endian) with the salt gives w0s || w1s; w0 = w0s mod n, L = (w1s mod n) * G.
std::vector<uint8_t> spake2p_verifier(uint32_t passcode,
                                      std::span<const uint8_t> salt,
                                      uint32_t iterations);

// The key tool's line that writes `record` into the Main partition.
std::string crypto_write_line(const FactoryRecord& record);

}  // namespace vyxel::link::matter
