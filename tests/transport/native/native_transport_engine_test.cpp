/*
 * Checks how the engine turns settings into a transport mode, a decision for each role, an adapter
 * and a relay queue policy, and how raw core values and counters are converted. Settings come in
 * as an environment map and an in-memory store of user defaults, so table rows can be tried
 * without changing the process environment. The mode decides which roles go native, and a role it
 * leaves out gets a null adapter. The one test that reads the process environment sets and removes
 * its own variable.
 */
#include "transport/native/native_transport_engine.hpp"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/storage/memory_key_value_store.hpp"
#include "qel_native_transport_core.h"
#include "transport/native/native_transport_core_adapter.hpp"

namespace qel::transport {
namespace {

using EngineMode = NativeTransportEngineMode;
using Role = NativeTransportRole;

constexpr auto kKey = NativeTransportEngine::environmentKey;

// Absent and empty are different inputs here, which is why both settings are optional. Without a
// variable the stored default is consulted, while an empty variable ends the search and gives off.
struct SettingCase {
  const char* name;
  std::optional<std::string> environment;         // absent: no variable
  std::optional<platform::KeyValue> userDefault;  // absent: nothing stored
  EngineMode expected;
};

TEST(NativeTransportEngine, ModeComesFromTheEnvironmentElseTheUserDefaultElseBoth) {
  // Numbers are judged by their integer part: 0.5 becomes 0 and gives off, 1.5 becomes 1 and gives
  // both. A stored type that cannot express a mode, such as bytes, is treated like no value and
  // also ends at both.
  const SettingCase cases[] = {
      {"nothing set", std::nullopt, std::nullopt, EngineMode::both},
      {"trimmed and lower-cased", " Receiver\n", std::nullopt, EngineMode::receiver},
      {"an empty variable still wins", "", std::string("both"), EngineMode::off},
      {"environment over default", "pub", std::string("receiver"), EngineMode::publisher},
      {"unknown word", "maybe", std::nullopt, EngineMode::off},
      {"viewer", "viewer", std::nullopt, EngineMode::receiver},
      {"sender", "SENDER", std::nullopt, EngineMode::publisher},
      {"enabled", "enabled", std::nullopt, EngineMode::both},
      {"disabled", "disabled", std::nullopt, EngineMode::off},
      {"default text", std::nullopt, std::string("recv"), EngineMode::receiver},
      {"default false", std::nullopt, false, EngineMode::off},
      {"default true", std::nullopt, true, EngineMode::both},
      {"default 2", std::nullopt, std::int64_t{2}, EngineMode::both},
      {"default 0", std::nullopt, std::int64_t{0}, EngineMode::off},
      {"default 0.5 has integer value 0", std::nullopt, 0.5, EngineMode::off},
      {"default 1.5", std::nullopt, 1.5, EngineMode::both},
      {"default bytes count as absent", std::nullopt, std::vector<std::uint8_t>{1}, EngineMode::both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment;
    if (c.environment) environment.emplace(std::string(kKey), *c.environment);
    // Each row gets a new store, so a default set by one row cannot decide a later one.
    platform::MemoryKeyValueStore defaults;
    if (c.userDefault) ASSERT_TRUE(defaults.set(kKey, *c.userDefault));
    EXPECT_EQ(NativeTransportEngine::engineMode(environment, defaults), c.expected);
  }
}

TEST(NativeTransportEngine, DecisionSaysWhichRoleTheModeEnables) {
  platform::MemoryKeyValueStore defaults;

  const auto absent = NativeTransportEngine::factoryDecision(Role::receiver, {}, defaults);
  EXPECT_EQ(absent, (NativeTransportFactoryDecision{Role::receiver, EngineMode::both, true,
                                                    "QEL_NATIVE_TRANSPORT_ENGINE=both enables receiver"}));

  // The untidy spelling is deliberate: the reasons below must name the parsed mode, receiver, and
  // not repeat the variable's raw text.
  const Environment receiverOnly{{std::string(kKey), " Receiver\n"}};
  const auto receiver = NativeTransportEngine::factoryDecision(Role::receiver, receiverOnly, defaults);
  EXPECT_TRUE(receiver.useNative);
  EXPECT_EQ(receiver.reason, "QEL_NATIVE_TRANSPORT_ENGINE=receiver enables receiver");
  const auto publisher = NativeTransportEngine::factoryDecision(Role::publisher, receiverOnly, defaults);
  EXPECT_FALSE(publisher.useNative);
  EXPECT_EQ(publisher.engineMode, EngineMode::receiver);
  EXPECT_EQ(publisher.reason, "QEL_NATIVE_TRANSPORT_ENGINE=receiver leaves publisher on the built-in QUIC transport");

  const Environment off{{std::string(kKey), "off"}};
  EXPECT_FALSE(NativeTransportEngine::factoryDecision(Role::receiver, off, defaults).useNative);
  EXPECT_EQ(NativeTransportEngine::makeAdapter(Role::receiver, off, defaults), nullptr);
}

TEST(NativeTransportEngine, MakeAdapterCreatesABridgeForTheRoleWhenTheCoreServesIt) {
  platform::MemoryKeyValueStore defaults;
  // With nothing set the mode is both, so the publisher role is enabled and an adapter is
  // expected.
  const auto adapter = NativeTransportEngine::makeAdapter(Role::publisher, {}, defaults);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->role(), Role::publisher);
  EXPECT_EQ(adapter->stats(), NativeTransportStats::empty());
}

TEST(NativeTransportEngine, QueuePolicyWords) {
  // Outer spaces and case do not matter, and a hyphen or an underscore may join the two words, but
  // a space between them is not accepted. Text that is not recognised gives legacy.
  const struct {
    std::optional<std::string> text;
    NativeRelayQueuePolicy expected;
  } cases[] = {
      {std::nullopt, NativeRelayQueuePolicy::legacy},
      {"SMART", NativeRelayQueuePolicy::mediaAware},
      {" media-aware ", NativeRelayQueuePolicy::mediaAware},
      {"media_aware", NativeRelayQueuePolicy::mediaAware},
      {"media aware", NativeRelayQueuePolicy::legacy},
      {"", NativeRelayQueuePolicy::legacy},
      {"1", NativeRelayQueuePolicy::mediaAware},
      {"0", NativeRelayQueuePolicy::legacy},
  };
  platform::MemoryKeyValueStore defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    Environment environment;
    if (c.text) environment.emplace(std::string(NativeTransportEngine::relayQueuePolicyKey), *c.text);
    EXPECT_EQ(NativeTransportEngine::relayQueuePolicy(environment, defaults), c.expected);
  }
  // The store was empty for all the rows above. Only now does it hold a value, and the empty
  // environment lets it through.
  ASSERT_TRUE(defaults.setBoolean(NativeTransportEngine::relayQueuePolicyKey, true));
  EXPECT_EQ(NativeTransportEngine::relayQueuePolicy({}, defaults), NativeRelayQueuePolicy::mediaAware);
}

TEST(NativeTransportEngine, RelayVersionSwitchesAreOffUnlessTheVariableSaysOtherwise) {
  // An absent variable is off, but an empty one is on. The off words match in any case but are not
  // trimmed, so " 0" counts as on.
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"0", false}, {"OFF", false}, {"No", false}, {"false", false},
      {"1", true},           {"", true},   {"yes", true},  {" 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    Environment environment;
    if (c.value) environment.emplace("QEL_NATIVE_RELAY_V2", *c.value);
    EXPECT_EQ(NativeTransportEngine::environmentSwitch("QEL_NATIVE_RELAY_V2", environment), c.on);
  }
}

