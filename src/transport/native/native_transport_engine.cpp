/*
 * Decides from the settings whether the native core serves a role and, if so, builds the bridge. A
 * lookup tries the environment before the user defaults and yields text, which the parsers turn
 * into a mode or a queue policy; the mode and the role together give the decision. makeAdapter
 * reads the settings once for the decision and again for the policy, while environmentSwitch
 * ignores the user defaults.
 */
#include "transport/native/native_transport_engine.hpp"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "transport/native/native_transport_core_bridge.hpp"

namespace qel::transport {

namespace NativeTransportEngine {

namespace {

// Brings a stored value into words the parsers know: a default stored as the number 1 or 7 reads
// "true" and gives engine mode both, while 0 reads "false" and gives off.
std::optional<std::string> userDefaultText(const platform::KeyValue& value) {
  return std::visit(
      [](const auto& stored) -> std::optional<std::string> {
        using T = std::decay_t<decltype(stored)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return stored;
        } else if constexpr (std::is_same_v<T, bool>) {
          return stored ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return stored != 0 ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // The number's integer value: 0.5 is 0. NaN has none and counts as 0.
          return !std::isnan(stored) && std::trunc(stored) != 0 ? "true" : "false";
        } else {
          // Counts as absent, so the engine setting then falls back to both.
          return std::nullopt;  // bytes
        }
      },
      value);
}

// Names the parsed mode, not the raw text: the setting "sender" appears as publisher.
std::string decisionReason(NativeTransportEngineMode mode, NativeTransportRole role, bool useNative) {
  std::string reason = std::string(environmentKey) + "=" + std::string(platform::toWire(mode));
  if (useNative) return reason + " enables " + std::string(platform::toWire(role));
  return reason + " leaves " + std::string(platform::toWire(role)) + " on the built-in QUIC transport";
}

std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

std::optional<std::string> settingText(std::string_view key, const Environment& environment,
                                       const platform::KeyValueStore& userDefaults) {
  if (const auto found = environment.find(key); found != environment.end()) return found->second;
  const auto stored = userDefaults.get(key);
  if (!stored) return std::nullopt;
  return userDefaultText(*stored);
}

NativeTransportEngineMode engineMode(const Environment& environment, const platform::KeyValueStore& userDefaults) {
  const auto text = settingText(environmentKey, environment, userDefaults);
  // Decided here because the parser itself turns an absent text into off. An empty variable is
  // present, so it does reach the parser and gives off.
  if (!text) return NativeTransportEngineMode::both;
  return parseNativeTransportEngineMode(*text);
}

NativeTransportFactoryDecision factoryDecision(NativeTransportRole role, const Environment& environment,
                                               const platform::KeyValueStore& userDefaults) {
  const auto mode = engineMode(environment, userDefaults);
  const bool useNative = enables(mode, role);
  return {role, mode, useNative, decisionReason(mode, role, useNative)};
}

NativeRelayQueuePolicy relayQueuePolicy(const Environment& environment, const platform::KeyValueStore& userDefaults) {
  // The temporary text lives until this full expression ends, so the view the parser receives
  // stays valid during the call.
  return parseNativeRelayQueuePolicy(settingText(relayQueuePolicyKey, environment, userDefaults));
}

std::shared_ptr<NativeTransportCoreAdapter> makeAdapter(NativeTransportRole role, const Environment& environment,
                                                        const platform::KeyValueStore& userDefaults) {
  if (!factoryDecision(role, environment, userDefaults).useNative) return nullptr;
  return NativeTransportCoreBridge::create(role, relayQueuePolicy(environment, userDefaults));
}

bool environmentSwitch(std::string_view key, const Environment& environment) {
  const auto found = environment.find(key);
  if (found == environment.end()) return false;
  const auto value = asciiLowercased(found->second);
  // An empty value, or " off" with its space, therefore switches on, while "OFF" does not.
  return value != "0" && value != "false" && value != "no" && value != "off";
}

}  // namespace NativeTransportEngine

}  // namespace qel::transport
