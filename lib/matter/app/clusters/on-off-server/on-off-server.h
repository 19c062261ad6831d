/// The On/Off cluster server (OnOffServer, as the Matter SDK names it): the six commands, the
/// lighting feature's GlobalSceneControl / OnTime / OffWaitTime behaviour with its 1/10 s timer,
/// and StartUpOnOff applied when the cluster starts. The application drives it through
/// setOnOffValue and learns of changes through MatterPostAttributeChangeCallback.
/// On the Matter thread, with the stack lock held.
#pragma once

#include "app-common/zap-generated/cluster-objects.h"
#include "matter/app/CommandHandler.h"
#include "matter/protocols/interaction_model/StatusCode.h"
#include "matter/system/SystemLayer.h"

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {

class OnOffServer {
 public:
  /// The timer's period: OnTime and OffWaitTime count tenths of a second.
  static constexpr uint32_t kUpdateTimeMs = 100;

  static OnOffServer& Instance();

  /// Sets OnOff by command: Off, On or Toggle (with the lighting feature's side effects; a
  /// change that is initiated by a level change leaves them out). Another command:
  /// UnsupportedCommand.
  Protocols::InteractionModel::Status setOnOffValue(EndpointId endpoint,
                                                    CommandId command,
                                                    bool initiated_by_level_change);
  Protocols::InteractionModel::Status getOnOffValue(EndpointId endpoint, bool* value);

  bool offCommand(CommandHandler* command_obj, const ConcreteCommandPath& path);
  bool onCommand(CommandHandler* command_obj, const ConcreteCommandPath& path);
  bool toggleCommand(CommandHandler* command_obj, const ConcreteCommandPath& path);
  bool offWithEffectCommand(CommandHandler* command_obj,
                            const ConcreteCommandPath& path,
                            const Commands::OffWithEffect::DecodableType& command_data);
  bool OnWithRecallGlobalSceneCommand(CommandHandler* command_obj, const ConcreteCommandPath& path);
  bool OnWithTimedOffCommand(CommandHandler* command_obj,
                             const ConcreteCommandPath& path,
                             const Commands::OnWithTimedOff::DecodableType& command_data);

  /// Applies StartUpOnOff to the stored OnOff (null keeps it).
  void initOnOffServer(EndpointId endpoint);
  void shutdownOnOffServer(EndpointId endpoint);
  /// One tick of the OnTime / OffWaitTime timer.
  void updateOnOffTimeCommand(EndpointId endpoint);

 private:
  bool SupportsLighting(EndpointId endpoint);
  void ScheduleTimer(EndpointId endpoint);
  void CancelTimer(EndpointId endpoint);
  static void TimerCallback(System::Layer* layer, void* app_state);
};

}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip
