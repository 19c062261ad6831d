// The network processor's Bluetooth LE controller and host stack: the rsi_ble_* entry points, the
// peripheral on the simulated air, the GATT server, the security manager's responder and the
// resolving list.
//
// Threads: entry points run on the firmware's threads, the air's calls on the centrals' threads;
// both work under the controller's mutex and hand what they send to the central through the air
// (lock order: controller, then air). Events for the firmware are jobs on the SDK's event thread,
// which calls the registered callbacks without the mutex held.
#include "ble_controller.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble_air.h"
#include "ble_gatt.h"
#include "ble_link.h"
#include "ble_smp.h"
#include "nwp_i.h"
#include "rsi_ble_apis.h"
#include "sim_ble.h"
#include "station.h"

using sim_ble::Address;
using sim_ble::AttServer;
using sim_ble::ConnectionId;
using sim_ble::Key;
using sim_ble::Rand;
using sim_ble::Uuid;

namespace sim_nwp {

namespace {

// Capacity of the resolving list: a ninth distinct identity is refused, and
// rsi_ble_get_resolving_list_size reports this capacity, not the number of entries in use.
constexpr uint8_t kResolvingListSize = 8;
// Milliseconds between the connect event and the remote-features event that accept posts behind
// it.
constexpr uint32_t kFeatureExchangeMs = 5;
// Upper bound for buf_cnt when rsi_ble_set_wo_resp_notify_buf_info turns on buffer mode 1.
constexpr uint8_t kMaxBuffers = 10;
// Base of the status given to the pairing-failure callback; the security manager's reason is OR'd
// into it, so reason r arrives as kSmpFailureStatus | r, both from apply_smp and from the
// time-out.
constexpr uint16_t kSmpFailureStatus = 0x4B00;
// Written into the role field of the enhanced connection event, since accept only ever takes
// connections as the advertiser.
constexpr uint8_t kRolePeripheral = 1;
// What the device hears of a central on the simulated air.
constexpr int8_t kLinkRssi = -50;

// One slot for each SDK callback. Every slot starts null and ble_boot clears them all, so
// registrations made before boot are lost. post copies the whole set under the mutex when a job
// runs, so a registration made later still reaches jobs already queued.
struct Callbacks {
  rsi_ble_on_adv_report_event_t adv_report = nullptr;
  rsi_ble_on_connect_t connect = nullptr;
  rsi_ble_on_disconnect_t disconnect = nullptr;
  rsi_ble_on_phy_update_complete_t phy_update = nullptr;
  rsi_ble_on_data_length_update_t data_length = nullptr;
  rsi_ble_on_enhance_connect_t enhanced_connect = nullptr;
  rsi_ble_on_directed_adv_report_event_t directed_report = nullptr;
  rsi_ble_on_conn_update_complete_t conn_update = nullptr;
  rsi_ble_on_remote_features_t remote_features = nullptr;
  rsi_ble_on_le_more_data_req_t more_data = nullptr;
  rsi_ble_on_smp_request_t smp_request = nullptr;
  rsi_ble_on_smp_response_t pairing_response = nullptr;
  rsi_ble_on_smp_passkey_t passkey = nullptr;
  rsi_ble_on_smp_failed_t smp_failed = nullptr;
  rsi_ble_on_encrypt_started_t encrypt_started = nullptr;
  rsi_ble_on_le_ltk_req_event_t ltk_request = nullptr;
  rsi_ble_on_le_security_keys_t security_keys = nullptr;
  rsi_ble_on_smp_response_t smp_response = nullptr;
  rsi_ble_on_sc_method_t sc_method = nullptr;
  rsi_ble_on_gatt_write_event_t gatt_write = nullptr;
  rsi_ble_on_mtu_event_t mtu = nullptr;
  rsi_ble_on_event_indication_confirmation_t indication_confirmation = nullptr;
};

// A resolving-list entry keyed by identity address: peer_irk resolves the central's private
// addresses in admits and makes a directed TargetA, local_irk makes our AdvA when advertising
// toward this peer.
struct ResolvingEntry {
  Address identity;
  Key peer_irk{};
  Key local_irk{};
  // Replacing an entry through rsi_ble_resolvlist resets this to network privacy, because the add
  // path builds a fresh entry.
  uint8_t privacy_mode = RSI_BLE_NETWORK_PRIVACY_MODE;
};

// The central's encryption request that waits for rsi_ble_ltk_req_reply; only one is held, and a
// newer request overwrites it.
struct PendingKeyRequest {
  Rand rand{};
  uint16_t ediv = 0;
  Key ltk{};  // the central's
};

// State of the one live link. Several flags each gate one thing at a time: a second indication,
// PHY update, MTU request or held write is refused or dropped while its flag is set. The struct is
// discarded when the link ends, so nothing carries over to the next connection.
struct Connection {
  ConnectionId id = 0;
  Address peer_air;   // InitA
  Address local_air;  // AdvA
  Address peer;       // the identity when resolved, else peer_air
  bool resolved = false;
  sim_ble::ConnectionParameters parameters;
  sim_ble::CentralFeatures features;
  // Starts at the ATT default and changes only through an Exchange MTU handled in on_att.
  uint16_t mtu = sim_ble::kAttDefaultMtu;
  uint16_t mtu_offered = 0;  // our Exchange MTU request, while it waits
  // Never cleared, so the firmware may start one MTU exchange per connection.
  bool mtu_requested = false;
  // Set by rsi_ble_setphy and cleared by its delayed job.
  bool phy_pending = false;
  // 0 leaves notifications unlimited; 1 limits them to `buffers` in flight, each freed one
  // connection interval after it was sent.
  uint8_t buffer_mode = 0;
  uint8_t buffers = 0;
  uint8_t buffers_in_flight = 0;
  // Our indication waits for the central's confirmation.
  bool indication_pending = false;
  // The central's indication waits for rsi_ble_indicate_confirm.
  bool peer_indication_pending = false;
  // A write to an attribute with application response waits for rsi_ble_gatt_write_response; ATT
  // requests that arrive meanwhile are dropped.
  bool write_pending = false;
  // Created by the first SMP PDU and replaced when one arrives after the previous pairing has
  // ended.
  std::unique_ptr<sim_ble::SmpResponder> smp;
  uint64_t smp_activity = 0;  // a pairing step's sequence number, for its time-out
  bool encrypted = false;
  std::optional<PendingKeyRequest> key_request;
};

// The whole controller, one instance behind ble(). Entry points, air calls and delayed jobs read
// and write its fields with `mutex` held.
struct Controller {
  std::mutex mutex;
  bool on = false;
  uint64_t generation = 0;  // every boot, shutdown and connection; stale jobs compare it
  Callbacks callbacks;
  // Set only through rsi_ble_set_random_address_with_value; random_address_set must be true before
  // advertising with a random own-address type.
  std::array<uint8_t, 6> random_address{};
  bool random_address_set = false;
  std::vector<uint8_t> advertising_data;
  std::vector<uint8_t> scan_response_data;
  bool advertising = false;
  bool test_mode = false;  // the direct test mode or the packet error rate test runs
  rsi_ble_req_adv_t advertising_parameters{};
  Address advertiser;  // AdvA while advertising
  Address target;      // TargetA of directed advertising
  // When AdvA and TargetA were last made; advertising() remakes them once rpa_timeout_s seconds
  // have passed.
  std::chrono::steady_clock::time_point rpa_made_at;
  sim_ble::GattDatabase database;
  Key local_irk{};
  // At most kResolvingListSize entries, with identities distinct as find_entry compares them.
  std::vector<ResolvingEntry> resolving_list;
  // While false, admits ignores the list and make_advertising_addresses makes no private
  // addresses.
  bool resolution = false;
  // Seconds; the default 900 gives a new AdvA every 15 minutes of advertising.
  uint16_t rpa_timeout_s = 900;
  // At most one connection: accept stops advertising, and starting advertising is refused while
  // this is set.
  std::optional<Connection> connection;
  // Counts pairing steps across connections, so a step number never repeats and an old time-out
  // job cannot match a newer step.
  uint64_t smp_steps = 0;
  // Reset by ble_boot and read out whole by sim_ble_get_counters.
  SimBleCounters counters{};
};

Controller& ble() {
  static Controller* c = new Controller;  // never destroyed: SDK jobs may run late
  return *c;
}

// Status for entry points: the station's command status first, then NOT_SUPPORTED when the station
// does not run BLE or the controller is off. Callers hold the controller mutex, so this takes the
// state mutex inside it.
int32_t ready(const Controller& c) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = command_status(s);
  if (status != SL_STATUS_OK) {
    return static_cast<int32_t>(status);
  }
  if (!runs_ble(s) || !c.on) {
    return static_cast<int32_t>(SL_STATUS_NOT_SUPPORTED);
  }
  return RSI_SUCCESS;
}

// Reads the public address from the station identity under the state mutex; called with the
// controller mutex held, the same nesting as ready().
Address public_address() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Address a;
  memcpy(a.bytes.data(), s.identity.ble_address, 6);
  return a;
}

