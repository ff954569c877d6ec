// The audio path: checks, the mapping of the source's channels onto the
// channels the card opened (one to one, discrete, mixed, or mixed to eight
// and spread over sixteen), and the hand-over to the bridge.
#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <mutex>

#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_output_device.hpp"

namespace qel::capture {

namespace {

DeckLinkOutputError mappingError(std::int64_t sourceChannels, std::int64_t outputChannels) {
  return DeckLinkOutputError::formatMismatch(
      fmt::format("DeckLink cannot map {}-channel source audio to {}-channel output", sourceChannels, outputChannels));
}

// The first `count` elements of `buffer`, grown when needed: scratch that a
// warm output reuses without allocating.
std::span<float> scratch(std::vector<float>& buffer, std::size_t count) {
  // Growing may move the storage and invalidate spans taken earlier from the same buffer. Source,
  // intermediate mix and final output therefore each have their own buffer within one call.
  if (buffer.size() < count) buffer.resize(count);
  return {buffer.data(), count};
}

}  // namespace

std::expected<void, DeckLinkAudioFailure> DeckLinkOutputDevice::scheduleAudio(
    std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t streamTime,
    std::optional<std::int64_t> sampleRate, std::optional<std::int64_t> channelCount) {
  std::optional<std::int64_t> written;
  {
    std::lock_guard guard(lock_);
    // This form passes no layout, so mapChannels has to derive one from the channel count.
    auto result = scheduleAudioLocked(samples, frameCount, streamTime, sampleRate, channelCount, std::nullopt);
    if (!result) return std::unexpected(std::move(result.error()));
    written = *result;
  }
  // No value means nothing was handed over, as with a stopped output or an empty block, and counts
  // as success. Taking 1000 of 1024 frames is a failure, though those 1000 are already with the
  // card, so repeating the whole block would send them twice.
  if (written && *written != frameCount) {
    return std::unexpected(BridgeError{
        "QELDeckLink", 13, fmt::format("DeckLink accepted only {} of {} audio frames", *written, frameCount)});
  }
  return {};
}

std::expected<std::int64_t, DeckLinkAudioFailure> DeckLinkOutputDevice::scheduleAudio(
    std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t streamTime,
    std::optional<std::int64_t> sampleRate, std::optional<std::int64_t> channelCount,
    std::optional<AudioChannelLayoutTag> sourceLayout) {
  std::lock_guard guard(lock_);
  auto written = scheduleAudioLocked(samples, frameCount, streamTime, sampleRate, channelCount, sourceLayout);
  if (!written) return std::unexpected(std::move(written.error()));
  // A partial write is no error in this form: the caller compares the answer with its frame count.
  // Zero also covers a stopped output and an empty block.
  return written->value_or(0);
}

std::expected<std::optional<std::int64_t>, DeckLinkAudioFailure> DeckLinkOutputDevice::scheduleAudioLocked(
    std::span<const std::uint8_t> samples, std::int64_t frameCount, std::int64_t streamTime,
    std::optional<std::int64_t> sampleRate, std::optional<std::int64_t> channelCount,
    std::optional<AudioChannelLayoutTag> layout) {
  // The caller holds the lock. A stopped output quietly takes nothing, so audio arriving around a
  // stop raises no error; a running output whose audio never opened does fail, just below.
  if (!isRunning_ || !bridgeDevice_) return std::nullopt;
  if (!config_.enableAudio || activeAudioSampleRate_ == 0 || activeAudioChannelCount_ == 0) {
    return std::unexpected(
        DeckLinkOutputError::scheduleFailed("Audio output was not enabled when DeckLink playback started"));
  }
  // There is no resampling on this path, so 44100 Hz audio is refused on an output opened at 48000
  // Hz. An absent rate is taken to be the opened one.
  if (sampleRate && *sampleRate != activeAudioSampleRate_) {
    return std::unexpected(DeckLinkOutputError::formatMismatch(fmt::format(
        "DeckLink audio is configured for {} Hz, but the stream changed to {} Hz; re-enable DeckLink output",
        activeAudioSampleRate_, *sampleRate)));
  }
  // Tested after the rate, so even an empty block reports a changed sample rate.
  if (samples.empty()) return std::nullopt;  // nothing to hand over

  const std::int64_t channels = channelCount.value_or(activeAudioChannelCount_);
  // Frames × channels floats must lie inside the buffer; divided rather than
  // multiplied so that no count can overflow on the way.
  const std::uint64_t floatsHeld = samples.size() / sizeof(float);
  // A buffer of 4096 bytes holds 1024 floats: 2 channels fit with 512 frames, but with 513 the
  // division gives 1 and the block is refused. Zero frames skip the division. The upper limit
  // keeps the later cast of the frame count to 32 bits exact.
  const bool fits =
      channels >= 1 && frameCount >= 0 && frameCount <= std::numeric_limits<std::uint32_t>::max() &&
      (frameCount == 0 || static_cast<std::uint64_t>(channels) <= floatsHeld / static_cast<std::uint64_t>(frameCount));
  if (!fits) {
    return std::unexpected(
        DeckLinkOutputError::formatMismatch("DeckLink audio buffer is smaller than the configured channel layout"));
  }

  // The bytes need not be aligned for floats.
  const auto source = scratch(sourceScratch_, static_cast<std::size_t>(frameCount * channels));
  std::memcpy(source.data(), samples.data(), source.size_bytes());
  auto mapped = mapChannels(source, frameCount, channels, layout);
  if (!mapped) return std::unexpected(std::move(mapped.error()));

  // Mapping changes the channels but not the number of frames, so frame count and stream time pass
  // on unchanged. The samples lie in scratch that the next audio call overwrites, which is why the
  // lock is still held here.
  auto written = bridgeDevice_->scheduleAudioFloatSamples(*mapped, static_cast<std::uint32_t>(frameCount), streamTime);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<std::int64_t>(*written);
}

std::expected<std::span<const float>, DeckLinkOutputError> DeckLinkOutputDevice::mapChannels(
    std::span<const float> source, std::int64_t frames, std::int64_t sourceChannels,
    std::optional<AudioChannelLayoutTag> layout) {
  const std::int64_t outputChannels = activeAudioChannelCount_;
  // Equal counts pass through untouched, even when a layout was given.
  if (sourceChannels == outputChannels) return source;

  // The layout is derived from the count alone here; when that yields none, channels can only be
  // routed one by one, without mixing.
  if (!layout) layout = DeckLinkAudioMix::layoutTag(std::nullopt, sourceChannels);
  if (!layout) {
    // Routing without a known layout needs a reason: fallback allowed, more than 8 source channels
    // with discrete routing on, the configured source count, or a move between 2 and 8. With
    // neither option set and 6 configured, 12 channels onto 8 are refused.
    const bool discrete = config_.allowStereoFallback || (sourceChannels > 8 && config_.allowDiscreteAudioRouting) ||
                          sourceChannels == config_.audioChannelCount || (sourceChannels == 8 && outputChannels == 2) ||
                          (sourceChannels == 2 && outputChannels == 8);
    if (!discrete) return std::unexpected(mappingError(sourceChannels, outputChannels));
    const auto mapped = scratch(mappedScratch_, static_cast<std::size_t>(frames * outputChannels));
    DeckLinkAudioMix::routeDiscretely(source, sourceChannels, mapped, outputChannels);
    return mapped;
  }

  // Sixteen channels carry the eight-channel mix in their first half.
  const std::int64_t target = outputChannels == 16 ? 8 : outputChannels;
  // The mix is kept between blocks and rebuilt only when layout or target changes, so the one
  // prepared by openAudio is reused if it matches. A failed rebuild leaves the old mix in place.
  if (!audioMix_ || audioMix_->sourceLayout() != *layout || audioMix_->outputChannels() != target) {
    auto made = DeckLinkAudioMix::make(*layout, target);
    if (!made) return std::unexpected(std::move(made.error()));
    audioMix_ = std::move(*made);
  }
  // The layout comes from the caller and may not agree with the actual channel count. Applying a
  // six-channel mix to two-channel data would step through the samples wrongly, so a mismatch is
  // refused.
  if (audioMix_->coefficients().empty() || audioMix_->inputChannels() != sourceChannels) {
    return std::unexpected(mappingError(sourceChannels, outputChannels));
  }
  // With 16 outputs this is an intermediate result and needs a buffer apart from the final one,
  // because the routing below reads it while filling the other.
  const auto mixed =
      scratch(outputChannels == 16 ? mixScratch_ : mappedScratch_, static_cast<std::size_t>(frames * target));
  audioMix_->apply(source, mixed);
  if (outputChannels != 16) return mixed;
  const auto mapped = scratch(mappedScratch_, static_cast<std::size_t>(frames * outputChannels));
  // A 6-channel source on 16 outputs thus takes two steps: mixed from 6 to 8, then routed from 8
  // onto 16.
  DeckLinkAudioMix::routeDiscretely(mixed, target, mapped, outputChannels);
  return mapped;
}

}  // namespace qel::capture
