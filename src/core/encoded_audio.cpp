/*
 * Builds the record of one encoded audio unit, either from every value spelled out or from the
 * captured audio it was encoded from. The second way delegates to the first, so the members are
 * set in one place.
 */
#include "core/encoded_audio.hpp"

#include <utility>

namespace qel::core {

EncodedAudio::EncodedAudio(SharedBytes audioData, std::optional<SharedBytes> opusExtensionData, AudioFormat format,
                           platform::MediaTime timestamp, std::uint64_t frameNumber, double duration,
                           std::int64_t sampleRate, std::int64_t channelCount, std::int64_t bitrate, bool isKeyFrame)
    : audioData(std::move(audioData)),
      opusExtensionData(std::move(opusExtensionData)),
      format(format),
      timestamp(timestamp),
      frameNumber(frameNumber),
      duration(duration),
      sampleRate(sampleRate),
      channelCount(channelCount),
      bitrate(bitrate),
      isKeyFrame(isKeyFrame) {}

// Leaves the Opus extension bytes absent; a caller that has some uses the full constructor or sets
// the member afterwards.
EncodedAudio::EncodedAudio(const CapturedAudio& captured, SharedBytes data, std::int64_t bitrate, bool isKeyFrame)
    : EncodedAudio(std::move(data), std::nullopt, captured.format, captured.timestamp, captured.frameNumber,
                   captured.duration, captured.sampleRate, captured.channelCount, bitrate, isKeyFrame) {}

}  // namespace qel::core
