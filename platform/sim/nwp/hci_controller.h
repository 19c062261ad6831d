// An HCI controller on the simulated air: the Bluetooth LE controller of a central, spoken to by
// a host stack over the HCI UART transport (H4). It scans (legacy passive and active scanning,
// with the advertising reports and scan responses of everything advertising on the air),
// initiates and cancels connections, carries L2CAP frames over ACL data packets in both
// directions (reassembling the host's fragments, fragmenting what arrives at the link's data
// length, with Number Of Completed Packets flow control), encrypts links with the key the host
// gives, and ends them. The peer's side is the network processor's BLE controller (ble_air.h).
//
// Input from the host is outside input: a byte that is no packet indicator gets a Hardware Error
// event, an unknown command "Unknown HCI Command", a command of the wrong length or with values
// out of range "Invalid HCI Command Parameters", a command the state forbids "Command
// Disallowed", a command or ACL packet for an unknown connection "Unknown Connection Identifier"
// (ACL packets are dropped, their buffer returned with Number Of Completed Packets). Nothing the
// host sends ends the program.
//
// Threads: the host's bytes, host_gone and poll run on one thread (the controller's); what the
// air delivers is queued by the air's threads and handed on by the next poll, after `wake` has
// been called to say that something waits. `output` is called on the controller's thread with
// whole H4 packets (the indicator first). counters() may be called from any thread.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ble_air.h"
#include "ble_link.h"
#include "hci_codec.h"

namespace sim_hci {

// What the controller did since it was created.
struct Counters {
  uint32_t commands = 0;
  uint32_t unknown_commands = 0;
  uint32_t refused_commands = 0;  // answered with an error status
  uint32_t acl_in = 0;            // ACL data packets from the host
  uint32_t acl_dropped = 0;       // of those, dropped
  uint32_t acl_out = 0;           // ACL data packets to the host
  uint32_t frames_in = 0;         // L2CAP frames sent on the air
  uint32_t frames_out = 0;        // L2CAP frames received from the air
  uint32_t garbage = 0;           // runs of bytes that were no packet
  uint32_t reports = 0;           // advertising reports
  uint32_t connections = 0;
  uint32_t resets = 0;
};

// The controller's fixed properties.
inline constexpr uint16_t kAclBufferSize = 27;  // octets of one ACL data packet from the host
inline constexpr uint8_t kAclBuffers = 4;
inline constexpr uint8_t kAcceptListSize = 8;
inline constexpr uint8_t kHciVersion = 0x0B;       // 5.2
inline constexpr uint16_t kManufacturer = 0xFFFF;  // none (for tests)

class Controller {
 public:
  using Output = std::function<void(std::vector<uint8_t> packet)>;

  Controller(const std::array<uint8_t, 6>& public_address,
             Output output,
             std::function<void()> wake);
  // Ends every connection on the air.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Bytes from the host, in order.
  void host_bytes(std::span<const uint8_t> bytes);
  // The host closed the transport: what it began is forgotten and the controller resets (links
  // end, scanning stops).
  void host_gone();
  // Hands on what the air delivered and scans or initiates when it is time. Returns how long it
  // may sleep before the next call (it is woken earlier for the air's deliveries).
  std::chrono::milliseconds poll();

  Counters counters() const;
  // One line for people and tests: "hci scanning=on|off initiating=on|off connections=N ...".
  std::string status_line() const;

 private:
  // One delivery of the air for the connection `handle`.
  struct AirEvent : sim_ble::LinkEvent {
    uint16_t handle = 0;
  };
  class Link;
  struct Connection;
  struct Command;
  using Handler = void (Controller::*)(const Command& command);
  struct CommandInfo;

  static const CommandInfo* find_command(uint16_t op);
  static std::array<uint8_t, 64> supported_commands();

  void deliver(AirEvent event);
  void on_packet(Packet packet);
  void on_garbage(uint8_t byte);
  void on_command(std::span<const uint8_t> bytes);
  void on_acl(std::span<const uint8_t> bytes);
  void send(std::vector<uint8_t> packet);
  // An event, unless the host masked it.
  void send_event(uint8_t code, std::span<const uint8_t> parameters);
  void send_le_event(uint8_t subevent, std::span<const uint8_t> parameters);
  void complete(const Command& command, std::vector<uint8_t> return_parameters);
  void complete_status(const Command& command, uint8_t status);
  void status(const Command& command, uint8_t status);
  void refuse(const Command& command, uint8_t status);
  void do_reset();
  void end_all_links();
  Connection* connection(uint16_t handle);
  sim_ble::Address own_address(uint8_t own_type) const;
  bool accepted(const sim_ble::Address& address) const;
  void scan_tick(std::chrono::steady_clock::time_point now);
  void initiate_tick();
  void report(const sim_ble::Advertisement& advertisement, uint8_t type, bool scan_response);
  void connection_complete(const Connection& connection);
  void air_event(AirEvent& event);

