#include "app/outputs/player_deck_link_sound.hpp"

#include <algorithm>
#include <cstring>
#include <expected>
#include <system_error>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "audio/audio_reconciler.hpp"
#include "capture/decklink_output_device.hpp"
#include "core/captured_audio_samples.hpp"

namespace qel::app {
namespace {

// The layout the road keeps as a number, back as the output's tag.
std::optional<capture::AudioChannelLayoutTag> cardLayout(std::optional<std::uint32_t> layout) {
  if (!layout || *layout > static_cast<std::uint32_t>(capture::AudioChannelLayoutTag::discrete)) return std::nullopt;
  return static_cast<capture::AudioChannelLayoutTag>(*layout);
}

std::string deckLinkAudioFailureMessage(const std::string& reason) {
  return "DeckLink audio output failed: " + reason + ". Restart DeckLink output to resume audio.";
}

}  // namespace

void PlayerDeckLinkSound::reset() {
  timeline_ = audio::PlayerOutputTimeline();
  preroll_.clear();
  resampler_.reset();
  fenced_ = false;
}

void PlayerDeckLinkSound::forgetConfiguration(std::uint64_t revision) {
  preroll_.clear();
  resampler_.reset();
  timeline_.clearSpliceTail();
  forgottenRevision_ = std::max(forgottenRevision_, revision);
}

std::vector<std::uint8_t> PlayerDeckLinkSound::resample(std::span<const std::uint8_t> pcm, std::int64_t sampleRate,
                                                        std::int64_t channelCount,
                                                        const platform::MediaTime& presentationTime) {
  if (sampleRate < 1 || channelCount < 1) return {};
  if (sampleRate == kDeckLinkAudioRate) return std::vector<std::uint8_t>(pcm.begin(), pcm.end());
  if (!resampler_)
    resampler_ = std::make_shared<audio::AudioReconciler>(kDeckLinkAudioRate, channelCount,
                                                          /*preserveChannelOrder=*/true, /*isFilePlayback=*/false);
  resampler_->updateTarget({.sampleRate = kDeckLinkAudioRate, .channelCount = channelCount, .preserveChannelOrder = true});
  const core::CapturedAudioSamples input{.data = core::makeSharedBytes(pcm),
                                         .sampleRate = sampleRate,
                                         .channelCount = channelCount,
                                         .timestamp = presentationTime,
                                         .format = core::AudioSampleFormat::float32,
                                         .formatDescription = std::nullopt};
  auto converted = resampler_->convert(input);
  if (!converted || core::byteCount(converted->data) == 0) return {};
  return *converted->data;
}

std::optional<std::string> PlayerDeckLinkSound::accept(capture::DeckLinkOutputDevice& output,
                                                       const DeckLinkSoundBlock& block) {
  // Decoded before a configuration that cleared what it would have joined.
  if (block.configurationRevision < forgottenRevision_) return std::nullopt;
  // The card is called under the DeckLink output lock alone.
  assertNoViewModelLockHeldButDeckLinkOutput();
  if (fenced_ || !output.isAudioActive(kDeckLinkAudioRate)) return std::nullopt;
  auto converted = resample(block.pcm, block.sampleRate, block.channels, block.presentationTime);
  if (converted.empty()) return std::nullopt;
  const auto channels = static_cast<int>(block.channels);
  if (!timeline_.audioOrigin()) {
    if (preroll_.size() >= kDeckLinkAudioPrerollLimit) preroll_.erase(preroll_.begin());
    preroll_.push_back(DeckLinkAudioBlock{
        .samples = {}, .pts = block.presentationTime.seconds(), .channels = channels, .sourceLayout = layout_});
    auto& samples = preroll_.back().samples;
    samples.resize(converted.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), converted.data(), samples.size() * sizeof(float));
    return std::nullopt;
  }
  // Invalid until the card's clock runs, which the timeline expects.
  const auto hardwareTime = output.scheduledStreamTime(audio::PlayerOutputTimeline::kOutputRate);
  return schedule(output, core::makeSharedBytes(std::move(converted)), block.presentationTime, channels, layout_,
                  block.outputDelayMs, hardwareTime);
}

std::optional<std::string> PlayerDeckLinkSound::drainPreroll(capture::DeckLinkOutputDevice& output,
                                                             double outputDelayMs) {
  if (preroll_.empty()) return std::nullopt;
  assertNoViewModelLockHeldButDeckLinkOutput();
  const auto hardwareTime = output.scheduledStreamTime(kDeckLinkAudioRate);
  std::optional<std::string> failure;
  for (const auto& block : preroll_) {
    if (fenced_) break;
    const auto samples = core::makeSharedBytes(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(block.samples.data()), block.samples.size() * sizeof(float)));
    failure = schedule(output, samples, platform::MediaTime::fromSeconds(block.pts, 1'000'000),
                       static_cast<int>(block.channels), block.sourceLayout, outputDelayMs, hardwareTime);
  }
  preroll_.clear();
  return failure;
}

std::optional<std::string> PlayerDeckLinkSound::schedule(capture::DeckLinkOutputDevice& output,
                                                         const core::SharedBytes& samples,
                                                         const platform::MediaTime& pts, int channels,
                                                         std::optional<std::uint32_t> layout, double outputDelayMs,
                                                         const platform::MediaTime& hardwareTime) {
  // The timeline passes failures on as error codes; the device's own text
  // rides beside it for the message.
  std::string failureText;
  const auto write = [&output, &failureText](
                         std::span<const std::uint8_t> pcm, std::int64_t frameCount, std::int64_t at,
                         int writeChannels,
                         std::optional<std::uint32_t> writeLayout) -> std::expected<std::int64_t, std::error_code> {
    auto written =
        output.scheduleAudio(pcm, frameCount, at, std::nullopt, writeChannels, cardLayout(writeLayout));
    if (written) return *written;
    failureText = capture::describe(written.error());
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  const auto scheduled = timeline_.scheduleAudio(samples, pts, channels, layout, outputDelayMs, hardwareTime, write);
  if (scheduled || fenced_) return std::nullopt;
  // One message, and the sound stays off until the output restarts.
  fenced_ = true;
  if (failureText.empty()) failureText = scheduled.error().message();
  return deckLinkAudioFailureMessage(failureText);
}

}  // namespace qel::app
