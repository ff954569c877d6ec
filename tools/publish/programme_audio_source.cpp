/*
 * Hands out the programme's audio as a pull source: each nextSamples() call either renders one 20
 * ms block or returns nothing. start() fixes the clock's origin; nextSamples() then passes over
 * left-out ranges and checks the real-time clock and the pictures' position before it renders at
 * nextSample_. One mutex guards the running flag, the origin, the position and the ranges.
 */
#include "programme_audio_source.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::publish {
namespace {

constexpr std::string_view kProgrammeAudioDomain = "ProgrammeAudioSource";

// Samples whose time has come `elapsed` microseconds into the programme:
// sample s is due at s / rate seconds.
std::uint64_t samplesAtMicroseconds(int sampleRate, std::uint64_t elapsed) {
  // Rounds down, so a sample is not counted before its time: at 48000, 20000 microseconds give 960
  // samples and 19999 give 959.
  return elapsed * static_cast<std::uint64_t>(sampleRate) / 1'000'000ull;
}

}  // namespace

// The clamps keep audio_ constructible with bad values; channels_ and sampleRate_ keep what was
// passed, so start() can still refuse it.
ProgrammeAudioSource::ProgrammeAudioSource(ProgrammeRate rate, int channels, int sampleRate, ProgrammePacing pacing,
                                           const platform::Clocks& clocks)
    : clock_(std::move(rate)),
      audio_(clock_, std::max(channels, 1), std::max(sampleRate, 1)),
      clocks_(clocks),
      pacing_(pacing),
      channels_(channels),
      sampleRate_(sampleRate) {}

std::string ProgrammeAudioSource::name() const { return std::string(kProgrammeAudioDomain); }

std::expected<void, core::SourceError> ProgrammeAudioSource::start() {
  if (channels_ < 1 || channels_ > kMaximumChannels || sampleRate_ < 8000 || sampleRate_ > 192000) {
    return std::unexpected(core::SourceError{std::string(kProgrammeAudioDomain), invalidFormatCode,
                                             "Channel count or sample rate out of range"});
  }
  const std::lock_guard lock(mutex_);
  if (running_) return {};
  const auto now = clocks_.monotonicNow();
  // The origin is set once. A real-time source stopped at sample 48000 and started again 3 s after
  // the origin goes on at 144000 (at 48 kHz); a fast one goes on where it stopped.
  if (!origin_) {
    origin_ = now;
  } else if (pacing_ == ProgrammePacing::realTime) {
    // What was not captured while stopped is gone, as with a microphone.
    nextSample_ =
        std::max(nextSample_, samplesAtMicroseconds(sampleRate_, programmeElapsedMicroseconds(*origin_, now)));
  }
  running_ = true;
  return {};
}

void ProgrammeAudioSource::stop() {
  const std::lock_guard lock(mutex_);
  running_ = false;
}

std::uint64_t ProgrammeAudioSource::nextSample() const {
  const std::lock_guard lock(mutex_);
  return nextSample_;
}

// nextSamples() calls `position` while holding this non-recursive mutex, so it must not call back
// into the source's locking members.
void ProgrammeAudioSource::followPictures(PicturePosition position) {
  const std::lock_guard lock(mutex_);
  pictures_ = std::move(position);
}

void ProgrammeAudioSource::leaveOut(std::uint64_t from, std::uint64_t to) {
  const std::lock_guard lock(mutex_);
  if (from < to) leftOut_.emplace_back(from, to);
}

std::optional<core::CapturedAudioSamples> ProgrammeAudioSource::nextSamples() {
  const std::lock_guard lock(mutex_);
  if (!running_) return std::nullopt;
  // Just a block's start is tested: with 960-sample blocks and 1000 to 5000 left out, the block at
  // 960 is still rendered whole, and the next one, due at 1920, starts at 5000.
  for (const auto& [from, to] : leftOut_)
    if (nextSample_ >= from && nextSample_ < to) nextSample_ = to;
  const auto frames = static_cast<std::uint64_t>(blockFrames());
  if (pacing_ == ProgrammePacing::realTime) {
    const auto captured =
        samplesAtMicroseconds(sampleRate_, programmeElapsedMicroseconds(*origin_, clocks_.monotonicNow()));
    if (captured < nextSample_ + frames) return std::nullopt;
  }
  // The block starts at nextSample_ / rate seconds: not before the pictures
  // got there (pictures late on the clock hold the sound back with them).
  if (pictures_ && nextSample_ * 1'000'000ull > pictures_() * static_cast<std::uint64_t>(sampleRate_))
    return std::nullopt;
  // The refusals above do not use up a block, so the caller can simply ask again without losing
  // sound.
  const std::uint64_t first = nextSample_;
  std::vector<float> samples(frames * static_cast<std::size_t>(channels_));
  audio_.render(first, samples);
  std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  nextSample_ += frames;
  core::CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::move(bytes));
  block.sampleRate = sampleRate_;
  block.channelCount = channels_;
  block.timestamp = platform::MediaTime(static_cast<std::int64_t>(first), sampleRate_);
  block.format = core::AudioSampleFormat::float32;
  return block;
}

}  // namespace qel::publish
