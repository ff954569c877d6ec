// The least of the sending side's stream sender that a publisher through the
// relay needs: video frames cut into chunks with the 25-byte chunk header,
// Reed-Solomon parity within the overhead budget, the chunks spread over
// 60 % of a frame interval; audio packets numbered per stream with one-frame
// redundancy and, for the extension stream, timed audio packets; the stream
// description stamped with a revision that changes exactly when its content
// does, colour metadata and timecode as sideband records.
//
// Everything goes to one relay publisher transport as relay records. What
// the full sender adds (direct leg, retransmission ring, reference
// recovery, viewer routing) is not here.
//
// Thread note: one sending thread at a time; counters() from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/wire/audio_packet_send_history.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::transport {
class QUICRelayTransport;
}

namespace qel::publish {

struct RelayStreamSenderConfig {
  std::size_t chunkBytes = 49152;  // the relay leg's chunk size, header included
  float fecOverhead = 0.2f;        // Reed-Solomon parity per data chunk
  float maxFecOverheadRatio = 0.2f;
  bool audioFec = true;
  std::uint8_t streamId = 0;
  bool paceChunks = true;  // spread a frame's chunks over 60 % of its interval
  // How many relay sends may wait in the transport before the sender waits
  // for it to drain (and how long it waits before giving the frame up).
  int maxPendingSends = 128;  // well below the relay publishers' queues (240 records)
  std::chrono::milliseconds drainPatience{2000};
};

struct RelayStreamCounters {
  std::uint64_t videoFramesSent = 0;
  std::uint64_t keyframesSent = 0;
  std::uint64_t droppedFrames = 0;
  std::uint64_t videoPacketsSent = 0;
  std::uint64_t parityPacketsSent = 0;
  std::uint64_t audioPacketsSent = 0;
  std::uint64_t bytesSent = 0;
};

class RelayStreamSender {
 public:
  // Sends one record; false when the transport refused it.
  using RecordSink = std::function<bool(std::span<const std::uint8_t> record)>;
  using SidebandSink = std::function<bool(std::uint8_t subType, std::span<const std::uint8_t> payload)>;
  // How many sends wait in the transport.
  using PendingSends = std::function<int()>;

  RelayStreamSender(RelayStreamSenderConfig config, RecordSink records, SidebandSink sidebands, PendingSends pending);
  // The same over a relay publisher transport.
  RelayStreamSender(RelayStreamSenderConfig config, std::shared_ptr<transport::QUICRelayTransport> transport);

  // One encoded frame; the frame id it was given (ids count from 0 and
  // wrap), or nothing when it was dropped. `frameRate` spaces the chunks.
  std::optional<std::uint32_t> sendVideoFrame(std::span<const std::uint8_t> frame, bool isKeyframe,
                                              std::uint64_t timestampUs, double frameRate);
  // One encoded audio frame, with the extension stream's bytes for the
  // same frame when there are any. The sequence number it was given, or
  // nothing for an empty or oversized payload.
  std::optional<std::uint32_t> sendAudio(std::span<const std::uint8_t> payload, std::uint64_t timestampUs,
                                         std::span<const std::uint8_t> extension = {});
  // Stamps the description's revision (unchanged content keeps it) and
  // sends it; returns the stamped description. Unencodable: nothing sent.
  std::optional<transport::StreamMetadata> sendMetadata(transport::StreamMetadata metadata);
  bool sendColorMetadata(std::span<const std::uint8_t> message);
  bool sendTimecode(std::span<const std::uint8_t> message);

  RelayStreamCounters counters() const;

 private:
  bool sendRecord(std::span<const std::uint8_t> record);
  bool waitForRoom();
  std::uint64_t stampRevision(const transport::StreamMetadata& metadata);

  RelayStreamSenderConfig config_;
  RecordSink records_;
  SidebandSink sidebands_;
  PendingSends pending_;
  std::uint32_t nextFrameId_ = 0;
  transport::AudioPacketSendHistory audioHistory_;
  std::optional<transport::AudioConfig> lastAudioConfig_;
  std::uint64_t revision_ = 0;
  std::optional<std::vector<std::uint8_t>> revisionContent_;

  std::atomic<std::uint64_t> videoFramesSent_{0};
  std::atomic<std::uint64_t> keyframesSent_{0};
  std::atomic<std::uint64_t> droppedFrames_{0};
  std::atomic<std::uint64_t> videoPacketsSent_{0};
  std::atomic<std::uint64_t> parityPacketsSent_{0};
  std::atomic<std::uint64_t> audioPacketsSent_{0};
  std::atomic<std::uint64_t> bytesSent_{0};
};

}  // namespace qel::publish
