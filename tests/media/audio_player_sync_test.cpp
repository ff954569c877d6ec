// Picture and sound in step, measured numerically on virtual time.
//
// A virtual device at 48 kHz with 20 ms of output latency, callbacks up to
// 5 ms late, timestamps off by up to ±2.5 ms, and its rate drifting against
// the host clock. The playback clock is anchored and steered by a synthetic
// stream of video arrivals (25 per second); audio packets of 20 ms arrive
// beside them and carry a short burst every half second of media time. From
// the captured output and the host time each frame reached the DAC, every
// burst's heard time is compared with the time the clock has it due.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "media/audio_player.hpp"
#include "media/host_time.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/manual_executor.hpp"

namespace qel::media {
namespace {

using namespace std::chrono_literals;
using platform::MediaTime;
using platform::MonotonicClock;

constexpr std::int64_t kSyncRate = 48000;
constexpr std::int64_t kSyncPacket = 960;
constexpr std::int64_t kSyncBurstEvery = 24000;  // frames: half a second
constexpr std::int64_t kSyncBurstLength = 240;

struct AudioSyncHeard {
  double atSeconds;  // since the start of the run
  double offset;     // heard − due, seconds
};

class AudioSyncRig {
 public:
  AudioSyncRig(double driftPpm, double delayMs) {
    platform::audio::VirtualAudioDeviceOptions options;
    options.outputLatency = 20ms;
    options.callbackJitter = 5ms;
    options.timestampJitter = 5ms;
    options.driftPpm = driftPpm;
    options.seed = 7;
    device_ = std::make_unique<platform::audio::VirtualAudioDevice>(*loop_, options);
    clock_ = std::make_shared<MediaPlaybackClock>(0.2, loop_->clocks());
    AudioPlayer::Options playerOptions;
    playerOptions.playbackClock = clock_;
    player_ = AudioPlayer::create(playerOptions, {loop_, device_.get(), nullptr, {}});
    player_->setDelay(delayMs);
    start_ = loop_->clocks().monotonicNow();
    device_->setCaptureSink([this](const platform::audio::VirtualAudioDevice::Block& block) { listen(block); });
    EXPECT_TRUE(player_->start());
  }

  // Runs until `seconds` after the start: video and audio arrive and are
  // handed over in arrival order, the device plays in between.
  void runUntil(double seconds) {
    const auto end = start_ + platform::durationFromSeconds(seconds);
    for (;;) {
      const auto videoAt = arrival(static_cast<double>(nextVideo_) * 0.04, nextVideo_);
      const auto audioAt = arrival(static_cast<double>(nextAudio_ * kSyncPacket) / kSyncRate, nextAudio_ + 100000);
      const auto next = std::min(videoAt, audioAt);
      if (next > end) break;
      const auto now = loop_->clocks().monotonicNow();
      if (next > now) loop_->advance(next - now);
      if (videoAt <= audioAt) {
        clock_->observeVideo(MediaTime(nextVideo_ * 40, 1000), hostTimeOf(loop_->clocks().monotonicNow()));
        ++nextVideo_;
      } else {
        writeAudio();
        ++nextAudio_;
      }
    }
    const auto now = loop_->clocks().monotonicNow();
    if (end > now) loop_->advance(end - now);
  }

  // The arrival delay from now on (a step in the network's delay).
  void setNetworkDelay(double seconds) { delay_ = seconds; }
  // A stall on the way (a sender held, a loaded machine): units that would
  // arrive between `from` and `to` seconds after the start arrive together
  // at `to`.
  void stallArrivals(double from, double to) {
    stallFrom_ = from;
    stallTo_ = to;
  }
  // The sender's pictures begin `seconds` of media time after its sound
  // (an encoder's start-up latency).
  void startVideoAt(double seconds) { nextVideo_ = static_cast<std::int64_t>(std::ceil(seconds / 0.04)); }
  // Moves the clock's mapping by `seconds` at once.
  void shiftClock(double seconds) {
    const auto anchor = clock_->anchor();
    ASSERT_TRUE(anchor);
    clock_->reanchor(anchor->mediaTime, anchor->hostTime + secondsToTime(seconds));
  }

  platform::audio::VirtualAudioDevice& device() { return *device_; }
  AudioPlayer& player() { return *player_; }
  const std::vector<AudioSyncHeard>& heard() const { return heard_; }
  double nowSeconds() const { return std::chrono::duration<double>(loop_->clocks().monotonicNow() - start_).count(); }

