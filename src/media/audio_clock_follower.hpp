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
// The warm-up learns only from samples that show the usual lead: none taken
// while the ring runs dry (the buffer is completed with silence, and the
// audio that comes next lands behind it), while silence is held, or while
// the lead lies beyond the 80 ms band around the lead the player means to
// keep (its output delay; the lead is measured to the converter, so with no
// delay the usual lead is a few milliseconds at most). Such a step, a
// start-up stall's lateness above all, is corrected during the warm-up as it
// would be afterwards, so that the session does not keep it.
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

  // What the scheduler knows beside the lead when it asks.
  struct Context {
    // The lead the player means to keep: its output delay and playout lead,
    // in seconds. The warm-up's band lies around it.
    double expectedLead = 0;
    // The ring holds less than the buffer: it is completed with silence.
    bool ringDry = false;
  };

  // `lead`: seconds later than the clock wants it that the next buffered
  // frame will be heard (positive late); none when it cannot be measured.
  Decision process(std::optional<double> lead, std::int64_t bufferedFrames, std::int64_t frames, double sampleRate,
                   std::uint64_t epoch, Context context);
  // The same with no output delay and a ring that is not running dry.
  Decision process(std::optional<double> lead, std::int64_t bufferedFrames, std::int64_t frames, double sampleRate,
                   std::uint64_t epoch);
  // Bookkeeping after a drop of `frames`.
  void reclaim(std::int64_t frames);

 private:
  Decision warmupProcess(double lead, std::int64_t spare, std::int64_t frames, double sampleRate, std::uint64_t epoch,
                         Context context);
  void warmupStep(double lead, std::uint64_t epoch);
  // The deviation `u` from the lead kept: beyond the band, the step's
  // correction; within it, a drop of accepted lag when one is due; else none.
  std::optional<Decision> correctBeyondBand(double u, std::int64_t spare, std::int64_t frames, double sampleRate);
  // A deviation `w` beyond the band, of which `absorbed` came out of the
  // accepted lag: play until it has lasted 3 buffers, then drop or hold.
  Decision correctStep(double w, double absorbed, std::int64_t spare, std::int64_t frames, double sampleRate);
  // Drops accepted lag once 64 buffers passed within the band, when the
  // ring allows at least 20 ms of it; forgets a lag of 20 ms or less.
  std::optional<Decision> reclaimLag(std::int64_t spare, double sampleRate);
};

struct AudioPlayerLatencyTrim {
  std::int64_t reads = 0;
  double average = 0;
  double target = 0;

  // Frames to drop now: 0 or 128.
  std::int64_t evaluate(std::int64_t bufferedFrames, double sampleRate);
};

}  // namespace qel::media
