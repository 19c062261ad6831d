// The simulated Bluetooth LE air: the peripheral on it and the connections between it and the
// centrals.
//
// Locking: the air's mutex guards the peripheral pointer and the connection table, and is held
// while a CentralLink is called, so a link is never called after its connection ended. Calls into
// the peripheral are made without it (the peripheral calls back into the air under its own lock).
#include "ble_air.h"

#include <stdio.h>

#include <map>
#include <mutex>

namespace sim_ble {

namespace {

// The air's shared state: at most one peripheral, and the central link of each open connection
// keyed by its id. next_id starts at 1 and only grows, so 0 can mean "no connection" in
// air_connect's result and an id is never handed out twice in a run.
struct Air {
  std::mutex mutex;
  Peripheral* peripheral = nullptr;
  std::map<ConnectionId, CentralLink*> connections;
  ConnectionId next_id = 1;
};

// A function-local static is created on the first call, from whichever thread comes first; the
// language runs that initialisation once.
Air& air() {
  static Air* the_air = new Air;  // never destroyed: SDK threads may use it late
  return *the_air;
}

// Finds the connection and copies the peripheral pointer under the lock, then returns with the
// lock released, so the caller calls into the peripheral without it; the peripheral may call back
// into the air, which takes the lock again. Null when the connection is unknown or no peripheral
// is set.
Peripheral* peripheral_of(ConnectionId connection) {
  Air& a = air();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.connections.count(connection) == 0) {
    return nullptr;
  }
  return a.peripheral;
}

// Runs `call` on the connection's link with the lock held. air_disconnect and
// air_peripheral_disconnect erase entries under the same lock, so once an entry is gone its link
// is not called again. False, without calling, for an unknown id.
template <typename Call>
bool to_central(ConnectionId connection, Call call) {
  Air& a = air();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.connections.find(connection);
  if (it == a.connections.end()) {
    return false;
  }
  call(it->second);
  return true;
}

}  // namespace

// Prints bytes[5] first, down to bytes[0], in upper-case hex: 17 characters plus the terminator
// fill the 18-byte buffer. The address type is not printed.
std::string address_text(const Address& address) {
  char text[18];
  snprintf(text,
           sizeof(text),
           "%02X:%02X:%02X:%02X:%02X:%02X",
           address.bytes[5],
           address.bytes[4],
           address.bytes[3],
           address.bytes[2],
           address.bytes[1],
           address.bytes[0]);
  return text;
}

