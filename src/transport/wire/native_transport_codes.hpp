// The codes and counters that cross the two native transport libraries' C
// interfaces, defined once for both sides: the libraries report them and the
// application's bridges read them back.
//
// Every enumeration has the C headers' values, value for value (the exported
// functions check that they agree). A byte read back from a library is
// decoded with the functions below, which map anything unknown onto a
// harmless case: a byte is never trusted as an index.
//
// Thread note: plain values and pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace qel::transport {

// Connection states, as the state callbacks and the statistics report them.
// The relay publisher library reports the same five.
enum class NativeTransportState : std::uint8_t {
  disconnected = 0,
  connecting = 1,
  authenticating = 2,
  connected = 3,
  failed = 4,
};

// The transport core's modes: what a state report belongs to.
enum class NativeTransportMode : std::uint8_t {
  idle = 0,
  relayPublisher = 1,
  relayReceiver = 2,
  directP2P = 3,
};

// The transport core's event kinds. The core never emits unknown; it is
// what the application makes of a kind it does not know. Kinds 1 to 6 double
// as the queue classes a sender passes with a record.
enum class NativeTransportEventType : std::uint8_t {
  unknown = 0,
  video = 1,
  audio = 2,
  metadata = 3,
  color = 4,
  timecode = 5,
  control = 6,
  signaling = 7,
  keyframeRequest = 8,
};

// The transport core's relay queue policies.
enum class NativeRelayQueuePolicy : std::uint8_t { legacy = 0, mediaAware = 1 };

// What the connect functions of both libraries return. The relay publisher
// library never returns directUnavailable.
enum class NativeConnectStatus : std::int32_t {
  started = 0,
  nullHandle = -1,
  invalidUrl = -2,
  invalidToken = -3,
  invalidRoom = -4,
  busy = -5,
  directUnavailable = -6,
};

// Bytes above the known range read as disconnected and idle.
constexpr NativeTransportState nativeTransportState(std::uint8_t stateByte) {
  return stateByte <= static_cast<std::uint8_t>(NativeTransportState::failed) ? NativeTransportState{stateByte}
                                                                              : NativeTransportState::disconnected;
}

constexpr NativeTransportMode nativeTransportMode(std::uint8_t modeByte) {
  return modeByte <= static_cast<std::uint8_t>(NativeTransportMode::directP2P) ? NativeTransportMode{modeByte}
                                                                               : NativeTransportMode::idle;
}

// 0 to 8 (0 is unknown); nothing above 8.
constexpr std::optional<NativeTransportEventType> nativeTransportEventType(std::uint8_t raw) {
  if (raw > static_cast<std::uint8_t>(NativeTransportEventType::keyframeRequest)) return std::nullopt;
  return NativeTransportEventType{raw};
}

// Never fails: what the failable form refuses is unknown.
constexpr NativeTransportEventType nativeTransportEventTypeFromRaw(std::uint8_t rawEventType) {
  return nativeTransportEventType(rawEventType).value_or(NativeTransportEventType::unknown);
}

// The counters both libraries report about their relay queue and their
// connects, copied by name between any two records that carry them (a C
// statistics record and its application or library side). Each record keeps
// the field order its own interface gives it; these two lists are the one
// place that says which counters cross.
template <class To, class From>
constexpr void copyNativeRelayCounters(To& to, const From& from) {
  to.framesQueued = from.framesQueued;
  to.bytesSent = from.bytesSent;
  to.queueDrops = from.queueDrops;
  to.queueDepth = from.queueDepth;
  to.queueBytes = from.queueBytes;
  to.queueHighWater = from.queueHighWater;
  to.connectAttempts = from.connectAttempts;
}

// The same for all counters of the transport core's binary record.
template <class To, class From>
constexpr void copyNativeTransportCounters(To& to, const From& from) {
  copyNativeRelayCounters(to, from);
  to.videoFramesSent = from.videoFramesSent;
  to.audioFramesSent = from.audioFramesSent;
  to.sidebandMessagesSent = from.sidebandMessagesSent;
  to.controlMessagesSent = from.controlMessagesSent;
  to.eventsEmitted = from.eventsEmitted;
  to.inboundSignalingMessages = from.inboundSignalingMessages;
  to.outboundSignalingMessages = from.outboundSignalingMessages;
}

}  // namespace qel::transport