  // The worst |offset − expected| of bursts heard in [from, to).
  double worstDeviation(double from, double to, double expected, int* count = nullptr) const {
    double worst = 0;
    int n = 0;
    for (const auto& h : heard_) {
      if (h.atSeconds < from || h.atSeconds >= to) continue;
      worst = std::max(worst, std::abs(h.offset - expected));
      ++n;
    }
    if (count) *count = n;
    return worst;
  }

 private:
  // Units are sent in real time from the start; each arrives after the
  // network delay plus a little jitter that repeats with the unit's number.
  MonotonicClock::time_point arrival(double mediaSeconds, std::int64_t n) const {
    const double jitter = static_cast<double>((n * 7919) % 5 - 2) * 0.0005;
    double at = 0.05 + mediaSeconds + delay_ + jitter;
    if (at >= stallFrom_ && at < stallTo_) at = stallTo_;
    return start_ + platform::durationFromSeconds(at);
  }

  void writeAudio() {
    const auto first = nextAudio_ * kSyncPacket;
    std::vector<float> samples(static_cast<std::size_t>(kSyncPacket * 2), 0.0f);
    for (std::int64_t i = 0; i < kSyncPacket; ++i) {
      if ((first + i) % kSyncBurstEvery < kSyncBurstLength) samples[i * 2] = samples[i * 2 + 1] = 0.5f;
    }
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    player_->write(bytes, MediaTime(first, static_cast<std::int32_t>(kSyncRate)));
  }

  void listen(const platform::audio::VirtualAudioDevice::Block& block) {
    for (std::int64_t i = 0; i < block.frames; ++i) {
      const float v = block.samples[i * block.channels];
      // A burst's onset is where it crosses half its height after a quiet
      // stretch (a stretched buffer may put one sample half-way up).
      if (quietFrames_ >= 1000) armed_ = true;
      if (armed_ && v > 0.25f) {
        armed_ = false;
        const auto heardAt =
            block.firstDacTime + platform::durationFromSeconds(static_cast<double>(i) * block.secondsPerFrame);
        const auto media = clock_->mediaTime(hostTimeOf(heardAt));
        if (media) {
          const double burst = std::round(media->seconds() * 2) / 2;
          const auto due = clock_->anchoredHostTime(MediaTime(static_cast<std::int64_t>(burst * 2), 2));
          if (due) {
            heard_.push_back(
                {std::chrono::duration<double>(heardAt - start_).count(), (hostTimeOf(heardAt) - *due).seconds()});
          }
        }
      }
      quietFrames_ = std::abs(v) < 0.01f ? quietFrames_ + 1 : 0;
    }
  }

