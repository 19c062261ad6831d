// The simulated station. The network processor's own work (scan, rejoin, reports) runs as jobs
// on the SDK's event thread, a kernel task that calls the firmware's callbacks; received frames
// go to the firmware's hook on the SDK's receive thread. Host threads (the TAP reader, the board
// connector) wake those tasks through the network processor's interrupt, as the chip does.
#include "station.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "FreeRTOS.h"
#include "nwp_i.h"
#include "sim_core.h"
#include "sim_nwp.h"
#include "sl_si91x_host_interface.h"
#include "task.h"
#include "world.h"

// Supplied by the firmware; a build without a network layer drops received frames.
extern "C" sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface,
                                                        sl_wifi_buffer_t* buffer)
    __attribute__((weak));

// Holds an SDK receive buffer: the receive descriptor, then the frame.
// sl_si91x_host_get_buffer_data reads it.
struct sl_wifi_buffer {
  std::vector<uint8_t> bytes;
};

// The 2.4 GHz bitmap 0xFFFF sets bits 0 to 15. The scan job tests bit channel−1, so this bitmap
// passes channels 1 to 16.
extern "C" const sl_wifi_scan_configuration_t default_wifi_scan_configuration = {
    .type = SL_WIFI_SCAN_TYPE_ACTIVE,
    .flags = 0,
    .periodic_scan_interval = 0,
    .channel_bitmap_2g4 = 0xFFFF,
    .channel_bitmap_5g = {0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF,
                          0xFFFFFFFF},
    .lp_mode = 0,
};

namespace sim_nwp {

namespace {

// The network processor's interrupt towards the application core.
constexpr uint32_t kNwpException = 16 + 74;
// Delay before a scan's results are posted to the event task.
constexpr uint32_t kScanMs = 600;
// How long sl_wifi_connect blocks its caller before the access point answers.
constexpr uint32_t kAssociationMs = 80;
// Delay from losing an association to the first rejoin attempt.
constexpr uint32_t kFirstRejoinMs = 1000;
// Frames kept for the receive task; any beyond this are counted in rx_dropped and discarded.
constexpr size_t kRxQueueFrames = 64;
// Upper bound on frame length for sending and for frames taken from the LAN; 14 is the lower
// bound.
constexpr size_t kMaxFrame = 1514;
constexpr uint8_t kStateAssociated = 0x80;
constexpr uint8_t kStateNotAssociated = 0x90;

// The steady clock cannot go backwards, so the due times of jobs posted in turn never decrease.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A kernel task that runs jobs when they are due.
class SdkTask {
 public:
  // Calling it again does nothing, so station_boot may run on every boot.
  void start(const char* name) {
    if (handle_ != nullptr) {
      return;
    }
    handle_ = xTaskCreateStatic(body, name, kStackWords, this, 17, stack_, &tcb_);
  }

  // Any thread (kernel task or host thread); never from an interrupt handler.
  void post(std::function<void()> job, uint32_t delay_ms = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The key is (due time, sequence). The map runs the earliest job first, and the sequence
      // keeps jobs that fall due in the same millisecond in the order they were posted.
      jobs_.emplace(std::make_pair(now_ms() + delay_ms, sequence_++), std::move(job));
    }
    // Wakes the task so it recomputes its wait; a new job may be due before the one it was
    // sleeping for.
    wake();
  }

  // Drops only pending jobs; a job already taken by body() still runs to its end.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.clear();
  }

  // Notifies from interrupt context through the network processor's interrupt, so host threads can
  // wake a kernel task. Before start() there is no handle: jobs queue up and run once the task
  // starts.
  void wake() {
    if (handle_ != nullptr) {
      sim_core_run_as_handler(kNwpException, give, handle_);
    }
  }

 private:
  static constexpr uint32_t kStackWords = 1024;

  static void give(void* handle) {
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(static_cast<TaskHandle_t>(handle), &woken);
    (void)woken;
  }

