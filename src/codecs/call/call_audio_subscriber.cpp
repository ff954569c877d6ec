/*
 * Decodes the packets of one track to mono floats, fills short gaps in the sequence and keeps
 * count of what was lost. Decoded and concealed sound both go through play, which adds to the
 * level window, applies the volume and hands the samples on. The loss counts build up in received
 * until takeLossRate reads and clears them.
 */
#include "codecs/call/call_audio_subscriber.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace qel::codecs {

namespace {

// Packets concealed for a gap at most; a longer one is silence.
constexpr std::uint32_t kConcealedPackets = 3;
constexpr std::int64_t kLevelWindowFrames = CallAudioSubscriber::kSampleRate / 4;

}  // namespace

CallAudioSubscriber::CallAudioSubscriber(std::unique_ptr<CallAudioPlayer> player, Level level)
    : player_(std::move(player)), level_(std::move(level)) {
  auto decoder = OpusDecoderWrapper::create(kSampleRate, 1, std::nullopt);
  if (decoder) decoder_ = std::move(*decoder);
}

void CallAudioSubscriber::received(const platform::room::wire::MediaFrame& frame) {
  if (!decoder_ || !frame.payload) return;
  if (expected_ && frame.sequence != *expected_) {
    // Unsigned subtraction wraps, so the gap holds across the end of the counter: expected
    // 4294967295 and received 1 gives 2. A packet from just behind gives a huge value, which the
    // limit below keeps out of the loss counts and out of concealment.
    const std::uint32_t gap = frame.sequence - *expected_;
    if (gap < 1000) {
      missingUnits_ += gap;
      expectedUnits_ += gap;
      for (std::uint32_t i = 0; i < std::min(gap, kConcealedPackets); ++i) {
        if (auto concealed = decoder_->concealLostPacket()) play(*concealed);
      }
    }
  }
  expected_ = frame.sequence + 1;
  ++expectedUnits_;
  core::EncodedAudio packet;
  packet.audioData = frame.payload;
  packet.format = core::AudioFormat::opus;
  packet.frameNumber = frame.sequence;
  packet.sampleRate = kSampleRate;
  packet.channelCount = 1;
  packet.duration = 0.02;
  if (auto decoded = decoder_->decode(packet)) play(*decoded);
}

void CallAudioSubscriber::play(const core::CapturedAudio& decoded) {
  if (!decoded.audioData || decoded.audioData->empty()) return;
  const auto count = decoded.audioData->size() / sizeof(float);
  std::vector<float> samples(count);
  std::memcpy(samples.data(), decoded.audioData->data(), count * sizeof(float));
  // Summed before the volume is applied, so the level is that of the sound as sent, and turning a
  // track down leaves it unchanged.
  for (const float sample : samples) squares_ += static_cast<double>(sample) * sample;
  measured_ += static_cast<std::int64_t>(count);
  if (measured_ >= kLevelWindowFrames) {
    if (level_) level_(static_cast<float>(std::sqrt(squares_ / static_cast<double>(measured_))));
    squares_ = 0;
    measured_ = 0;
  }
  // Silence is played too, so that the device's time keeps going with the
  // call's and the gate's 0 is heard as nothing.
  for (float& sample : samples) sample *= volume_;
  if (player_) player_->play(samples);
}

double CallAudioSubscriber::takeLossRate() {
  const double rate =
      expectedUnits_ == 0 ? 0.0 : static_cast<double>(missingUnits_) / static_cast<double>(expectedUnits_);
  expectedUnits_ = 0;
  missingUnits_ = 0;
  return rate;
}

}  // namespace qel::codecs
