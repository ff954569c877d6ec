// The video send path: one encoded frame cut into chunks, protected by
// parity, spread over part of a frame interval, handed to the legs that were
// admitted for it, counted, kept for retransmission, and its outcome per leg
// reported to reference recovery.
#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/runtime/sleep.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/wire/chunk_pacing.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_fec_protection_policy.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {

namespace {

// Both sizes include the chunk header: sendChunks subtracts kChunkHeaderSize to get the payload
// room. The smaller one applies while the transport is in quicP2P mode, the larger one in every
// other mode, unless a fixed size is configured.
constexpr std::int64_t kDirectChunkSize = 16384;
constexpr std::int64_t kRelayChunkSize = 49152;
// Share of the frame interval handed to the pacing calculation. At the default 25 frames per
// second a frame lasts 40 ms, so 0.6 stands for 24 ms.
constexpr double kPacingSpread = 0.6;
constexpr double kDefaultFrameRate = 25;
// A pacing wait of 50 microseconds or less is skipped, and the next chunk goes out at once.
constexpr std::uint64_t kPacingSlackNs = 50'000;
constexpr double kRemoteDesktopThroughputShare = 0.85;
constexpr double kRemoteDesktopMinGapUs = 200;
constexpr double kRemoteDesktopMaxGapUs = 1500;
constexpr double kRemoteDesktopFallbackSpread = 0.45;
constexpr double kRemoteDesktopFallbackBudgetUs = 9000;
// Chunk index and count are cast to 16 bits when a packet is written, so a larger count would
// wrap.
constexpr std::size_t kMaxChunksPerFrame = 65535;
// Upper bound of one second for a single wait on the send loop's thread, which blocks while it
// waits.
constexpr std::uint64_t kMaxQueuedWaitUs = 1'000'000;

// A leg counts only if the packet was addressed to it and it took the packet; an accepted flag for
// a leg outside the destinations is ignored.
ColourMediaDestinations acceptedLegs(const ColourMediaDeliveryResult& result) {
  ColourMediaDestinations accepted;
  if (result.destinations.contains(ColourMediaDestinations::direct()) && result.directAccepted) {
    accepted.insert(ColourMediaDestinations::direct());
  }
  if (result.destinations.contains(ColourMediaDestinations::relay()) && result.relayAccepted) {
    accepted.insert(ColourMediaDestinations::relay());
  }
  return accepted;
}

// Stricter than acceptedLegs: every addressed leg must have accepted, and a required relay must
// have accepted even when it was not addressed. A packet sent to the direct leg only and accepted
// there is still not fully delivered while relayRequired is set and relayAccepted is not.
bool fullyDelivered(const ColourMediaDeliveryResult& result) {
  if (result.destinations.isEmpty()) return false;
  if (result.destinations.contains(ColourMediaDestinations::direct()) && !result.directAccepted) return false;
  if (result.destinations.contains(ColourMediaDestinations::relay()) && !result.relayAccepted) return false;
  return !result.relayRequired || result.relayAccepted;
}

// Packs leg and frame into one integer so that one list serves both legs. The leg sits above bit
// 32: a raw leg value of 2 with frame 5 gives 0x200000005.
std::uint64_t failedKey(ColourMediaDestinations leg, std::uint32_t frameId) {
  return (std::uint64_t(leg.rawValue) << 32) | frameId;
}

// Reads shared send state, so the caller must hold the state lock, as both callers here do.
bool hasFailed(const SendState& s, ColourMediaDestinations leg, std::uint32_t frameId) {
  return std::ranges::find(s.failedVideoFrameIds, failedKey(leg, frameId)) != s.failedVideoFrameIds.end();
}

// One chunk packet written once into a buffer of its exact size.
std::vector<std::uint8_t> chunkPacket(std::uint32_t frameId, std::size_t index, std::size_t count, bool isKeyFrame,
                                      std::uint8_t streamId, std::uint64_t timestamp, std::size_t totalSize,
                                      std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(HybridStreamSender::kChunkHeaderSize + payload.size());
  const bool written = VideoPacketizer::writeChunk(packet, frameId, std::uint16_t(index), std::uint16_t(count),
                                                   isKeyFrame, streamId, timestamp, std::uint32_t(totalSize), payload);
  (void)written;  // the buffer is sized for it
  return packet;
}

// Zero means that no usable rate is known: metadata is absent, or its rate is zero, negative,
// infinite or not a number. Callers then choose their own fallback.
double validFrameRate(const std::optional<StreamMetadata>& metadata) {
  if (!metadata) return 0;
  const double rate = metadata->video.frameRate;
  return std::isfinite(rate) && rate > 0 ? rate : 0;
}

// With the state lock held: a frame of the send loop counted as sent.
void recordFrameSent(SendState& s, std::uint32_t frameId, bool isKeyFrame, bool& sent) {
  // Reached only for fully delivered frames. The flag belongs to the caller's QueuedSend, which is
  // how the send loop learns the result.
  s.lastVideoFrameIdSent = frameId;
  if (isKeyFrame) s.lastKeyframeFrameIdSent = frameId;
  sent = true;
}

}  // namespace

