// How smoothly pictures reach the screen.
//
// VideoPresentationCadence records every picture the display actually
// presented (the time its drawable reports as presented): a histogram of
// presentation intervals placed on the refresh grid, refreshes on which a
// picture stayed on screen, a window of gap statistics that tells stalls of
// the source from stalls of the display path, and the time from a connection
// start to the first picture on screen.
//
// Presentation times are monotonic seconds (the host time base); intervals
// and gaps are milliseconds.
//
// Threads: plain values; the owner serialises access (the renderer under its
// buffer lock). A Frame is shared with a presented handler on another
// thread, and its fields are written only under that same lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qel::media {

// The display refresh a draw was made for.
struct VideoDisplayTick {
  double target = 0;        // presentation time of the refresh, seconds
  double interval = 0;      // seconds between refreshes; a tick is used only when positive
  std::int64_t index = 0;   // refresh counter
  std::uint64_t epoch = 0;  // a new epoch starts a new refresh numbering
};

struct PresentedFrameIntervals {
  static constexpr std::size_t kBucketCount = 2501;  // 0.1 ms each; the last also collects ≥ 250 ms

  std::vector<std::uint32_t> histogram;  // empty until the first interval
  std::int64_t count = 0;
  double sumMs = 0;
  double maxMs = 0;
  std::int64_t repeats = 0;  // refreshes on which a picture was shown again

  // One interval of `intervalMs` that spanned `refreshes` refreshes;
  // non-finite intervals are not recorded.
  void record(std::int64_t refreshes, double intervalMs);
  std::optional<double> meanMs() const;
  std::optional<double> p95Ms() const;
};

// A statistics window its reader takes and clears.
struct CadenceWindow {
  static constexpr double kLongGapMs = 50;

  std::int64_t count = 0;
  std::int64_t mainActorCount = 0;  // of which presented through the main-thread path
  double maxGapMs = 0;              // largest unexplained gap
  std::int64_t longGaps = 0;        // unexplained gaps above kLongGapMs

  void record(bool onMainActor, double gapMs);
  friend bool operator==(const CadenceWindow&, const CadenceWindow&) = default;
};

// The source's own gaps, which explain part of a presentation gap.
struct VideoSourceCadence {
  std::optional<std::uint64_t> lastTimestampUs;
  std::optional<double> sourceGapMs;

  // The presentation gap minus what a late source picture explains, never
  // below 0.
  double observe(std::optional<std::uint64_t> timestampUs, std::optional<double> nominalIntervalMs,
                 double presentedGapMs);
};

class VideoPresentationCadence {
 public:
  // While source timestamps are known, a pause shorter than this since the
  // last picture is not a stall.
  static constexpr double kStallThresholdMs = 300;

  // One submitted picture, shared between the renderer and the handler that
  // learns when its drawable was presented.
  struct Frame {
    std::int64_t source = 0;
    std::optional<std::uint64_t> sourceTimestampUs;
    std::optional<double> nominalIntervalMs;
    bool wasShown = false;
  };

  struct TimedRefresh {
    double time = 0;
    std::int64_t index = 0;
    std::uint64_t epoch = 0;
  };

  // Records one presented picture; the connect-to-picture time in
  // milliseconds the one time a connection measurement completes.
  std::optional<double> recordPresentation(Frame& frame, bool onMainActor, std::optional<VideoDisplayTick> tick,
                                           double presentedTime);

  void beginSource(bool keepingStatistics = false);
  void beginConnectMeasurement(double at);
  CadenceWindow takeWindow();
  // The largest gap of the window or the current stall (none before the
  // first picture), with the connect-to-picture time.
  std::pair<std::optional<double>, std::optional<double>> gapMilliseconds(double now) const;

  std::int64_t source() const { return source_; }
  std::uint64_t totalFrames() const { return totalFrames_; }
  const PresentedFrameIntervals& intervals() const { return intervals_; }
  double latestPresentedTime() const { return latestPresentedTime_; }
  std::optional<double> connectToPictureMs() const { return connectToPictureMs_; }

 private:
  void placeOnRefreshGrid(const VideoDisplayTick& tick, double presentedTime);
  void recordGap(const Frame& frame, bool onMainActor, double presentedTime);

  std::int64_t source_ = 0;
  double latestPresentedTime_ = 0;  // 0: none
  std::optional<TimedRefresh> lastTimedRefresh_;
  PresentedFrameIntervals intervals_;
  std::uint64_t totalFrames_ = 0;
  VideoSourceCadence sourceCadence_;
  std::optional<double> connectStartedAt_;
  std::optional<double> connectToPictureMs_;
  CadenceWindow window_;
};

}  // namespace qel::media
