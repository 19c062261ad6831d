/// The Identify cluster server (Identify, as the Matter SDK names it): an application object per
/// endpoint with the start and stop callbacks of its visible indicator. IdentifyTime counts the
/// seconds left; writing it (or the Identify command) starts or stops identifying, and the
/// cluster counts it down each second. TriggerEffect runs the effect callback when there is one;
/// without one, an effect identifies for its usual length and Finish/Stop end identifying.
/// Constructed before the stack starts (it only links itself into a list); used on the Matter
/// thread.
#pragma once

#include "app-common/zap-generated/cluster-objects.h"

struct Identify {
  using onIdentifyStartCb = void (*)(Identify* identify);
  using onIdentifyStopCb = onIdentifyStartCb;
  using onEffectIdentifierCb = onIdentifyStartCb;

  Identify(chip::EndpointId endpoint,
           onIdentifyStartCb on_identify_start,
           onIdentifyStopCb on_identify_stop,
           chip::app::Clusters::Identify::IdentifyTypeEnum identify_type,
           onEffectIdentifierCb on_effect_identifier = nullptr,
           chip::app::Clusters::Identify::EffectIdentifierEnum effect_identifier =
               chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
           chip::app::Clusters::Identify::EffectVariantEnum effect_variant =
               chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
  ~Identify();
  Identify(const Identify&) = delete;
  Identify& operator=(const Identify&) = delete;

  chip::EndpointId mEndpoint;
  onIdentifyStartCb mOnIdentifyStart = nullptr;
  onIdentifyStopCb mOnIdentifyStop = nullptr;
  chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
  onEffectIdentifierCb mOnEffectIdentifier = nullptr;
  chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
  chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
  bool mActive = false;
  Identify* next = nullptr;
};

/// The Identify object of `endpoint`, or null.
Identify* GetIdentifyForEndpoint(chip::EndpointId endpoint);
/// True while `endpoint` identifies (IdentifyTime above zero).
bool IsIdentifying(chip::EndpointId endpoint);