// Keeps a bounded memory of failures: at kFailedFrameMemory entries the oldest is forgotten before
// the new one is added. The list is changed without locking here, so the state lock must be held
// already.
void HybridStreamSender::recordFailedVideoFrame(SendState& state, std::uint32_t frameId, ColourMediaDestinations leg) {
  if (state.failedVideoFrameIds.size() >= SendState::kFailedFrameMemory) state.failedVideoFrameIds.pop_front();
  state.failedVideoFrameIds.push_back(failedKey(leg, frameId));
}

// Returns microseconds, with 0 standing for an unusable time. In relativeToEpoch mode the first
// frame sets the epoch under the lock: with an epoch of 10.0 s, a frame at 10.5 s gives 500000,
// and one at 9.5 s is negative and gives 0.
std::uint64_t HybridStreamSender::resolveVideoTimestamp(platform::MediaTime time) {
  double seconds = time.seconds();
  if (config_.timestampMode() == TimestampMode::relativeToEpoch) {
    const std::lock_guard lock(state_->lock);
    if (!state_->streamEpochTimestamp) {
      state_->streamEpochTimestamp = time;
      logger_->info("Stream epoch set: {:.3f}s", seconds);
    }
    seconds -= state_->streamEpochTimestamp->seconds();
  }
  const double micros = seconds * 1'000'000;
  // Not a number, infinite (either way) or negative: no usable time.
  if (!std::isfinite(micros) || micros < 0) return 0;
  // As a double this literal rounds to 2^64, one past the largest 64-bit value. Converting such a
  // number to an integer is undefined, so it is caught before the cast.
  if (micros >= 18446744073709551615.0) return 0;
  return std::uint64_t(micros);
}

asio::awaitable<void> HybridStreamSender::send(core::EncodedFrameData frame) {
  // The editorial namespace carries the Annex B form when the frame has one; otherwise the plain
  // data is used. The frame is held by value, so either buffer can be moved out.
  std::vector<std::uint8_t> payload = config_.topicNamespace() == TopicNamespace::editorial && frame.annexBData
                                          ? std::move(*frame.annexBData)
                                          : std::move(frame.data);
  const std::uint64_t timestamp = resolveVideoTimestamp(frame.presentationTime);
  co_await sendVideoFrame(std::move(payload), frame.isKeyframe, timestamp, config_.streamId());
}

