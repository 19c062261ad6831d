/*
 * Runs the Identify cluster for endpoints that have an Identify object. Each constructed object
 * pushes itself onto the front of a global singly linked list, and every lookup walks that list by
 * endpoint. The IdentifyTime attribute drives everything: a write from the Identify command, from
 * TriggerEffect or from the one-second Tick runs the attribute-changed callback. That callback
 * fires the start callback on the first nonzero value, re-arms the timer, and on zero cancels the
 * timer and fires stop. Tick only decrements the attribute, so the start and stop edges are
 * handled in one place.
 */
#include "matter/app/clusters/identify-server/identify-server.h"

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/callback.h"
#include "matter/core/Logging.h"
#include "matter/platform/PlatformManager.h"

using chip::EndpointId;
using chip::Protocols::InteractionModel::Status;
namespace IdentifyCluster = chip::app::Clusters::Identify;
namespace System = chip::System;

namespace {

::Identify* gFirstIdentify = nullptr;
constexpr uint32_t kTickMs = 1000;

// How long an effect identifies when the application has no effect of its own.
uint16_t EffectSeconds(IdentifyCluster::EffectIdentifierEnum effect) {
  // Breathe lasts 15 s and channel change 8 s; blink, okay and any other value last 1 s. Only
  // TriggerEffect calls this, and never with Finish or Stop.
  switch (effect) {
    case IdentifyCluster::EffectIdentifierEnum::kBreathe:
      return 15;
    case IdentifyCluster::EffectIdentifierEnum::kChannelChange:
      return 8;
    default:
      return 1;  // blink, okay
  }
}

// The context is the Identify object passed to StartTimer. If the read fails, nothing is written,
// so no changed callback runs and the countdown stops there. Example: at 2, Tick writes 1 and the
// callback re-arms; at 1, Tick writes 0 and the callback cancels and fires stop.
void Tick(System::Layer*, void* app_state) {
  ::Identify* identify = static_cast<::Identify*>(app_state);
  uint16_t seconds = 0;
  if (IdentifyCluster::Attributes::IdentifyTime::Get(identify->mEndpoint, &seconds) !=
      Status::Success) {
    return;
  }
  // At 0 nothing is written, so a stray expiry changes nothing.
  if (seconds > 0) {
    // Writing it runs the attribute-changed callback, which re-arms or stops.
    (void)IdentifyCluster::Attributes::IdentifyTime::Set(identify->mEndpoint,
                                                         static_cast<uint16_t>(seconds - 1));
  }
}

}  // namespace

::Identify::Identify(EndpointId endpoint,
                     onIdentifyStartCb on_identify_start,
                     onIdentifyStopCb on_identify_stop,
                     IdentifyCluster::IdentifyTypeEnum identify_type,
                     onEffectIdentifierCb on_effect_identifier,
                     IdentifyCluster::EffectIdentifierEnum effect_identifier,
                     IdentifyCluster::EffectVariantEnum effect_variant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(on_identify_start),
      mOnIdentifyStop(on_identify_stop),
      mIdentifyType(identify_type),
      mOnEffectIdentifier(on_effect_identifier),
      mCurrentEffectIdentifier(effect_identifier),
      mEffectVariant(effect_variant) {
  // Pushes onto the head, so when two objects share an endpoint, GetIdentifyForEndpoint finds the
  // newer one.
  next = gFirstIdentify;
  gFirstIdentify = this;
}

::Identify::~Identify() {
  // Walking pointer-to-link lets unlinking the head and an inner node be the same assignment; an
  // object that is not in the list leaves the list unchanged.
  for (::Identify** link = &gFirstIdentify; *link != nullptr; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
}

::Identify* GetIdentifyForEndpoint(EndpointId endpoint) {
  // Linear search from the head; null when no object has this endpoint.
  for (::Identify* it = gFirstIdentify; it != nullptr; it = it->next) {
    if (it->mEndpoint == endpoint) {
      return it;
    }
  }
  return nullptr;
}

// A failed read counts as not identifying.
bool IsIdentifying(EndpointId endpoint) {
  uint16_t seconds = 0;
  return IdentifyCluster::Attributes::IdentifyTime::Get(endpoint, &seconds) == Status::Success &&
         seconds > 0;
}

using namespace chip;
using namespace chip::app;

// Copies the object's IdentifyType into the attribute; endpoints without an object keep the
// attribute as stored.
void emberAfIdentifyClusterServerInitCallback(EndpointId endpoint) {
  ::Identify* identify = GetIdentifyForEndpoint(endpoint);
  if (identify != nullptr) {
    (void)IdentifyCluster::Attributes::IdentifyType::Set(endpoint, identify->mIdentifyType);
  }
}

// Only IdentifyTime matters here, and only on endpoints that have an Identify object.
void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
  if (path.mAttributeId != IdentifyCluster::Attributes::IdentifyTime::Id) {
    return;
  }
  ::Identify* identify = GetIdentifyForEndpoint(path.mEndpointId);
  if (identify == nullptr) {
    return;
  }
  uint16_t seconds = 0;
  if (IdentifyCluster::Attributes::IdentifyTime::Get(path.mEndpointId, &seconds) !=
      Status::Success) {
    return;
  }
  // Nonzero: every write, Tick's included, lands here and starts a one-second timer for the next
  // decrement.
  if (seconds > 0) {
    // mActive makes start fire once per identify session, even though each decrement re-enters
    // this callback.
    if (!identify->mActive) {
      identify->mActive = true;
      if (identify->mOnIdentifyStart != nullptr) {
        identify->mOnIdentifyStart(identify);
      }
    }
    (void)DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(1000), Tick, identify);
    return;
  }
  // Zero: cancels any pending Tick, and fires stop only if start had fired.
  DeviceLayer::SystemLayer().CancelTimer(Tick, identify);
  if (identify->mActive) {
    identify->mActive = false;
    if (identify->mOnIdentifyStop != nullptr) {
      identify->mOnIdentifyStop(identify);
    }
  }
}