// Runs `job` with the callbacks on the SDK's event thread, unless the controller was restarted
// (or the connection ended, for jobs of a connection) in between.
template <typename Job>
void post(Controller& c, Job job, uint32_t delay_ms = 0) {
  // Captured now, while the caller holds the mutex, so any increment between posting and running
  // drops the job.
  const uint64_t generation = c.generation;
  post_event_job(
      [generation, job]() mutable {
        Controller& c = ble();
        Callbacks callbacks;
        {
          std::lock_guard<std::mutex> lock(c.mutex);
          if (c.generation != generation) {
            return;
          }
          // A copy, so the callback runs after the mutex is released and may call the entry
          // points, which take the same mutex.
          callbacks = c.callbacks;
        }
        job(callbacks);
      },
      delay_ms);
}

// The address by which events and calls name the connection's peer.
void event_address(const Connection& connection, uint8_t* out) {
  // Copies the identity when the central's address was resolved, otherwise the address it
  // connected from.
  memcpy(out, connection.peer.bytes.data(), 6);
}

// A resolved peer is reported as resolvable public or random according to its identity's type; an
// unresolved one with its air type as is.
uint8_t event_address_type(const Connection& connection) {
  if (connection.resolved) {
    return connection.peer.type == 0 ? LE_RESOLVABLE_PUBLIC_ADDRESS : LE_RESOLVABLE_RANDOM_ADDRESS;
  }
  return connection.peer.type;
}

// The connection named by `address`, or null.
Connection* find_connection(Controller& c, const void* address) {
  // Matches either the reported address or the over-the-air one, so the firmware may name the peer
  // by the address any event gave it.
  if (address == nullptr || !c.connection) {
    return nullptr;
  }
  Connection& connection = *c.connection;
  if (memcmp(address, connection.peer.bytes.data(), 6) == 0 ||
      memcmp(address, connection.peer_air.bytes.data(), 6) == 0) {
    return &connection;
  }
  return nullptr;
}

// Only the low bit of the type is compared with the stored identity's, so types that differ only
// in higher bits find the same entry.
ResolvingEntry* find_entry(Controller& c, uint8_t type, const uint8_t* address) {
  for (ResolvingEntry& entry : c.resolving_list) {
    if ((entry.identity.type & 1) == (type & 1) &&
        memcmp(entry.identity.bytes.data(), address, 6) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

// Drops the PDU when no link exists; ATT Error Responses are counted on the way out.
void send(Controller& c, uint16_t cid, std::vector<uint8_t> pdu) {
  if (c.connection) {
    if (cid == sim_ble::kCidAtt && !pdu.empty() && pdu[0] == sim_ble::kAttErrorRsp) {
      c.counters.att_errors++;
    }
    sim_ble::air_to_central_l2cap(c.connection->id, cid, std::move(pdu));
  }
}

// Builds the 16 octets in ATT order, least significant first, from the SDK's 2-, 4- or 16-byte
// forms; any size other than 2 or 4 is taken as 128-bit, so callers check uuid_valid first.
Uuid uuid_of(const uuid_t& uuid) {
  if (uuid.size == 2) {
    return Uuid::from16(uuid.val.val16);
  }
  if (uuid.size == 4) {
    const uint32_t v = uuid.val.val32;
    // A 32-bit UUID is a shortened form of the base UUID.
    return Uuid{{0xFB,
                 0x34,
                 0x9B,
                 0x5F,
                 0x80,
                 0x00,
                 0x00,
                 0x80,
                 0x00,
                 0x10,
                 0x00,
                 0x00,
                 static_cast<uint8_t>(v),
                 static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24)}};
  }
  // The SDK's numbers back into the attribute protocol's octet order.
  const uuid128_t& u = uuid.val.val128;
  // data4[4..7] becomes octets 0–3, data4[2..3] octets 4–5 and data4[0..1] octets 6–7, then data3
  // and data2 low byte first, and data1 fills octets 12–15 from its low byte up: data1 0x12345678
  // gives 78 56 34 12.
  std::vector<uint8_t> le(16);
  memcpy(&le[0], &u.data4[4], 4);
  memcpy(&le[4], &u.data4[2], 2);
  memcpy(&le[6], &u.data4[0], 2);
  le[8] = static_cast<uint8_t>(u.data3);
  le[9] = static_cast<uint8_t>(u.data3 >> 8);
  le[10] = static_cast<uint8_t>(u.data2);
  le[11] = static_cast<uint8_t>(u.data2 >> 8);
  for (size_t i = 0; i < 4; i++) {
    le[12 + i] = static_cast<uint8_t>(u.data1 >> (8 * i));
  }
  return Uuid{le};
}

bool uuid_valid(const uuid_t& uuid) { return uuid.size == 2 || uuid.size == 4 || uuid.size == 16; }

// ---- Advertising ----

sim_ble::AdvPdu pdu_of(uint8_t adv_type) {
  // UNDIR_CONN and any value not listed become ADV_IND.
  switch (adv_type) {
    case DIR_CONN:
    case DIR_CONN_LOW_DUTY_CYCLE:
      return sim_ble::AdvPdu::kAdvDirectInd;
    case UNDIR_SCAN:
      return sim_ble::AdvPdu::kAdvScanInd;
    case UNDIR_NON_CONN:
      return sim_ble::AdvPdu::kAdvNonconnInd;
    default:
      return sim_ble::AdvPdu::kAdvInd;
  }
}

// The resolving-list entry of the advertising's peer, when resolution is on.
ResolvingEntry* advertising_peer(Controller& c) {
  // Looks up the directed address of the parameters whatever the advertising type, so undirected
  // advertising can also take its AdvA from that entry's local IRK.
  if (!c.resolution) {
    return nullptr;
  }
  const rsi_ble_req_adv_t& p = c.advertising_parameters;
  return find_entry(c, p.direct_addr_type, p.direct_addr);
}

// AdvA and TargetA for the advertising parameters; private addresses are made anew.
void make_advertising_addresses(Controller& c) {
  const rsi_ble_req_adv_t& p = c.advertising_parameters;
  // AdvA is the public address, or the stored random address for the random own-address types; it
  // becomes a fresh RPA only for a resolvable own-address type with a listed peer whose entry has
  // a local IRK.
  Address fallback = public_address();
  if (p.own_addr_type == LE_RANDOM_ADDRESS || p.own_addr_type == LE_RESOLVABLE_RANDOM_ADDRESS) {
    fallback.type = 1;
    fallback.bytes = c.random_address;
  }
  c.advertiser = fallback;
  ResolvingEntry* entry = advertising_peer(c);
  if (p.own_addr_type >= LE_RESOLVABLE_PUBLIC_ADDRESS && entry != nullptr &&
      entry->local_irk != Key{}) {
    c.advertiser = sim_ble::make_rpa(entry->local_irk);
  }
  c.target = Address{};
  // TargetA is set only for directed advertising: the directed address, or an RPA made from the
  // peer's IRK when the entry holds one.
  if (pdu_of(p.adv_type) == sim_ble::AdvPdu::kAdvDirectInd) {
    c.target.type = p.direct_addr_type & 1;
    memcpy(c.target.bytes.data(), p.direct_addr, 6);
    if (entry != nullptr && entry->peer_irk != Key{}) {
      c.target = sim_ble::make_rpa(entry->peer_irk);
    }
  }
  // Restarts the rotation clock that advertising() checks.
  c.rpa_made_at = std::chrono::steady_clock::now();
}

// Whether `initiator` may connect to the current advertising (else the reason in `error`); the
// peer's identity when its address was resolved.
bool admits(
    Controller& c, const Address& initiator, Address* peer, bool* resolved, std::string* error) {
  *peer = initiator;
  *resolved = false;
  // The first entry that either resolves the initiator or names it decides; with resolution off
  // the loop ends at once and the initiator stands as the peer.
  for (ResolvingEntry& entry : c.resolving_list) {
    if (!c.resolution) {
      break;
    }
    // Only a resolvable initiator address is tried against an entry's peer IRK.
    if (initiator.resolvable() && sim_ble::rpa_matches(initiator, entry.peer_irk)) {
      *peer = entry.identity;
      *resolved = true;
      break;
    }
    // Network privacy: a peer with an IRK must use a private address.
    if (entry.identity == initiator && entry.peer_irk != Key{} &&
        entry.privacy_mode == RSI_BLE_NETWORK_PRIVACY_MODE) {
      *error = "the device ignores this address";
      return false;
    }
  }
  // Undirected connectable advertising admits any initiator that passed the privacy check.
  if (pdu_of(c.advertising_parameters.adv_type) != sim_ble::AdvPdu::kAdvDirectInd) {
    return true;
  }
  // The peer, after resolution, must equal the directed address: a central whose RPA resolves to
  // the identity in direct_addr is admitted, while its plain identity address is not when that
  // entry holds an IRK and network privacy.
  Address directed;
  directed.type = c.advertising_parameters.direct_addr_type & 1;
  memcpy(directed.bytes.data(), c.advertising_parameters.direct_addr, 6);
  if (!(*peer == directed)) {
    *error = "advertising is directed at another device";
    return false;
  }
  return true;
}

// ---- Events ----

void post_disconnect(Controller& c, const Connection& connection, uint16_t reason) {
  // Built now, while the connection still exists, because drop_connection resets it right after.
  rsi_ble_event_disconnect_t event{};
  event_address(connection, event.dev_addr);
  event.dev_type = event_address_type(connection);
  post(c, [event, reason](const Callbacks& cb) mutable {
    if (cb.disconnect != nullptr) {
      cb.disconnect(&event, reason);
    }
  });
}

// Ends the connection on our side (the central is told by the caller or already knows).
void drop_connection(Controller& c, uint16_t reason) {
  if (!c.connection) {
    return;
  }
  // Jobs of the old connection are stale from here; its disconnection is the last of them.
  c.generation++;
  // Posted after the increment, so the job carries the new generation and runs unless a later
  // boot, shutdown or connection cancels it.
  post_disconnect(c, *c.connection, reason);
  c.connection.reset();
  // CCCD values belong to the link that ended, so the next central starts without them.
  c.database.clear_cccds();
}

// Reports the connection's current MTU, whichever path changed it.
void post_mtu(Controller& c, const Connection& connection) {
  rsi_ble_event_mtu_t event{};
  event_address(connection, event.dev_addr);
  event.mtu_size = connection.mtu;
  post(c, [event](const Callbacks& cb) mutable {
    if (cb.mtu != nullptr) {
      cb.mtu(&event);
    }
  });
}

// Posts the encryption-enabled event with the key material the firmware needs for later
// reconnections and counts the encryption; sc fills sc_enable.
void post_encrypted(Controller& c,
                    const Connection& connection,
                    const Key& ltk,
                    uint16_t ediv,
                    const Rand& rand,
                    bool sc) {
  rsi_bt_event_encryption_enabled_t event{};
  event_address(connection, event.dev_addr);
  event.enabled = 1;
  event.sc_enable = sc ? 1 : 0;
  event.localediv = ediv;
  memcpy(event.localrand, rand.data(), 8);
  memcpy(event.localltk, ltk.data(), 16);
  event.dev_addr_type = event_address_type(connection);
  c.counters.encryptions++;
  post(c, [event](const Callbacks& cb) mutable {
    if (cb.encrypt_started != nullptr) {
      cb.encrypt_started(0, &event);
    }
  });
}

// Reports the keys the central distributed plus our local IRK. The identity is the one the central
// sent during pairing, else the address the connection reports. Counts a completed pairing.
void post_security_keys(Controller& c, const Connection& connection) {
  const sim_ble::BondKeys& keys = connection.smp->keys();
  rsi_bt_event_le_security_keys_t event{};
  event_address(connection, event.dev_addr);
  memcpy(event.local_irk, c.local_irk.data(), 16);
  memcpy(event.remote_irk, keys.peer_irk.data(), 16);
  event.remote_ediv = keys.peer_ediv;
  memcpy(event.remote_rand, keys.peer_rand.data(), 8);
  memcpy(event.remote_ltk, keys.peer_ltk.data(), 16);
  const Address identity = keys.have_peer_identity ? keys.peer_identity : connection.peer;
  event.Identity_addr_type = identity.type;
  memcpy(event.Identity_addr, identity.bytes.data(), 6);
  event.dev_addr_type = event_address_type(connection);
  c.counters.pairings++;
  post(c, [event](const Callbacks& cb) mutable {
    if (cb.security_keys != nullptr) {
      cb.security_keys(&event);
    }
  });
}

// Starts a time-out for the pairing step just taken. The job fires kSmpTimeoutMs later and
// abandons the pairing only if the generation is unchanged, no later step armed its own time-out
// and the pairing still runs, so each step in effect restarts the timer.
void arm_smp_timeout(Controller& c) {
  Connection& connection = *c.connection;
  const uint64_t step = ++c.smp_steps;
  connection.smp_activity = step;
  const uint64_t generation = c.generation;
  post_event_job(
      [generation, step] {
        Controller& c = ble();
        rsi_bt_event_smp_failed_t event{};
        rsi_ble_on_smp_failed_t callback;
        {
          std::lock_guard<std::mutex> lock(c.mutex);
          if (c.generation != generation || !c.connection || !c.connection->smp ||
              c.connection->smp_activity != step || !c.connection->smp->in_progress()) {
            return;
          }
          c.connection->smp->abandon();
          c.counters.pairing_failures++;
          event_address(*c.connection, event.dev_addr);
          callback = c.callbacks.smp_failed;
        }
        if (callback != nullptr) {
          // Runs without the mutex, after the pairing was abandoned under it in the same job.
          callback(kSmpFailureStatus | sim_ble::kSmpUnspecifiedReason, &event);
        }
      },
      sim_ble::kSmpTimeoutMs);
}

// Carries out what the security manager decided.
void apply_smp(Controller& c, const sim_ble::SmpResponder::Output& out) {
  Connection& connection = *c.connection;
  // The central receives the responder's PDUs before any event reaches the firmware.
  for (const std::vector<uint8_t>& pdu : out.pdus) {
    send(c, sim_ble::kCidSmp, pdu);
  }
  // Re-armed after every output while the pairing goes on; once it ends, the last time-out finds
  // in_progress false and does nothing.
  if (connection.smp->in_progress()) {
    arm_smp_timeout(c);
  }
  // Asks the firmware to answer the central's Pairing Request, which rsi_ble_smp_pair_response
  // then continues. The fields are bytes 1–6 of the stored 7-byte request, after its code byte.
  if (out.ask_application) {
    rsi_bt_event_smp_resp_t event{};
    event_address(connection, event.dev_addr);
    const std::array<uint8_t, 7>& request = connection.smp->request();
    event.io_cap = request[1];
    event.oob = request[2];
    event.auth_req = request[3];
    event.min_req_key_size = request[4];
    event.ini_key_distribution = request[5];
    event.resp_key_distribution = request[6];
    post(c, [event](const Callbacks& cb) mutable {
      if (cb.pairing_response != nullptr) {
        cb.pairing_response(&event);
      }
    });
  }
  // The method reported is always Just Works.
  if (out.sc_method) {
    post(c, [](const Callbacks& cb) {
      rsi_bt_event_sc_method_t event{RSI_BLE_SC_JUST_WORKS};
      if (cb.sc_method != nullptr) {
        cb.sc_method(&event);
      }
    });
  }
  // The responder's reason goes into kSmpFailureStatus, as in the time-out.
  if (out.failed) {
    c.counters.pairing_failures++;
    rsi_bt_event_smp_failed_t event{};
    event_address(connection, event.dev_addr);
    const uint16_t status = kSmpFailureStatus | *out.failed;
    post(c, [event, status](const Callbacks& cb) mutable {
      if (cb.smp_failed != nullptr) {
        cb.smp_failed(status, &event);
      }
    });
  }
  // Posted once the key distribution has finished.
  if (out.keys_complete) {
    post_security_keys(c, connection);
  }
}

// Marks the link encrypted and tells the central with status 0 before the firmware's event is
// posted.
void encrypt(Controller& c, const Key& ltk, uint16_t ediv, const Rand& rand, bool sc) {
  Connection& connection = *c.connection;
  connection.encrypted = true;
  sim_ble::air_to_central_encryption_change(connection.id, 0, true);
  post_encrypted(c, connection, ltk, ediv, rand, sc);
}

// The central's key and ours differ: the link's integrity check fails and the link ends.
void mic_failure(Controller& c) {
  // Taken before drop_connection resets the connection; the central hears of the MIC failure
  // first, then the firmware gets its disconnect event with the same reason.
  const ConnectionId id = c.connection->id;
  sim_ble::air_peripheral_disconnect(id, sim_ble::kErrorMicFailure);
  drop_connection(c, sim_ble::kErrorMicFailure);
}

// ---- ATT ----

void on_att(Controller& c, const std::vector<uint8_t>& pdu) {
  // Runs one PDU from the central through the ATT server and turns its outcome into a response,
  // MTU changes and firmware events.
  Connection& connection = *c.connection;
  c.counters.att_requests++;
  // Requests have even opcodes without the command flag; responses, notifications, indications
  // and confirmations odd ones (or 0x1E).
  const bool request = !pdu.empty() && (pdu[0] & sim_ble::kAttCommandFlag) == 0 &&
                       (pdu[0] & 1) == 0 && pdu[0] != sim_ble::kAttHandleValueCfm;
  // A Write Command (0x52) carries the command flag and a confirmation is excluded, so neither is
  // dropped while a write response is held; a Read Request (0x0A) would be.
  if (request && connection.write_pending) {
    // The client sends its next request only after the response: one out of turn is dropped.
    return;
  }
  // Handles the PDU with the MTU in force before any change it makes.
  AttServer server(c.database);
  sim_ble::AttOutcome outcome = server.handle(pdu, connection.mtu);
  if (!outcome.response.empty()) {
    send(c, sim_ble::kCidAtt, outcome.response);
  }
  // The central's Exchange MTU request: the link takes the smaller of its MTU and the server's.
  if (outcome.peer_mtu) {
    connection.mtu = std::min<uint16_t>(*outcome.peer_mtu, AttServer::kServerMtu);
    post_mtu(c, connection);
  }
  // The reply to our own request: with 100 offered and 185 answered, the link uses 100;
  // mtu_offered returns to 0 so a stray later reply changes nothing.
  if (outcome.mtu_response && connection.mtu_offered != 0) {
    connection.mtu = std::min(*outcome.mtu_response, connection.mtu_offered);
    connection.mtu_offered = 0;
    post_mtu(c, connection);
  }
  // Our request was refused: the MTU stays, and the firmware still gets an MTU event.
  if (outcome.error_for_request == sim_ble::kAttExchangeMtuReq && connection.mtu_offered != 0) {
    connection.mtu_offered = 0;
    post_mtu(c, connection);
  }
  // A confirmation with no indication of ours outstanding is ignored.
  if (outcome.confirmation && connection.indication_pending) {
    connection.indication_pending = false;
    rsi_ble_set_att_resp_t event{};
    event_address(connection, event.dev_addr);
    post(c, [event](const Callbacks& cb) mutable {
      if (cb.indication_confirmation != nullptr) {
        cb.indication_confirmation(0, &event);
      }
    });
  }
  // Cleared only by rsi_ble_gatt_write_response; until then further requests are dropped above.
  if (outcome.response_held) {
    connection.write_pending = true;
  }
  // The central indicated, so it waits for rsi_ble_indicate_confirm.
  if (outcome.write_kind == RSI_BLE_INDICATION_EVENT && outcome.write) {
    connection.peer_indication_pending = true;
  }
  if (outcome.write) {
    rsi_ble_event_write_t event{};
    event_address(connection, event.dev_addr);
    event.handle[0] = static_cast<uint8_t>(outcome.handle);
    event.handle[1] = static_cast<uint8_t>(outcome.handle >> 8);
    // The value is cut to the event's buffer and its length kept in one byte.
    const size_t length = std::min(outcome.value.size(), sizeof(event.att_value));
    event.length = static_cast<uint8_t>(length);
    memcpy(event.att_value, outcome.value.data(), length);
    event.pkt_type = outcome.write_kind;
    event.dev_addr_type = event_address_type(connection);
    post(c, [event](const Callbacks& cb) mutable {
      if (cb.gatt_write != nullptr) {
        cb.gatt_write(0, &event);
      }
    });
  }
}

// LE signalling: we send no requests, and answer every request with a command reject.
void on_signaling(Controller& c, const std::vector<uint8_t>& pdu) {
  // Responses (even codes) need no answer.
  if (auto answer = sim_ble::signaling_answer(pdu)) {
    send(c, sim_ble::kCidSignaling, *answer);
  }
}

// ---- The peripheral on the air ----

class NwpPeripheral : public sim_ble::Peripheral {
 public:
  // Polled by the air for what to send, returning nothing while off or not advertising. Data is
  // copied on every poll, so new advertising or scan-response data goes out at once.
  std::optional<sim_ble::Advertisement> advertising() override {
    Controller& c = ble();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.on || !c.advertising) {
      return std::nullopt;
    }
    // Rotation is lazy: it happens on the first poll after rpa_timeout_s seconds.
    if (std::chrono::steady_clock::now() - c.rpa_made_at >= std::chrono::seconds(c.rpa_timeout_s)) {
      make_advertising_addresses(c);
    }
    sim_ble::Advertisement a;
    a.pdu = pdu_of(c.advertising_parameters.adv_type);
    a.advertiser = c.advertiser;
    a.target = c.target;
    // Directed PDUs carry no data, and only the scannable types carry a scan response.
    if (a.pdu != sim_ble::AdvPdu::kAdvDirectInd) {
      a.data = c.advertising_data;
    }
    if (a.pdu == sim_ble::AdvPdu::kAdvInd || a.pdu == sim_ble::AdvPdu::kAdvScanInd) {
      a.scan_response = c.scan_response_data;
    }
    // The minimum interval is the one used.
    a.interval = c.advertising_parameters.adv_int_min;
    return a;
  }

  // Called by the air on a central's thread. The AdvA must be the current one, so a central
  // holding an address from before the last rotation is refused.
  bool accept(ConnectionId id,
              const Address& initiator,
              const Address& advertiser,
              const sim_ble::ConnectionParameters& parameters,
              const sim_ble::CentralFeatures& features,
              std::string* error) override {
    Controller& c = ble();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.on || !c.advertising || !(advertiser == c.advertiser)) {
      *error = "not advertising";
      return false;
    }
    const sim_ble::AdvPdu pdu = pdu_of(c.advertising_parameters.adv_type);
    // Only ADV_IND and ADV_DIRECT_IND take connections.
    if (pdu != sim_ble::AdvPdu::kAdvInd && pdu != sim_ble::AdvPdu::kAdvDirectInd) {
      *error = "not connectable";
      return false;
    }
    Connection connection;
    if (!admits(c, initiator, &connection.peer, &connection.resolved, error)) {
      return false;
    }
    // Advertising stops on connecting, and the generation bump makes jobs posted before the
    // connection stale.
    c.advertising = false;
    c.generation++;
    c.counters.connections++;
    connection.id = id;
    connection.peer_air = initiator;
    connection.local_air = c.advertiser;
    connection.parameters = parameters;
    connection.features = features;
    c.database.clear_cccds();
    c.connection = std::move(connection);
    const Connection& conn = *c.connection;
    // A resolved peer gets the enhanced event with both air addresses; the local one is filled
    // only when AdvA was resolvable.
    if (conn.resolved) {
      rsi_ble_event_enhance_conn_status_t event{};
      event.dev_addr_type = event_address_type(conn);
      event_address(conn, event.dev_addr);
      if (conn.local_air.resolvable()) {
        memcpy(event.local_resolvlable_addr, conn.local_air.bytes.data(), 6);
      }
      memcpy(event.peer_resolvlable_addr, conn.peer_air.bytes.data(), 6);
      event.role = kRolePeripheral;
      event.conn_interval = parameters.interval;
      event.conn_latency = parameters.latency;
      event.supervision_timeout = parameters.timeout;
      post(c, [event](const Callbacks& cb) mutable {
        if (cb.enhanced_connect != nullptr) {
          cb.enhanced_connect(&event);
        }
      });
    } else {
      rsi_ble_event_conn_status_t event{};
      event.dev_addr_type = conn.peer.type;
      event_address(conn, event.dev_addr);
      post(c, [event](const Callbacks& cb) mutable {
        if (cb.connect != nullptr) {
          cb.connect(&event);
        }
      });
    }
    // The link layer exchanges features right after the connection.
    rsi_ble_event_remote_features_t remote{};
    event_address(conn, remote.remote_dev_addr);
    memcpy(remote.remote_features, features.features.data(), 8);
    // Delayed by kFeatureExchangeMs so it follows the connect event.
    post(
        c,
        [remote](const Callbacks& cb) mutable {
          if (cb.remote_features != nullptr) {
            cb.remote_features(&remote);
          }
        },
        kFeatureExchangeMs);
    return true;
  }

  // Routes one L2CAP payload by channel; payloads for any other connection id are ignored.
  void on_l2cap(ConnectionId id, uint16_t cid, std::vector<uint8_t> payload) override {
    Controller& c = ble();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.connection || c.connection->id != id) {
      return;
    }
    switch (cid) {
      case sim_ble::kCidAtt:
        on_att(c, payload);
        break;
      case sim_ble::kCidSmp: {
        Connection& connection = *c.connection;
        // A new responder, holding both air addresses, the public address and the local IRK,
        // starts a pairing when none exists or the last has ended; public_address takes the state
        // mutex inside the controller's.
        if (!connection.smp || !connection.smp->in_progress()) {
          connection.smp = std::make_unique<sim_ble::SmpResponder>(
              connection.peer_air, connection.local_air, public_address(), c.local_irk);
        }
        apply_smp(c, connection.smp->on_pdu(payload));
        break;
      }
      case sim_ble::kCidSignaling:
        on_signaling(c, payload);
        break;
      default:
        break;  // no other channel is open
    }
  }

  // The central starts encryption: either the encryption the current pairing waits for, answered
  // from the responder's key, or a request for a bonded key passed on to the firmware.
  void on_encryption_request(ConnectionId id,
                             const Rand& rand,
                             uint16_t ediv,
                             const Key& ltk) override {
    Controller& c = ble();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.connection || c.connection->id != id) {
      return;
    }
    Connection& connection = *c.connection;
    // A pairing key together with EDIV 0 and a default Rand marks the pairing case.
    const std::optional<Key> pairing_key =
        connection.smp ? connection.smp->encryption_key() : std::nullopt;
    if (pairing_key && ediv == 0 && rand == Rand{}) {
      // The encryption a pairing waits for: the security manager holds the key.
      if (ltk != *pairing_key) {
        // A central using another key ends the link.
        mic_failure(c);
        return;
      }
      const sim_ble::BondKeys& keys = connection.smp->keys();
      // Encryption is reported before the responder continues, so its key distribution follows the
      // encryption event.
      encrypt(c, keys.ltk, keys.ediv, keys.rand, keys.sc);
      apply_smp(c, connection.smp->on_encrypted());
      return;
    }
    // The central's key is kept so rsi_ble_ltk_req_reply can compare the firmware's key with it.
    connection.key_request = PendingKeyRequest{rand, ediv, ltk};
    rsi_bt_event_le_ltk_request_t event{};
    event_address(connection, event.dev_addr);
    event.localediv = ediv;
    memcpy(event.localrand, rand.data(), 8);
    event.dev_addr_type = event_address_type(connection);
    post(c, [event](const Callbacks& cb) mutable {
      if (cb.ltk_request != nullptr) {
        cb.ltk_request(&event);
      }
    });
  }

  // The central ended the link; the firmware's event carries the central's reason.
  void on_disconnected(ConnectionId id, uint8_t reason) override {
    Controller& c = ble();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.connection || c.connection->id != id) {
      return;
    }
    drop_connection(c, reason);
  }
};

