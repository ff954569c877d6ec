// The programme's sound as a capture source: the tone and the clicks of
// ProgrammeAudio as interleaved Float32 blocks of 20 ms at the programme's
// sample rate and channel count, so the sending side's audio pipeline takes
// them as it takes a microphone's. Each flash's click starts at the sample
// of its frame's presentation time (rounded down), the same instant the
// video source gives that frame.
//
// Block k of a run starts at sample s and carries the time s / rate
// seconds, exactly (the media time's timescale is the sample rate). The
// clock starts at the first start() and keeps running through stop() and
// start(): in real time a resumed source goes on from the sample the clock
// stands at, and a block is handed out once its last sample's time has
// come; a caller that falls behind gets every block, in order (sound must
// not skip while it runs). Fast pacing hands out the next block on every
// call. Either way, following pictures, a block comes once the pictures
// have also reached its start, so the sound keeps pace with them and is
// never more than a block ahead (pictures that fall behind the clock hold
// the sound back with them). nextSamples() itself never waits.
//
// Thread note: every member may be called from any thread; one lock guards
// the state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_source.hpp"
#include "platform/runtime/clocks.hpp"
#include "programme.hpp"
#include "programme_pacing.hpp"

namespace qel::publish {

class ProgrammeAudioSource final : public core::AudioSource {
 public:
  // start()'s error code for a channel count or sample rate out of range.
  static constexpr std::int64_t invalidFormatCode = -1;
  static constexpr int kMaximumChannels = 16;

  // `clocks` must outlive the source.
  ProgrammeAudioSource(ProgrammeRate rate, int channels, int sampleRate, ProgrammePacing pacing,
                       const platform::Clocks& clocks = platform::SystemClocks::instance());

  std::string name() const override;
  // Errors, domain "ProgrammeAudioSource": no channels or more than 16, a
  // sample rate below 8 kHz or above 192 kHz.
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  std::int64_t sampleRate() const override { return sampleRate_; }
  std::int64_t channelCount() const override { return channels_; }

  // Samples per block per channel: 20 ms.
  int blockFrames() const { return sampleRate_ / 50; }
  const ProgrammeClock& clock() const { return clock_; }
  // The first sample of the next block.
  std::uint64_t nextSample() const;

  // The samples from `from` up to `to` are left out (a pause): a block that
  // would start among them starts at `to` instead.
  void leaveOut(std::uint64_t from, std::uint64_t to);

  // The programme time, in microseconds, the pictures have reached (the
  // time of the picture after the latest one handed out).
  using PicturePosition = std::function<std::uint64_t()>;
  // The sound follows `position` from here on (none: it follows nothing);
  // it is asked from nextSamples(), under the source's lock.
  void followPictures(PicturePosition position);

 private:
  const ProgrammeClock clock_;
  const ProgrammeAudio audio_;  // reads clock_, declared before it
  const platform::Clocks& clocks_;
  const ProgrammePacing pacing_;
  const int channels_;
  const int sampleRate_;

  mutable std::mutex mutex_;
  bool running_ = false;
  std::optional<platform::MonotonicClock::time_point> origin_;
  std::uint64_t nextSample_ = 0;
  PicturePosition pictures_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leftOut_;
};

}  // namespace qel::publish
