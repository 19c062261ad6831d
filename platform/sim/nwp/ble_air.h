// The simulated Bluetooth LE air inside vyxel-sim. Its peripheral is the network processor's BLE
// controller; centrals (the scripted central of the board lines, an HCI controller bridging a
// real host stack) hear its advertising, connect to it and talk over the connection.
//
// What travels is the protocol's own bytes: advertising PDUs carry their advertiser and target
// addresses and the advertising data and scan response as AD structures; a connection carries
// L2CAP payloads of the fixed channels (ATT 0x0004, LE signalling 0x0005, SMP 0x0006) as the PDU
// bytes of those protocols, both ways, in order. Below L2CAP the link layer is not modelled bit
// by bit: its control procedures (encryption start, parameter, data length and PHY updates,
// termination) are calls and callbacks with the link layer's parameters and error codes.
//
// Addresses are in HCI order: six octets, least significant first, with their type (0 public,
// 1 random). Any host thread may call the functions below.
#pragma once

#include <stdint.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim_ble {

inline constexpr uint16_t kCidAtt = 0x0004;
inline constexpr uint16_t kCidSignaling = 0x0005;
inline constexpr uint16_t kCidSmp = 0x0006;

// The answer of a device that understands no LE signalling request: a command reject ("command
// not understood") for the request with `identifier`.
inline std::vector<uint8_t> signaling_reject(uint8_t identifier) {
  constexpr uint8_t kCommandReject = 0x01;
  return {kCommandReject, identifier, 0x02, 0x00, 0x00, 0x00};
}

// Link-layer error codes used on the air (the controller's error codes).
inline constexpr uint8_t kErrorPinOrKeyMissing = 0x06;
inline constexpr uint8_t kErrorConnectionTimeout = 0x08;
inline constexpr uint8_t kErrorRemoteUserTerminated = 0x13;
inline constexpr uint8_t kErrorLocalHostTerminated = 0x16;
inline constexpr uint8_t kErrorUnsupportedRemoteFeature = 0x1A;
inline constexpr uint8_t kErrorMicFailure = 0x3D;

struct Address {
  uint8_t type = 0;  // 0 public, 1 random
  std::array<uint8_t, 6> bytes{};

  bool operator==(const Address&) const = default;
  // A random address whose two top bits are 01: a resolvable private address.
  bool resolvable() const { return type == 1 && (bytes[5] & 0xC0) == 0x40; }
};

// "C0:11:22:33:44:55" (most significant octet first).
std::string address_text(const Address& address);
// Reads address_text's form (any case); nullopt if it is not one. The type is not part of it.
std::optional<std::array<uint8_t, 6>> parse_address(const std::string& text);

// Advertising PDU types.
enum class AdvPdu : uint8_t {
  kAdvInd = 0,         // connectable and scannable, undirected
  kAdvDirectInd = 1,   // connectable, directed at `target`; no data
  kAdvNonconnInd = 2,  // neither
  kAdvScanInd = 6,     // scannable only
};

// What a scanner hears from one advertiser.
struct Advertisement {
  AdvPdu pdu = AdvPdu::kAdvInd;
  Address advertiser;                  // AdvA
  Address target;                      // TargetA (kAdvDirectInd)
  std::vector<uint8_t> data;           // AD structures, at most 31 octets
  std::vector<uint8_t> scan_response;  // AD structures of the scan response (active scanning)
  int8_t rssi = -50;                   // dBm
  uint16_t interval = 0;               // advertising interval, 0.625 ms units
};

struct ConnectionParameters {
  uint16_t interval = 24;  // 1.25 ms units
  uint16_t latency = 0;
  uint16_t timeout = 400;  // 10 ms units
};

// What a central's link layer offers on its connections.
struct CentralFeatures {
  std::array<uint8_t, 8> features{};  // feature bits, least significant octet first
  uint16_t max_rx_octets = 251;       // data length it receives
  uint16_t max_rx_time = 17040;
  uint16_t max_tx_octets = 251;
  uint16_t max_tx_time = 17040;
};

// Feature bits (in CentralFeatures::features).
inline constexpr uint8_t kFeatureByte0Encryption = 0x01;
inline constexpr uint8_t kFeatureByte0DataLength = 0x20;
inline constexpr uint8_t kFeatureByte0Privacy = 0x40;
inline constexpr uint8_t kFeatureByte1Phy2M = 0x01;
// What a central of today offers: encryption, data length extension, privacy and the 2M PHY.
CentralFeatures default_central_features();

