// A subscribed microphone on its way in: packets through the Opus decoder
// (to mono), a missing packet or two concealed, the level measured over a
// quarter second, the volume applied, and the sound handed to its player.
//
// Threads: one thread at a time (the link's queue).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "codecs/call/call_audio_output.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "platform/room/network/room_wire.hpp"

namespace qel::codecs {

class CallAudioSubscriber {
 public:
  using Level = std::function<void(float level)>;

  // `player` may be null (nothing heard, levels still measured).
  CallAudioSubscriber(std::unique_ptr<CallAudioPlayer> player, Level level);

  void received(const platform::room::wire::MediaFrame& frame);
  // 0 is silent, 1 as sent.
  void setVolume(double volume) { volume_ = static_cast<float>(volume); }
  double takeLossRate();

  static constexpr int kSampleRate = 48000;

 private:
  void play(const core::CapturedAudio& decoded);

  std::unique_ptr<CallAudioPlayer> player_;
  Level level_;
  std::unique_ptr<OpusDecoderWrapper> decoder_;
  float volume_ = 1.0f;
  std::optional<std::uint32_t> expected_;
  std::uint64_t expectedUnits_ = 0;
  std::uint64_t missingUnits_ = 0;
  double squares_ = 0;
  std::int64_t measured_ = 0;
};

}  // namespace qel::codecs
