/*
 * Serves the On/Off cluster through one OnOffServer instance, to which the ember entry points at
 * the end forward. All state lives in the OnOff, OnTime, OffWaitTime, GlobalSceneControl and
 * StartUpOnOff attributes. Every command changes OnOff through setOnOffValue, which on lighting
 * endpoints also adjusts GlobalSceneControl and the timed attributes. OnWithTimedOff arms a
 * kUpdateTimeMs timer whose context encodes the endpoint. Each expiry counts OnTime down while on,
 * switches off at zero, then counts OffWaitTime down while off, re-arming until a counter hits
 * zero. Init applies StartUpOnOff; shutdown cancels the endpoint's timer.
 */
#include "matter/app/clusters/on-off-server/on-off-server.h"

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/callback.h"
#include "matter/core/Logging.h"
#include "matter/platform/PlatformManager.h"

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {

using Protocols::InteractionModel::Status;

namespace {

// An OnTime or OffWaitTime of 0 means not timed: the timer neither counts nor re-arms on it.
constexpr uint16_t kMinOnOffTime = 0;
constexpr uint16_t kMaxOnOffTime = 0xFFFF;  // "for ever": never counted down

// The timer's context per endpoint (the value is the endpoint id).
uintptr_t TimerContext(EndpointId endpoint) { return static_cast<uintptr_t>(endpoint) + 1; }

void AnswerStatus(CommandHandler* command_obj, const ConcreteCommandPath& path, Status status) {
  command_obj->AddStatus(path, status);
}

}  // namespace

// Function-local static shared by all endpoints; per-endpoint state exists only in attributes and
// timer contexts.
OnOffServer& OnOffServer::Instance() {
  static OnOffServer instance;
  return instance;
}

// A failed FeatureMap read counts as no lighting, so the lighting-only commands then answer
// UnsupportedCommand.
bool OnOffServer::SupportsLighting(EndpointId endpoint) {
  uint32_t features = 0;
  return Attributes::FeatureMap::Get(endpoint, &features) == Status::Success &&
         (features & static_cast<uint32_t>(Feature::kLighting)) != 0;
}

// Logs a failed read; callers pass the status on unchanged.
Status OnOffServer::getOnOffValue(EndpointId endpoint, bool* value) {
  const Status status = Attributes::OnOff::Get(endpoint, value);
  if (status != Status::Success) {
    ChipLogError(Zcl, "ERR: reading on/off %x", static_cast<unsigned>(status));
  }
  return status;
}

// Reads the current value first, so Toggle can invert it; any command id other than Off, On or
// Toggle returns UnsupportedCommand before anything is written.
Status OnOffServer::setOnOffValue(EndpointId endpoint,
                                  CommandId command,
                                  bool initiated_by_level_change) {
  bool current = false;
  Status status = getOnOffValue(endpoint, &current);
  if (status != Status::Success) {
    return status;
  }
  bool target = false;
  if (command == Commands::Off::Id) {
    target = false;
  } else if (command == Commands::On::Id) {
    target = true;
  } else if (command == Commands::Toggle::Id) {
    target = !current;
  } else {
    return Status::UnsupportedCommand;
  }
  // initiated_by_level_change suppresses the lighting side effects; every caller in this file
  // passes false.
  const bool lighting = SupportsLighting(endpoint) && !initiated_by_level_change;
  // On a lighting endpoint, turning on sets GlobalSceneControl true; turning off zeroes OnTime, so
  // a running timed-on stops counting.
  if (target) {
    if (lighting) {
      // Turning on ends any delayed off; OnTime 0 means no timed on either.
      uint16_t on_time = 0;
      (void)Attributes::GlobalSceneControl::Set(endpoint, true);
      // Example: with OnTime 0 and OffWaitTime 5, On sets OffWaitTime to 0 and ends the delayed
      // off. With OnTime 30 the wait is kept for the timer.
      if (Attributes::OnTime::Get(endpoint, &on_time) == Status::Success &&
          on_time == kMinOnOffTime) {
        (void)Attributes::OffWaitTime::Set(endpoint, kMinOnOffTime);
      }
    }
  } else if (lighting) {
    (void)Attributes::OnTime::Set(endpoint, kMinOnOffTime);
  }
  // The lighting attributes above change even when OnOff already holds the target; Off on an off
  // light still zeroes OnTime. Only the OnOff write is skipped.
  if (target == current) {
    return Status::Success;
  }
  status = Attributes::OnOff::Set(endpoint, target);
  if (status != Status::Success) {
    ChipLogError(Zcl, "ERR: writing on/off %x", static_cast<unsigned>(status));
  }
  return status;
}

// Off, On and Toggle answer with setOnOffValue's status.
bool OnOffServer::offCommand(CommandHandler* command_obj, const ConcreteCommandPath& path) {
  AnswerStatus(command_obj, path, setOnOffValue(path.mEndpointId, Commands::Off::Id, false));
  return true;
}

bool OnOffServer::onCommand(CommandHandler* command_obj, const ConcreteCommandPath& path) {
  AnswerStatus(command_obj, path, setOnOffValue(path.mEndpointId, Commands::On::Id, false));
  return true;
}

bool OnOffServer::toggleCommand(CommandHandler* command_obj, const ConcreteCommandPath& path) {
  AnswerStatus(command_obj, path, setOnOffValue(path.mEndpointId, Commands::Toggle::Id, false));
  return true;
}

bool OnOffServer::offWithEffectCommand(CommandHandler* command_obj,
                                       const ConcreteCommandPath& path,
                                       const Commands::OffWithEffect::DecodableType& command_data) {
  const EndpointId endpoint = path.mEndpointId;
  // Only these two effect identifiers pass; any other gets ConstraintError before the lighting
  // check.
  if (command_data.effectIdentifier != EffectIdentifierEnum::kDelayedAllOff &&
      command_data.effectIdentifier != EffectIdentifierEnum::kDyingLight) {
    AnswerStatus(command_obj, path, Status::ConstraintError);
    return true;
  }
  if (!SupportsLighting(endpoint)) {
    AnswerStatus(command_obj, path, Status::UnsupportedCommand);
    return true;
  }
  // Without a Scenes cluster there is no global scene to store; the effect is the light
  // going off (no level to fade).
  bool global_scene_control = false;
  (void)Attributes::GlobalSceneControl::Get(endpoint, &global_scene_control);
  // Clearing it makes a later OnWithRecallGlobalScene turn the light on instead of being
  // discarded.
  if (global_scene_control) {
    (void)Attributes::GlobalSceneControl::Set(endpoint, false);
  }
  // On lighting endpoints setOnOffValue already zeroes OnTime; the status of this second write
  // becomes the answer.
  Status status = setOnOffValue(endpoint, Commands::Off::Id, false);
  if (status == Status::Success) {
    status = Attributes::OnTime::Set(endpoint, kMinOnOffTime);
  }
  AnswerStatus(command_obj, path, status);
  return true;
}

bool OnOffServer::OnWithRecallGlobalSceneCommand(CommandHandler* command_obj,
                                                 const ConcreteCommandPath& path) {
  const EndpointId endpoint = path.mEndpointId;
  if (!SupportsLighting(endpoint)) {
    AnswerStatus(command_obj, path, Status::UnsupportedCommand);
    return true;
  }
  // In this file only OffWithEffect clears GlobalSceneControl; while it stays true, this command
  // is answered Success without changing anything.
  bool global_scene_control = false;
  (void)Attributes::GlobalSceneControl::Get(endpoint, &global_scene_control);
  if (global_scene_control) {
    AnswerStatus(command_obj, path, Status::Success);  // discarded: nothing to recall
    return true;
  }
  // The global scene of a plug without a Scenes cluster is "on".
  Status status = Attributes::GlobalSceneControl::Set(endpoint, true);
  if (status == Status::Success) {
    status = setOnOffValue(endpoint, Commands::On::Id, false);
  }
  AnswerStatus(command_obj, path, status);
  return true;
}

bool OnOffServer::OnWithTimedOffCommand(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::OnWithTimedOff::DecodableType& command_data) {
  const EndpointId endpoint = path.mEndpointId;
  if (!SupportsLighting(endpoint)) {
    AnswerStatus(command_obj, path, Status::UnsupportedCommand);
    return true;
  }
  // 0xFFFF, the for-ever value, is rejected for both times.
  if (command_data.onTime > 0xFFFE || command_data.offWaitTime > 0xFFFE) {
    AnswerStatus(command_obj, path, Status::ConstraintError);
    return true;
  }
  bool is_on = false;
  Status status = getOnOffValue(endpoint, &is_on);
  if (status != Status::Success) {
    AnswerStatus(command_obj, path, status);
    return true;
  }
  // Example: bit set and light off gives Success, but nothing changes and no timer is armed.
  const bool accept_only_when_on =
      (command_data.onOffControl & static_cast<uint8_t>(OnOffControlBitmap::kAcceptOnlyWhenOn)) !=
      0;
  if (accept_only_when_on && !is_on) {
    AnswerStatus(command_obj, path, Status::Success);  // discarded
    return true;
  }
  uint16_t current_on_time = 0;
  uint16_t current_off_wait = 0;
  (void)Attributes::OnTime::Get(endpoint, &current_on_time);
  (void)Attributes::OffWaitTime::Get(endpoint, &current_off_wait);
  // Example: OffWaitTime 20 while off; a command wait of 30 keeps 20, and 5 sets 5. OnTime and
  // OnOff are left untouched, and status stays the read's Success.
  if (current_off_wait > 0 && !is_on) {
    // In the delayed-off state: the wait can only shorten.
    const uint16_t wait =
        command_data.offWaitTime < current_off_wait ? command_data.offWaitTime : current_off_wait;
    (void)Attributes::OffWaitTime::Set(endpoint, wait);
  } else {
    // OnTime only grows: with 50 stored, a command of 10 keeps 50 and 100 sets 100. OffWaitTime is
    // replaced outright.
    const uint16_t on_time =
        command_data.onTime > current_on_time ? command_data.onTime : current_on_time;
    (void)Attributes::OnTime::Set(endpoint, on_time);
    (void)Attributes::OffWaitTime::Set(endpoint, command_data.offWaitTime);
    status = setOnOffValue(endpoint, Commands::On::Id, false);
    // setOnOffValue may have cleared OnTime when it was 0; the timed value stays.
    (void)Attributes::OnTime::Set(endpoint, on_time);
  }
  // Armed in both branches, even when the resulting times are 0; the first expiry then returns
  // without re-arming.
  ScheduleTimer(endpoint);
  AnswerStatus(command_obj, path, status);
  return true;
}

// One timer per endpoint, told apart by its context.
void OnOffServer::ScheduleTimer(EndpointId endpoint) {
  (void)DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(kUpdateTimeMs),
                                              TimerCallback,
                                              reinterpret_cast<void*>(TimerContext(endpoint)));
}