// Takes a frame through admission, numbering, sending and reporting. Once a frame has an ID, each
// way out of this method goes through reportFrameOutcome, so reference recovery also hears of
// frames that never reached the wire.
asio::awaitable<void> HybridStreamSender::sendVideoFrame(std::vector<std::uint8_t> data, bool isKeyFrame,
                                                         std::uint64_t timestamp, std::uint8_t streamId) {
  HybridTransportMode mode = HybridTransportMode::disconnected;
  {
    const std::lock_guard lock(state_->lock);
    if (!state_->isStreaming) co_return;
    mode = state_->cachedTransportMode;
  }
  const ColourMediaDestinations legs = transport_->availableMediaDestinations();
  // The connection IDs are read before the send and stored with the retransmission copies, so a
  // copy names the connection seen here even if a leg reconnects meanwhile.
  const auto ids = transport_->connectedLegConnectionIDs();
  const PerLegValues connections{ids.direct, ids.relay};
  const auto admission = referenceRecovery_->admitFrame(isKeyFrame, streamId, legs, connections, {}, uptimeNs());
  if (admission.requestKeyframe && onKeyframeRequested) onKeyframeRequested();
  const PerLegValues& epochs = admission.recoveryEpochs;
  ColourMediaDestinations admitted;
  for (const auto leg : kDeliveryLegs) {
    // A recovery epoch is what marks a leg as admitted. The same epoch is handed back when a
    // keyframe is accepted, tying the delivery to the state it was admitted under.
    if (epochs[leg]) admitted.insert(leg);
  }
  std::uint32_t frameId = 0;
  {
    const std::lock_guard lock(state_->lock);
    // A frame admitted to no leg is counted as dropped before a number is taken, so it leaves no
    // gap in the frame IDs.
    if (admitted.isEmpty()) {
      ++state_->droppedFrameCount;
      co_return;
    }
    frameId = state_->frameIdCounter++;
    if (mode != HybridTransportMode::quicP2P && mode != HybridTransportMode::quicRelay) ++state_->droppedFrameCount;
  }
  if (mode != HybridTransportMode::quicP2P && mode != HybridTransportMode::quicRelay) {
    // The ID is already spent, so the frame is reported as attempted on all admitted legs and
    // accepted by none. Recovery then treats it as a lost reference.
    reportFrameOutcome(frameId, isKeyFrame, streamId, epochs, admitted, {});
    co_return;
  }
  VideoSendOutcome outcome;
  try {
    outcome = co_await sendVideoChunks(data, isKeyFrame, timestamp, streamId, frameId, admitted, connections);
  } catch (...) {
    // An exception leaves no outcome to read, so all admitted legs are reported as failed before
    // the error goes on to the caller.
    reportFrameOutcome(frameId, isKeyFrame, streamId, epochs, admitted, {});
    throw;
  }
  reportFrameOutcome(frameId, isKeyFrame, streamId, epochs, outcome.attempted, outcome.accepted);
}

// Settles each attempted leg by itself. If both legs were attempted and only the relay accepted,
// the direct leg is recorded as failed and its reference marked lost, while a keyframe is
// confirmed for the relay. Legs that were not attempted are left alone.
void HybridStreamSender::reportFrameOutcome(std::uint32_t frameId, bool isKeyFrame, std::uint8_t streamId,
                                            const PerLegValues& recoveryEpochs, ColourMediaDestinations attempted,
                                            ColourMediaDestinations accepted) {
  bool requested = false;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    for (const auto leg : kDeliveryLegs) {
      if (!attempted.contains(leg)) continue;
      // The transport's failure report has already told recovery.
      if (hasFailed(s, leg, frameId)) continue;
      if (!accepted.contains(leg)) {
        recordFailedVideoFrame(s, frameId, leg);
        requested |= referenceRecovery_->markReferenceLost(streamId, leg, isKeyFrame, uptimeNs(), std::nullopt);
      } else if (isKeyFrame && recoveryEpochs[leg]) {
        // The key holds the leg in the upper byte and the stream in the lower one: leg value 2
        // with stream 3 gives 0x0203.
        s.lastAcceptedKeyframeIds[std::uint16_t((leg.rawValue << 8) | streamId)] = frameId;
        requested |= referenceRecovery_->chains().keyframeDelivered(streamId, leg, *recoveryEpochs[leg], uptimeNs());
      }
    }
  }
  // Called after the lock is released, and at most once per frame even when both legs ask for a
  // keyframe.
  if (requested && onKeyframeRequested) onKeyframeRequested();
}

void HybridStreamSender::storeSentChunk(SentChunk chunk) {
  state_->retransmitBuffer.store(std::move(chunk));  // lock held by the caller
}

asio::awaitable<HybridStreamSender::VideoSendOutcome> HybridStreamSender::sendVideoChunks(
    std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp, std::uint8_t streamId,
    std::uint32_t frameId, ColourMediaDestinations legs, PerLegValues connections) {
  // The null last argument selects the awaited form, whose chunk gaps suspend the coroutine
  // instead of blocking a thread.
  auto send = sendChunks(data, isKeyFrame, timestamp, streamId, frameId, legs, connections, nullptr);
  co_return co_await std::move(send);
}

