// Two controllers that decide, once per 1024-frame output buffer, whether
// the next buffer plays the buffered audio unchanged, slightly stretched,
// with frames dropped, or with silence held back.
//
// AudioClockFollower keeps the moment buffered audio is heard at a steady
// offset from the playback clock (used once the clock has seen video): it
// learns the usual lead during a warm-up, then stretches by up to 4 frames
// per buffer against drift, and drops (late) or holds silence (early) for
// steps beyond 80 ms. AudioPlayerLatencyTrim keeps the ring's depth near
// its learnt level when there is no video to follow.
//
// Threads: plain values, owned by the audio player's state queue.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::media {

struct AudioClockFollower {
  struct Decision {
    enum class Kind : std::uint8_t { play, drop, hold };
    Kind kind = Kind::play;
    std::int64_t frames = 0;

    static Decision play(std::int64_t n) { return {Kind::play, n}; }
    static Decision drop(std::int64_t n) { return {Kind::drop, n}; }
    static Decision hold(std::int64_t n) { return {Kind::hold, n}; }
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  static constexpr std::int64_t kWarmupReads = 48;
  static constexpr std::size_t kHistoryLength = 64;

  std::int64_t reads = 0;
  double baseline = 0;
  std::optional<std::uint64_t> warmupEpoch;
  std::int64_t warmupDeviations = 0;
  double filtered = 0;
  bool correcting = false;
  double stretchCarry = 0;
  std::int64_t stepReads = 0;
  double lagSeconds = 0;
  std::int64_t readsSinceReclaim = 0;
  std::vector<std::int64_t> depthHistory;
  std::int64_t depthIndex = 0;
  std::int64_t pendingHoldFrames = 0;
  bool holdingSilence = false;

  // `lead`: seconds later than the clock wants it that the next buffered
  // frame will be heard (positive late); none when it cannot be measured.
  Decision process(std::optional<double> lead, std::int64_t bufferedFrames, std::int64_t frames, double sampleRate,
                   std::uint64_t epoch);
  // Bookkeeping after a drop of `frames`.
  void reclaim(std::int64_t frames);

 private:
  void warmupStep(double lead, std::uint64_t epoch);
};

struct AudioPlayerLatencyTrim {
  std::int64_t reads = 0;
  double average = 0;
  double target = 0;

  // Frames to drop now: 0 or 128.
  std::int64_t evaluate(std::int64_t bufferedFrames, double sampleRate);
};

}  // namespace qel::media
