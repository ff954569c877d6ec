// Containers for encoded and received media as they pass between modules.
// Plain values: the bytes are shared, not copied, when a frame is copied.
#pragma once

#include <cstdint>

#include "core/codec_vocabulary.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/media_time.hpp"

namespace qel::core {

struct EncodedAudioFrame {
  SharedBytes data{};
  std::uint64_t timestamp = 0;
  platform::MediaTime presentationTime{};
  AudioCodec codec = AudioCodec::aac;
  std::int64_t sampleRate = 0;  // Hz
  std::int64_t channelCount = 0;
};

// One reassembled access unit.
struct ReceivedVideoFrame {
  SharedBytes data{};
  bool isKeyframe = false;
  std::uint64_t timestampUs = 0;
  std::uint32_t frameId = 0;  // the sender's frame number
  std::uint8_t streamId = 0;
};

struct ReceivedAudioFrame {
  SharedBytes data{};
  std::uint64_t timestampUs = 0;
  std::uint32_t sequenceNumber = 0;  // the sender's packet number
};

}  // namespace qel::core