void OnOffServer::CancelTimer(EndpointId endpoint) {
  DeviceLayer::SystemLayer().CancelTimer(TimerCallback,
                                         reinterpret_cast<void*>(TimerContext(endpoint)));
}

void OnOffServer::TimerCallback(System::Layer*, void* app_state) {
  // Undoes TimerContext's added one to get the endpoint back.
  const EndpointId endpoint = static_cast<EndpointId>(reinterpret_cast<uintptr_t>(app_state) - 1);
  Instance().updateOnOffTimeCommand(endpoint);
}

// Called once per expiry. Example: light on, OnTime 2, OffWaitTime 3. Tick 1 sets OnTime 1; tick 2
// sets OnTime 0 and writes OnOff off; ticks 3 to 5 count OffWaitTime down to 0, and there the
// timer is not re-armed. OnOff is written directly, so setOnOffValue's lighting side effects do
// not run.
void OnOffServer::updateOnOffTimeCommand(EndpointId endpoint) {
  bool is_on = false;
  if (getOnOffValue(endpoint, &is_on) != Status::Success) {
    return;
  }
  if (is_on) {
    uint16_t on_time = 0;
    (void)Attributes::OnTime::Get(endpoint, &on_time);
    if (on_time == kMaxOnOffTime || on_time == kMinOnOffTime) {
      return;  // not timed (or timed for ever)
    }
    on_time--;
    (void)Attributes::OnTime::Set(endpoint, on_time);
    if (on_time == kMinOnOffTime) {
      // Timed on ends: off, then the delayed-off wait counts down.
      (void)Attributes::OnOff::Set(endpoint, false);
      uint16_t off_wait = 0;
      (void)Attributes::OffWaitTime::Get(endpoint, &off_wait);
      // Timed on ended with no wait, or a for-ever wait: the timer stops here.
      if (off_wait == kMinOnOffTime || off_wait == kMaxOnOffTime) {
        return;
      }
    }
    ScheduleTimer(endpoint);
    return;
  }
  uint16_t off_wait = 0;
  (void)Attributes::OffWaitTime::Get(endpoint, &off_wait);
  // Off with no wait, or a for-ever wait: the timer stops.
  if (off_wait == kMinOnOffTime || off_wait == kMaxOnOffTime) {
    return;
  }
  off_wait--;
  (void)Attributes::OffWaitTime::Set(endpoint, off_wait);
  if (off_wait > kMinOnOffTime) {
    ScheduleTimer(endpoint);
  }
}

