// Opus streams made once per suite by the system's own encoder: packets
// and identification header of a few hundred milliseconds of tones.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "audio_test_signals.hpp"
#include "codecs/opus_encoder_wrapper.hpp"
#include "core/audio_encoding_settings.hpp"

namespace qel::codecs::audio_test {

struct OpusStream {
  std::vector<std::uint8_t> head;
  std::vector<core::EncodedAudio> packets;  // 20 ms each, from time 0
  std::vector<float> input;                 // what was encoded, player order
};

// `frames` frames of channelTones at 48 kHz, coded at 64 kbit/s per channel.
inline const OpusStream& opusStream(std::int64_t channels, bool discrete, std::int64_t frames = 19200) {
  static std::map<std::tuple<std::int64_t, bool, std::int64_t>, OpusStream> made;
  const auto key = std::make_tuple(channels, discrete, frames);
  if (const auto found = made.find(key); found != made.end()) return found->second;

  core::AudioEncodingSettings settings{core::AudioFormat::opus, core::audioChannelLayoutForChannelCount(channels),
                                       48000, 64000 * channels, 0};
  auto encoder = OpusEncoderWrapper::create(settings, discrete);
  EXPECT_TRUE(encoder.has_value());
  OpusStream stream;
  const auto tones = channelTones(channels);
  stream.input = toneFrames(channels, frames, 48000, tones);
  auto result = (*encoder)->encode(floatChunk(stream.input, 48000, channels, platform::MediaTime::zero()));
  EXPECT_FALSE(result.error.has_value());
  stream.packets = std::move(result.packets);
  stream.head = (*encoder)->makeOpusHead();
  return made.emplace(key, std::move(stream)).first->second;
}

}  // namespace qel::codecs::audio_test
