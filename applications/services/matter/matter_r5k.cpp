// The Matter service: brings the Matter stack up on its thread, bridges intercom channel 8 to
// the data model (switch, start-up mode, commissioning, factory reset), and reports the switch,
// the commissioning progress and the fabric count to the host.
#include "services/matter/matter_r5k.h"

#include <string.h>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/ids/Attributes.h"
#include "app-common/zap-generated/ids/Clusters.h"
#include "matter/app/clusters/identify-server/identify-server.h"
#include "matter/app/clusters/on-off-server/on-off-server.h"
#include "matter/app/server/OnboardingCodesUtil.h"
#include "matter/app/server/Server.h"
#include "matter/app/server/ServerNetwork.h"
#include "matter/core/CHIPMem.h"
#include "matter/platform/PlatformManager.h"
#include "matter_glue/platform/vyx/ConnectivityManagerImpl.h"
#include "matter_glue/platform/vyx/VYXCommissionableDataProvider.h"
#include "matter_glue/platform/vyx/VYXDeviceAttestationCredsProvider.h"
#include "matter_glue/platform/vyx/VYXDeviceInfoProvider.h"
#include "matter_glue/platform/vyx/VYXDeviceInstanceInfoProvider.h"
#include "qoro/core/check.h"
#include "qoro/core/log.h"
#include "qoro/core/record.h"
#include "qoro/core/thread.h"
#include "services/intercom/intercom.h"
#include "services/status_lights/status_lights.h"

namespace {

using chip::DeviceLayer::ChipDeviceEvent;
using chip::DeviceLayer::PlatformMgr;
namespace DeviceEventType = chip::DeviceLayer::DeviceEventType;
namespace OnOffCluster = chip::app::Clusters::OnOff;

// Log tag of every message from this service.
constexpr const char* kTag = "MatterSrv";
// The endpoint that carries both the on/off switch and the Identify cluster; every read, write and
// report in this file uses it.
constexpr chip::EndpointId kSwitchEndpoint = 1;
// Length of the window opened on a Commission frame: 900 seconds, that is 15 minutes.
constexpr uint32_t kCommissioningWindowSeconds = 900;
// The status light while identifying: orange (r 255, g 170, b 0, alpha 255).
constexpr uint32_t kIdentifyColor = 0xFFFFAA00U;
// The digit counts a generated manual code may have. handle_commission hyphenates only codes of
// these lengths, because matter_hyphenate_manual_code crashes on any other length.
constexpr size_t kManualCodeShortLength = 11;
constexpr size_t kManualCodeLongLength = 21;

// Registered with the fabric table in init. On each fabric removal it restarts DNS-SD advertising
// and reports the new fabric count to the host.
class VyxFabricTableDelegate final : public chip::FabricTable::Delegate {
 public:
  void OnFabricRemoved(const chip::FabricTable& table, chip::FabricIndex fabric_index) override;
};

// Identify callbacks. They receive only the Identify object, so they drive the status light
// through the global service.
void matter_start_blinking(Identify* identify);
void matter_stop_blinking(Identify* identify);

// The service's state. matter_srv creates it once, and callbacks reach it through
// matter_global_srv or the context pointer they are given.
class MatterSrv {
 public:
  // Opening the records waits until the intercom and status-light services have published them.
  // The Identify server on the switch endpoint blinks the status light through the two callbacks.
  MatterSrv()
      : m_intercom(static_cast<Intercom*>(qoro_record_open(INTERCOM_RECORD))),
        m_status_lights(static_cast<StatusLights*>(qoro_record_open(STATUS_LIGHTS_RECORD))),
        m_identify(kSwitchEndpoint,
                   matter_start_blinking,
                   matter_stop_blinking,
                   chip::app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator,
                   nullptr,
                   chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
                   chip::app::Clusters::Identify::EffectVariantEnum::kDefault) {}

  // Brings the stack and the server up, then connects the host side; returns the first error.
  CHIP_ERROR init();

