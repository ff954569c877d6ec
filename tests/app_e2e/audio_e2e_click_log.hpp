// What the audio end-to-end checks read from the virtual device's recorded
// output: the converter time of each click (the first loud sample of it:
// the programme's tone stays at 0.1, a click reaches 0.8), and the shape of
// the output (its channel count and frame length) as last recorded.
//
// Each click also notes where it falls in the programme as played: the
// frames output before it, less the digital silence among them (runs of
// exact zeros: the player's gap fill, held silence and underruns; the
// programme's tone never rests on zero for long) and plus the frames the
// player dropped (`droppedFrames`, read on the device's queue). On a loaded
// machine packets come in bursts and the player corrects its latency; the
// programme position is what those corrections leave unchanged.
//
// Each click also notes whether the player followed the playback clock
// when it was heard (`onClock`, read on the device's queue): a click that
// reached the player after its time was due is played as soon as it can be,
// not at its time.
//
// Thread note: take() runs on the device's state queue; readers hold `mutex`.
#pragma once

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/audio_clock_follower.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"

namespace qel::app {

struct AudioE2EClickLog {
  std::mutex mutex;
  std::vector<double> clickSeconds;
  std::vector<std::int64_t> clickProgrammeFrames;
  std::vector<bool> clickOnClock;
  std::function<std::int64_t()> droppedFrames;  // called on the device's queue
  std::function<bool()> onClock;                // called on the device's queue
  double lastLoud = -10;
  std::int64_t outputFrames = 0;
  std::int64_t silentFrames = 0;
  std::int64_t zeroRun = 0;
  static constexpr std::int64_t kSilentRun = 8;
  std::int64_t blocks = 0;
  std::int64_t lastChannels = 0;
  double lastSecondsPerFrame = 0;

  void take(const platform::audio::VirtualAudioDevice::Block& block) {
    const std::lock_guard lock(mutex);
    ++blocks;
    lastChannels = block.channels;
    lastSecondsPerFrame = block.secondsPerFrame;
    const double start = std::chrono::duration<double>(block.firstDacTime.time_since_epoch()).count();
    const std::int64_t dropped = droppedFrames ? droppedFrames() : 0;
    for (std::int64_t frame = 0; frame < block.frames; ++frame, ++outputFrames) {
      const float value = block.samples[frame * block.channels];
      zeroRun = value == 0.0F ? zeroRun + 1 : 0;
      if (zeroRun == kSilentRun) silentFrames += kSilentRun;
      if (zeroRun > kSilentRun) ++silentFrames;
      if (std::fabs(value) < 0.5F) continue;
      const double at = start + static_cast<double>(frame) * block.secondsPerFrame;
      if (at - lastLoud > 0.5) {
        clickSeconds.push_back(at);
        clickProgrammeFrames.push_back(outputFrames - silentFrames + dropped);
        clickOnClock.push_back(onClock && onClock());
      }
      lastLoud = at;
    }
  }

  // The gaps between successive clicks in seconds of the programme as
  // played, at the output's rate.
  std::vector<double> programmeGaps(double sampleRate) const {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < clickProgrammeFrames.size(); ++i)
      gaps.push_back(static_cast<double>(clickProgrammeFrames[i] - clickProgrammeFrames[i - 1]) / sampleRate);
    return gaps;
  }

  // Forgets what was recorded (the shape stays until the next block).
  void clear() {
    const std::lock_guard lock(mutex);
    clickSeconds.clear();
    clickProgrammeFrames.clear();
    clickOnClock.clear();
    blocks = 0;
  }
};

// What the gaps between clicks a second apart in the programme as played
// say. A click falls on a packet boundary: one packet (20 ms) late or early,
// with a sample of rounding either side, is a whole second. On a loaded
// machine packets that come too late to play are lost, and the gap fill in
// their place is taken out with the rest of the silence: a gap may come
// short by whole packets, and a click lost with its packet leaves a gap of
// two seconds (less what was lost). None comes long (nothing is played
// twice or added), and most come whole: a programme played at the wrong
// rate or read in the wrong format has none.
//
// One reading is not exact: frames a full ring writes over are counted as
// dropped when they are written over, while the device still plays the
// frames ahead of them. A click played in between reads as late by the
// frames dropped, and the next one as early by as much: two neighbouring
// gaps, one long and one short, whose sum is whole. Such a pair is
// `balanced`, neither long nor short.
struct AudioE2EGaps {
  std::size_t whole = 0;
  std::size_t shortened = 0;
  std::size_t lengthened = 0;
  std::size_t balanced = 0;  // pairs
  std::size_t clicksMissed = 0;
  double median = 0;
  std::string text;  // each gap in milliseconds
};

