// The application's words for the native transport core: the roles it can
// serve, its connection states and modes, the events it delivers, what a
// connect asks of it, its statistics, and the engine decision made from the
// settings (native_transport_engine.hpp).
//
// The states, modes, event kinds, queue policies and counters themselves are
// shared with the core (transport/wire/native_transport_codes.hpp), so are
// the decoders that map anything else the core might report onto a harmless
// case.
//
// Thread note: plain values and pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_bytes.hpp"
#include "platform/data/wire_enum.hpp"
#include "transport/wire/native_transport_codes.hpp"

namespace qel::transport {

enum class NativeTransportRole : std::uint8_t { publisher, receiver };

// For which roles the native transport core is used.
enum class NativeTransportEngineMode : std::uint8_t { off, publisher, receiver, both };

// Trimmed (white space and line breaks) and lower-cased, then looked up in
// the word table; an absent text, the empty text and any unknown word give
// off (an absent *setting* gives both: that is decided by the caller).
NativeTransportEngineMode parseNativeTransportEngineMode(std::optional<std::string_view> text);
bool enables(NativeTransportEngineMode mode, NativeTransportRole role);

// Same trimming; "1", "true", "yes", "on", "enabled", "smart", "media-aware"
// and "media_aware" give mediaAware, everything else (and absent) legacy.
NativeRelayQueuePolicy parseNativeRelayQueuePolicy(std::optional<std::string_view> text);

// Which path carries the media.
enum class NativeTransportWinner : std::uint8_t { none, relay, directP2P };

struct NativeTransportEvent {
  NativeTransportEventType type = NativeTransportEventType::unknown;
  // The record or message as the core delivered it (a relay record keeps its
  // type byte first); shared, never changed.
  core::SharedBytes payload;
};

struct NativeTransportConnectOptions {
  NativeTransportMode preferredMode = NativeTransportMode::idle;
  std::string relayURL;
  std::string token;
  std::string roomName;
  std::int64_t queueCapacity = 0;

  friend bool operator==(const NativeTransportConnectOptions&, const NativeTransportConnectOptions&) = default;
};

// The core's statistics record, counters by name.
struct NativeTransportStats {
  NativeTransportState state = NativeTransportState::disconnected;
  NativeTransportMode mode = NativeTransportMode::idle;
  std::uint64_t framesQueued = 0;
  std::uint64_t videoFramesSent = 0;
  std::uint64_t audioFramesSent = 0;
  std::uint64_t sidebandMessagesSent = 0;
  std::uint64_t controlMessagesSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t queueDrops = 0;
  std::uint64_t queueDepth = 0;
  std::uint64_t queueBytes = 0;
  std::uint64_t queueHighWater = 0;
  std::uint64_t connectAttempts = 0;
  std::uint64_t eventsEmitted = 0;
  std::uint64_t inboundSignalingMessages = 0;
  std::uint64_t outboundSignalingMessages = 0;

  // Disconnected, idle, every counter 0.
  static NativeTransportStats empty() { return {}; }

  friend bool operator==(const NativeTransportStats&, const NativeTransportStats&) = default;
};

struct NativeTransportFactoryDecision {
  NativeTransportRole role = NativeTransportRole::publisher;
  NativeTransportEngineMode engineMode = NativeTransportEngineMode::both;  // the mode that was read
  bool useNative = false;
  std::string reason;

  friend bool operator==(const NativeTransportFactoryDecision&, const NativeTransportFactoryDecision&) = default;
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::NativeTransportRole> {
  static constexpr std::array<std::string_view, 2> texts{"publisher", "receiver"};
};
template <>
struct WireNames<transport::NativeTransportEngineMode> {
  static constexpr std::array<std::string_view, 4> texts{"off", "publisher", "receiver", "both"};
};
template <>
struct WireNames<transport::NativeTransportState> {
  static constexpr std::array<std::string_view, 5> texts{"disconnected", "connecting", "authenticating", "connected",
                                                         "failed"};
};
template <>
struct WireNames<transport::NativeTransportMode> {
  static constexpr std::array<std::string_view, 4> texts{"idle", "relay_publisher", "relay_receiver", "direct_p2p"};
};
template <>
struct WireNames<transport::NativeTransportWinner> {
  static constexpr std::array<std::string_view, 3> texts{"none", "relay", "direct_p2p"};
};
}  // namespace qel::platform