// Serves two callers. With queued set, gaps block the calling thread and a complete frame is
// recorded through queued->sent; with null, gaps are awaited on the main loop. The returned legs
// tell which were tried and which took the whole frame, so the caller can report each one
// separately.
asio::awaitable<HybridStreamSender::VideoSendOutcome> HybridStreamSender::sendChunks(
    std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp, std::uint8_t streamId,
    std::uint32_t frameId, ColourMediaDestinations legs, PerLegValues connections, QueuedSend* queued) {
  // A queued frame has no separate test: with no leg every chunk is refused.
  if (!queued && !transport_->isMediaPathConnected()) co_return VideoSendOutcome{legs, {}};
  const auto policy = config_.chunkSizePolicy();
  const std::int64_t chunkSize = policy.kind == ChunkSizePolicy::Kind::fixed          ? policy.fixedBytes
                                 : transport_->mode() == HybridTransportMode::quicP2P ? kDirectChunkSize
                                                                                      : kRelayChunkSize;
  const std::size_t maxPayload = std::size_t(chunkSize - kChunkHeaderSize);
  bool remoteDesktop = false;
  {
    const std::lock_guard lock(state_->lock);
    remoteDesktop = state_->isRemoteDesktop;
  }
  const bool arq = !config_.disableARQ();
  const std::size_t n = data.size();

  // A frame that fits one packet, an empty one included, goes out as chunk 0 of 1 without pacing
  // or parity.
  if (n <= maxPayload) {
    auto packet = chunkPacket(frameId, 0, 1, isKeyFrame, streamId, timestamp, n, data);
    const auto result = transport_->deliverColourVideoPacket(packet, legs, true);
    const ColourMediaDestinations accepted = acceptedLegs(result);
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    if (accepted.isEmpty()) {
      ++s.droppedFrameCount;
    } else {
      // Traffic is counted as soon as one leg accepts. If another leg refused, the frame still
      // counts as dropped below, so packet and frame counters can differ on purpose.
      ++s.videoPacketsSent;
      s.bytesSent += packet.size();
      s.videoEncodedBytesSent += n;
      if (fullyDelivered(result)) {
        ++s.videoFramesSent;
        if (queued) recordFrameSent(s, frameId, isKeyFrame, queued->sent);
      } else {
        ++s.droppedFrameCount;
      }
      // The packet is moved away here, so its size has to be read before this. Only the legs that
      // accepted it are stored with the copy.
      if (arq) storeSentChunk({frameId, 0, std::move(packet), uptimeNs() / 1'000'000, accepted, connections});
    }
    co_return VideoSendOutcome{result.destinations, accepted};
  }

  // Rounds up: with room for 1000 bytes, a 2500-byte frame needs (2500 + 999) / 1000 = 3 chunks of
  // 1000, 1000 and 500 bytes.
  const std::size_t chunkCount = (n + maxPayload - 1) / maxPayload;
  if (chunkCount > kMaxChunksPerFrame) {
    // The 16-bit chunk fields cannot describe it: refused like an abandoned frame.
    const std::lock_guard lock(state_->lock);
    ++state_->droppedFrameCount;
    co_return VideoSendOutcome{legs, {}};
  }
  const std::uint64_t startNs = uptimeNs();
  // One send time in milliseconds is shared by all chunks of the frame, taken before the first
  // goes out.
  const std::uint64_t sentAt = arq ? startNs / 1'000'000 : 0;
  // The send loop spaces chunks only where the current mode has a path
  // worth spacing for: fixed gaps on the direct path, pacing on either.
  const HybridTransportMode currentMode = transport_->mode();
  const bool gapped = !queued || currentMode == HybridTransportMode::quicP2P;
  const bool paced =
      !queued || currentMode == HybridTransportMode::quicP2P || currentMode == HybridTransportMode::quicRelay;
  // At most one of the two spacings is nonzero: remote desktop uses a fixed gap after each chunk,
  // other streams use deadlines measured from startNs. The gap helper returns microseconds, hence
  // the factor of 1000.
  const std::uint64_t gapNs =
      remoteDesktop && gapped
          ? std::uint64_t(remoteDesktopChunkGap(std::int64_t(chunkCount), std::int64_t(maxPayload))) * 1000
          : 0;
  const std::uint64_t intervalNs = remoteDesktop || !paced ? 0 : chunkPacingInterval(std::int64_t(chunkCount));

  // Narrows to the legs that have accepted every chunk so far. If the direct leg refuses the
  // second of three chunks, the third goes to the relay alone and only the relay is reported as
  // accepted, while attempted still names both.
  ColourMediaDestinations current = legs;
  ColourMediaDestinations attempted;
  bool complete = true;
  bool abandoned = false;
  std::uint64_t packetBytes = 0;
  std::uint64_t payloadBytes = 0;
  std::uint64_t dataPacketsAccepted = 0;
  // Packets wait here until the loop ends, because only then are the legs known that took the
  // whole frame. The parity payloads are views into data, which must stay alive until parity is
  // built.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> kept;
  std::vector<std::span<const std::uint8_t>> fecPayloads;
  for (std::size_t i = 0; i < chunkCount; ++i) {
    const auto payload = data.subspan(i * maxPayload, std::min(maxPayload, n - i * maxPayload));
    auto packet = chunkPacket(frameId, i, chunkCount, isKeyFrame, streamId, timestamp, n, payload);
    const auto result = transport_->deliverColourVideoPacket(packet, current, true);
    attempted.insert(result.destinations);
    ColourMediaDestinations accepted = acceptedLegs(result);
    {
      const std::lock_guard lock(state_->lock);
      for (const auto leg : kDeliveryLegs) {
        // The transport can report a leg as failed while the frame is still going out. Dropping
        // the leg here keeps later chunks off it, even though it accepted this one.
        if (accepted.contains(leg) && hasFailed(*state_, leg, frameId)) accepted.remove(leg);
      }
    }
    // No leg can complete the frame any more. Chunks accepted earlier stay in the traffic
    // counters, but no parity is sent and nothing is kept for retransmission.
    if (accepted.isEmpty()) {
      abandoned = true;
      current = {};
      break;
    }
    complete = complete && fullyDelivered(result);
    packetBytes += packet.size();
    payloadBytes += payload.size();
    ++dataPacketsAccepted;
    if (config_.enableVideoFEC()) fecPayloads.push_back(payload);
    if (arq) kept.emplace_back(std::uint16_t(i), std::move(packet));
    current = accepted;
    if (i + 1 == chunkCount) break;
    if (queued) {
      // The send loop's own thread waits: nothing else runs on it.
      std::uint64_t waitUs = 0;
      if (remoteDesktop) {
        waitUs = gapNs / 1000;
      } else if (intervalNs > 0) {
        // Deadlines count from the start of the frame, so a slow send shortens the next wait
        // instead of delaying the whole frame. With a 2 ms interval, a first chunk finished at 0.5
        // ms is followed by a 1.5 ms wait; one finished at 1.96 ms by none.
        const std::uint64_t target = startNs + intervalNs * (i + 1);
        const std::uint64_t now = uptimeNs();
        if (now + kPacingSlackNs < target) waitUs = std::min<std::uint64_t>((target - now) / 1000, kMaxQueuedWaitUs);
      }
      if (waitUs > 0) {
        if (sendLoopSleep) {
          sendLoopSleep(std::chrono::microseconds(waitUs));
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(waitUs));
        }
      }
      continue;
    }
    // Cancellation ends the wait with an error that runs past the counting.
    if (remoteDesktop) {
      if (gapNs > 0) co_await platform::sleepFor(mainLoop_, std::chrono::nanoseconds(gapNs));
    } else {
      // Same deadlines as on the send loop. An interval of zero puts the target at the start time,
      // which has already been reached, so there is no wait.
      const std::uint64_t target = startNs + intervalNs * (i + 1);
      const std::uint64_t now = uptimeNs();
      if (now + kPacingSlackNs < target) {
        co_await platform::sleepFor(mainLoop_, std::chrono::nanoseconds(target - now));
      }
    }
  }

  std::uint64_t parityPackets = 0;
  std::uint64_t parityBytes = 0;
  // Parity follows the data and goes only to legs that took every chunk.
  if (!abandoned && config_.enableVideoFEC() && fecPayloads.size() >= 2 && !current.isEmpty()) {
    const auto mode = config_.videoFECMode();
    auto parity = mode.kind == VideoFECMode::Kind::xorParity
                      ? xorParityPackets(frameId, fecPayloads)
                      : VideoFECParityBuilder::reedSolomonPackets(frameId, fecPayloads, mode.overhead);
    // The budget is measured against the data packets as sent, headers included, not against the
    // bare payload.
    parity = VideoFECProtectionPolicy::packetsWithinBudget(std::move(parity), std::int64_t(packetBytes),
                                                           config_.videoFECMaxOverheadRatio());
    for (const auto& packet : parity) {
      // A refused parity packet is left out of the counters but does not make the frame
      // incomplete. Parity is not kept for retransmission either.
      if (acceptedLegs(transport_->deliverColourVideoPacket(packet, current, false)).isEmpty()) continue;
      ++parityPackets;
      parityBytes += packet.size();
    }
  }

  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    s.videoPacketsSent += dataPacketsAccepted + parityPackets;
    s.bytesSent += packetBytes + parityBytes;
    s.videoEncodedBytesSent += payloadBytes;
    s.videoProtectionBytesSent += parityBytes;
    // A frame counts as sent only if every chunk was fully delivered. One that lost a leg on the
    // way counts as dropped, although the remaining leg is still returned as accepted.
    if (!abandoned && complete) {
      ++s.videoFramesSent;
      if (queued) recordFrameSent(s, frameId, isKeyFrame, queued->sent);
    } else {
      ++s.droppedFrameCount;
    }
    if (!abandoned) {
      // Copies are stored with the final set of legs, not with those that took the individual
      // chunk.
      for (auto& [index, packet] : kept)
        storeSentChunk({frameId, index, std::move(packet), sentAt, current, connections});
    }
  }
  co_return VideoSendOutcome{attempted, abandoned ? ColourMediaDestinations{} : current};
}

