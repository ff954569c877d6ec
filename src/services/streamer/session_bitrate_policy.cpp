#include "services/streamer/session_bitrate_policy.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <utility>

namespace qel::services {

namespace {

using transport::HybridTransportMode;

constexpr std::int64_t kBitsPerMegabit = 1'000'000;
constexpr std::int64_t kBitsPerKilobit = 1'000;

// What the encoder gets out of one policy run, worked out under the lock and
// reported after it.
struct Scheduled {
  std::int64_t requestedBps = 0;
  std::int64_t bitrateBps = 0;
  std::int64_t transportCapBps = 0;
  std::optional<std::int64_t> averageCap;
  bool send = false;
};

}  // namespace

SessionBitratePolicy::SessionBitratePolicy(core::MediaPolicy::BitrateCeilings ceilings,
                                           core::EncoderUpdateChannel& channel, std::shared_ptr<spdlog::logger> logger,
                                           const platform::Clocks& clocks)
    : ceilings_(std::move(ceilings)), channel_(channel), logger_(std::move(logger)), clocks_(clocks) {}

SessionBitratePolicy::~SessionBitratePolicy() = default;

void SessionBitratePolicy::setOnBitratePolicyChanged(ChangeHandler handler) { onChanged_ = std::move(handler); }

void SessionBitratePolicy::resetForSession(std::int64_t bitrateBps, std::optional<std::int64_t> averageBitrateCap) {
  std::lock_guard guard(lock_);
  // The viewers' record and ceiling belong to the session that ended; the
  // encoder of the new one starts at the configuration's own bitrate.
  state_ = State{};
  state_.operatorBitrateBps = bitrateBps;
  state_.lastScheduledBitrateBps = bitrateBps;
  state_.lastEncoderBitrateBps = bitrateBps;
  state_.lastScheduledAverageCap = averageBitrateCap;
  state_.configuredAverageBitrateCap = averageBitrateCap;
}

std::int64_t SessionBitratePolicy::transportCap(const State& state) const {
  // The direct ceiling holds only while every byte goes the direct way: with
  // fan-out the relay carries the same stream, and with no connected path
  // the relay is where the stream will most likely go.
  if (state.activeTransportMode == HybridTransportMode::quicP2P && !state.relayFanoutActive) {
    return ceilings_.quicP2P.value_or(ceilings_.quicRelay);
  }
  return ceilings_.quicRelay;
}

std::optional<std::int64_t> SessionBitratePolicy::effectiveAverageBitrateCap(const State& state) const {
  if (!state.configuredAverageBitrateCap) return std::nullopt;
  std::int64_t cap = std::min(*state.configuredAverageBitrateCap, transportCap(state));
  if (state.receiverBitrateCeilingBps) cap = std::min(cap, *state.receiverBitrateCeilingBps);
  return cap;
}

void SessionBitratePolicy::applyBitratePolicy(const std::string& reason) {
  Scheduled scheduled;
  {
    std::lock_guard guard(lock_);
    scheduled.requestedBps = std::max<std::int64_t>(state_.operatorBitrateBps, 1);
    scheduled.transportCapBps = transportCap(state_);
    std::int64_t effective = std::min(scheduled.requestedBps, scheduled.transportCapBps);
    if (state_.receiverBitrateCeilingBps) effective = std::min(effective, *state_.receiverBitrateCeilingBps);

    scheduled.bitrateBps = effective;
    if (const auto controller = adaptiveBitrate()) {
      // A floor above what the path carries would keep the encoder over it.
      if (scheduled.transportCapBps < controller->floorBps()) controller->setFloorBps(scheduled.transportCapBps);
      const std::int64_t target = controller->setCeilingBps(effective);
      scheduled.bitrateBps = std::min(effective, target);
    }
    state_.policyCeilingBps = effective;
    scheduled.averageCap = effectiveAverageBitrateCap(state_);

    scheduled.send = state_.lastScheduledBitrateBps != scheduled.bitrateBps ||
                     state_.lastEncoderBitrateBps != scheduled.bitrateBps ||
                     state_.lastScheduledAverageCap != scheduled.averageCap;
    state_.lastScheduledBitrateBps = scheduled.bitrateBps;
    state_.lastScheduledAverageCap = scheduled.averageCap;
    if (!scheduled.send) return;

    state_.lastEncoderBitrateBps = scheduled.bitrateBps;
    // Sent under the lock so the channel holds the bitrates in policy order.
    channel_.send(core::EncoderUpdate::bitrate(scheduled.bitrateBps, scheduled.averageCap));
  }
  if (onChanged_) onChanged_(scheduled.bitrateBps, reason);
  logger_->info("Bitrate policy scheduled: requested={}Mbps effective={}Mbps transportCap={}Mbps reason={}",
                scheduled.requestedBps / kBitsPerMegabit, scheduled.bitrateBps / kBitsPerMegabit,
                scheduled.transportCapBps / kBitsPerMegabit, reason);
}

void SessionBitratePolicy::setOperatorBitrate(std::int64_t bitrateBps) {
  {
    std::lock_guard guard(lock_);
    state_.operatorBitrateBps = std::max<std::int64_t>(bitrateBps, 1);
  }
  applyBitratePolicy("Operator bitrate changed");
}

void SessionBitratePolicy::restoreOperatorBitrate(std::int64_t bitrateBps) {
  {
    std::lock_guard guard(lock_);
    state_.operatorBitrateBps = std::max<std::int64_t>(bitrateBps, 1);
  }
  applyBitratePolicy("Operator bitrate restored");
}

void SessionBitratePolicy::setRelayFanoutActive(bool active) {
  {
    std::lock_guard guard(lock_);
    if (state_.relayFanoutActive == active) return;
    state_.relayFanoutActive = active;
  }
  applyBitratePolicy(active ? "Relay fan-out active" : "Relay fan-out inactive");
}

void SessionBitratePolicy::clearLastScheduledBitrate() {
  std::lock_guard guard(lock_);
  state_.lastScheduledBitrateBps.reset();
}

std::expected<void, AdaptiveBitrateController::BoundsError> SessionBitratePolicy::enableAdaptiveBitrate(
    std::int64_t initialBps, std::int64_t floorBps, std::int64_t ceilingBps,
    const AdaptiveBitrateController::Thresholds& thresholds) {
  auto created = AdaptiveBitrateController::create(initialBps, floorBps, ceilingBps, thresholds, clocks_);
  if (!created) return std::unexpected(created.error());
  {
    std::lock_guard guard(adaptiveLock_);
    adaptive_ = std::shared_ptr<AdaptiveBitrateController>(std::move(*created));
  }
  applyBitratePolicy("Adaptive bitrate enabled");
  logger_->info("ABR enabled: floor={}kbps ceiling={}kbps start={}kbps", floorBps / kBitsPerKilobit,
                ceilingBps / kBitsPerKilobit, initialBps / kBitsPerKilobit);
  return {};
}

void SessionBitratePolicy::disableAdaptiveBitrate() {
  {
    std::lock_guard guard(adaptiveLock_);
    adaptive_.reset();
  }
  // The encoder keeps the last adaptive bitrate until the policy runs again.
  logger_->info("ABR disabled");
}

std::shared_ptr<AdaptiveBitrateController> SessionBitratePolicy::adaptiveBitrate() const {
  std::lock_guard guard(adaptiveLock_);
  return adaptive_;
}

void SessionBitratePolicy::ingestQualitySample(double jitterMs, double throughputMbps, double packetLossPercent,
                                               std::int64_t bufferLevel) {
  const auto controller = adaptiveBitrate();
  if (!controller) return;
  const auto decision = controller->ingest(jitterMs, throughputMbps, packetLossPercent, bufferLevel);
  if (!decision.isApply()) return;

  std::lock_guard guard(lock_);
  const std::int64_t bitrate = std::min(*decision.applyBps, state_.policyCeilingBps.value_or(*decision.applyBps));
  if (state_.lastEncoderBitrateBps == bitrate) return;
  state_.lastEncoderBitrateBps = bitrate;
  // The last scheduled bitrate stays: the next policy run compares against
  // both and so takes the encoder back to the policy's bitrate if it differs.
  channel_.send(core::EncoderUpdate::bitrate(bitrate, effectiveAverageBitrateCap(state_)));
}

}  // namespace qel::services
