/*
 * Compares each sample with the stored one to date the last picture progress, video arrival and
 * packet arrival, then stores it and tests the stall thresholds against those times. Storing comes
 * before the early returns, so the next call has a fresh baseline unless a verdict reset it.
 */
#include "transport/playback/programme_picture_recovery.hpp"

#include <algorithm>

namespace qel::transport {

namespace {

constexpr double kKeyframeAfterSeconds = 2;
constexpr double kTrafficStallSeconds = 8;
constexpr double kRelaySilentSeconds = 35;
constexpr double kLongestSparseStallWait = 140;

}  // namespace

std::optional<ProgrammePictureRecovery::Action> ProgrammePictureRecovery::check(std::uint64_t rendered,
                                                                                std::uint64_t decoded,
                                                                                const ProgrammeRelayTraffic& traffic,
                                                                                double displayTime) {
  const double t = displayTime;

  // 1. Picture progress.
  bool progress = false;
  // A first sample counts as progress but leaves sparseStallWait alone; otherwise the reset after
  // each reconnect would undo its growth.
  if (!this->rendered) {
    progress = true;
  } else if (rendered != *this->rendered || !this->decoded || decoded != *this->decoded) {
    progress = true;
    sparseStallWait = kInitialSparseStallWait;
  }

  // 2. Relay traffic.
  const bool grew = previousTraffic ? traffic.packets > previousTraffic->packets : traffic.packets > 0;
  bool restart = false;
  if (!previousTraffic || previousTraffic->generation != traffic.generation) {
    trafficSince.reset();
    // The packets came at some point since the previous sample, so the run is dated from there.
    if (grew) trafficSince = lastSample;
    lastPacketArrival = t;
    lastVideoArrival = t;
    restart = true;
  } else {
    // A long gap ends the traffic run. With the last arrival at 10 and samples at 17 and 19,
    // growth seen at 19 starts a new run dated 17.
    if (t - lastPacketArrival >= kTrafficStallSeconds) {
      trafficSince.reset();
      if (grew) {
        trafficSince = lastSample;
        lastPacketArrival = t;
      }
    } else if (grew) {
      if (!trafficSince) trafficSince = lastSample;
      lastPacketArrival = t;
    }
    if (traffic.videoFrames != previousTraffic->videoFrames) lastVideoArrival = t;
  }

  // 3. The sample.
  this->rendered = rendered;
  this->decoded = decoded;
  previousTraffic = traffic;
  lastSample = t;

  // 4. Progress or a new connection ends any stall.
  if (progress || restart) {
    lastProgress = t;
    requestedKeyframe = false;
    return std::nullopt;
  }

  // 5. Verdicts, first match wins.
  const double base = std::max(lastProgress, lastVideoArrival);
  if (grew && trafficSince && t - std::max(base, *trafficSince) >= kTrafficStallSeconds) {
    reset();
    return Reconnect{ProgrammeReconnectReason::pictureStall};
  }
  if (t - std::max(base, lastPacketArrival) >= kRelaySilentSeconds) {
    reset();
    return Reconnect{ProgrammeReconnectReason::relaySilent};
  }
  if (t - base >= sparseStallWait) {
    reset();
    sparseStallWait = std::min(2 * sparseStallWait, kLongestSparseStallWait);
    return Reconnect{ProgrammeReconnectReason::pictureStall};
  }
  // Measured from picture progress alone, so relay video frames that still arrive do not hold back
  // the request.
  if (!requestedKeyframe && t - lastProgress >= kKeyframeAfterSeconds) {
    requestedKeyframe = true;
    return RequestKeyframe{};
  }
  return std::nullopt;
}

void ProgrammePictureRecovery::reset() {
  // The whole-object assignment would otherwise restore the initial wait.
  const double keptWait = sparseStallWait;
  *this = ProgrammePictureRecovery{};
  sparseStallWait = keptWait;
}

}  // namespace qel::transport