// Allocated once and never destroyed; ble_boot hands this pointer to the air.
NwpPeripheral& peripheral() {
  static NwpPeripheral* p = new NwpPeripheral;
  return *p;
}

// The start of every entry point about a connection: the controller answers and knows the peer.
int32_t connection_call(Controller& c, const void* address, Connection** connection) {
  // Checks in order: availability, a null address, then an unknown peer; `connection` is written
  // only when the first two pass.
  const int32_t status = ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (address == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  *connection = find_connection(c, address);
  return *connection != nullptr ? RSI_SUCCESS : RSI_ERROR_BT_UNKNOWN_CONNECTION;
}

}  // namespace

// Returns the controller to power-on defaults under its mutex: callbacks, addresses, data,
// database, resolving list and counters. The generation bump drops every queued job. The
// peripheral is attached to the air only after that, outside the mutex, and the test module boots
// last.
void ble_boot() {
  Controller& c = ble();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.on = true;
    c.generation++;
    c.callbacks = Callbacks{};
    c.random_address = {};
    c.random_address_set = false;
    c.advertising_data.clear();
    c.scan_response_data.clear();
    c.advertising = false;
    c.test_mode = false;
    // The database starts over, so services added before are gone.
    c.database.reset("SiWx917");
    // A fresh random local IRK each boot, until rsi_ble_set_local_irk_value replaces it.
    sim_ble::ble_random(c.local_irk);
    c.resolving_list.clear();
    c.resolution = false;
    c.rpa_timeout_s = 900;
    c.connection.reset();
    c.counters = SimBleCounters{};
  }
  sim_ble::air_set_peripheral(&peripheral());
  ble_test_boot();
}