  std::shared_ptr<platform::ManualExecutor> loop_ = std::make_shared<platform::ManualExecutor>();
  std::unique_ptr<platform::audio::VirtualAudioDevice> device_;
  std::shared_ptr<MediaPlaybackClock> clock_;
  std::shared_ptr<AudioPlayer> player_;
  MonotonicClock::time_point start_;
  double delay_ = 0.03;
  double stallFrom_ = 0;
  double stallTo_ = 0;
  std::int64_t nextVideo_ = 0;
  std::int64_t nextAudio_ = 0;
  std::int64_t quietFrames_ = 0;
  bool armed_ = false;
  std::vector<AudioSyncHeard> heard_;
};

TEST(AudioPlayerSync, DriftIsFollowedByStretchingAlone) {
  struct Case {
    double driftPpm;
    double minutes;
  };
  for (const Case c : {Case{300, 30}, Case{-300, 5}}) {
    SCOPED_TRACE(c.driftPpm);
    AudioSyncRig rig(c.driftPpm, 0);
    rig.runUntil(c.minutes * 60);
    int count = 0;
    const double worst = rig.worstDeviation(5, 1e9, 0, &count);
    EXPECT_LT(worst, 0.005);
    EXPECT_EQ(count, static_cast<int>((c.minutes * 60 - 5) * 2));
    const auto s = rig.player().snapshot();
    EXPECT_EQ(s.dropPlans, 0u);
    EXPECT_EQ(s.holdPlans, 0u);
    std::printf("drift %+.0f ppm: %d bursts, worst |heard - due| %.2f ms\n", c.driftPpm, count, worst * 1000);
  }
}

TEST(AudioPlayerSync, AnOutputDelayShowsAsThatMuchLater) {
  AudioSyncRig rig(0, 120);
  rig.runUntil(30);
  int count = 0;
  EXPECT_LT(rig.worstDeviation(5, 1e9, 0.120, &count), 0.005);
  EXPECT_GT(count, 40);
}

TEST(AudioPlayerSync, AStepInArrivalDelayIsAnsweredByADrop) {
  // The network's delay falls by 100 ms: audio and video arrive that much
  // earlier, and the video side re-anchors the clock to the new arrivals (as
  // the playout buffer does when its pictures lie ahead of the display). The
  // audio, 100 ms late against the clock now, is caught up by a drop.
  AudioSyncRig rig(100, 0);
  rig.setNetworkDelay(0.130);
  rig.runUntil(20);
  EXPECT_LT(rig.worstDeviation(5, 20, 0), 0.005);
  ASSERT_EQ(rig.player().snapshot().dropPlans, 0u);
  rig.setNetworkDelay(0.030);
  rig.shiftClock(-0.1);
  // The lead shows the step from the next buffer on; the third drops.
  rig.runUntil(20 + 4 * 1024.0 / kSyncRate);
  EXPECT_GE(rig.player().snapshot().dropPlans, 1u);
  rig.runUntil(60);
  int count = 0;
  EXPECT_LT(rig.worstDeviation(25, 60, 0, &count), 0.005);
  EXPECT_GT(count, 60);
}

TEST(AudioPlayerSync, ALostDeviceRecoversInsideTheBound) {
  AudioSyncRig rig(-200, 0);
  rig.runUntil(20);
  EXPECT_LT(rig.worstDeviation(5, 20, 0), 0.005);
  rig.device().loseDevice();
  rig.runUntil(20.3);
  EXPECT_FALSE(rig.player().snapshot().hasGraph);
  rig.device().restoreDevice();
  rig.runUntil(60);
  EXPECT_TRUE(rig.player().snapshot().playbackStarted);
  int count = 0;
  EXPECT_LT(rig.worstDeviation(25, 60, 0, &count), 0.005);
  EXPECT_GT(count, 60);
}

TEST(AudioPlayerSync, AStartUpStallIsCaughtUpNotLearnt) {
  // Right after the first packets the stream stalls for 0.35 s and then
  // comes in a burst: the ring, primed with the clock's 0.18 s, runs dry for
  // about 0.2 s, and the sound that follows is that much late against the
  // clock. Whether the clock follower has seen pictures during the stall or
  // only after it, the lateness is dropped, not learnt as the usual lead:
  // within 5 s of the stall's end the sound is back on the clock.
  struct Case {
    const char* name;
    double stall;
    double picturesFrom;  // media seconds: the sender's pictures start later than its sound
  };
  constexpr double kStallFrom = 0.085;
  for (const Case c : {Case{"no stall", 0, 0}, Case{"pictures from the start", 0.35, 0},
                       Case{"pictures only after the stall", 0.35, 0.1}}) {
    SCOPED_TRACE(c.name);
    AudioSyncRig rig(0, 0);
    rig.startVideoAt(c.picturesFrom);
    rig.stallArrivals(kStallFrom, kStallFrom + c.stall);
    const double settled = kStallFrom + c.stall + 5;
    rig.runUntil(settled + 25);
    int count = 0;
    const double worst = rig.worstDeviation(settled, 1e9, 0, &count);
    std::vector<double> offsets;
    for (const auto& h : rig.heard())
      if (h.atSeconds >= settled) offsets.push_back(std::abs(h.offset));
    ASSERT_FALSE(offsets.empty());
    std::ranges::nth_element(offsets, offsets.begin() + offsets.size() / 2);
    const auto follower = rig.player().snapshot().clockFollower;
    std::printf(
        "%s: from 5 s after the stall, median |heard - due| %.1f ms, worst %.1f ms; usual lead learnt %.2f ms\n",
        c.name, offsets[offsets.size() / 2] * 1000, worst * 1000, follower.baseline * 1000);
    // Two frame intervals at 60 Hz.
    EXPECT_LT(worst, 2.0 / 60.0);
    EXPECT_GT(count, 40);
    EXPECT_EQ(follower.reads, AudioClockFollower::kWarmupReads);
    EXPECT_LT(std::abs(follower.baseline), 0.005) << "the usual lead is measured to the converter";
  }
}

}  // namespace
}  // namespace qel::media
