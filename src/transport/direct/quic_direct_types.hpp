// The small types every part of the direct transport shares: its role, its
// states, how a video frame travels, one received record, and the budget
// that bounds one kind of incoming stream.
//
// Thread note: plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/data/wire_enum.hpp"
#include "transport/transport_defaults.hpp"

namespace qel::transport {

enum class QUICDirectRole : std::uint8_t { server, client };

// The texts are what the log lines print.
enum class QUICDirectState : std::uint8_t { disconnected, starting, waitingForPeer, connected, failed };

enum class QUICDirectMediaCarrier : std::uint8_t {
  persistentStream,  // "quic_direct_persistent_stream": records on the primary stream
  creditStream,      // "quic_direct_credit_stream": media credit streams
  dropLate,          // "quic_direct_drop_late": the rest of a late frame is dropped
};

// What a video chunk's header tells the send paths: read from the first 10
// bytes of the 25-byte chunk header (a total of 0 chunks reads as 1).
struct QUICDirectVideoPacketSummary {
  std::uint32_t frameId = 0;
  std::uint16_t chunkIndex = 0;
  std::uint16_t totalChunks = 1;
  bool isKeyFrame = false;
  friend bool operator==(const QUICDirectVideoPacketSummary&, const QUICDirectVideoPacketSummary&) = default;
};

// Nothing unless the packet has at least 10 bytes and begins 0x01.
std::optional<QUICDirectVideoPacketSummary> peekVideoPacketHeader(std::span<const std::uint8_t> packet);
// A video chunk (at least 10 bytes, 0x01) without the key-frame flag.
bool isPFrameVideoPacket(std::span<const std::uint8_t> packet);
// Timed audio of stream 255 (the programme's lowest-priority stream) once
// half the pending limit is reached.
bool isDroppableTimedAudioPacket(std::span<const std::uint8_t> packet, int pendingSends, int maxPendingSends);

// The body of one received record: its first byte is the record type; never
// empty.
struct QUICReceivedFrame {
  std::vector<std::uint8_t> packet;
  friend bool operator==(const QUICReceivedFrame&, const QUICReceivedFrame&) = default;
};

// How many incoming streams of one kind are open and how many bytes they
// hold. Streams are tracked by the identity of their stream object.
struct QUICDirectIncomingStreamBudget {
  std::size_t maximumStreams = 0;
  std::size_t maximumBufferedBytes = 0;
  std::unordered_map<const void*, std::size_t> bufferedBytesByStream;

  // The host's budget for the streams it admits on the authenticated group,
  // and the client's for its media credit streams: no stream tracked.
  static QUICDirectIncomingStreamBudget reverse() {
    return {QUICDirectTransportDefaults::reverseStreamBudget.entries,
            QUICDirectTransportDefaults::reverseStreamBudget.bytes, {}};
  }
  static QUICDirectIncomingStreamBudget media() {
    return {QUICDirectTransportDefaults::mediaStreamBudget.entries,
            QUICDirectTransportDefaults::mediaStreamBudget.bytes, {}};
  }

  // Each leaves the budget unchanged when it answers false. admit: false
  // for a tracked stream or a full table. The byte operations: false for an
  // untracked stream, or when the total over all streams would pass
  // maximumBufferedBytes (sums saturate, so no count can wrap them).
  bool admit(const void* stream);
  bool addBufferedBytes(std::size_t count, const void* stream);
  bool setBufferedBytes(std::size_t count, const void* stream);
  void release(const void* stream);
  // Bytes buffered over every tracked stream but `except`, saturating.
  std::size_t bufferedBytes(const void* except = nullptr) const;

  friend bool operator==(const QUICDirectIncomingStreamBudget&, const QUICDirectIncomingStreamBudget&) = default;
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::QUICDirectRole> {
  static constexpr std::array<std::string_view, 2> texts{"server", "client"};
};
template <>
struct WireNames<transport::QUICDirectState> {
  static constexpr std::array<std::string_view, 5> texts{"disconnected", "starting", "waitingForPeer", "connected",
                                                         "failed"};
};
template <>
struct WireNames<transport::QUICDirectMediaCarrier> {
  static constexpr std::array<std::string_view, 3> texts{"quic_direct_persistent_stream", "quic_direct_credit_stream",
                                                         "quic_direct_drop_late"};
};
}  // namespace qel::platform