// Busy means advertising or connected; test mode is not counted.
bool ble_radio_busy() {
  Controller& c = ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.advertising || c.connection.has_value();
}

// While set, advertising cannot start and the device state reports test mode.
void ble_set_test_mode(bool on) {
  Controller& c = ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.test_mode = on;
}

// Stops the test module first, then detaches the peripheral before taking the mutex. A live link
// ends toward the central with a connection time-out, but no disconnect event is posted: the
// generation bump drops every queued job.
void ble_shutdown() {
  ble_test_shutdown();
  Controller& c = ble();
  sim_ble::air_set_peripheral(nullptr);
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.connection) {
    sim_ble::air_peripheral_disconnect(c.connection->id, sim_ble::kErrorConnectionTimeout);
    c.connection.reset();
  }
  c.on = false;
  c.advertising = false;
  c.generation++;
}

}  // namespace sim_nwp

using sim_nwp::Connection;
using sim_nwp::Controller;

// ---- Local device and advertising ----

extern "C" int32_t rsi_bt_set_local_name(uint8_t* local_name) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (local_name == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // Reads at most RSI_BT_MAX_LOCAL_NAME + 1 bytes, so a name with no terminator within that span
  // is refused, not read further.
  const size_t length =
      strnlen(reinterpret_cast<const char*>(local_name), RSI_BT_MAX_LOCAL_NAME + 1);
  if (length > RSI_BT_MAX_LOCAL_NAME) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  // The name is the value of attribute handle 3, which rsi_bt_get_local_name reads, stored without
  // its terminator.
  sim_ble::Attribute* name = c.database.find(3);
  name->value.assign(local_name, local_name + length);
  return RSI_SUCCESS;
}

// Needs neither boot nor lock; ascii_addr must hold the text and its terminator.
extern "C" uint8_t* rsi_6byte_dev_address_to_ascii(uint8_t* ascii_addr, uint8_t* hex_addr) {
  sim_ble::Address address;
  memcpy(address.bytes.data(), hex_addr, 6);
  const std::string text = sim_ble::address_text(address);
  memcpy(ascii_addr, text.c_str(), text.size() + 1);
  return ascii_addr;
}

extern "C" int32_t rsi_ble_set_random_address_with_value(uint8_t* random_addr) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (random_addr == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // Taken as is; AdvA changes only when the advertising addresses are next made.
  memcpy(c.random_address.data(), random_addr, 6);
  c.random_address_set = true;
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_set_advertise_data(uint8_t* data, uint16_t data_len) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // A null pointer with length 0 clears the data.
  if (data == nullptr && data_len > 0) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  if (data_len > RSI_BLE_MAX_ADV_DATA) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  // Takes effect at the next advertising poll, even while advertising.
  c.advertising_data.assign(data, data + data_len);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_start_advertising_with_values(void* rsi_ble_adv) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (rsi_ble_adv == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  rsi_ble_req_adv_t p;
  // Copied first, so the caller's structure is read once.
  memcpy(&p, rsi_ble_adv, sizeof(p));
  // One advertising at a time, and none while connected or in test mode.
  if (c.advertising || c.connection || c.test_mode) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  const bool known_type = p.adv_type >= UNDIR_CONN && p.adv_type <= DIR_CONN_LOW_DUTY_CYCLE;
  // High-duty directed advertising skips the interval checks; every other type needs 0x20 ≤ min ≤
  // max ≤ 0x4000.
  const bool high_duty = p.adv_type == DIR_CONN;
  if (p.status != 1 || !known_type || p.own_addr_type > LE_RESOLVABLE_RANDOM_ADDRESS ||
      p.filter_type > 3 || p.adv_channel_map > 7 ||
      (!high_duty &&
       (p.adv_int_min < 0x20 || p.adv_int_max > 0x4000 || p.adv_int_min > p.adv_int_max))) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  const bool random_own =
      p.own_addr_type == LE_RANDOM_ADDRESS || p.own_addr_type == LE_RESOLVABLE_RANDOM_ADDRESS;
  // A random own-address type needs an address set first.
  if (random_own && !c.random_address_set) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  c.advertising_parameters = p;
  // A channel map of 0 means all three channels, map 7.
  if (c.advertising_parameters.adv_channel_map == 0) {
    c.advertising_parameters.adv_channel_map = 7;
  }
  // AdvA and TargetA are made now, restarting the rotation clock.
  sim_nwp::make_advertising_addresses(c);
  c.advertising = true;
  c.counters.advertising_starts++;
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_set_scan_response_data(uint8_t* data, uint8_t data_len) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (data == nullptr && data_len > 0) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  if (data_len > RSI_BLE_MAX_ADV_DATA) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  c.scan_response_data.assign(data, data + data_len);
  return RSI_SUCCESS;
}

// Undirected connectable advertising from the public address, interval 0x100 to 0x200 on all
// channels, through the same checks as the call with values.
extern "C" int32_t rsi_ble_start_advertising(void) {
  rsi_ble_req_adv_t parameters{};
  parameters.status = 1;
  parameters.adv_type = UNDIR_CONN;
  parameters.filter_type = 0;
  parameters.adv_int_min = 0x100;
  parameters.adv_int_max = 0x200;
  parameters.own_addr_type = LE_PUBLIC_ADDRESS;
  parameters.adv_channel_map = 7;
  return rsi_ble_start_advertising_with_values(&parameters);
}

// ORs one bit each for advertising, connected and test mode.
extern "C" int32_t rsi_ble_get_device_state(uint8_t* resp) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (resp == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  *resp = static_cast<uint8_t>((c.advertising ? RSI_BLE_STATE_ADVERTISING : 0) |
                               (c.connection ? RSI_BLE_STATE_CONNECTED : 0) |
                               (c.test_mode ? RSI_BLE_STATE_TEST_MODE : 0));
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* bt_resp_get_local_name) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (bt_resp_get_local_name == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // At most RSI_BT_MAX_LOCAL_NAME bytes, and the rest of the response is zeroed.
  const std::vector<uint8_t>& name = c.database.find(3)->value;
  const size_t length = std::min<size_t>(name.size(), RSI_BT_MAX_LOCAL_NAME);
  memset(bt_resp_get_local_name, 0, sizeof(*bt_resp_get_local_name));
  bt_resp_get_local_name->name_len = static_cast<uint8_t>(length);
  memcpy(bt_resp_get_local_name->name, name.data(), length);
  return RSI_SUCCESS;
}

// Every connected peer reads the fixed kLinkRssi.
extern "C" int32_t rsi_bt_get_rssi(uint8_t* remote_dev_address, int8_t* resp) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (resp == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  *resp = sim_nwp::kLinkRssi;
  return RSI_SUCCESS;
}

// Succeeds whether or not advertising was on; a connection is unaffected.
extern "C" int32_t rsi_ble_stop_advertising(void) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  c.advertising = false;
  return RSI_SUCCESS;
}