// The status of the write becomes the command's status; the changed callback then starts or stops
// identifying.
bool emberAfIdentifyClusterIdentifyCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const IdentifyCluster::Commands::Identify::DecodableType& command_data) {
  command_obj->AddStatus(
      path,
      IdentifyCluster::Attributes::IdentifyTime::Set(path.mEndpointId, command_data.identifyTime));
  return true;
}

bool emberAfIdentifyClusterTriggerEffectCallback(
    CommandHandler* command_obj,
    const ConcreteCommandPath& path,
    const IdentifyCluster::Commands::TriggerEffect::DecodableType& command_data) {
  using Effect = IdentifyCluster::EffectIdentifierEnum;
  ::Identify* identify = GetIdentifyForEndpoint(path.mEndpointId);
  if (identify == nullptr) {
    command_obj->AddStatus(path, Status::Failure);
    return true;
  }
  const Effect effect = command_data.effectIdentifier;
  // Only the six listed effect identifiers are accepted; anything else gets ConstraintError.
  switch (effect) {
    case Effect::kBlink:
    case Effect::kBreathe:
    case Effect::kOkay:
    case Effect::kChannelChange:
    case Effect::kFinishEffect:
    case Effect::kStopEffect:
      break;
    default:
      command_obj->AddStatus(path, Status::ConstraintError);
      return true;
  }
  // Only the default variant is accepted.
  if (command_data.effectVariant != IdentifyCluster::EffectVariantEnum::kDefault) {
    command_obj->AddStatus(path, Status::ConstraintError);
    return true;
  }
  // The effect is stored before the application callback runs, so the callback can read it from
  // the object.
  identify->mCurrentEffectIdentifier = effect;
  identify->mEffectVariant = command_data.effectVariant;
  // With an application callback, IdentifyTime is left alone and the answer is always Success.
  if (identify->mOnEffectIdentifier != nullptr) {
    identify->mOnEffectIdentifier(identify);
    command_obj->AddStatus(path, Status::Success);
    return true;
  }
  Status status = Status::Success;
  uint16_t seconds = 0;
  (void)IdentifyCluster::Attributes::IdentifyTime::Get(path.mEndpointId, &seconds);
  // Writing 0 makes the changed callback cancel the timer and fire stop.
  if (effect == Effect::kStopEffect) {
    status = IdentifyCluster::Attributes::IdentifyTime::Set(path.mEndpointId, 0);
  } else if (effect == Effect::kFinishEffect) {
    // Ends at the end of the current second.
    if (seconds > 1) {
      // Example: with 10 s left this writes 1, so the next Tick ends identifying. With 1 or 0 left
      // nothing is written and Success is answered.
      status = IdentifyCluster::Attributes::IdentifyTime::Set(path.mEndpointId, 1);
    }
  } else {
    // Blink, okay, breathe and channel change replace the remaining time: breathe sets 15 even if
    // 60 seconds were left.
    status =
        IdentifyCluster::Attributes::IdentifyTime::Set(path.mEndpointId, EffectSeconds(effect));
  }
  command_obj->AddStatus(path, status);
  return true;
}
