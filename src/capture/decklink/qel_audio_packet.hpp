// A DeckLink input's audio packet as the capture side reads it.
#pragma once

#include <cstdint>

#include "platform/decklink/input_port.hpp"
#include "platform/media/media_time.hpp"

namespace qel::capture {

// One captured audio packet. Its samples stay in the card's memory: read
// them during the call that delivers the packet, which is as long as the
// card keeps them.
class QELAudioPacket {
 public:
  static constexpr std::int32_t kTimeScale = 48000;

  QELAudioPacket(platform::decklink::AudioInputPacket& packet, std::int32_t sampleRate, std::int32_t channelCount);

  std::uint32_t sampleFrameCount() const { return sampleFrameCount_; }
  std::int32_t sampleRate() const { return sampleRate_; }
  std::int32_t channelCount() const { return channelCount_; }
  std::int32_t bitsPerSample() const { return 32; }
  // Interleaved signed 32-bit samples; null when the card gave no address.
  const std::int32_t* audioData() const { return audioData_; }
  const platform::MediaTime& timestamp() const { return timestamp_; }

 private:
  std::uint32_t sampleFrameCount_ = 0;
  std::int32_t sampleRate_ = 0;
  std::int32_t channelCount_ = 0;
  const std::int32_t* audioData_ = nullptr;
  platform::MediaTime timestamp_;
};

}  // namespace qel::capture