// ---- Connections ----

extern "C" int32_t rsi_ble_disconnect(int8_t* remote_dev_address) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // The central is told the remote user terminated, while the firmware's event carries the
  // local-host reason.
  sim_ble::air_peripheral_disconnect(connection->id, sim_ble::kErrorRemoteUserTerminated);
  sim_nwp::drop_connection(c, sim_ble::kErrorLocalHostTerminated);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_conn_params_update(uint8_t* remote_dev_address,
                                              uint16_t min_int,
                                              uint16_t max_int,
                                              uint16_t latency,
                                              uint16_t timeout) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (!sim_ble::valid_connection_parameters(min_int, max_int, latency, timeout)) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  // The central takes the shortest interval offered.
  sim_ble::ConnectionParameters parameters{min_int, latency, timeout};
  // Two intervals of the old parameters in milliseconds, at 1.25 ms per unit: interval 24 gives 2
  // × 24 × 5 / 4 = 60 ms. Computed before the new parameters replace them.
  const uint32_t delay_ms = 2u * connection->parameters.interval * 5u / 4u;
  connection->parameters = parameters;
  // The central gets the new parameters at once; only the firmware's event waits.
  sim_ble::air_to_central_parameters(connection->id, parameters);
  rsi_ble_event_conn_update_t event{};
  sim_nwp::event_address(*connection, event.dev_addr);
  event.conn_interval = parameters.interval;
  event.conn_latency = parameters.latency;
  event.timeout = parameters.timeout;
  sim_nwp::post(
      c,
      [event](const sim_nwp::Callbacks& cb) mutable {
        if (cb.conn_update != nullptr) {
          cb.conn_update(&event, 0);
        }
      },
      delay_ms);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_set_data_len(uint8_t* remote_dev_address,
                                        uint16_t tx_octets,
                                        uint16_t tx_time) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (!sim_ble::valid_data_length(tx_octets, tx_time)) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  const sim_ble::CentralFeatures& peer = connection->features;
  // The central must have announced the data-length feature when it connected.
  if ((peer.features[0] & sim_ble::kFeatureByte0DataLength) == 0) {
    return RSI_ERROR_BT_UNSUPPORTED_REMOTE_FEATURE;
  }
  rsi_ble_event_data_length_update_t event{};
  sim_nwp::event_address(*connection, event.dev_addr);
  // Each direction takes the lesser of both sides: asking for 251 octets toward a central that
  // receives 100 gives MaxTxOctets 100.
  event.MaxTxOctets = std::min(tx_octets, peer.max_rx_octets);
  event.MaxTxTime = std::min(tx_time, peer.max_rx_time);
  event.MaxRxOctets = std::min(sim_ble::kLinkMaxOctets, peer.max_tx_octets);
  event.MaxRxTime = std::min(sim_ble::kLinkMaxTime, peer.max_tx_time);
  // The central learns the same limits, our receive side first.
  sim_ble::air_to_central_data_length(connection->id, event.MaxRxOctets, event.MaxTxOctets);
  sim_nwp::post(c, [event](const sim_nwp::Callbacks& cb) mutable {
    if (cb.data_length != nullptr) {
      cb.data_length(&event);
    }
  });
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_setphy(int8_t* remote_dev_address,
                                  uint8_t tx_phy,
                                  uint8_t rx_phy,
                                  uint16_t coded_phy) {
  (void)coded_phy;
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // Each PHY mask must lie in 1 to 7; coded_phy is ignored.
  if (tx_phy == 0 || tx_phy > 7 || rx_phy == 0 || rx_phy > 7) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  // One update at a time: the flag stays set until the delayed job runs.
  if (connection->phy_pending) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  connection->phy_pending = true;
  const bool peer_2m = (connection->features.features[1] & sim_ble::kFeatureByte1Phy2M) != 0;
  // 2M only when asked for and the central supports it, else 1M: mask 3 gives 2 with a 2M central,
  // mask 4 gives 1.
  auto choose = [peer_2m](uint8_t wanted) -> uint8_t {
    return (wanted & 2) != 0 && peer_2m ? 2 : 1;
  };
  rsi_ble_event_phy_update_t event{};
  sim_nwp::event_address(*connection, event.dev_addr);
  event.TxPhy = choose(tx_phy);
  event.RxPhy = choose(rx_phy);
  const uint32_t delay_ms = 2u * connection->parameters.interval * 5u / 4u;
  const uint64_t generation = c.generation;
  // Not post: the job also clears phy_pending and tells the central under the mutex before calling
  // back, and a link that ended in between takes neither step.
  sim_nwp::post_event_job(
      [event, generation]() mutable {
        Controller& c = sim_nwp::ble();
        rsi_ble_on_phy_update_complete_t callback;
        {
          std::lock_guard<std::mutex> lock(c.mutex);
          if (c.generation != generation || !c.connection) {
            return;
          }
          c.connection->phy_pending = false;
          sim_ble::air_to_central_phy(c.connection->id, event.TxPhy, event.RxPhy);
          callback = c.callbacks.phy_update;
        }
        if (callback != nullptr) {
          callback(&event);
        }
      },
      delay_ms);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_mtu_exchange_event(uint8_t* dev_addr, uint8_t mtu_size) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, dev_addr, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // mtu_size is one byte, so offers run from the ATT default to the server MTU and never above
  // 255.
  if (mtu_size < sim_ble::kAttDefaultMtu || mtu_size > AttServer::kServerMtu) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (connection->mtu_requested) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  connection->mtu_requested = true;
  connection->mtu_offered = mtu_size;
  // Exchange MTU Request with its 16-bit MTU little-endian, the high byte zero.
  sim_nwp::send(c, sim_ble::kCidAtt, {sim_ble::kAttExchangeMtuReq, mtu_size, 0});
  return RSI_SUCCESS;
}

// ---- GATT server ----

extern "C" int32_t rsi_ble_add_service(uuid_t service_uuid, rsi_ble_resp_add_serv_t* p_resp_serv) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (p_resp_serv == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  if (!sim_nwp::uuid_valid(service_uuid)) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  const void* handler = nullptr;
  const uint16_t start = c.database.add_service(sim_nwp::uuid_of(service_uuid), &handler);
  // A start handle of 0 means the database has no room; serv_handler is handed back to
  // rsi_ble_add_attribute to name this service.
  if (start == 0) {
    return RSI_ERROR_BLE_ATT_NO_RESOURCES;
  }
  p_resp_serv->serv_handler = const_cast<void*>(handler);
  p_resp_serv->start_handle = start;
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_add_attribute(rsi_ble_req_add_att_t* p_attribute) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (p_attribute == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  const rsi_ble_req_add_att_t& a = *p_attribute;
  if (!sim_nwp::uuid_valid(a.att_uuid)) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  // Values longer than RSI_DEV_ATT_LEN are refused.
  if (a.data_len > RSI_DEV_ATT_LEN) {
    return RSI_ERROR_BLE_ATT_INVALID_LENGTH;
  }
  const Uuid type = sim_nwp::uuid_of(a.att_uuid);
  std::vector<uint8_t> value(a.data, a.data + a.data_len);
  if (type == Uuid::from16(sim_ble::kUuidCharacteristic)) {
    // The SDK's declaration layout into the attribute protocol's: properties, value handle, UUID.
    if (a.data_len != 6 && a.data_len != 20) {
      return RSI_ERROR_BT_INVALID_PARAMETERS;
    }
    // The declaration's length picks the UUID size: 6 bytes hold a 16-bit UUID, 20 bytes a 128-bit
    // one.
    char_serv_data_t declaration{};
    memcpy(&declaration, a.data, a.data_len);
    uuid_t uuid{};
    uuid.size = a.data_len == 6 ? 2 : 16;
    if (uuid.size == 2) {
      uuid.val.val16 = declaration.char_uuid.val16;
    } else {
      uuid.val.val128 = declaration.char_uuid.val128;
    }
    const Uuid characteristic = sim_nwp::uuid_of(uuid);
    value = {declaration.char_property,
             static_cast<uint8_t>(declaration.char_handle),
             static_cast<uint8_t>(declaration.char_handle >> 8)};
    value.insert(value.end(), characteristic.le.begin(), characteristic.le.end());
  }
  // Writes to an attribute flagged for application response are held until
  // rsi_ble_gatt_write_response.
  const uint8_t att_status =
      c.database.add_attribute(a.serv_handler,
                               a.handle,
                               type,
                               a.property,
                               value,
                               (a.config_bitmap & RSI_BLE_ATT_CONFIG_APP_RESPONSE) != 0);
  // A nonzero database status is added to 0x4A00: status 1 returns 0x4A01.
  return att_status == 0 ? RSI_SUCCESS : 0x4A00 + att_status;
}

// Changes only the stored value; nothing goes to the central.
extern "C" int32_t rsi_ble_set_local_att_value(uint16_t handle,
                                               uint16_t data_len,
                                               const uint8_t* p_data) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (p_data == nullptr && data_len > 0) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  sim_ble::Attribute* attribute = c.database.find(handle);
  if (attribute == nullptr) {
    return RSI_ERROR_BLE_ATT_INVALID_HANDLE;
  }
  if (data_len > attribute->max_length) {
    return RSI_ERROR_BLE_ATT_INVALID_LENGTH;
  }
  attribute->value.assign(p_data, p_data + data_len);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_get_local_att_value(
    uint16_t handle, rsi_ble_resp_local_att_value_t* p_resp_local_att_val) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (p_resp_local_att_val == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  const sim_ble::Attribute* attribute = c.database.find(handle);
  if (attribute == nullptr) {
    return RSI_ERROR_BLE_ATT_INVALID_HANDLE;
  }
  // Cut to RSI_DEV_ATT_LEN.
  const size_t length = std::min<size_t>(attribute->value.size(), RSI_DEV_ATT_LEN);
  p_resp_local_att_val->handle = handle;
  p_resp_local_att_val->data_len = static_cast<uint16_t>(length);
  memcpy(p_resp_local_att_val->data, attribute->value.data(), length);
  return RSI_SUCCESS;
}

namespace {

// Notification or indication of `handle`.
int32_t send_value(
    uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* p_data, bool indication) {
  // The shared path of notification and indication, checked in order: link, pointer, handle,
  // length, then the one-indication or buffer limit.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, dev_addr, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (p_data == nullptr && data_len > 0) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  sim_ble::Attribute* attribute = c.database.find(handle);
  if (attribute == nullptr) {
    return RSI_ERROR_BLE_ATT_INVALID_HANDLE;
  }
  // The value must fit the PDU after its 3-byte header: with an MTU of 23, at most 20 bytes.
  if (data_len > connection->mtu - 3) {
    return RSI_ERROR_BLE_ATT_INVALID_LENGTH;
  }
  if (indication && connection->indication_pending) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  // In buffer mode 1 a notification needs a free buffer; the count rises here and falls in the
  // delayed job below.
  if (!indication && connection->buffer_mode == 1) {
    if (connection->buffers_in_flight >= connection->buffers) {
      return RSI_ERROR_BT_CONTROLLER_BUSY;
    }
    connection->buffers_in_flight++;
  }
  // The stored value changes only when it fits the attribute; the PDU carries the whole value
  // either way.
  if (data_len <= attribute->max_length) {
    attribute->value.assign(p_data, p_data + data_len);
  }
  std::vector<uint8_t> pdu = {
      indication ? sim_ble::kAttHandleValueInd : sim_ble::kAttHandleValueNtf,
      static_cast<uint8_t>(handle),
      static_cast<uint8_t>(handle >> 8)};
  pdu.insert(pdu.end(), p_data, p_data + data_len);
  sim_nwp::send(c, sim_ble::kCidAtt, std::move(pdu));
  // Indications return at once; the confirmation handled in on_att clears indication_pending.
  if (indication) {
    connection->indication_pending = true;
    c.counters.indications++;
    return RSI_SUCCESS;
  }
  c.counters.notifications++;
  if (connection->buffer_mode == 1) {
    // The buffer is free again once the packet has left in the next connection event.
    rsi_ble_event_le_dev_buf_ind_t event{};
    sim_nwp::event_address(*connection, event.remote_dev_bd_addr);
    event.no_of_pkts = 1;
    const uint64_t generation = c.generation;
    // One connection interval in milliseconds, at least 1: interval 6 gives 7, the 7.5 truncated,
    // and interval 0 gives 1.
    const uint32_t interval_ms = std::max(1u, connection->parameters.interval * 5u / 4u);
    sim_nwp::post_event_job(
        [event, generation]() mutable {
          Controller& c = sim_nwp::ble();
          rsi_ble_on_le_more_data_req_t callback;
          {
            std::lock_guard<std::mutex> lock(c.mutex);
            if (c.generation != generation || !c.connection) {
              return;
            }
            // The guard keeps the count from wrapping below zero.
            if (c.connection->buffers_in_flight > 0) {
              c.connection->buffers_in_flight--;
            }
            callback = c.callbacks.more_data;
          }
          if (callback != nullptr) {
            callback(&event);
          }
        },
        interval_ms);
  }
  return RSI_SUCCESS;
}

}  // namespace

extern "C" int32_t rsi_ble_notify_value(uint8_t* dev_addr,
                                        uint16_t handle,
                                        uint16_t data_len,
                                        uint8_t* p_data) {
  return send_value(dev_addr, handle, data_len, p_data, false);
}

extern "C" int32_t rsi_ble_indicate_value(uint8_t* dev_addr,
                                          uint16_t handle,
                                          uint16_t data_len,
                                          uint8_t* p_data) {
  return send_value(dev_addr, handle, data_len, p_data, true);
}

// Answers the central's indication, once for each indication it sent.
extern "C" int32_t rsi_ble_indicate_confirm(uint8_t* dev_addr) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, dev_addr, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (!connection->peer_indication_pending) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  connection->peer_indication_pending = false;
  sim_nwp::send(c, sim_ble::kCidAtt, {sim_ble::kAttHandleValueCfm});
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_gatt_write_response(uint8_t* dev_addr, uint8_t type) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, dev_addr, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // Type 0 sends a Write Response, type 1 an Execute Write Response.
  if (type > 1) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (!connection->write_pending) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  // Cleared first, so on_att accepts the central's next request.
  connection->write_pending = false;
  sim_nwp::send(
      c,
      sim_ble::kCidAtt,
      {type == 0 ? uint8_t{sim_ble::kAttWriteRsp} : uint8_t{sim_ble::kAttExecuteWriteRsp}});
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_set_wo_resp_notify_buf_info(uint8_t* dev_addr,
                                                       uint8_t buf_mode,
                                                       uint8_t buf_cnt) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, dev_addr, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // Mode 0 ignores buf_cnt; mode 1 needs 1 to kMaxBuffers. The count in flight is kept across
  // changes.
  if (buf_mode > 1 || (buf_mode == 1 && (buf_cnt == 0 || buf_cnt > sim_nwp::kMaxBuffers))) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  connection->buffer_mode = buf_mode;
  connection->buffers = buf_cnt;
  return RSI_SUCCESS;
}

// ---- Security manager ----