// Takes the state lock itself just to read the frame rate; sendChunks calls it with the lock
// released.
std::uint64_t HybridStreamSender::chunkPacingInterval(std::int64_t chunkCount) const {
  double rate = 0;
  {
    const std::lock_guard lock(state_->lock);
    rate = validFrameRate(state_->metadata);
  }
  return chunkPacingIntervalNanoseconds(chunkCount, rate > 0 ? rate : kDefaultFrameRate, kPacingSpread);
}

// Throughput is used as bytes per second. Chunks of 16000 bytes at 20,000,000 give 16000 /
// 17,000,000 s, so 941 microseconds. Without a measurement, ten chunks at 60 frames per second
// share 7500 microseconds, so 750 each; a hundred chunks would get 75, which is raised to 200.
std::uint32_t remoteDesktopChunkGapUs(std::int64_t chunkCount, std::int64_t chunkBytes, double throughputBps,
                                      double frameRate) {
  // A single chunk has nothing to be spaced from, and returning here also keeps the lower limit
  // from giving it a gap.
  if (chunkCount < 2) return 0;
  double gap = 0;
  if (throughputBps > 0) {
    // The time one chunk takes at a share of the measured throughput.
    gap = double(chunkBytes) / std::max(kRemoteDesktopThroughputShare * throughputBps, 1.0) * 1'000'000;
  } else {
    const double budget = std::isfinite(frameRate) && frameRate > 0
                              ? 1'000'000 / frameRate * kRemoteDesktopFallbackSpread
                              : kRemoteDesktopFallbackBudgetUs;
    gap = budget / double(chunkCount);
  }
  return std::uint32_t(std::clamp(gap, kRemoteDesktopMinGapUs, kRemoteDesktopMaxGapUs));
}