  // Commands.
  void cmd_disconnect(const Command& c);
  void cmd_read_remote_version(const Command& c);
  void cmd_set_event_mask(const Command& c);
  void cmd_reset(const Command& c);
  void cmd_set_event_filter(const Command& c);
  void cmd_success(const Command& c);
  void cmd_read_le_host_supported(const Command& c);
  void cmd_write_le_host_supported(const Command& c);
  void cmd_read_local_version(const Command& c);
  void cmd_read_local_commands(const Command& c);
  void cmd_read_local_features(const Command& c);
  void cmd_read_buffer_size(const Command& c);
  void cmd_read_bd_addr(const Command& c);
  void cmd_read_rssi(const Command& c);
  void cmd_le_set_event_mask(const Command& c);
  void cmd_le_read_buffer_size(const Command& c);
  void cmd_le_read_local_features(const Command& c);
  void cmd_le_set_random_address(const Command& c);
  void cmd_le_set_scan_parameters(const Command& c);
  void cmd_le_set_scan_enable(const Command& c);
  void cmd_le_create_connection(const Command& c);
  void cmd_le_create_connection_cancel(const Command& c);
  void cmd_le_read_accept_list_size(const Command& c);
  void cmd_le_clear_accept_list(const Command& c);
  void cmd_le_add_to_accept_list(const Command& c);
  void cmd_le_remove_from_accept_list(const Command& c);
  void cmd_le_connection_update(const Command& c);
  void cmd_le_read_remote_features(const Command& c);
  void cmd_le_encrypt(const Command& c);
  void cmd_le_rand(const Command& c);
  void cmd_le_enable_encryption(const Command& c);
  void cmd_le_read_supported_states(const Command& c);
  void cmd_le_set_data_length(const Command& c);
  void cmd_le_read_default_data_length(const Command& c);
  void cmd_le_write_default_data_length(const Command& c);
  void cmd_le_read_max_data_length(const Command& c);
  void cmd_le_read_phy(const Command& c);
  void cmd_le_set_default_phy(const Command& c);
  void cmd_le_set_phy(const Command& c);

  struct Scan {
    uint8_t type = 0;  // 0 passive, 1 active
    uint16_t interval = 0x0010;
    uint16_t window = 0x0010;
    uint8_t own_type = 0;
    uint8_t policy = 0;
    bool enabled = false;
    bool filter_duplicates = false;
    std::set<std::string> seen;  // reports already made, for the duplicate filter
    std::map<std::string, std::chrono::steady_clock::time_point> last;  // by advertiser
  };
  struct Initiate {
    uint8_t policy = 0;
    sim_ble::Address peer;
    uint8_t own_type = 0;
    sim_ble::ConnectionParameters parameters;
  };

  const std::array<uint8_t, 6> public_address_;
  Output output_;
  std::function<void()> wake_;
  H4Decoder decoder_;

  // The air's deliveries, from its threads.
  std::mutex inbox_mutex_;
  std::deque<AirEvent> inbox_;

  // The controller's state (controller's thread only).
  uint64_t event_mask_;
  uint64_t le_event_mask_;
  std::optional<std::array<uint8_t, 6>> random_address_;
  Scan scan_;
  std::optional<Initiate> initiate_;
  std::vector<sim_ble::Address> accept_list_;
  std::map<uint16_t, std::unique_ptr<Connection>> connections_;
  uint16_t next_handle_ = 0x0040;
  uint16_t default_tx_octets_ = 27;
  uint16_t default_tx_time_ = 328;
  bool le_host_supported_ = true;

  mutable std::mutex counters_mutex_;
  Counters counters_;
  std::atomic<bool> scanning_{false};
  std::atomic<bool> initiating_{false};
  std::atomic<uint32_t> open_connections_{0};
};

}  // namespace sim_hci
