/*
 * Keeps the live counters, their plain copy and the JSON report in step by driving all three from
 * one table of member pointers. Writers bump the atomics directly and set the two labels under
 * their own locks. A reader first takes a snapshot, which loads the numbers one by one and copies
 * the labels, then turns that copy into text without touching the live object again. A reset walks
 * the same table but leaves out the values that outlast a session.
 */
#include "stats/core_stats.hpp"
#include "platform/data/json_object_reader.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace qel::native::transport_core {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Members of a plain number field, in report order. Keeping the order in one
// table makes the report, the snapshot and the reset agree.
template <class Visitor>
void forEachNumber(Visitor&& visit) {
  // Each row ties a report key to a live counter and its snapshot member, so a new number needs a
  // row here or it is neither reset, copied nor reported. Counters inherited from RelayQueueStats
  // have a base-class pointer type, which converts to the `Counter CoreStats::*` that the visitors
  // declare.
  visit("framesQueued", &CoreStats::framesQueued, &CoreStatsSnapshot::framesQueued);
  visit("videoFramesSent", &CoreStats::videoFramesSent, &CoreStatsSnapshot::videoFramesSent);
  visit("audioFramesSent", &CoreStats::audioFramesSent, &CoreStatsSnapshot::audioFramesSent);
  visit("sidebandMessagesSent", &CoreStats::sidebandMessagesSent, &CoreStatsSnapshot::sidebandMessagesSent);
  visit("controlMessagesSent", &CoreStats::controlMessagesSent, &CoreStatsSnapshot::controlMessagesSent);
  visit("bytesSent", &CoreStats::bytesSent, &CoreStatsSnapshot::bytesSent);
  visit("queueDrops", &CoreStats::queueDrops, &CoreStatsSnapshot::queueDrops);
  visit("queueDepth", &CoreStats::queueDepth, &CoreStatsSnapshot::queueDepth);
  visit("queueBytes", &CoreStats::queueBytes, &CoreStatsSnapshot::queueBytes);
  visit("queueHighWater", &CoreStats::queueHighWater, &CoreStatsSnapshot::queueHighWater);
  visit("queueBytesHighWater", &CoreStats::queueBytesHighWater, &CoreStatsSnapshot::queueBytesHighWater);
  visit("queueDropsFull", &CoreStats::queueDropsFull, &CoreStatsSnapshot::queueDropsFull);
  visit("queueDropsBytes", &CoreStats::queueDropsBytes, &CoreStatsSnapshot::queueDropsBytes);
  visit("queueDropsExpired", &CoreStats::queueDropsExpired, &CoreStatsSnapshot::queueDropsExpired);
  visit("queueDropsPurgedDelta", &CoreStats::queueDropsPurgedDelta, &CoreStatsSnapshot::queueDropsPurgedDelta);
  visit("queueDropsAwaitingKeyframe", &CoreStats::queueDropsAwaitingKeyframe,
        &CoreStatsSnapshot::queueDropsAwaitingKeyframe);
  visit("queueDropsContention", &CoreStats::queueDropsContention, &CoreStatsSnapshot::queueDropsContention);
  visit("queueLatestReplacements", &CoreStats::queueLatestReplacements, &CoreStatsSnapshot::queueLatestReplacements);
  visit("queueRecoveryRequests", &CoreStats::queueRecoveryRequests, &CoreStatsSnapshot::queueRecoveryRequests);
  visit("queueKeyframeRecoveries", &CoreStats::queueKeyframeRecoveries, &CoreStatsSnapshot::queueKeyframeRecoveries);
  visit("queueOldestAgeMs", &CoreStats::queueOldestAgeMs, &CoreStatsSnapshot::queueOldestAgeMs);
  visit("queueMaxObservedAgeMs", &CoreStats::queueMaxObservedAgeMs, &CoreStatsSnapshot::queueMaxObservedAgeMs);
  visit("queueMaxBytes", &CoreStats::queueMaxBytes, &CoreStatsSnapshot::queueMaxBytes);
  visit("queueMaxAgeMs", &CoreStats::queueMaxAgeMs, &CoreStatsSnapshot::queueMaxAgeMs);
  visit("connectAttempts", &CoreStats::connectAttempts, &CoreStatsSnapshot::connectAttempts);
  visit("eventsEmitted", &CoreStats::eventsEmitted, &CoreStatsSnapshot::eventsEmitted);
  visit("inboundSignalingMessages", &CoreStats::inboundSignalingMessages, &CoreStatsSnapshot::inboundSignalingMessages);
  visit("outboundSignalingMessages", &CoreStats::outboundSignalingMessages,
        &CoreStatsSnapshot::outboundSignalingMessages);
  visit("reverseFramesDropped", &CoreStats::reverseFramesDropped, &CoreStatsSnapshot::reverseFramesDropped);
}