TEST(NativeTransportEngine, ProcessEnvironmentIsReadAtEachCall) {
  ::setenv("QEL_TEST_ENGINE_PROBE", "a=b", 1);
  // The value holds an equals sign itself, so an entry has to be split at the first one: name
  // QEL_TEST_ENGINE_PROBE, value a=b.
  EXPECT_EQ(processEnvironment().at("QEL_TEST_ENGINE_PROBE"), "a=b");
  ::unsetenv("QEL_TEST_ENGINE_PROBE");
  EXPECT_FALSE(processEnvironment().contains("QEL_TEST_ENGINE_PROBE"));
}

TEST(NativeTransportTypes, RawCodesOutsideTheirRangeMapToHarmlessCases) {
  EXPECT_EQ(nativeTransportEventTypeFromRaw(9), NativeTransportEventType::unknown);
  // The two conversions differ for a code out of range: the one above gives unknown, this one
  // gives no value. Code 0 is a real code that means unknown, so here it does give a value.
  EXPECT_EQ(nativeTransportEventType(9), std::nullopt);
  EXPECT_EQ(nativeTransportEventType(0), NativeTransportEventType::unknown);
  EXPECT_EQ(nativeTransportEventType(8), NativeTransportEventType::keyframeRequest);
  EXPECT_EQ(nativeTransportState(7), NativeTransportState::disconnected);
  EXPECT_EQ(nativeTransportState(4), NativeTransportState::failed);
  EXPECT_EQ(nativeTransportMode(4), NativeTransportMode::idle);
  EXPECT_EQ(platform::toWire(NativeTransportMode::relayReceiver), "relay_receiver");
  EXPECT_TRUE(enables(EngineMode::publisher, Role::publisher));
  EXPECT_FALSE(enables(EngineMode::publisher, Role::receiver));
  EXPECT_FALSE(enables(EngineMode::off, Role::publisher));
}

// Every counter of the core's C record survives the trip through
// NativeTransportStats and back: the counters are filled with distinct
// bytes, so one missing from the copy comes back as zeros.
TEST(NativeTransportTypes, EveryCounterOfTheCoreRecordIsCopiedByName) {
  native_transport_core_stats original{};
  // The record is treated as raw bytes from framesQueued to its end. Fields that come before it
  // are outside both the fill and the comparison, so a new counter is covered only if it is placed
  // after framesQueued.
  auto* counters = reinterpret_cast<unsigned char*>(&original.framesQueued);
  const std::size_t length = sizeof original - offsetof(native_transport_core_stats, framesQueued);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats: 1, 8, 15 and
  // so on. Zero comes up only once in each 256 bytes, first at i = 73 where 73 * 7 + 1 = 512, so
  // no counter wider than a byte is filled with zeros alone.
  for (std::size_t i = 0; i < length; ++i) counters[i] = static_cast<unsigned char>(i * 7 + 1);

  NativeTransportStats stats;
  copyNativeTransportCounters(stats, original);
  native_transport_core_stats back{};
  copyNativeTransportCounters(back, stats);
  EXPECT_EQ(std::memcmp(&original.framesQueued, &back.framesQueued, length), 0);
}

}  // namespace
}  // namespace qel::transport