std::uint32_t HybridStreamSender::remoteDesktopChunkGap(std::int64_t chunkCount, std::int64_t chunkBytes) const {
  const auto& monitor = transport_->qualityMonitor();
  double rate = 0;
  {
    const std::lock_guard lock(state_->lock);
    rate = validFrameRate(state_->metadata);
  }
  // Without a monitor the throughput is passed as 0, which selects the budget based on the frame
  // rate.
  return remoteDesktopChunkGapUs(chunkCount, chunkBytes, monitor ? monitor->lastMeasuredThroughputBps() : 0, rate);
}

// Makes one parity packet per run of consecutive chunks. Seven chunks in groups of three give
// parity for chunks 0 to 2 and 3 to 5; chunk 6 stands alone and gets none. A group size of zero or
// less turns parity off.
std::vector<std::vector<std::uint8_t>> HybridStreamSender::xorParityPackets(
    std::uint32_t frameId, std::span<const std::span<const std::uint8_t>> chunks) const {
  std::vector<std::vector<std::uint8_t>> packets;
  const auto size = std::size_t(std::max(config_.videoFECGroupSize(), 0));
  if (size == 0) return packets;
  for (std::size_t first = 0; first < chunks.size(); first += size) {
    const auto group = chunks.subspan(first, std::min(size, chunks.size() - first));
    if (group.size() < 2) continue;
    auto packet = VideoFECParityBuilder::xorPacket(frameId, std::int64_t(first), group);
    if (!packet.empty()) packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace qel::transport
