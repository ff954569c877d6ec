// Which transport engine serves a role: the native transport core or the
// application's built-in QUIC transports.
//
// One setting, QEL_NATIVE_TRANSPORT_ENGINE, says for which roles the native
// core is used: read from the environment when the variable is present (even
// empty), else from the user default of the same name, else "both". A
// second setting picks the core's relay queue. Nothing is cached: every call
// reads both sources again, so a changed default applies to the next connect.
//
//   auto decision = NativeTransportEngine::factoryDecision(NativeTransportRole::receiver,
//                                                          processEnvironment(), userDefaults);
//   if (decision.useNative) ...
//
// Thread note: safe on any thread (the store is safe from any thread).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/key_value_store.hpp"
#include "transport/environment.hpp"
#include "transport/native/native_transport_types.hpp"

namespace qel::transport {

class NativeTransportCoreAdapter;

namespace NativeTransportEngine {

inline constexpr std::string_view environmentKey = "QEL_NATIVE_TRANSPORT_ENGINE";
inline constexpr std::string_view userDefaultsKey = environmentKey;
inline constexpr std::string_view relayQueuePolicyKey = "QEL_NATIVE_RELAY_SMART_QUEUE";

// A setting's text: the environment's value when the key is present (even
// empty); else the user default under the same key: a text unchanged, a
// boolean as "true" or "false", a number as "true" when its integer value is
// non-zero and "false" when zero; anything else, or nothing, is absent.
std::optional<std::string> settingText(std::string_view key, const Environment& environment,
                                       const platform::KeyValueStore& userDefaults);

// The engine mode; both when the setting is absent.
NativeTransportEngineMode engineMode(const Environment& environment, const platform::KeyValueStore& userDefaults);

NativeTransportFactoryDecision factoryDecision(NativeTransportRole role, const Environment& environment,
                                               const platform::KeyValueStore& userDefaults);

// legacy when the setting is absent.
NativeRelayQueuePolicy relayQueuePolicy(const Environment& environment, const platform::KeyValueStore& userDefaults);

// A transport core bridge for the role with the queue policy the settings
// give, or nothing when the decision keeps the role on the built-in
// transport or the core cannot be created.
std::shared_ptr<NativeTransportCoreAdapter> makeAdapter(NativeTransportRole role, const Environment& environment,
                                                        const platform::KeyValueStore& userDefaults);

// The switches that allow the platform relay publisher's protocol versions
// 2 and 3 (QEL_NATIVE_RELAY_V2, QEL_NATIVE_RELAY_V3) live in the environment
// only and are off when absent: on only for a value other than "0",
// "false", "no" and "off" (any case; the value is not trimmed).
bool environmentSwitch(std::string_view key, const Environment& environment);

}  // namespace NativeTransportEngine

}  // namespace qel::transport