  Intercom* m_intercom;
  StatusLights* m_status_lights;
  // Filled by InitializeStaticResourcesBeforeServerInit and then handed to the server's Init in
  // init.
  chip::CommonCaseDeviceServerInitParams m_server_init_params;
  // A member of the service, so its address stays valid for as long as it is registered with the
  // fabric table.
  VyxFabricTableDelegate m_fabric_delegate;
  Identify m_identify;
};

// Written once, before any callback can run.
MatterSrv* matter_global_srv = nullptr;

// Blocks until the intercom takes the frame. A short transmission is fatal, so every sender either
// puts a full 284-byte frame on the wire or crashes.
void matter_send_frame(MatterSrv* srv, const MatterIntercomFrame* frame) {
  const size_t sent = intercom_tx(
      srv->m_intercom, IntercomChannelMatter, frame, sizeof(MatterIntercomFrame), QoroWaitForever);
  qoro_check(sent == sizeof(MatterIntercomFrame));
}

// The frame is zeroed first, so the body bytes after the one-byte value go out as zero.
void matter_send_state_update(MatterSrv* srv, bool state) {
  MatterIntercomFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.type = MatterIntercomFrameTypeSwitchState;
  frame.switch_state.value = state ? 1 : 0;
  matter_send_frame(srv, &frame);
}

// Reads the switch from the OnOff server; when the read fails, nothing is sent.
void matter_send_current_state(MatterSrv* srv) {
  bool state = false;
  if (OnOffCluster::OnOffServer::Instance().getOnOffValue(kSwitchEndpoint, &state) ==
      chip::Protocols::InteractionModel::Status::Success) {
    matter_send_state_update(srv, state);
  }
}

// The count is taken from the server's fabric table at the moment of sending.
void matter_send_fabric_count_update(MatterSrv* srv) {
  MatterIntercomFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.type = MatterIntercomFrameTypeFabricCountUpdate;
  frame.fabric_count_update.fabric_count =
      chip::Server::GetInstance().GetFabricTable().FabricCount();
  matter_send_frame(srv, &frame);
}

void matter_send_commission_status(MatterSrv* srv, MatterCommissioningStatus status) {
  MatterIntercomFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.type = MatterIntercomFrameTypeCommissionStatus;
  frame.commission_status.status = status;
  matter_send_frame(srv, &frame);
}

// Posts the restart to the Matter event loop, so advertising matches the fabrics after a
// commissioning or a removal.
void matter_restart_dnssd() {
  ChipDeviceEvent event = {};
  event.Type = DeviceEventType::kDnssdRestartNeeded;
  // A full queue is logged by the post; advertising is redone at the next restart request.
  (void)PlatformMgr().PostEvent(&event);
}

// The delegate holds no pointer of its own, so it uses the global service. matter_srv sets the
// global before init registers the delegate.
void VyxFabricTableDelegate::OnFabricRemoved(const chip::FabricTable&, chip::FabricIndex) {
  matter_restart_dnssd();
  matter_send_fabric_count_update(matter_global_srv);
}

// The identify pointer is only checked. Start and stop pass the same colour; the preset alone
// decides whether the light blinks or goes off.
void matter_start_blinking(Identify* identify) {
  qoro_check(identify != nullptr);
  status_lights_run_preset(
      matter_global_srv->m_status_lights, StatusLightsPresetBlink, kIdentifyColor);
}

void matter_stop_blinking(Identify* identify) {
  qoro_check(identify != nullptr);
  status_lights_run_preset(
      matter_global_srv->m_status_lights, StatusLightsPresetOff, kIdentifyColor);
}

// The host learns the switch and the fabric count again after every link sync (a host that
// restarted knows nothing of them).
void matter_announce(intptr_t arg) {
  auto* srv = reinterpret_cast<MatterSrv*>(arg);
  matter_send_current_state(srv);
  matter_send_fabric_count_update(srv);
}

// Pubsub callback for intercom events, with the service as context. Only a change to in-sync
// triggers the announcement. The announcement is scheduled onto the Matter thread, where the OnOff
// server and the fabric table are read.
void matter_link_event(const void* message, void* context) {
  const auto* event = static_cast<const IntercomEvent*>(message);
  if (event->type == IntercomEventTypeSyncStateChanged && event->is_in_sync) {
    (void)PlatformMgr().ScheduleWork(matter_announce, reinterpret_cast<intptr_t>(context));
  }
}

// Handler of stack events, registered in init with the service as arg. A PASE session reports
// commissioning as started, and other session types are ignored. A fail-safe expiry reports it as
// failed. Completion restarts advertising, then reports both the status and the new fabric count.
void matter_device_event(const ChipDeviceEvent* event, intptr_t arg) {
  auto* srv = reinterpret_cast<MatterSrv*>(arg);
  switch (event->Type) {
    case DeviceEventType::kSecureSessionEstablished:
      if (event->SecureSessionEstablished.SessionType ==
          chip::DeviceLayer::SecureSessionType::kPASE) {
        QORO_LOG_D(kTag, "PASE established");
        matter_send_commission_status(srv, MatterCommissioningStatusStarted);
      }
      break;
    case DeviceEventType::kFailSafeTimerExpired:
      QORO_LOG_D(kTag, "Fail-safe expired");
      matter_send_commission_status(srv, MatterCommissioningStatusFailed);
      break;
    case DeviceEventType::kCommissioningComplete:
      QORO_LOG_D(kTag, "Commissioning complete");
      matter_restart_dnssd();
      matter_send_commission_status(srv, MatterCommissioningStatusComplete);
      matter_send_fabric_count_update(srv);
      break;
    default:
      break;
  }
}

// ---- host frames (on the intercom's receive thread) -----------------------------------------

void set_switch(intptr_t value) {
  (void)OnOffCluster::OnOffServer::Instance().setOnOffValue(
      kSwitchEndpoint,
      value != 0 ? OnOffCluster::Commands::On::Id : OnOffCluster::Commands::Off::Id,
      false);
}

// Modes 0 to 2 are cast straight onto StartUpOnOff values; for example, mode 1 sets On. Any larger
// value sets the attribute to null, and that includes Previous (3).
void set_startup_mode(intptr_t mode) {
  if (mode <= MatterSwitchStartupModeToggle) {
    (void)OnOffCluster::Attributes::StartUpOnOff::Set(
        kSwitchEndpoint, static_cast<OnOffCluster::StartUpOnOffEnum>(mode));
  } else {
    (void)OnOffCluster::Attributes::StartUpOnOff::SetNull(kSwitchEndpoint);
  }
}

// Scheduled from handle_commission and run on the Matter thread. A failure is only logged; the
// host still receives the pairing codes.
void open_commissioning_window(intptr_t) {
  const CHIP_ERROR err =
      chip::Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
          chip::System::Clock::Seconds32(kCommissioningWindowSeconds),
          chip::CommissioningWindowAdvertisement::kAllSupported);
  if (err != CHIP_NO_ERROR) {
    QORO_LOG_E(kTag,
               "Failed to open the commissioning window: 0x%lx",
               static_cast<unsigned long>(err.AsInteger()));
  }
}