  // Takes the earliest job if it is due and runs it outside the lock, so jobs may post further
  // jobs without deadlocking. Otherwise it sleeps until the next due time, or forever when the map
  // is empty. A notification from wake() ends the sleep early.
  static void body(void* context) {
    auto* self = static_cast<SdkTask*>(context);
    for (;;) {
      std::function<void()> job;
      TickType_t wait = portMAX_DELAY;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (!self->jobs_.empty()) {
          const uint64_t now = now_ms();
          auto first = self->jobs_.begin();
          if (first->first.first <= now) {
            job = std::move(first->second);
            self->jobs_.erase(first);
          } else {
            wait = static_cast<TickType_t>(first->first.first - now);
          }
        }
      }
      if (job) {
        job();
        continue;
      }
      // pdTRUE clears the notification count, so several wakes before this point cost only one
      // extra pass.
      ulTaskNotifyTake(pdTRUE, wait);
    }
  }

  std::mutex mutex_;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> jobs_;
  uint64_t sequence_ = 0;
  TaskHandle_t handle_ = nullptr;
  // The stack and control block belong to the object, which is never freed, so the static task
  // always has valid memory.
  StackType_t stack_[kStackWords];
  StaticTask_t tcb_;
};

// kRejoining means the association was lost and rejoin jobs are retrying it; kIdle means no join
// is active.
enum class Link { kIdle, kAssociated, kRejoining };

struct Station {
  std::mutex mutex;
  bool booted = false;
  // station_reset restores these same values.
  sl_wifi_advanced_client_configuration_t advanced{0xFFFFFFFF, 5, 40, 0};
  // Indexed by event group; a null entry means events of that group are dropped.
  sl_wifi_callback_function_t callbacks[SL_WIFI_EVENT_GROUP_COUNT] = {};
  void* callback_args[SL_WIFI_EVENT_GROUP_COUNT] = {};
  // Set while a scan job is pending. A second scan is refused meanwhile, and station_shutdown
  // clears it so the job throws its results away.
  bool scanning = false;
  // Results of the last completed scan, read by sl_wifi_get_stored_scan_results.
  std::vector<sl_wifi_extended_scan_result_t> stored;
  Link link = Link::kIdle;
  uint64_t generation = 0;  // every change of the association; stale jobs compare it
  AccessPoint ap;           // the joined access point as it was at the join
  sl_wifi_security_t client_security = SL_WIFI_OPEN;
  // The credential read at the join, reused by every rejoin.
  std::string key;
  // Rejoin attempts since the last loss; lose_link resets it.
  uint32_t rejoin_attempts = 0;
  // Frames waiting for the receive task, capped at kRxQueueFrames and emptied whenever the link is
  // lost or left.
  std::deque<std::vector<uint8_t>> rx;
  std::condition_variable rx_taken;  // a frame left `rx`
  SimNwpStationCounters counters{};
};

// Created on first use and never destroyed, so tasks and host threads can reach it at any time.
Station& station() {
  static Station* s = new Station;
  return *s;
}

SdkTask& event_task() {
  static SdkTask* t = new SdkTask;
  return *t;
}

SdkTask& rx_task() {
  static SdkTask* t = new SdkTask;
  return *t;
}

// Whether the booted operating mode has a station (not the transmit test, not a lone access
// point).
bool runs_client(const State& s) {
  switch (s.configuration.boot_config.oper_mode) {
    case SL_SI91X_CLIENT_MODE:
    case SL_SI91X_ENTERPRISE_CLIENT_MODE:
    case SL_SI91X_CONCURRENT_MODE:
      return true;
    default:
      return false;
  }
}

// Ethernet marks group (multicast and broadcast) addresses by the low bit of the first octet of
// the destination address.
bool is_group(const uint8_t* mac) { return (mac[0] & 0x01) != 0; }

// Returns command_status's failure as it is; otherwise the booted mode must run Wi-Fi with a
// station, else NOT_SUPPORTED.
sl_status_t ready() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const sl_status_t status = command_status(s);
  if (status != SL_STATUS_OK) {
    return status;
  }
  return runs_wifi(s) && runs_client(s) ? SL_STATUS_OK : SL_STATUS_NOT_SUPPORTED;
}

