// The bridge's audio: enable with preroll, the delay line, and timestamped
// 32-bit blocks on the card's clock. The scratch buffers only ever grow, so
// a running output allocates nothing per block.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <spdlog/spdlog.h>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink/qel_decklink_output_errors.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace bv = bridge_values;

namespace {

// NaN and infinities become silence first, because llround has no defined result for them. The
// scaling runs in double, since a float cannot hold 2147483647 exactly. Full scale is symmetric:
// 1.0 gives 2147483647 and -1.0 gives -2147483647, so no input overflows the 32-bit result.
std::int32_t audioSampleFromFloat(float sample) {
  if (!std::isfinite(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  return static_cast<std::int32_t>(std::llround(clamped * 2147483647.0));
}

}  // namespace

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::enableAudioOutput(std::int32_t sampleRate,
                                                                           std::int32_t channelCount) {
  // A second enable first shuts the running stream down and drops both flags, so a failure further
  // down leaves the object marked as disabled.
  if (audioEnabled_) {
    deckLinkOutput_->DisableAudioOutput();
    audioEnabled_ = false;
    audioPrerolling_ = false;
  }
  // A rate or count below 1 would size the delay line from a negative number.
  if (sampleRate < 1 || channelCount < 1 ||
      deckLinkOutput_->EnableAudioOutput(static_cast<std::uint32_t>(sampleRate), bv::kAudioSampleType32Bit,
                                         static_cast<std::uint32_t>(channelCount),
                                         bv::kAudioOutputStreamTimestamped) != dl::kResultOk) {
    return bridge_errors::fail(10, bridge_errors::kEnableAudioFailed);
  }
  // Preroll is only begun while playback has not started. If it fails, the card's audio is
  // switched off again, and audioEnabled_ is still false at that point.
  if (!playbackStarted_.load(std::memory_order_acquire)) {
    if (deckLinkOutput_->BeginAudioPreroll() != dl::kResultOk) {
      deckLinkOutput_->DisableAudioOutput();
      return bridge_errors::fail(10, bridge_errors::kBeginPrerollFailed);
    }
    audioPrerolling_ = true;
  }
  // The old history was sized for the previous rate and channel count. Emptied here, it is rebuilt
  // as silence by delayedAudio on the next block.
  audioDelayHistory_.clear();
  audioDelayCursor_ = 0;
  audioEnabled_ = true;
  audioSampleRate_ = sampleRate;
  audioChannelCount_ = channelCount;
  deckLinkBridgeLogger()->info("[QELDeckLink] Audio output enabled: {}Hz, {} channels", sampleRate, channelCount);
  return {};
}

void QELDeckLinkOutputDevice::disableAudioOutput() {
  if (audioEnabled_) deckLinkOutput_->DisableAudioOutput();
  audioEnabled_ = false;
  audioPrerolling_ = false;
  deckLinkBridgeLogger()->info("[QELDeckLink] Audio output disabled");
}

// A non-finite value keeps the current delay, and others are clamped to the range. Setting the
// same delay again returns early, so the samples held in the line survive; a real change empties
// the line and starts it again from silence.
void QELDeckLinkOutputDevice::setAudioDelayMilliseconds(double milliseconds) {
  if (!std::isfinite(milliseconds)) return;
  const double delay = std::clamp(milliseconds, 0.0, kMaximumAudioDelayMs);
  if (delay == audioDelayMs_) return;
  audioDelayMs_ = delay;
  audioDelayHistory_.clear();
  audioDelayCursor_ = 0;
}

// The result counts interleaved samples, not frames: 100 ms at 48000 Hz with 2 channels is 4800
// frames, so 9600 samples. Rounding to whole frames before multiplying keeps each channel in its
// own position.
std::size_t QELDeckLinkOutputDevice::delaySampleCount() const {
  const auto frames = std::llround(audioDelayMs_ * audioSampleRate_ / 1000.0);
  return static_cast<std::size_t>(audioChannelCount_) * static_cast<std::size_t>(std::max(0LL, frames));
}

// The caller must pass at least frames × channels samples. The result views either the input
// itself or audioDelayedBuffer_, so it holds only until the next call. The history's samples are
// read but not advanced here; feedDelayHistory does that once the card has answered.
std::span<const std::int32_t> QELDeckLinkOutputDevice::delayedAudio(std::span<const std::int32_t> samples,
                                                                    std::uint32_t frames) {
  const std::size_t total = std::size_t{frames} * static_cast<std::size_t>(audioChannelCount_);
  const std::size_t delay = delaySampleCount();
  if (delay == 0) return samples.first(total);
  if (audioDelayHistory_.size() != delay) {
    audioDelayHistory_.assign(delay, 0);
    audioDelayCursor_ = 0;
  }
  if (audioDelayedBuffer_.size() < total) audioDelayedBuffer_.resize(total);
  // The block is the history from its oldest sample on, then the input: the
  // input moved later by exactly `delay` samples.
  std::int32_t* out = audioDelayedBuffer_.data();
  // The history is a ring, so its oldest samples may wrap. With delay 6, cursor 4 and total 8,
  // slots 4 and 5 come first, then slots 0 to 3, then 2 input samples. With total 4, slots 4, 5, 0
  // and 1 fill the block and no input is used.
  const std::size_t fromHistory = std::min(delay, total);
  const std::size_t tail = std::min(fromHistory, delay - audioDelayCursor_);
  std::memcpy(out, audioDelayHistory_.data() + audioDelayCursor_, tail * sizeof(std::int32_t));
  std::memcpy(out + tail, audioDelayHistory_.data(), (fromHistory - tail) * sizeof(std::int32_t));
  if (total > delay) std::memcpy(out + delay, samples.data(), (total - delay) * sizeof(std::int32_t));
  return {audioDelayedBuffer_.data(), total};
}

// The cursor marks the oldest sample, which is the one overwritten, so after the loop it again
// points at the oldest. Input longer than the ring simply leaves its last samples there.
void QELDeckLinkOutputDevice::feedDelayHistory(std::span<const std::int32_t> samples) {
  const std::size_t delay = audioDelayHistory_.size();
  if (delay == 0) return;
  for (const std::int32_t sample : samples) {
    audioDelayHistory_[audioDelayCursor_] = sample;
    if (++audioDelayCursor_ == delay) audioDelayCursor_ = 0;
  }
}

std::expected<std::uint32_t, BridgeError> QELDeckLinkOutputDevice::scheduleAudioSamples(
    std::span<const std::int32_t> samples, std::uint32_t frameCount, std::int64_t streamTime) {
  if (!audioEnabled_) return bridge_errors::fail(11, bridge_errors::kAudioNotEnabled);
  if (!isPlaying()) return bridge_errors::fail(12, bridge_errors::kPlaybackNotStarted);
  // Zero frames is a success, but only after the enabled and playing checks, whose errors come
  // first.
  if (frameCount == 0) return 0u;
  // The card reads frames × channels samples: a shorter span would be read
  // past its end.
  const std::size_t needed = std::size_t{frameCount} * static_cast<std::size_t>(audioChannelCount_);
  if (samples.data() == nullptr || samples.size() < needed) {
    return bridge_errors::fail(13, bridge_errors::kMissingAudioBuffer);
  }
  const auto block = delayedAudio(samples, frameCount);
  std::uint32_t written = 0;
  if (deckLinkOutput_->ScheduleAudioSamples(block.data(), frameCount, streamTime, audioSampleRate_, written) !=
      dl::kResultOk) {
    return bridge_errors::fail(13, bridge_errors::kScheduleAudioFailed);
  }
  // Capping the count keeps first() below within the samples checked above.
  written = std::min(written, frameCount);
  // Only what the card took moves through the delay line: the caller offers
  // the rest again.
  if (delaySampleCount() > 0) feedDelayHistory(samples.first(std::size_t{written} * audioChannelCount_));
  return written;
}

std::expected<std::uint32_t, BridgeError> QELDeckLinkOutputDevice::scheduleAudioFloatSamples(
    std::span<const float> samples, std::uint32_t frameCount, std::int64_t streamTime) {
  const std::size_t needed =
      std::size_t{frameCount} * static_cast<std::size_t>(std::max<std::int32_t>(1, audioChannelCount_));
  // The empty span lets the integer path choose the answer: error 11 when audio is off, 12 when
  // not playing, 0 for zero frames, and 13 for a null or short buffer.
  if (!audioEnabled_ || samples.data() == nullptr || frameCount == 0 || !isPlaying() || samples.size() < needed) {
    // The integer path gives the matching answer for each of these.
    return scheduleAudioSamples({}, frameCount, streamTime);
  }
  // The buffer may be larger than this block from an earlier call, so the span handed on is cut to
  // the needed length.
  if (audioConvBuffer_.size() < needed) audioConvBuffer_.resize(needed);
  std::transform(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(needed), audioConvBuffer_.begin(),
                 audioSampleFromFloat);
  return scheduleAudioSamples({audioConvBuffer_.data(), needed}, frameCount, streamTime);
}

// With audio off there is nothing to flush, which counts as success.
bool QELDeckLinkOutputDevice::flushBufferedAudio() {
  if (!audioEnabled_) return true;
  return deckLinkOutput_->FlushBufferedAudioSamples() == dl::kResultOk;
}

// A failed query also gives 0, so callers cannot tell it from an empty buffer.
std::uint32_t QELDeckLinkOutputDevice::bufferedAudioSampleCount() {
  if (!audioEnabled_) return 0;
  std::uint32_t count = 0;
  if (deckLinkOutput_->GetBufferedAudioSampleFrameCount(count) != dl::kResultOk) return 0;
  return count;
}

std::int32_t QELDeckLinkOutputDevice::maximumAudioChannels() {
  const std::int64_t connection = videoOutputConnection_ != 0 ? videoOutputConnection_ : currentOutputConnection();
  const std::int32_t maximum = device_.maximumAudioChannels();
  // The connection is tested as a bit mask. The HDMI limit can only lower the result: a device
  // maximum of 16 with an HDMI limit of 8 gives 8, while an HDMI limit of 0 is ignored and gives
  // 16.
  if ((connection & bv::kConnectionHDMI) != 0) {
    const std::int32_t hdmi = device_.maximumHDMIAudioChannels();
    if (hdmi >= 1 && hdmi < maximum) return hdmi;
  }
  return maximum;
}

}  // namespace qel::capture