// The window opens later on the Matter thread, while the codes are built here under the stack
// lock. The frame is sent while the lock is still held and is freed afterwards.
void handle_commission(MatterSrv* srv) {
  (void)PlatformMgr().ScheduleWork(open_commissioning_window, 0);
  // The frame is large for this thread's stack: it lives on the heap.
  auto* frame =
      static_cast<MatterIntercomFrame*>(chip::Platform::MemoryAlloc(sizeof(MatterIntercomFrame)));
  qoro_check(frame != nullptr);
  frame->type = MatterIntercomFrameTypePairingCodes;
  {
    chip::DeviceLayer::StackLock lock;
    // The codes advertise on-network discovery only.
    const chip::RendezvousInformationFlags flags(chip::RendezvousInformationFlag::kOnNetwork);
    chip::MutableCharSpan qr(frame->pairing_codes.qr_code, MATTER_QR_CODE_SIZE);
    chip::MutableCharSpan manual(frame->pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    // A failed generation leaves the field empty.
    if (chip::GetQRCode(qr, flags) != CHIP_NO_ERROR) {
      memset(frame->pairing_codes.qr_code, 0, MATTER_QR_CODE_SIZE);
    }
    if (chip::GetManualPairingCode(manual, flags) != CHIP_NO_ERROR) {
      memset(frame->pairing_codes.manual_code, 0, MATTER_MANUAL_CODE_SIZE);
    }
    // strnlen caps the count at the field size, so an unterminated code counts as 27 digits and
    // fails the length check.
    const size_t digits = strnlen(frame->pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    if (digits == kManualCodeShortLength || digits == kManualCodeLongLength) {
      matter_hyphenate_manual_code(frame->pairing_codes.manual_code, MATTER_MANUAL_CODE_SIZE);
    } else {
      // The host gets empty codes rather than a code that does not work.
      QORO_LOG_E(kTag, "Pairing codes unavailable");
      memset(frame->pairing_codes.qr_code, 0, MATTER_QR_CODE_SIZE);
      memset(frame->pairing_codes.manual_code, 0, MATTER_MANUAL_CODE_SIZE);
    }
    matter_send_frame(srv, frame);
  }
  chip::Platform::MemoryFree(frame);
}

// Intercom receive callback for channel 8, registered in init with the service as context. A frame
// of any other size is dropped. Most accepted frames hand their work to the Matter thread. Reset
// is requested directly, and the Commission reply is built on this thread.
void matter_handle_frame(const void* data, size_t data_size, void* context) {
  qoro_check(data != nullptr);
  qoro_check(context != nullptr);
  auto* srv = static_cast<MatterSrv*>(context);
  if (data_size != sizeof(MatterIntercomFrame)) {
    QORO_LOG_W(kTag, "Dropping frame of %u bytes", static_cast<unsigned>(data_size));
    return;
  }
  const auto* frame = static_cast<const MatterIntercomFrame*>(data);
  switch (frame->type) {
    case MatterIntercomFrameTypeSwitchState:
      QORO_LOG_D(kTag, "SwitchState frame");
      // Only 0 and 1 are accepted; a value of 2, for example, is dropped here rather than being
      // read as on.
      if (frame->switch_state.value > 1) {
        QORO_LOG_W(kTag, "Dropping SwitchState value %u", frame->switch_state.value);
        return;
      }
      (void)PlatformMgr().ScheduleWork(set_switch, frame->switch_state.value);
      return;
    case MatterIntercomFrameTypeSwitchStartupMode:
      QORO_LOG_D(kTag, "SwitchStartupMode frame");
      (void)PlatformMgr().ScheduleWork(set_startup_mode, frame->startup_mode.mode);
      return;
    case MatterIntercomFrameTypeReset:
      QORO_LOG_D(kTag, "Reset frame");
      chip::Server::GetInstance().ScheduleFactoryReset();
      return;
    case MatterIntercomFrameTypeCommission:
      QORO_LOG_D(kTag, "Commission frame");
      handle_commission(srv);
      return;
    default:
      QORO_LOG_W(kTag, "Dropping frame of type %u", frame->type);
      return;
  }
}

// ReturnErrorOnFailure can exit only before the stack lock is taken. After that point, each step
// runs only while err is still CHIP_NO_ERROR, so the lock is released on every path.
CHIP_ERROR MatterSrv::init() {
  ReturnErrorOnFailure(chip::Platform::MemoryInit());
  ReturnErrorOnFailure(PlatformMgr().InitChipStack());
  PlatformMgr().LockChipStack();
  // The providers are installed before the server is initialised below.
  chip::DeviceLayer::SetCommissionableDataProvider(
      &chip::DeviceLayer::VYX::GetCommissionableDataProvider());
  chip::DeviceLayer::SetDeviceInstanceInfoProvider(
      &chip::DeviceLayer::VYX::GetDeviceInstanceInfoProvider());
  chip::Credentials::SetDeviceAttestationCredentialsProvider(
      &chip::Credentials::VYX::GetDeviceAttestationCredentialsProvider());
  chip::DeviceLayer::SetDeviceInfoProvider(&chip::DeviceLayer::VYX::GetDeviceInfoProvider());
  CHIP_ERROR err = m_server_init_params.InitializeStaticResourcesBeforeServerInit();
  if (err == CHIP_NO_ERROR) {
    err = chip::Server::GetInstance().Init(m_server_init_params);
  }
  if (err == CHIP_NO_ERROR) {
    // The network side: UDP on the operational port, sessions, interaction model.
    err = chip::ServerNetwork::GetInstance().Init(chip::Server::GetInstance());
  }
  if (err == CHIP_NO_ERROR) {
    // Device info storage is pointed at the server's persistent storage only after the server is
    // up.
    chip::DeviceLayer::VYX::GetDeviceInfoProvider().SetStorageDelegate(
        &chip::Server::GetInstance().GetPersistentStorage());
    err = PlatformMgr().AddEventHandler(matter_device_event, reinterpret_cast<intptr_t>(this));
  }
  if (err == CHIP_NO_ERROR) {
    err = chip::Server::GetInstance().GetFabricTable().AddFabricDelegate(&m_fabric_delegate);
  }
  if (err == CHIP_NO_ERROR) {
    // The host side is connected last, so channel-8 frames arrive only once the server is ready.
    // Next, the current switch and the fabric count are reported, and later link syncs are
    // followed through the intercom pubsub.
    intercom_set_rx_callback(m_intercom, IntercomChannelMatter, matter_handle_frame, this);
    matter_send_current_state(this);
    matter_send_fabric_count_update(this);
    qoro_pubsub_subscribe(intercom_get_pubsub(m_intercom), matter_link_event, this);
  }
  PlatformMgr().UnlockChipStack();
  return err;
}

}  // namespace

// Example: the 11 digits "34970112332" take groups of 4, 3 and 4, with hyphens after the first two
// groups only, which gives 13 characters. 21 digits fill all six groups with five hyphens: 26
// characters plus the terminator, exactly 27. Building the result in out keeps the input intact
// while it is still being read.
extern "C" void matter_hyphenate_manual_code(char* buffer, size_t buf_size) {
  qoro_check(buffer != nullptr);
  qoro_check(buf_size >= MATTER_MANUAL_CODE_SIZE);
  const size_t digits = strnlen(buffer, buf_size);
  qoro_check(digits == kManualCodeShortLength || digits == kManualCodeLongLength);
  // Group sizes from the left: 4, 3, 4, 3, 4, 3; a hyphen only where a digit follows.
  static constexpr size_t kGroups[] = {4, 3, 4, 3, 4, 3};
  char out[MATTER_MANUAL_CODE_SIZE] = {};
  size_t in = 0;
  size_t used = 0;
  for (size_t group : kGroups) {
    for (size_t i = 0; i < group && in < digits; i++) {
      out[used++] = buffer[in++];
    }
    if (in < digits) {
      out[used++] = '-';
    }
  }
  // used is at most 26, so the terminator at buffer[used] stays inside the 27 bytes checked above.
  memcpy(buffer, out, used);
  buffer[used] = '\0';
}

// Called by the data model after an attribute changes. It forwards changes of the OnOff attribute
// whatever their source, and it checks cluster and attribute but not the endpoint. The size check
// guards the one-byte read, and the null check covers changes made before the service exists.
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& path,
                                       uint8_t,
                                       uint16_t size,
                                       uint8_t* value) {
  if (path.mClusterId == OnOffCluster::Id &&
      path.mAttributeId == OnOffCluster::Attributes::OnOff::Id && matter_global_srv != nullptr &&
      size >= 1) {
    matter_send_state_update(matter_global_srv, *value != 0);
  }
}

// The global is set before init, so the callbacks registered there can find it. On success, the
// event loop runs on this thread. After a failure, the connectivity manager is shut down and the
// thread suspends itself; the loop only keeps the body from returning.
extern "C" int32_t matter_srv(void*) {
  matter_global_srv = new MatterSrv();
  const CHIP_ERROR err = matter_global_srv->init();
  if (err == CHIP_NO_ERROR) {
    PlatformMgr().RunEventLoop();
  } else {
    QORO_LOG_E(kTag, "Failed to start: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
    // The Wi-Fi state no longer reaches a stack that does not run.
    chip::DeviceLayer::ConnectivityMgrImpl().Shutdown();
  }
  qoro_thread_suspend(qoro_thread_get_current_id());
  for (;;) {
    // A service body never returns.
  }
}