// ready(), for a call on `interface`, which must be the client's.
sl_status_t client_ready(sl_wifi_interface_t interface) {
  const sl_status_t status = ready();
  if (status != SL_STATUS_OK) {
    return status;
  }
  return (interface & SL_WIFI_CLIENT_INTERFACE) != 0 ? SL_STATUS_OK : SL_STATUS_NOT_SUPPORTED;
}

// Takes the State mutex. deliver_to_station calls this while holding the Station mutex, so this
// file takes Station before State, never the reverse.
sl_mac_address_t station_mac() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.identity.wifi_mac;
}

// Runs on the event task: hands a module-state report to the statistics callback.
void report_module_state(uint8_t state_code, uint8_t reason, const AccessPoint& ap) {
  sl_wifi_callback_function_t callback;
  void* arg;
  {
    Station& st = station();
    std::lock_guard<std::mutex> lock(st.mutex);
    callback = st.callbacks[SL_WIFI_STATS_RESPONSE_EVENTS];
    arg = st.callback_args[SL_WIFI_STATS_RESPONSE_EVENTS];
    st.counters.module_state_reports++;
  }
  if (callback == nullptr) {
    return;
  }
  sl_wifi_module_state_stats_response_t report{};
  report.timestamp = static_cast<uint32_t>(now_ms());
  report.state_code = state_code;
  report.reason_code = reason;
  report.channel = ap.channel;
  report.rssi = static_cast<uint8_t>(-ap.rssi);
  memcpy(report.bssid, ap.bssid, 6);
  callback(SL_WIFI_STATS_MODULE_STATE_EVENT, &report, sizeof(report), arg);
}

// The access point is captured by value, so later changes to st.ap do not alter a report already
// posted. Reports posted in turn arrive in that order, because their due times never decrease and
// ties fall back to the sequence.
void post_report(uint8_t state_code, uint8_t reason, const AccessPoint& ap) {
  event_task().post([=] { report_module_state(state_code, reason, ap); });
}

// Whether an access point of security `ap` admits a client of security `client`. For example, a
// WPA3 transition network admits a WPA2 client, but a WPA2 network refuses a WPA3 client.
bool security_accepts(sl_wifi_security_t ap, sl_wifi_security_t client) {
  switch (ap) {
    case SL_WIFI_OPEN:
      return client == SL_WIFI_OPEN;
    case SL_WIFI_WEP:
      return client == SL_WIFI_WEP;
    case SL_WIFI_WPA:
      return client == SL_WIFI_WPA || client == SL_WIFI_WPA_WPA2_MIXED;
    case SL_WIFI_WPA2:
      return client == SL_WIFI_WPA2 || client == SL_WIFI_WPA_WPA2_MIXED;
    case SL_WIFI_WPA_WPA2_MIXED:
      return client == SL_WIFI_WPA || client == SL_WIFI_WPA2 || client == SL_WIFI_WPA_WPA2_MIXED;
    case SL_WIFI_WPA3:
      return client == SL_WIFI_WPA3 || client == SL_WIFI_WPA3_TRANSITION;
    case SL_WIFI_WPA3_TRANSITION:
      return client == SL_WIFI_WPA2 || client == SL_WIFI_WPA_WPA2_MIXED || client == SL_WIFI_WPA3 ||
             client == SL_WIFI_WPA3_TRANSITION;
    default:
      return false;  // enterprise networks need an enterprise client
  }
}

// The status for the SDK caller, the reason for the report, and the access point for the report's
// channel, BSSID and rssi.
struct JoinResult {
  sl_status_t status;
  uint8_t reason;  // of the not-associated report
  AccessPoint ap;
};

// What the access point named `ssid` answers to a station with this security and key.
JoinResult try_join(const std::string& ssid, sl_wifi_security_t security, const std::string& key) {
  std::optional<AccessPoint> ap = world().find(ssid);
  if (!ap) {
    AccessPoint none;
    none.ssid = ssid;
    none.rssi = -100;
    return {SL_STATUS_SI91X_NO_AP_FOUND, 3, none};
  }
  if (!security_accepts(ap->security, security)) {
    return {SL_STATUS_SI91X_AUTHENTICATION_FAILED, 2, *ap};
  }
  // A wrong WEP key is refused at authentication (reason 2), not at a handshake.
  if (ap->security == SL_WIFI_WEP && key != ap->passphrase) {
    return {SL_STATUS_SI91X_AUTHENTICATION_FAILED, 2, *ap};
  }
  if (ap->security != SL_WIFI_OPEN && ap->security != SL_WIFI_WEP && key != ap->passphrase) {
    return {SL_STATUS_SI91X_HANDSHAKE_FAILED, 8, *ap};
  }
  return {SL_STATUS_OK, 0, *ap};
}