// The central's end of one connection: the air calls it with what arrives. Calls come from any
// thread, one at a time per connection and in the order things happened, with the air's lock
// held: an implementation queues what it gets and returns, and never calls the air from inside.
// After on_disconnected nothing more arrives.
class CentralLink {
 public:
  virtual ~CentralLink() = default;
  virtual void on_l2cap(uint16_t cid, std::vector<uint8_t> payload) = 0;
  // The outcome of air_start_encryption: status 0 and encrypted, or the error (key missing).
  virtual void on_encryption_change(uint8_t status, bool encrypted) = 0;
  // The peripheral's link layer changed the connection (parameter, data length, PHY updates).
  virtual void on_parameters(const ConnectionParameters& parameters) = 0;
  virtual void on_data_length(uint16_t max_tx_octets, uint16_t max_rx_octets) = 0;
  virtual void on_phy(uint8_t tx_phy, uint8_t rx_phy) = 0;
  virtual void on_disconnected(uint8_t reason) = 0;
};

using ConnectionId = uint32_t;

// What advertisers are doing now, as an active scanner hears it (with scan responses).
std::vector<Advertisement> air_scan();

// Sends a connection request to the advertiser `advertiser` (as heard) from `initiator` (InitA:
// the central's identity address or a resolvable private address). Returns the connection, or 0
// with the reason in `error` when no connectable advertiser has that address or it does not
// accept this initiator (directed at another device, filtered). `link` must outlive the
// connection (until on_disconnected, or until air_disconnect returns).
ConnectionId air_connect(const Address& initiator,
                         const Address& advertiser,
                         const ConnectionParameters& parameters,
                         const CentralFeatures& features,
                         CentralLink* link,
                         std::string* error);

// Sends an L2CAP payload on channel `cid`. False when the connection is gone.
bool air_send(ConnectionId connection, uint16_t cid, const std::vector<uint8_t>& payload);

// Starts (or refreshes) encryption with the key of `rand` and `ediv` (the central's own copy
// `ltk`). The outcome comes as CentralLink::on_encryption_change; a key that differs from the
// peripheral's ends the connection with kErrorMicFailure. False when the connection is gone.
bool air_start_encryption(ConnectionId connection,
                          const std::array<uint8_t, 8>& rand,
                          uint16_t ediv,
                          const std::array<uint8_t, 16>& ltk);

// Ends the connection from the central's side: the peripheral hears `reason`, the link gets
// on_disconnected(kErrorLocalHostTerminated) before this returns.
void air_disconnect(ConnectionId connection, uint8_t reason);

// ---- The peripheral's side, for the network processor's controller ----

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // What it advertises now.
  virtual std::optional<Advertisement> advertising() = 0;
  // A connection request for `advertiser`; true when accepted (advertising stops). `error` gets
  // the reason of a refusal.
  virtual bool accept(ConnectionId connection,
                      const Address& initiator,
                      const Address& advertiser,
                      const ConnectionParameters& parameters,
                      const CentralFeatures& features,
                      std::string* error) = 0;
  virtual void on_l2cap(ConnectionId connection, uint16_t cid, std::vector<uint8_t> payload) = 0;
  virtual void on_encryption_request(ConnectionId connection,
                                     const std::array<uint8_t, 8>& rand,
                                     uint16_t ediv,
                                     const std::array<uint8_t, 16>& ltk) = 0;
  virtual void on_disconnected(ConnectionId connection, uint8_t reason) = 0;
};

// Puts `peripheral` on the air (one; null takes it off). It is called without the air's lock.
void air_set_peripheral(Peripheral* peripheral);

// From the peripheral to the central of `connection` (false / nothing when it is gone).
bool air_to_central_l2cap(ConnectionId connection, uint16_t cid, std::vector<uint8_t> payload);
void air_to_central_encryption_change(ConnectionId connection, uint8_t status, bool encrypted);
void air_to_central_parameters(ConnectionId connection, const ConnectionParameters& parameters);
void air_to_central_data_length(ConnectionId connection,
                                uint16_t max_tx_octets,
                                uint16_t max_rx_octets);
void air_to_central_phy(ConnectionId connection, uint8_t tx_phy, uint8_t rx_phy);
// The peripheral ends the connection: the central hears `reason`.
void air_peripheral_disconnect(ConnectionId connection, uint8_t reason);

}  // namespace sim_ble
