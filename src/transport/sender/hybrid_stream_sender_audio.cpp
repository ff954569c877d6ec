// The audio send path: each encoded frame becomes one numbered transport
// audio packet, carrying the frame before it while audio FEC is on, so a
// receiver can restore a single lost packet.
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cmath>
#include <utility>

#include "transport/hybrid/transport_tier_orchestrator.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/wire/opus_extension_buffer.hpp"

namespace qel::transport {

namespace {

constexpr std::size_t kMaxAudioPayload = 49'999;
constexpr std::uint64_t kDropLogFirst = 4;
constexpr std::uint64_t kDropLogEvery = 200;
constexpr std::uint64_t kSentLogFirst = 4;
constexpr std::uint64_t kSentLogEvery = 500;

// Seconds × 10^6 when the seconds are positive and finite, else 0.
std::uint64_t microsecondsOf(double seconds) {
  // The range is checked before the cast because converting a NaN, negative or too large double to
  // an unsigned integer is undefined in C++. The upper literal rounds to 2^64 as a double, so `>=`
  // refuses the first value that no longer fits. Fractions are cut off: 1.5 s gives 1,500,000 and
  // 0.4 µs gives 0.
  const double micros = seconds * 1'000'000;
  if (!std::isfinite(micros) || micros <= 0 || micros >= 18446744073709551615.0) return 0;
  return std::uint64_t(micros);
}

}  // namespace

// In relative mode the first time seen becomes the epoch and yields 0. With an epoch of 12.0 s, a
// frame at 12.5 s yields 500,000, and one earlier than the epoch is clamped to 0 by
// microsecondsOf. In any other mode the time is converted as it is, without the lock.
std::uint64_t HybridStreamSender::resolveAudioTimestamp(platform::MediaTime time) {
  double seconds = time.seconds();
  if (config_.timestampMode() == TimestampMode::relativeToEpoch) {
    // Held over both the test and the set, so two threads arriving together agree on one epoch.
    const std::lock_guard lock(state_->lock);
    if (!state_->audioEpochTimestamp) {
      state_->audioEpochTimestamp = time;
      logger_->info("Audio epoch set: {:.3f}s", seconds);
    }
    seconds -= state_->audioEpochTimestamp->seconds();
  }
  return microsecondsOf(seconds);
}

std::optional<std::pair<std::vector<std::uint8_t>, std::uint32_t>> HybridStreamSender::buildAudioPacketWithFEC(
    std::span<const std::uint8_t> data, std::uint64_t timestamp) {
  // Refused before the packet history is touched, so a bad payload uses no number and never
  // becomes the previous frame that FEC repeats.
  if (data.empty() || data.size() > kMaxAudioPayload) {
    logger_->warn("Dropping invalid encoded audio payload ({} bytes)", data.size());
    return std::nullopt;
  }
  // Every audio path draws its number from this one history under this lock. The callers release
  // the state lock before calling.
  const std::lock_guard lock(state_->lock);
  auto packet = state_->audioPacketHistory.nextPacket(data, timestamp);
  if (!packet) return std::nullopt;
  return std::pair(std::move(packet->bytes), packet->sequenceNumber);
}

// True means queued, not sent: the stream may stop before the drain reaches the frame, and the
// coroutine sendAudio checks again and drops it then.
bool HybridStreamSender::sendAudio(std::vector<std::uint8_t> data, platform::MediaTime presentationTime) {
  {
    const std::lock_guard lock(state_->lock);
    if (!state_->isStreaming) return false;
  }
  bool startDrain = false;
  {
    const std::lock_guard lock(audioQueueMutex_);
    audioQueue_.push_back({std::move(data), presentationTime});
    // Set under the same lock as the push, so just the caller that turns the flag from false to
    // true starts a drain; the others leave their frame to the one running.
    startDrain = !std::exchange(audioDraining_, true);
  }
  if (startDrain) {
    auto drain = drainQueuedAudio(weak_from_this());
    asio::co_spawn(mainLoop_.executor(), std::move(drain), asio::detached);
  }
  return true;
}

// Holds the sender strongly for one frame at a time, including across the awaited send, and weakly
// in between, so a queue being drained doesn't keep a released sender alive.
asio::awaitable<void> HybridStreamSender::drainQueuedAudio(std::weak_ptr<HybridStreamSender> weak) {
  for (;;) {
    const auto self = weak.lock();
    if (!self) co_return;
    QueuedAudio next;
    {
      const std::lock_guard lock(self->audioQueueMutex_);
      if (self->audioQueue_.empty()) {
        // Cleared under the lock that saw the queue empty. A frame pushed just afterwards finds
        // the flag false and starts a new drain, so none is stranded.
        self->audioDraining_ = false;
        co_return;
      }
      next = std::move(self->audioQueue_.front());
      self->audioQueue_.pop_front();
    }
    const std::uint64_t timestamp = self->config_.timestampMode() == TimestampMode::relativeToEpoch
                                        ? self->resolveAudioTimestamp(next.presentationTime)
                                        : microsecondsOf(next.presentationTime.seconds());
    // An exception leaving the loop would end the drain with audioDraining_ still set, and no
    // later call would start another.
    try {
      auto send = self->sendAudio(std::move(next.data), timestamp);
      co_await std::move(send);
    } catch (const std::exception&) {
      // The encoder's entry has no one to report to; the next frame goes on.
    }
  }
}

asio::awaitable<void> HybridStreamSender::sendAudioFrame(core::EncodedAudioFrame frame) {
  // Resolved first, so in relative mode even a frame without data can set the epoch.
  const std::uint64_t timestamp = resolveAudioTimestamp(frame.presentationTime);
  std::vector<std::uint8_t> data;
  if (frame.data) data = *frame.data;
  auto send = sendAudio(std::move(data), timestamp);
  co_await std::move(send);
}

asio::awaitable<void> HybridStreamSender::sendAudio(std::vector<std::uint8_t> data, std::uint64_t timestamp) {
  HybridTransportMode mode = HybridTransportMode::disconnected;
  {
    // The scope ends before anything is built or awaited, since buildAudioPacketWithFEC takes this
    // lock itself.
    const std::lock_guard lock(state_->lock);
    if (!state_->isStreaming) co_return;
    mode = state_->cachedTransportMode;
  }
  if (mode == HybridTransportMode::quicRelay) {
    auto send = sendAudioOverRelay(std::move(data), timestamp);
    co_await std::move(send);
    co_return;
  }
  // Connecting or disconnected: nothing is built, so numbering goes on
  // without a gap once a path is up.
  if (mode != HybridTransportMode::quicP2P) co_return;
  auto built = buildAudioPacketWithFEC(data, timestamp);
  if (!built) co_return;
  const auto& packet = built->first;
  const auto both = ColourMediaDestinations::direct() | ColourMediaDestinations::relay();
  const auto result = transport_->deliverColourVideoPacket(packet, both, true);
  // A leg's accepted flag counts only if the result also names that leg as a destination. One leg
  // is enough, and a packet taken by both is counted once.
  const bool took = (result.destinations.contains(ColourMediaDestinations::direct()) && result.directAccepted) ||
                    (result.destinations.contains(ColourMediaDestinations::relay()) && result.relayAccepted);
  // Unlike the relay route, a refusal here is silent; the number stays used.
  if (!took) co_return;
  const std::lock_guard lock(state_->lock);
  ++state_->audioPacketsSent;
  state_->bytesSent += packet.size();
}

asio::awaitable<void> HybridStreamSender::sendAudioOverRelay(std::vector<std::uint8_t> data, std::uint64_t timestamp) {
  auto built = buildAudioPacketWithFEC(data, timestamp);
  if (!built) co_return;
  const auto& packet = built->first;
  if (const auto sent = transport_->sendAudioPacket(packet); !sent) throw HybridTransportFailure(sent.error());
  const std::lock_guard lock(state_->lock);
  ++state_->audioPacketsSent;
  state_->bytesSent += packet.size();
}

void HybridStreamSender::sendAudioDirect(const core::EncodedAudioFrame& frame) {
  std::span<const std::uint8_t> bytes;
  if (frame.data) bytes = *frame.data;
  // No epoch on this path: the caller's own clock.
  sendAudioDirect(bytes, microsecondsOf(frame.presentationTime.seconds()));
}

void HybridStreamSender::sendAudioDirect(std::span<const std::uint8_t> data, std::uint64_t timestamp,
                                         std::optional<std::span<const std::uint8_t>> opusExtension) {
  {
    const std::lock_guard lock(state_->lock);
    if (!state_->isStreaming) return;
  }
  auto built = buildAudioPacketWithFEC(data, timestamp);
  if (!built) return;
  const auto& [packet, sequence] = *built;
  // Asked before the state lock is taken, because the transport's locks must not be acquired
  // inside it.
  const bool connected = transport_->isMediaPathConnected();
  {
    const std::lock_guard lock(state_->lock);
    if (!connected) {
      // The number stays used: with FEC the next packet carries this frame.
      const std::uint64_t drops = ++state_->consecutiveDropCount;
      if (ConsoleLineWriter::sampled(drops, kDropLogFirst, kDropLogEvery)) {
        consoleLines.write(fmt::format("Audio: canSendDirect=false, dropping seq={} drops={}", sequence, drops));
      }
      return;
    }
    // Reset as soon as a media path is up, whether or not a leg then accepts this packet.
    state_->consecutiveDropCount = 0;
  }
  const auto both = ColourMediaDestinations::direct() | ColourMediaDestinations::relay();
  if (opusExtension) {
    if (const auto extension = OpusExtensionBuffer::makePacket(*opusExtension, sequence, timestamp)) {
      // With both legs congested the extension is skipped, yet the audio packet below is still
      // offered to both. The extension carries the same sequence number and timestamp as its audio
      // packet, and its own outcome changes no counter.
      ColourMediaDestinations open = both;
      open.remove(congestedLegs(both));
      if (!open.isEmpty()) (void)transport_->deliverColourVideoPacket(*extension, open, false);
    }
  }
  const auto result = transport_->deliverColourVideoPacket(packet, both, true);
  const bool directTook = result.destinations.contains(ColourMediaDestinations::direct()) && result.directAccepted;
  const bool relayTook = result.destinations.contains(ColourMediaDestinations::relay()) && result.relayAccepted;
  const bool sent = directTook || relayTook;
  if (ConsoleLineWriter::sampled(sequence, kSentLogFirst, kSentLogEvery)) {
    consoleLines.write(fmt::format("Audio sent: seq={} {}B mode={} direct={}", sequence, data.size(),
                                   hybridTransportModeText(transport_->mode()), sent));
  }
  if (sent) {
    const std::lock_guard lock(state_->lock);
    ++state_->audioPacketsSent;
    state_->bytesSent += packet.size();
  }
}

}  // namespace qel::transport