// Declared here because rejoin and schedule_rejoin post each other.
void schedule_rejoin(uint64_t generation, uint32_t delay_ms);

// Event task: one rejoin attempt of the association lost in `generation`.
void rejoin(uint64_t generation) {
  Station& st = station();
  std::string ssid;
  sl_wifi_security_t security;
  std::string key;
  uint32_t interval_ms;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.link != Link::kRejoining || st.generation != generation) {
      return;
    }
    st.rejoin_attempts++;
    // 0xFFFFFFFF means no limit. Otherwise, with a limit of 3, the fourth call ends the rejoin
    // with a reason 3 report.
    if (st.advanced.max_retry_attempts != 0xFFFFFFFF &&
        st.rejoin_attempts > st.advanced.max_retry_attempts) {
      st.link = Link::kIdle;
      st.generation++;
      AccessPoint ap = st.ap;
      post_report(kStateNotAssociated, 3, ap);
      return;
    }
    ssid = st.ap.ssid;
    security = st.client_security;
    key = st.key;
    // The interval is in seconds: 5 gives a retry every 5000 ms, and 0 falls back to 1000 ms
    // below.
    interval_ms = st.advanced.scan_interval * 1000;
  }
  const JoinResult result = try_join(ssid, security, key);
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.link != Link::kRejoining || st.generation != generation) {
    return;
  }
  if (result.status == SL_STATUS_SI91X_NO_AP_FOUND) {
    // Keep trying quietly.
    schedule_rejoin(generation, interval_ms == 0 ? 1000 : interval_ms);
    return;
  }
  // Bumped before either outcome, so any other pending rejoin for the old generation is ignored.
  st.generation++;
  if (result.status == SL_STATUS_OK) {
    st.link = Link::kAssociated;
    st.ap = result.ap;
    st.counters.associations++;
    post_report(kStateAssociated, 0, result.ap);
    return;
  }
  // The access point refuses the stored credentials: the rejoin ends.
  st.link = Link::kIdle;
  post_report(kStateNotAssociated, result.reason, result.ap);
}

void schedule_rejoin(uint64_t generation, uint32_t delay_ms) {
  event_task().post([generation] { rejoin(generation); }, delay_ms);
}

// The association is lost (the caller holds the station's mutex).
void lose_link(Station& st, uint8_t reason) {
  st.link = Link::kRejoining;
  st.generation++;
  st.rejoin_attempts = 0;
  st.rx.clear();
  post_report(kStateNotAssociated, reason, st.ap);
  schedule_rejoin(st.generation, kFirstRejoinMs);
}

// Event task: the access point of `generation` has not been heard for the beacon time-out.
void check_beacons(uint64_t generation) {
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.link != Link::kAssociated || st.generation != generation) {
    return;
  }
  std::optional<AccessPoint> ap = world().find_bssid(st.ap.bssid);
  if (!ap || ap->ssid != st.ap.ssid) {
    // Reason 1 is the beacon loss; rejoins follow through lose_link.
    lose_link(st, 1);
  }
}

// Event task: the world changed; see what the association makes of it.
void evaluate_world() {
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.link != Link::kAssociated) {
    return;
  }
  std::optional<AccessPoint> ap = world().find_bssid(st.ap.bssid);
  if (!ap || ap->ssid != st.ap.ssid) {
    // Gone: noticed when the beacons have been missing long enough.
    const uint32_t timeout_ms = st.advanced.beacon_missed_count * 1024 / 10;
    const uint64_t generation = st.generation;
    event_task().post([generation] { check_beacons(generation); }, timeout_ms);
    return;
  }
  // Any other change, such as rssi, keeps the link; sl_wifi_get_signal_strength reads the rssi
  // live.
  if (ap->security != st.ap.security || ap->passphrase != st.ap.passphrase) {
    // The access point restarts with its new settings and drops its stations.
    st.ap = *ap;
    // The rejoin reuses the stored key, so after a passphrase change it fails with reason 8 unless
    // the key matches the new passphrase.
    lose_link(st, 16);
  }
}

