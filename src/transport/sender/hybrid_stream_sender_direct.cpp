// The queued direct video path: a caller that must not wait (remote
// desktop, a capture callback) hands in a frame, which is admitted or
// dropped at once and queued for the send loop. The queue holds a short
// backlog at most: delta frames are dropped while two frames wait or every
// leg is congested, and a keyframe replaces a backlog of delta frames.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {

namespace {

constexpr std::uint64_t kDirectLogFirst = 6;
constexpr std::uint64_t kDirectLogEvery = 300;
constexpr std::size_t kMaxWaitingFrames = 2;

}  // namespace

ColourMediaDestinations HybridStreamSender::congestedLegs(ColourMediaDestinations available) const {
  ColourMediaDestinations congested;
  if (available.contains(ColourMediaDestinations::direct())) {
    if (const auto direct = transport_->currentDirectTransport();
        direct && direct->pendingSends() >= direct->maxPendingSends()) {
      congested.insert(ColourMediaDestinations::direct());
    }
  }
  if (available.contains(ColourMediaDestinations::relay())) {
    if (const auto relay = transport_->currentRelayTransport();
        relay && relay->pendingSends() >= transport_->rawPendingSendsLimit()) {
      congested.insert(ColourMediaDestinations::relay());
    }
  }
  return congested;
}

ColourMediaDestinations HybridStreamSender::liveLegs(ColourMediaDestinations legs,
                                                     const PerLegValues& connections) const {
  const auto ids = transport_->connectedLegConnectionIDs();
  const PerLegValues now{ids.direct, ids.relay};
  ColourMediaDestinations live;
  for (const auto leg : kDeliveryLegs) {
    // Present then and now under the same identity; a leg that came, went
    // or was replaced since the frame was queued is not the one it was
    // admitted for.
    if (legs.contains(leg) && now[leg] == connections[leg]) live.insert(leg);
  }
  return live;
}

bool HybridStreamSender::sendVideoFrameDirect(std::vector<std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                                              std::uint8_t streamId) {
  std::uint64_t n = 0;
  bool streaming = false;
  {
    const std::lock_guard lock(state_->lock);
    n = ++state_->directSendLogCount;
    streaming = state_->isStreaming;
  }
  if (ConsoleLineWriter::sampled(n, kDirectLogFirst, kDirectLogEvery)) {
    consoleLines.write(fmt::format("sendVideoFrameDirect #{}: {}B streaming={} mode={}", n, data.size(), streaming,
                                   hybridTransportModeText(transport_->mode())));
  }
  if (!streaming) return false;

  ColourMediaDestinations available;
  PerLegValues connections;
  ColourMediaDestinations congested;
  if (transport_->isMediaPathConnected()) {
    available = transport_->availableMediaDestinations();
    const auto ids = transport_->connectedLegConnectionIDs();
    connections = {ids.direct, ids.relay};
    congested = congestedLegs(available);
  }

  bool request = false;
  bool queued = false;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    if (!s.isStreaming) return false;
    const std::uint64_t now = uptimeNs();
    const auto both = ColourMediaDestinations::direct() | ColourMediaDestinations::relay();
    if (available.isEmpty()) {
      ++s.consecutiveDropCount;
      ++s.droppedFrameCount;
      request = referenceRecovery_->markReferenceLost(streamId, both, isKeyFrame, now, std::nullopt);
    } else {
      s.consecutiveDropCount = 0;
      const std::size_t waiting = s.pendingFrames.size();
      bool drop = false;
      if (isKeyFrame && waiting >= kMaxWaitingFrames) {
        const bool keyframeWaiting =
            std::ranges::any_of(s.pendingFrames, [](const PendingFrame& frame) { return frame.isKeyFrame; });
        if (keyframeWaiting) {
          drop = true;
        } else {
          // The keyframe makes the waiting delta frames useless: each is
          // reported lost on the legs it was admitted for.
          for (const auto& frame : s.pendingFrames) {
            ColourMediaDestinations legs;
            for (const auto leg : kDeliveryLegs) {
              if (frame.recoveryEpochs[leg]) legs.insert(leg);
            }
            request |= referenceRecovery_->markReferenceLost(frame.streamId, legs, false, now, std::nullopt);
          }
          s.pendingFrames.clear();
        }
      } else if (!isKeyFrame) {
        drop = waiting >= kMaxWaitingFrames || (!available.isEmpty() && congested.contains(available));
      }
      if (drop) {
        ++s.droppedFrameCount;
        request |= referenceRecovery_->markReferenceLost(streamId, available, isKeyFrame, now, std::nullopt);
      } else {
        const auto admission =
            referenceRecovery_->admitFrame(isKeyFrame, streamId, available, connections, congested, now);
        request |= admission.requestKeyframe;
        if (admission.recoveryEpochs.direct || admission.recoveryEpochs.relay) {
          s.pendingFrames.push_back(
              {std::move(data), isKeyFrame, timestamp, streamId, admission.recoveryEpochs, connections});
          queued = true;
        } else {
          ++s.droppedFrameCount;
        }
      }
    }
  }
  if (request && onKeyframeRequested) onKeyframeRequested();
  if (queued) state_->wake.release();
  return queued;
}

void HybridStreamSender::transmitPendingFrame(PendingFrame frame) {
  asio::io_context context;
  transmitPendingFrame(std::move(frame), context);
}

void HybridStreamSender::transmitPendingFrame(PendingFrame frame, asio::io_context& context) {
  const auto legs = liveLegs(
      referenceRecovery_->deliverableLegs(frame.isKeyFrame, frame.streamId, frame.recoveryEpochs), frame.connections);
  if (legs.isEmpty()) {
    const std::lock_guard lock(state_->lock);
    ++state_->droppedFrameCount;
    return;
  }
  std::uint32_t frameId = 0;
  {
    const std::lock_guard lock(state_->lock);
    frameId = state_->frameIdCounter++;
  }
  // The chunk sender is written once, as a coroutine; a queued frame's run
  // never suspends (it sleeps the thread), so it completes inside run();
  // restart() readies the context for the next frame.
  QueuedSend queued;
  VideoSendOutcome outcome{legs, {}};
  auto send = sendChunks(frame.data, frame.isKeyFrame, frame.timestamp, frame.streamId, frameId, legs,
                         frame.connections, &queued);
  asio::co_spawn(context, std::move(send), [&outcome](std::exception_ptr error, VideoSendOutcome result) {
    if (!error) outcome = result;
  });
  context.run();
  context.restart();
  reportFrameOutcome(frameId, frame.isKeyFrame, frame.streamId, frame.recoveryEpochs, outcome.attempted,
                     outcome.accepted);
}

}  // namespace qel::transport