// Writes OnOff directly, so no lighting side effects run. A null StartUpOnOff or a failed read
// leaves the stored state.
void OnOffServer::initOnOffServer(EndpointId endpoint) {
  DataModel::Nullable<StartUpOnOffEnum> start_up;
  if (Attributes::StartUpOnOff::Get(endpoint, start_up) != Status::Success || start_up.IsNull()) {
    return;  // null: the stored state stays
  }
  bool current = false;
  if (getOnOffValue(endpoint, &current) != Status::Success) {
    return;
  }
  bool target = current;
  // Any other enum value leaves target equal to current, so nothing is written.
  switch (start_up.Value()) {
    case StartUpOnOffEnum::kOff:
      target = false;
      break;
    case StartUpOnOffEnum::kOn:
      target = true;
      break;
    case StartUpOnOffEnum::kToggle:
      target = !current;
      break;
  }
  if (target != current) {
    (void)Attributes::OnOff::Set(endpoint, target);
  }
}

// Only the timer is cancelled; the attributes keep their values.
void OnOffServer::shutdownOnOffServer(EndpointId endpoint) { CancelTimer(endpoint); }

}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip

using namespace chip;
using namespace chip::app;
using namespace chip::app::Clusters::OnOff;

// Each ember entry point forwards to the singleton and returns its result.
void emberAfOnOffClusterServerInitCallback(EndpointId endpoint) {
  OnOffServer::Instance().initOnOffServer(endpoint);
}