// Queues a frame while associated, if it is group-addressed or addressed to this station's MAC,
// and posts one receive job per queued frame.
void deliver_to_station(const uint8_t* frame, size_t size) {
  Station& st = station();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.link != Link::kAssociated) {
      return;
    }
    const sl_mac_address_t mac = station_mac();
    if (!is_group(frame) && memcmp(frame, mac.octet, 6) != 0) {
      return;
    }
    if (st.rx.size() >= kRxQueueFrames) {
      st.counters.rx_dropped++;
      return;
    }
    st.rx.emplace_back(frame, frame + size);
  }
  rx_task().post([] {
    std::vector<uint8_t> frame;
    {
      Station& s = station();
      std::lock_guard<std::mutex> lock(s.mutex);
      // Empty when lose_link or a disconnect cleared the queue after this job was posted.
      if (s.rx.empty()) {
        return;
      }
      frame = std::move(s.rx.front());
      s.rx.pop_front();
      s.counters.rx_frames++;
      // Wakes station_wait_rx_room, which waits for the queue to shrink.
      s.rx_taken.notify_all();
    }
    // The frame is already counted in rx_frames; with no firmware hook it goes no further.
    if (sl_si91x_host_process_data_frame == nullptr) {
      return;
    }
    sl_wifi_buffer buffer;
    // The descriptor's first two bytes carry the frame length in host byte order, and the frame is
    // zero-padded to at least 60 bytes. A 42-byte frame gives descriptor + 60 bytes with 42 in the
    // length field.
    buffer.bytes.assign(SL_SI91X_RX_DESCRIPTOR_SIZE + std::max<size_t>(frame.size(), 60), 0);
    const uint16_t length = static_cast<uint16_t>(frame.size());
    memcpy(buffer.bytes.data(), &length, sizeof(length));
    memcpy(buffer.bytes.data() + SL_SI91X_RX_DESCRIPTOR_SIZE, frame.data(), frame.size());
    sl_si91x_host_process_data_frame(SL_WIFI_CLIENT_INTERFACE, &buffer);
  });
}

}  // namespace

// Both tasks start once and keep running across shutdowns and resets.
void station_boot() {
  event_task().start("si91x_event");
  rx_task().start("si91x_rx");
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.booted = true;
}

// The generation bump makes pending rejoin and beacon jobs stale, and clearing `scanning` makes a
// pending scan drop its results. Callbacks and settings are kept.
void station_shutdown() {
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.booted = false;
  st.link = Link::kIdle;
  st.generation++;
  st.scanning = false;
  st.stored.clear();
  st.rx.clear();
}

// Besides shutting down, drops queued jobs and restores the default settings, callbacks and
// counters.
void station_reset() {
  station_shutdown();
  event_task().clear();
  rx_task().clear();
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.advanced = {0xFFFFFFFF, 5, 40, 0};
  for (auto& callback : st.callbacks) {
    callback = nullptr;
  }
  st.counters = {};
}

void station_receive_from_lan(const uint8_t* frame, size_t size) {
  // 14 bytes is the Ethernet header; shorter or oversized frames are ignored without being
  // counted.
  if (size < 14 || size > kMaxFrame) {
    return;
  }
  {
    Station& st = station();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Counted even if deliver_to_station then drops the frame.
    st.counters.lan_to_station++;
  }
  deliver_to_station(frame, size);
}

// Returns when fewer than `frames` frames are queued or after one second, whichever comes first.
void station_wait_rx_room(size_t frames) {
  Station& st = station();
  std::unique_lock<std::mutex> lock(st.mutex);
  // Bounded: a queue that nobody empties any more (a reset) must not hold the LAN for ever.
  st.rx_taken.wait_for(lock, std::chrono::seconds(1), [&] { return st.rx.size() < frames; });
}