// An absent label becomes JSON null, so its key stays in the report; a label set to an empty
// string stays a string.
nlohmann::ordered_json optionalText(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

void CoreStats::set_current_winner(std::string winner) {
  std::lock_guard lock(currentWinnerLock_);
  currentWinner_ = std::move(winner);
}

void CoreStats::set_fallback_reason(std::string reason) {
  std::lock_guard lock(fallbackReasonLock_);
  fallbackReason_ = std::move(reason);
}

void CoreStats::reset_session_counters() {
  forEachNumber([this](const char*, Counter CoreStats::*field, auto) {
    // Gauges such as queueDepth are not exempt: they go back to 0 along with the tallies.
    if (field == &CoreStats::queueMaxBytes || field == &CoreStats::queueMaxAgeMs ||
        field == &CoreStats::connectAttempts) {
      return;
    }
    (this->*field).store(0, relaxed);
  });
  {
    // The braces release this lock before the winner's is taken, which upholds the rule that only
    // snapshot() holds two label locks.
    std::lock_guard lock(fallbackReasonLock_);
    fallbackReason_.reset();
  }
  std::lock_guard lock(currentWinnerLock_);
  currentWinner_.reset();
}

CoreStatsSnapshot CoreStats::snapshot() const {
  CoreStatsSnapshot copy;
  copy.state = state.load(relaxed);
  copy.mode = mode.load(relaxed);
  forEachNumber([&](const char*, Counter CoreStats::*field, std::uint64_t CoreStatsSnapshot::*target) {
    // Loads are separate, so numbers may differ by a moment: if videoFramesSent is read as 10 and
    // another frame is counted before bytesSent is read, the bytes cover 11 frames.
    copy.*target = (this->*field).load(relaxed);
  });
  // The three label locks are taken in this one order (the policy's last,
  // inside queue_policy()); nothing else holds two of them at once.
  std::lock_guard reasonLock(fallbackReasonLock_);
  std::lock_guard winnerLock(currentWinnerLock_);
  // Both locks are held across both copies, so the two labels belong to the same moment.
  copy.fallbackReason = fallbackReason_;
  copy.currentWinner = currentWinner_;
  copy.queuePolicy = queue_policy();
  return copy;
}

std::string CoreStatsSnapshot::to_json() const {
  try {
    // The ordered variant keeps keys as inserted; the plain json type would sort them by name and
    // lose the table's order.
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["state"] = state;
    report["mode"] = mode;
    forEachNumber(
        [&](const char* name, auto, std::uint64_t CoreStatsSnapshot::*field) { report[name] = this->*field; });
    report["fallbackReason"] = optionalText(fallbackReason);
    report["currentWinner"] = optionalText(currentWinner);
    report["queuePolicy"] = queuePolicy;
    // Strict: a label that is not UTF-8 makes the whole report fail rather
    // than emit text a reader would reject.
    return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (...) {
    // Any exception ends here, running out of memory included, so the caller gets an empty object
    // instead of a throw.
    return "{}";
  }
}

}  // namespace qel::native::transport_core