void MatterOnOffClusterServerShutdownCallback(EndpointId endpoint) {
  OnOffServer::Instance().shutdownOnOffServer(endpoint);
}

bool emberAfOnOffClusterOffCallback(CommandHandler* command_obj,
                                    const ConcreteCommandPath& path,
                                    const Commands::Off::DecodableType&) {
  return OnOffServer::Instance().offCommand(command_obj, path);
}

bool emberAfOnOffClusterOnCallback(CommandHandler* command_obj,
                                   const ConcreteCommandPath& path,
                                   const Commands::On::DecodableType&) {
  return OnOffServer::Instance().onCommand(command_obj, path);
}

bool emberAfOnOffClusterToggleCallback(CommandHandler* command_obj,
                                       const ConcreteCommandPath& path,
                                       const Commands::Toggle::DecodableType&) {
  return OnOffServer::Instance().toggleCommand(command_obj, path);
}

bool emberAfOnOffClusterOffWithEffectCallback(CommandHandler* command_obj,
                                              const ConcreteCommandPath& path,
                                              const Commands::OffWithEffect::DecodableType& data) {
  return OnOffServer::Instance().offWithEffectCommand(command_obj, path, data);
}

bool emberAfOnOffClusterOnWithRecallGlobalSceneCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::OnWithRecallGlobalScene::DecodableType&) {
  return OnOffServer::Instance().OnWithRecallGlobalSceneCommand(command_obj, path);
}

bool emberAfOnOffClusterOnWithTimedOffCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const Commands::OnWithTimedOff::DecodableType& data) {
  return OnOffServer::Instance().OnWithTimedOffCommand(command_obj, path, data);
}