// Deferred to the event task, so the evaluation runs in order with the rejoin and beacon jobs.
void world_changed() { event_task().post(evaluate_world); }

void post_event_job(std::function<void()> job, uint32_t delay_ms) {
  event_task().post(std::move(job), delay_ms);
}

// Returns the group's callback and passes its argument out through `arg`.
sl_wifi_callback_function_t event_callback(sl_wifi_event_group_t group, void** arg) {
  Station& st = station();
  std::lock_guard<std::mutex> lock(st.mutex);
  *arg = st.callback_args[group];
  return st.callbacks[group];
}

}  // namespace sim_nwp

using sim_nwp::Link;
using sim_nwp::Station;

extern "C" sl_status_t sl_wifi_set_advanced_client_configuration(
    sl_wifi_interface_t interface, const sl_wifi_advanced_client_configuration_t* configuration) {
  if (configuration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::client_ready(interface); status != SL_STATUS_OK) {
    return status;
  }
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  // Read at the next rejoin attempt and the next world evaluation; a rejoin already scheduled
  // keeps its delay.
  st.advanced = *configuration;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_set_callback(sl_wifi_event_group_t group,
                                            sl_wifi_callback_function_t function,
                                            void* optional_arg) {
  if (group < 0 || group >= SL_WIFI_EVENT_GROUP_COUNT) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  // A null function turns the group's events off.
  st.callbacks[group] = function;
  st.callback_args[group] = optional_arg;
  return SL_STATUS_OK;
}

// Returns IN_PROGRESS at once. After kScanMs the event task builds the results, stores them, and
// calls the scan callback. Only one scan may be pending.
extern "C" sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface,
                                          const sl_wifi_ssid_t* optional_ssid,
                                          const sl_wifi_scan_configuration_t* configuration) {
  if (configuration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::client_ready(interface); status != SL_STATUS_OK) {
    return status;
  }
  std::string only;
  if (optional_ssid != nullptr) {
    only.assign(reinterpret_cast<const char*>(optional_ssid->value),
                std::min<size_t>(optional_ssid->length, 32));
  }
  const uint16_t channels = configuration->channel_bitmap_2g4;
  Station& st = sim_nwp::station();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.scanning) {
      return SL_STATUS_SI91X_SCAN_NOT_POSSIBLE;
    }
    st.scanning = true;
    st.counters.scans++;
  }
  sim_nwp::event_task().post(
      [only, channels] {
        std::vector<sim_nwp::AccessPoint> aps = sim_nwp::world().snapshot();
        // Strongest first; stable, so access points of equal rssi keep their world order.
        std::stable_sort(
            aps.begin(), aps.end(), [](const auto& a, const auto& b) { return a.rssi > b.rssi; });
        std::vector<sl_wifi_extended_scan_result_t> results;
        for (const sim_nwp::AccessPoint& ap : aps) {
          // Channel 6 is tested against bit 5 (0x20) of the 2.4 GHz bitmap.
          if ((!only.empty() && ap.ssid != only) || (channels & (1U << (ap.channel - 1))) == 0) {
            continue;
          }
          sl_wifi_extended_scan_result_t r{};
          r.rf_channel = ap.channel;
          r.security_mode = static_cast<uint8_t>(ap.security);
          r.rssi = static_cast<uint8_t>(-ap.rssi);
          r.network_type = 1;
          memcpy(r.ssid, ap.ssid.data(), std::min<size_t>(ap.ssid.size(), 32));
          memcpy(r.bssid, ap.bssid, 6);
          results.push_back(r);
        }
        sl_wifi_callback_function_t callback;
        void* arg;
        Station& s = sim_nwp::station();
        {
          std::lock_guard<std::mutex> lock(s.mutex);
          if (!s.scanning) {
            return;  // shut down meanwhile
          }
          s.scanning = false;
          // Stored before the callback runs, so the callback can fetch them with
          // sl_wifi_get_stored_scan_results.
          s.stored = results;
          callback = s.callbacks[SL_WIFI_SCAN_RESULT_EVENTS];
          arg = s.callback_args[SL_WIFI_SCAN_RESULT_EVENTS];
        }
        if (callback == nullptr) {
          return;
        }
        // An empty result is reported as a failed scan, with NO_AP_FOUND as the payload.
        if (results.empty()) {
          sl_status_t status = SL_STATUS_SI91X_NO_AP_FOUND;
          callback(SL_WIFI_SCAN_RESULT_EVENT | SL_WIFI_EVENT_FAIL_INDICATION,
                   &status,
                   sizeof(status),
                   arg);
          return;
        }
        callback(SL_WIFI_SCAN_RESULT_EVENT,
                 results.data(),
                 static_cast<uint32_t>(results.size() * sizeof(results[0])),
                 arg);
      },
      sim_nwp::kScanMs);
  return SL_STATUS_IN_PROGRESS;
}

