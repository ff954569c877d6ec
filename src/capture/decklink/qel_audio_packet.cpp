/*
 * Copies a card packet's frame count, sample address and time into members at construction, so the
 * accessors make no card call.
 */
#include "capture/decklink/qel_audio_packet.hpp"

#include <algorithm>
#include <limits>

namespace qel::capture {

namespace dl = platform::decklink;

QELAudioPacket::QELAudioPacket(dl::AudioInputPacket& packet, std::int32_t sampleRate, std::int32_t channelCount)
    : sampleRate_(sampleRate), channelCount_(channelCount) {
  const std::int64_t frames = packet.GetSampleFrameCount();
  // Clamping before the cast turns -1 into 0, not 4294967295.
  sampleFrameCount_ =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(frames, 0, std::numeric_limits<std::uint32_t>::max()));
  void* bytes = nullptr;
  if (packet.GetBytes(bytes) == dl::kResultOk) audioData_ = static_cast<const std::int32_t*>(bytes);
  std::int64_t time = 0;
  // In this scale one second is 48000, whatever sampleRate is.
  if (packet.GetPacketTime(time, kTimeScale) == dl::kResultOk) timestamp_ = platform::MediaTime(time, kTimeScale);
}

}  // namespace qel::capture
