// The caller's microphone on its way out: captured blocks through the Opus
// encoder (48 kHz, the source's channels, 20 ms packets), each packet to the
// room link.
//
// Threads: blocks are coded on the source's thread; the destructor stops the
// source (nothing is sent after it).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "codecs/opus_encoder_wrapper.hpp"
#include "platform/capture/capture_source.hpp"
#include "platform/room/network/room_wire.hpp"

namespace qel::codecs {

class CallAudioPublisher {
 public:
  using Send = std::function<void(platform::room::wire::MediaFrame frame)>;

  // Error: the encoder would not open.
  static std::expected<std::unique_ptr<CallAudioPublisher>, std::string> start(
      std::unique_ptr<platform::capture::AudioCaptureSource> source, int sampleRate, int channels,
      std::int64_t bitrate, Send send);
  ~CallAudioPublisher();

 private:
  CallAudioPublisher(std::unique_ptr<platform::capture::AudioCaptureSource> source,
                     std::unique_ptr<OpusEncoderWrapper> encoder, int sampleRate, int channels, Send send);
  void onSound(const platform::capture::CapturedSound& sound);

  std::unique_ptr<platform::capture::AudioCaptureSource> source_;
  std::unique_ptr<OpusEncoderWrapper> encoder_;
  const int sampleRate_;
  const int channels_;
  Send send_;
  std::uint64_t nextSample_ = 0;  // on the source's thread only
  std::uint32_t sequence_ = 0;    // on the source's thread only
};

}  // namespace qel::codecs