extern "C" sl_status_t sl_wifi_get_stored_scan_results(
    sl_wifi_interface_t interface, sl_wifi_extended_scan_result_parameters_t* parameters) {
  if (parameters == nullptr || parameters->scan_results == nullptr ||
      parameters->result_count == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::client_ready(interface); status != SL_STATUS_OK) {
    return status;
  }
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  uint16_t count = 0;
  for (const sl_wifi_extended_scan_result_t& r : st.stored) {
    if (count >= parameters->array_length) {
      break;
    }
    // A zero filter, or a null name, is not applied. The rssi values are magnitudes: a filter of
    // 60 keeps an access point at −55 (55) and drops one at −70 (70).
    if ((parameters->channel_filter != 0 && r.rf_channel != parameters->channel_filter) ||
        (parameters->security_mode_filter != 0 &&
         r.security_mode != parameters->security_mode_filter) ||
        (parameters->rssi_filter != 0 && r.rssi > parameters->rssi_filter) ||
        (parameters->network_name_filter != nullptr &&
         strncmp(reinterpret_cast<const char*>(r.ssid), parameters->network_name_filter, 34) !=
             0)) {
      continue;
    }
    // Stops once array_length results are written; the count written is the number of matches
    // copied, not the total.
    parameters->scan_results[count++] = r;
  }
  *parameters->result_count = count;
  return SL_STATUS_OK;
}

extern "C" void sli_wifi_flush_scan_results_database(void) {
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.stored.clear();
}

extern "C" sl_status_t sl_wifi_connect(sl_wifi_interface_t interface,
                                       const sl_wifi_client_configuration_t* configuration,
                                       uint32_t timeout_ms) {
  (void)timeout_ms;  // a simulated join answers well within any limit
  if (configuration == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::ready(); status != SL_STATUS_OK) {
    return status;
  }
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0 || configuration->ssid.length > 32) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  Station& st = sim_nwp::station();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // A rejoin in progress does not block a join; only a live association does.
    if (st.link == Link::kAssociated) {
      return SL_STATUS_INVALID_STATE;  // leave the current network first
    }
    st.link = Link::kIdle;  // a join ends a rejoin in progress
    // Makes any pending rejoin or beacon job stale before the join starts.
    st.generation++;
    st.counters.join_attempts++;
  }
  const std::string ssid(reinterpret_cast<const char*>(configuration->ssid.value),
                         configuration->ssid.length);
  std::string key;
  if (configuration->security != SL_WIFI_OPEN) {
    sim_nwp::credential_get(configuration->credential_id, &key);
  }
  // Blocks the calling task with no lock held, so the event task and host threads keep running.
  vTaskDelay(pdMS_TO_TICKS(sim_nwp::kAssociationMs));
  const sim_nwp::JoinResult result = sim_nwp::try_join(ssid, configuration->security, key);
  std::lock_guard<std::mutex> lock(st.mutex);
  // Bumped again, so jobs posted during the delay are stale too.
  st.generation++;
  // A failed join leaves the link idle and starts no rejoin.
  if (result.status != SL_STATUS_OK) {
    sim_nwp::post_report(sim_nwp::kStateNotAssociated, result.reason, result.ap);
    return result.status;
  }
  st.link = Link::kAssociated;
  st.ap = result.ap;
  // Kept, with the key, for rejoins after a loss.
  st.client_security = configuration->security;
  st.key = key;
  st.counters.associations++;
  sim_nwp::post_report(sim_nwp::kStateAssociated, 0, result.ap);
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface) {
  if (const sl_status_t status = sim_nwp::client_ready(interface); status != SL_STATUS_OK) {
    return status;
  }
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  // An idle link returns without a report. A link that is rejoining ends here and reports reason
  // 6, like an associated one.
  if (st.link == Link::kIdle) {
    return SL_STATUS_OK;  // nothing to leave
  }
  st.link = Link::kIdle;
  st.generation++;
  st.rx.clear();
  sim_nwp::post_report(sim_nwp::kStateNotAssociated, 6, st.ap);
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_get_wireless_info(sl_si91x_rsp_wireless_info_t* info) {
  if (info == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::ready(); status != SL_STATUS_OK) {
    return status;
  }
  const sl_mac_address_t mac = sim_nwp::station_mac();
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.link != Link::kAssociated) {
    return SL_STATUS_NOT_READY;
  }
  *info = {};
  info->wlan_state = 1;
  info->channel_number = st.ap.channel;
  memcpy(info->ssid, st.ap.ssid.data(), std::min<size_t>(st.ap.ssid.size(), 32));
  memcpy(info->mac_address, mac.octet, 6);
  // The security the client joined with, which may differ from the access point's (WPA2 on a
  // transition network).
  info->sec_type = static_cast<uint8_t>(st.client_security);
  memcpy(info->bssid, st.ap.bssid, 6);
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi) {
  if (rssi == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::client_ready(interface); status != SL_STATUS_OK) {
    return status;
  }
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.link != Link::kAssociated) {
    return SL_STATUS_NOT_READY;
  }
  std::optional<sim_nwp::AccessPoint> ap = sim_nwp::world().find_bssid(st.ap.bssid);
  *rssi = ap ? ap->rssi : st.ap.rssi;
  return SL_STATUS_OK;
}