inline AudioE2EGaps summariseAudioE2EGaps(std::vector<double> gaps) {
  constexpr double kSlack = 0.020 + 1e-3;
  AudioE2EGaps summary;
  const auto seconds = [](double gap) { return std::max(1.0, std::round(gap)); };
  const auto whole = [&](double gap) { return std::fabs(gap - seconds(gap)) <= kSlack; };
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const double gap = gaps[i];
    summary.clicksMissed += static_cast<std::size_t>(seconds(gap)) - 1;
    summary.text += std::to_string(static_cast<int>(std::lround(gap * 1000))) + " ";
    if (whole(gap)) {
      ++summary.whole;
      continue;
    }
    if (i + 1 < gaps.size() && !whole(gaps[i + 1]) && (gap > seconds(gap)) != (gaps[i + 1] > seconds(gaps[i + 1])) &&
        std::fabs(gap + gaps[i + 1] - std::round(gap + gaps[i + 1])) <= kSlack) {
      ++summary.balanced;
      ++i;
      summary.clicksMissed += static_cast<std::size_t>(seconds(gaps[i])) - 1;
      summary.text += std::to_string(static_cast<int>(std::lround(gaps[i] * 1000))) + " ";
      continue;
    }
    if (gap > seconds(gap))
      ++summary.lengthened;
    else
      ++summary.shortened;
  }
  if (!gaps.empty()) {
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    summary.median = gaps[gaps.size() / 2];
  }
  return summary;
}

// The speaker output a view model made last, kept for the click log: what it
// dropped by plan or trimmed as overlap, and what a full ring wrote over.
// droppedFrames() runs on the player's state queue (the device's), where the
// snapshot is taken inline; elsewhere the snapshot is taken outside the
// slot's lock, which that queue takes.
struct AudioE2EPlayerSlot {
  std::mutex mutex;
  std::shared_ptr<media::AudioPlayer> player;

  std::shared_ptr<media::AudioPlayer> keep(std::shared_ptr<media::AudioPlayer> made) {
    const std::lock_guard lock(mutex);
    player = made;
    return made;
  }
  std::int64_t droppedFrames() {
    const std::lock_guard lock(mutex);
    if (!player) return 0;
    const auto snapshot = player->snapshot();
    const std::int64_t channels =
        snapshot.outputFormat ? std::max<std::int64_t>(snapshot.outputFormat->channelCount, 1) : 1;
    return snapshot.trimmedFrames + snapshot.overwrittenSamples / channels;
  }
  // True while the output plays at the lead it learnt against the playback
  // clock: warmed up, no lateness accepted (audio that came after its time
  // with too little in the ring to drop it), no held silence and no step
  // under way. Runs on the player's state queue, as droppedFrames() does.
  bool onClock() {
    const std::lock_guard lock(mutex);
    if (!player) return false;
    const auto follower = player->snapshot().clockFollower;
    return follower.reads >= media::AudioClockFollower::kWarmupReads && follower.lagSeconds == 0 &&
           follower.pendingHoldFrames == 0 && follower.stepReads == 0;
  }
  // True once the output holds no programme audio waiting to be played
  // (what it has already scheduled still reaches the device), or has
  // stopped.
  bool drained() {
    const auto made = current();
    if (!made) return true;
    const auto snapshot = made->snapshot();
    return !snapshot.running || snapshot.ringSamples == 0;
  }
  // True once the output follows the playback clock quietly: warmed up, no
  // step, accepted lag or held silence under way, and the smoothed deviation
  // within 4 ms (stretching keeps it about 2 ms, its threshold). A stall
  // at the start on a loaded machine can leave a step within the follower's
  // band, which it works off by stretching, a few milliseconds a second.
  bool followingQuietly() {
    const auto made = current();
    if (!made) return false;
    const auto follower = made->snapshot().clockFollower;
    return follower.reads >= media::AudioClockFollower::kWarmupReads && std::fabs(follower.filtered) < 0.004 &&
           follower.stepReads == 0 && follower.lagSeconds == 0 && follower.pendingHoldFrames == 0;
  }
  void reset() {
    const std::lock_guard lock(mutex);
    player.reset();
  }

 private:
  std::shared_ptr<media::AudioPlayer> current() {
    const std::lock_guard lock(mutex);
    return player;
  }
};

}  // namespace qel::app