// Takes exactly 17 characters: six two-digit hex groups at offsets 0, 3, 6, 9, 12 and 15, with ':'
// at 2, 5, 8, 11 and 14. The text's first group is the most significant octet, so
// "C0:11:22:33:44:55" gives bytes[5] = 0xC0 and bytes[0] = 0x55, the reverse of address_text.
std::optional<std::array<uint8_t, 6>> parse_address(const std::string& text) {
  if (text.size() != 17) {
    return std::nullopt;
  }
  std::array<uint8_t, 6> bytes{};
  for (size_t i = 0; i < 6; i++) {
    if (i > 0 && text[i * 3 - 1] != ':') {
      return std::nullopt;
    }
    unsigned value = 0;
    for (size_t j = 0; j < 2; j++) {
      const char c = text[i * 3 + j];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    // i counts groups from the left of the text, so 5 - i fills the array from its top octet down.
    bytes[5 - i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

CentralFeatures default_central_features() {
  CentralFeatures features;
  features.features[0] = kFeatureByte0Encryption | kFeatureByte0DataLength | kFeatureByte0Privacy;
  features.features[1] = kFeatureByte1Phy2M;
  return features;
}

// The pointer is copied under the lock and advertising() is called without it. The result holds at
// most one advertisement, because the air carries at most one peripheral.
std::vector<Advertisement> air_scan() {
  Peripheral* peripheral;
  {
    Air& a = air();
    std::lock_guard<std::mutex> lock(a.mutex);
    peripheral = a.peripheral;
  }
  std::vector<Advertisement> heard;
  if (peripheral != nullptr) {
    std::optional<Advertisement> advertisement = peripheral->advertising();
    if (advertisement) {
      heard.push_back(*advertisement);
    }
  }
  return heard;
}

ConnectionId air_connect(const Address& initiator,
                         const Address& advertiser,
                         const ConnectionParameters& parameters,
                         const CentralFeatures& features,
                         CentralLink* link,
                         std::string* error) {
  Air& a = air();
  Peripheral* peripheral;
  ConnectionId id;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    peripheral = a.peripheral;
    // An id is taken even when nothing advertises, so failed attempts also use up ids.
    id = a.next_id++;
    if (peripheral != nullptr) {
      // Registered first, so that what the peripheral sends while accepting reaches the link.
      a.connections[id] = link;
    }
  }
  if (peripheral == nullptr) {
    *error = "nothing advertises";
    return 0;
  }
  // On a refusal the peripheral has filled `error`; the entry made above is removed, so later
  // sends to this id fail.
  if (!peripheral->accept(id, initiator, advertiser, parameters, features, error)) {
    std::lock_guard<std::mutex> lock(a.mutex);
    a.connections.erase(id);
    return 0;
  }
  return id;
}

bool air_send(ConnectionId connection, uint16_t cid, const std::vector<uint8_t>& payload) {
  Peripheral* peripheral = peripheral_of(connection);
  if (peripheral == nullptr) {
    return false;
  }
  peripheral->on_l2cap(connection, cid, payload);
  return true;
}

bool air_start_encryption(ConnectionId connection,
                          const std::array<uint8_t, 8>& rand,
                          uint16_t ediv,
                          const std::array<uint8_t, 16>& ltk) {
  Peripheral* peripheral = peripheral_of(connection);
  if (peripheral == nullptr) {
    return false;
  }
  peripheral->on_encryption_request(connection, rand, ediv, ltk);
  return true;
}

// The link hears kErrorLocalHostTerminated and its entry is erased, both under the lock, before
// the peripheral hears `reason` outside it. An id that has already ended does nothing, so neither
// side is told twice.
void air_disconnect(ConnectionId connection, uint8_t reason) {
  Air& a = air();
  Peripheral* peripheral;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    auto it = a.connections.find(connection);
    if (it == a.connections.end()) {
      return;
    }
    it->second->on_disconnected(kErrorLocalHostTerminated);
    a.connections.erase(it);
    peripheral = a.peripheral;
  }
  if (peripheral != nullptr) {
    peripheral->on_disconnected(connection, reason);
  }
}

// Only the pointer is replaced; connections already in the table stay there.
void air_set_peripheral(Peripheral* peripheral) {
  Air& a = air();
  std::lock_guard<std::mutex> lock(a.mutex);
  a.peripheral = peripheral;
}

bool air_to_central_l2cap(ConnectionId connection, uint16_t cid, std::vector<uint8_t> payload) {
  return to_central(connection,
                    [&](CentralLink* link) { link->on_l2cap(cid, std::move(payload)); });
}

void air_to_central_encryption_change(ConnectionId connection, uint8_t status, bool encrypted) {
  to_central(connection, [&](CentralLink* link) { link->on_encryption_change(status, encrypted); });
}

void air_to_central_parameters(ConnectionId connection, const ConnectionParameters& parameters) {
  to_central(connection, [&](CentralLink* link) { link->on_parameters(parameters); });
}

void air_to_central_data_length(ConnectionId connection,
                                uint16_t max_tx_octets,
                                uint16_t max_rx_octets) {
  to_central(connection,
             [&](CentralLink* link) { link->on_data_length(max_tx_octets, max_rx_octets); });
}

void air_to_central_phy(ConnectionId connection, uint8_t tx_phy, uint8_t rx_phy) {
  to_central(connection, [&](CentralLink* link) { link->on_phy(tx_phy, rx_phy); });
}

// Unlike air_disconnect, only the central's link is told, with the peripheral's own reason; the
// peripheral is not called back about an ending it started itself.
void air_peripheral_disconnect(ConnectionId connection, uint8_t reason) {
  Air& a = air();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = a.connections.find(connection);
  if (it == a.connections.end()) {
    return;
  }
  it->second->on_disconnected(reason);
  a.connections.erase(it);
}

}  // namespace sim_ble