extern "C" sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface,
                                                   const void* data,
                                                   uint16_t data_length) {
  if (data == nullptr) {
    return SL_STATUS_NULL_POINTER;
  }
  if (const sl_status_t status = sim_nwp::ready(); status != SL_STATUS_OK) {
    return status;
  }
  // 14 to 1514 bytes: an Ethernet header up to a full frame.
  if ((interface & SL_WIFI_CLIENT_INTERFACE) == 0 || data_length < 14 ||
      data_length > sim_nwp::kMaxFrame) {
    return SL_STATUS_INVALID_PARAMETER;
  }
  const auto* frame = static_cast<const uint8_t*>(data);
  {
    Station& st = sim_nwp::station();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.link != Link::kAssociated) {
      st.counters.tx_refused++;
      return SL_STATUS_NOT_READY;
    }
    st.counters.tx_frames++;
  }
  sim_nwp::lan_send(frame, data_length);
  // The access point repeats group-addressed frames to every station of its network, the
  // sender included.
  if (sim_nwp::is_group(frame)) {
    // Delivered back through the same filter and queue as frames from the LAN.
    sim_nwp::deliver_to_station(frame, data_length);
  }
  return SL_STATUS_OK;
}

// Ignores every event and always returns OK.
extern "C" sl_status_t sl_wifi_default_event_handler(
    sl_wifi_event_t event, sl_status_t status, void* data, uint32_t data_length, void* context) {
  (void)event;
  (void)status;
  (void)data;
  (void)data_length;
  (void)context;
  return SL_STATUS_OK;
}

extern "C" void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer,
                                               uint16_t offset,
                                               uint16_t* data_length) {
  // An offset equal to the size is allowed and gives a pointer to the end with a length of 0.
  if (buffer == nullptr || offset > buffer->bytes.size()) {
    return nullptr;
  }
  if (data_length != nullptr) {
    *data_length = static_cast<uint16_t>(buffer->bytes.size() - offset);
  }
  return buffer->bytes.data() + offset;
}

// A copy taken under the lock, so the counters are consistent with one another.
extern "C" void sim_nwp_get_station_counters(SimNwpStationCounters* counters) {
  Station& st = sim_nwp::station();
  std::lock_guard<std::mutex> lock(st.mutex);
  *counters = st.counters;
}
