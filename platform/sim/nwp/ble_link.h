// What the centrals and the peripheral of the simulated air share of the packets they build and
// read: little-endian fields, the link layer's limits on data length and connection parameters,
// the answer to LE signalling, and the queue of what the air delivers to a central's end of a
// connection. Used by the BLE controller (ble_controller.cpp), the HCI controller of --hci
// (hci_controller.cpp, hci_codec.cpp) and the scripted central (ble_central.cpp). Pure code: no
// threads, no state; any thread.
#pragma once

#include <stdint.h>

#include <optional>
#include <utility>
#include <vector>

#include "ble_air.h"

namespace sim_ble {

// ---- Little-endian fields (every multi-octet field of HCI, L2CAP, ATT and SMP) ----

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// ---- The link layer's limits ----

// The data length of every new connection, and the most a link layer may ask for.
inline constexpr uint16_t kLinkMinOctets = 27;
inline constexpr uint16_t kLinkMinTime = 328;  // µs
inline constexpr uint16_t kLinkMaxOctets = 251;
inline constexpr uint16_t kLinkMaxTime = 17040;  // µs

// Whether `octets` and `time` are both within the link layer's limits.
inline bool valid_data_length(uint16_t octets, uint16_t time) {
  return octets >= kLinkMinOctets && octets <= kLinkMaxOctets && time >= kLinkMinTime &&
         time <= kLinkMaxTime;
}

// Connection parameters (interval range in 1.25 ms units, latency in events, supervision
// time-out in 10 ms units) as the Bluetooth Core document allows them; the supervision time-out
// must outlast two connection events at the latency.
inline bool valid_connection_parameters(uint16_t min,
                                        uint16_t max,
                                        uint16_t latency,
                                        uint16_t timeout) {
  if (min < 0x0006 || max > 0x0C80 || min > max || latency > 0x01F3 || timeout < 0x000A ||
      timeout > 0x0C80) {
    return false;
  }
  const uint32_t timeout_us = static_cast<uint32_t>(timeout) * 10000;
  const uint32_t events_us = (1u + latency) * max * 1250u * 2u;
  return timeout_us > events_us;
}

// ---- LE signalling ----

// The answer of a device that sends no signalling requests and understands none to `pdu`: a
// command reject for a request (odd code); nothing for a response or a PDU too short to be one.
inline std::optional<std::vector<uint8_t>> signaling_answer(const std::vector<uint8_t>& pdu) {
  if (pdu.size() < 4 || (pdu[0] & 1) == 0) {
    return std::nullopt;
  }
  return signaling_reject(pdu[1]);
}

// ---- What the air delivers to a central ----

// One call of the air on a central's end of a connection (CentralLink), as a value to queue.
struct LinkEvent {
  enum class Kind { kL2cap, kEncryption, kParameters, kDataLength, kPhy, kDisconnected };
  Kind kind = Kind::kL2cap;
  uint16_t cid = 0;
  std::vector<uint8_t> payload;
  uint8_t status = 0;  // encryption status, disconnection reason
  bool flag = false;   // encrypted
  ConnectionParameters parameters;
  uint16_t a = 0;  // data length: tx octets; PHY: tx
  uint16_t b = 0;  // data length: rx octets; PHY: rx
};

// A central's end of a connection that turns every call of the air into a LinkEvent and hands it
// to push() (with the air's lock held: push queues it and returns).
class QueuedLink : public CentralLink {
 public:
  void on_l2cap(uint16_t cid, std::vector<uint8_t> payload) override {
    LinkEvent e;
    e.kind = LinkEvent::Kind::kL2cap;
    e.cid = cid;
    e.payload = std::move(payload);
    push(std::move(e));
  }
  void on_encryption_change(uint8_t status, bool encrypted) override {
    LinkEvent e;
    e.kind = LinkEvent::Kind::kEncryption;
    e.status = status;
    e.flag = encrypted;
    push(std::move(e));
  }
  void on_parameters(const ConnectionParameters& parameters) override {
    LinkEvent e;
    e.kind = LinkEvent::Kind::kParameters;
    e.parameters = parameters;
    push(std::move(e));
  }
  void on_data_length(uint16_t max_tx_octets, uint16_t max_rx_octets) override {
    push(pair_event(LinkEvent::Kind::kDataLength, max_tx_octets, max_rx_octets));
  }
  void on_phy(uint8_t tx_phy, uint8_t rx_phy) override {
    push(pair_event(LinkEvent::Kind::kPhy, tx_phy, rx_phy));
  }
  void on_disconnected(uint8_t reason) override {
    LinkEvent e;
    e.kind = LinkEvent::Kind::kDisconnected;
    e.status = reason;
    push(std::move(e));
  }

 protected:
  virtual void push(LinkEvent event) = 0;

 private:
  static LinkEvent pair_event(LinkEvent::Kind kind, uint16_t a, uint16_t b) {
    LinkEvent e;
    e.kind = kind;
    e.a = a;
    e.b = b;
    return e;
  }
};

}  // namespace sim_ble