extern "C" int32_t rsi_ble_smp_pair_response(uint8_t* remote_dev_address,
                                             uint8_t io_capability,
                                             uint8_t mitm_req) {
  // Continues the pairing the firmware was asked about; refused when no responder exists or
  // respond finds it not waiting for this answer.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (io_capability > RSI_BLE_SMP_IO_KEYBOARD_DISPLAY) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (!connection->smp) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  std::optional<sim_ble::SmpResponder::Output> out =
      connection->smp->respond(io_capability, mitm_req != 0);
  if (!out) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  sim_nwp::apply_smp(c, *out);
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_ltk_req_reply(uint8_t* remote_dev_address,
                                         uint8_t reply_type,
                                         const uint8_t* ltk) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  Connection* connection;
  const int32_t status = sim_nwp::connection_call(c, remote_dev_address, &connection);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // Only a request from on_encryption_request can be answered, and only once: it is cleared before
  // the reply is handled.
  if (!connection->key_request) {
    return RSI_ERROR_BT_COMMAND_DISALLOWED;
  }
  // Bit 0 of reply_type makes the reply positive; bit 7 marks the key as from Secure Connections.
  const bool positive = (reply_type & 0x01) != 0;
  if (positive && ltk == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  const sim_nwp::PendingKeyRequest request = *connection->key_request;
  connection->key_request.reset();
  // A negative reply tells the central the key is missing; the link stays up and the firmware gets
  // no event.
  if (!positive) {
    sim_ble::air_to_central_encryption_change(
        connection->id, sim_ble::kErrorPinOrKeyMissing, false);
    return RSI_SUCCESS;
  }
  Key key;
  memcpy(key.data(), ltk, key.size());
  // The firmware's key must equal the central's; otherwise the link ends with a MIC failure, and
  // the call still succeeds.
  if (key != request.ltk) {
    sim_nwp::mic_failure(c);
    return RSI_SUCCESS;
  }
  sim_nwp::encrypt(c, key, request.ediv, request.rand, (reply_type & 0x80) != 0);
  return RSI_SUCCESS;
}

// Used by pairings that start afterwards and by security-keys events; advertising RPAs come from
// the resolving-list entries instead.
extern "C" int32_t rsi_ble_set_local_irk_value(uint8_t* l_irk) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (l_irk == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  memcpy(c.local_irk.data(), l_irk, c.local_irk.size());
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_resolvlist(uint8_t process_type,
                                      uint8_t remote_dev_addr_type,
                                      uint8_t* remote_dev_address,
                                      uint8_t* peer_irk,
                                      uint8_t* local_irk) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  // Clearing needs no address.
  if (process_type == RSI_BLE_CLEAR_RESOLVE_LIST) {
    c.resolving_list.clear();
    return RSI_SUCCESS;
  }
  if (remote_dev_address == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  if (process_type == RSI_BLE_REMOVE_FROM_RESOLVE_LIST) {
    sim_nwp::ResolvingEntry* entry =
        sim_nwp::find_entry(c, remote_dev_addr_type, remote_dev_address);
    if (entry == nullptr) {
      return RSI_ERROR_BT_INVALID_PARAMETERS;
    }
    // The index comes from the entry's offset in the vector's storage.
    c.resolving_list.erase(c.resolving_list.begin() + (entry - c.resolving_list.data()));
    return RSI_SUCCESS;
  }
  if (process_type != RSI_BLE_ADD_TO_RESOLVE_LIST) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  if (peer_irk == nullptr || local_irk == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  // The identity keeps only the low bit of the given type.
  sim_nwp::ResolvingEntry entry;
  entry.identity.type = remote_dev_addr_type & 1;
  memcpy(entry.identity.bytes.data(), remote_dev_address, 6);
  memcpy(entry.peer_irk.data(), peer_irk, 16);
  memcpy(entry.local_irk.data(), local_irk, 16);
  sim_nwp::ResolvingEntry* existing =
      sim_nwp::find_entry(c, remote_dev_addr_type, remote_dev_address);
  // An identity already listed is overwritten in place, even with the list full, and its privacy
  // mode returns to network privacy.
  if (existing != nullptr) {
    *existing = entry;
    return RSI_SUCCESS;
  }
  if (c.resolving_list.size() >= sim_nwp::kResolvingListSize) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  c.resolving_list.push_back(entry);
  return RSI_SUCCESS;
}

// Reports the capacity, not the number of entries.
extern "C" int32_t rsi_ble_get_resolving_list_size(uint8_t* resp) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (resp == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  *resp = sim_nwp::kResolvingListSize;
  return RSI_SUCCESS;
}

// enable must be 0 or 1 and tout 1 to 3600 seconds. A new timeout applies at the next advertising
// poll, measured from when the current addresses were made.
extern "C" int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (enable > 1 || tout == 0 || tout > 3600) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  c.resolution = enable == 1;
  c.rpa_timeout_s = tout;
  return RSI_SUCCESS;
}

extern "C" int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type,
                                            uint8_t* remote_dev_address,
                                            uint8_t privacy_mode) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t status = sim_nwp::ready(c);
  if (status != RSI_SUCCESS) {
    return status;
  }
  if (remote_dev_address == nullptr) {
    return static_cast<int32_t>(SL_STATUS_NULL_POINTER);
  }
  sim_nwp::ResolvingEntry* entry = sim_nwp::find_entry(c, remote_dev_addr_type, remote_dev_address);
  // The identity must already be listed, and modes above device privacy are refused.
  if (entry == nullptr || privacy_mode > RSI_BLE_DEVICE_PRIVACY_MODE) {
    return RSI_ERROR_BT_INVALID_PARAMETERS;
  }
  entry->privacy_mode = privacy_mode;
  return RSI_SUCCESS;
}

// ---- Callbacks ----

extern "C" void rsi_ble_gap_register_callbacks(
    rsi_ble_on_adv_report_event_t ble_on_adv_report_event,
    rsi_ble_on_connect_t ble_on_conn_status_event,
    rsi_ble_on_disconnect_t ble_on_disconnect_event,
    rsi_ble_on_phy_update_complete_t ble_on_phy_update_complete_event,
    rsi_ble_on_data_length_update_t ble_on_data_length_update_event,
    rsi_ble_on_enhance_connect_t ble_on_enhance_conn_status_event,
    rsi_ble_on_directed_adv_report_event_t ble_on_directed_adv_report_event,
    rsi_ble_on_conn_update_complete_t ble_on_conn_update_complete_event) {
  // Replaces only this group, null pointers included; ble_boot clears every group, so registration
  // comes after boot.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.callbacks.adv_report = ble_on_adv_report_event;
  c.callbacks.connect = ble_on_conn_status_event;
  c.callbacks.disconnect = ble_on_disconnect_event;
  c.callbacks.phy_update = ble_on_phy_update_complete_event;
  c.callbacks.data_length = ble_on_data_length_update_event;
  c.callbacks.enhanced_connect = ble_on_enhance_conn_status_event;
  c.callbacks.directed_report = ble_on_directed_adv_report_event;
  c.callbacks.conn_update = ble_on_conn_update_complete_event;
}

extern "C" void rsi_ble_gap_extended_register_callbacks(
    rsi_ble_on_remote_features_t ble_on_remote_features_event,
    rsi_ble_on_le_more_data_req_t ble_on_le_more_data_req_event) {
  // Replaces the remote-features and more-data slots only.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.callbacks.remote_features = ble_on_remote_features_event;
  c.callbacks.more_data = ble_on_le_more_data_req_event;
}

extern "C" void rsi_ble_smp_register_callbacks(
    rsi_ble_on_smp_request_t ble_on_smp_request_event,
    rsi_ble_on_smp_response_t ble_on_pairing_response_event,
    rsi_ble_on_smp_passkey_t ble_on_smp_passkey_event,
    rsi_ble_on_smp_failed_t ble_on_smp_fail_event,
    rsi_ble_on_encrypt_started_t ble_on_smp_encrypt_started,
    rsi_ble_on_le_ltk_req_event_t ble_on_le_ltk_req_event,
    rsi_ble_on_le_security_keys_t ble_on_le_security_keys_event,
    rsi_ble_on_smp_response_t ble_on_smp_response_event,
    rsi_ble_on_sc_method_t ble_on_sc_method_event) {
  // Replaces the security manager's group, null pointers included.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.callbacks.smp_request = ble_on_smp_request_event;
  c.callbacks.pairing_response = ble_on_pairing_response_event;
  c.callbacks.passkey = ble_on_smp_passkey_event;
  c.callbacks.smp_failed = ble_on_smp_fail_event;
  c.callbacks.encrypt_started = ble_on_smp_encrypt_started;
  c.callbacks.ltk_request = ble_on_le_ltk_req_event;
  c.callbacks.security_keys = ble_on_le_security_keys_event;
  c.callbacks.smp_response = ble_on_smp_response_event;
  c.callbacks.sc_method = ble_on_sc_method_event;
}

extern "C" void rsi_ble_gatt_register_callbacks(
    rsi_ble_on_gatt_write_event_t ble_on_gatt_write_event,
    rsi_ble_on_mtu_event_t ble_on_mtu_event,
    rsi_ble_on_event_indication_confirmation_t ble_on_indication_confirmation_event) {
  // Replaces the GATT group, null pointers included.
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.callbacks.gatt_write = ble_on_gatt_write_event;
  c.callbacks.mtu = ble_on_mtu_event;
  c.callbacks.indication_confirmation = ble_on_indication_confirmation_event;
}

// Copy taken under the mutex; the counters restart at each boot.
extern "C" void sim_ble_get_counters(SimBleCounters* counters) {
  Controller& c = sim_nwp::ble();
  std::lock_guard<std::mutex> lock(c.mutex);
  *counters = c.counters;
}
