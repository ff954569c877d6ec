// What the sender reports of its sending: the first twenty fields are read
// together under the send-state lock, so they agree with one another; the
// transport's values are read afterwards and may be a moment newer.
//
// Thread note: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::transport {

struct TransportStatsSnapshot {
  std::uint64_t bytesSent = 0;
  std::uint64_t videoEncodedBytesSent = 0;
  std::uint64_t videoProtectionBytesSent = 0;
  std::uint64_t videoRetransmitBytesSent = 0;
  std::uint64_t videoNAKsReceived = 0;
  std::uint64_t videoNAKChunksRequested = 0;
  std::uint64_t videoRetransmitChunksSent = 0;
  std::uint64_t videoRetransmitChunksCacheMissed = 0;
  std::uint64_t videoRetransmitChunksExpired = 0;
  std::uint32_t retransmitBufferDepth = 0;
  std::uint32_t retransmitBufferCapacity = 0;
  std::optional<std::uint32_t> lastNAKFrameId;
  std::uint32_t lastNAKMissingChunkCount = 0;
  std::uint64_t videoPacketsSent = 0;
  std::uint64_t audioPacketsSent = 0;
  std::uint64_t videoFramesSent = 0;
  std::uint32_t nextVideoFrameId = 0;
  std::optional<std::uint32_t> lastVideoFrameIdSent;
  std::optional<std::uint32_t> lastKeyframeFrameIdSent;
  std::uint64_t droppedFrameCount = 0;
  // From the transport.
  std::uint32_t rawPendingSends = 0;
  std::uint64_t rawPendingSendBytes = 0;
  std::uint64_t rawPendingSendHighWater = 0;
  std::uint64_t rawRelayConnectAttempts = 0;
  std::uint64_t rawBackpressureDrops = 0;
  std::string transportCarrier;
  std::string transportEngine;
  std::optional<std::string> transportFallbackReason;

  friend bool operator==(const TransportStatsSnapshot&, const TransportStatsSnapshot&) = default;
};

}  // namespace qel::transport
