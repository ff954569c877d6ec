// The programme's sound in the format the publisher was asked for, cut into
// timed packets, and the stream description's audio block that lets a
// receiver decode them:
//
//   opus   20 ms packets at 48 kHz; up to eight channels in one stream
//          (mono and stereo single-stream, more as the surround multistream
//          with its channel mapping in the header), past eight an 8-channel
//          primary plus the discrete extension stream in every packet.
//   aac    raw AAC LC access units of 1024 frames (no ADTS header) with the
//          AudioSpecificConfig in the description; 1 to 6 channels.
//   pcm16  20 ms of interleaved signed 16-bit little-endian samples.
//   pcm24  the same with packed 24-bit samples ("s24le").
//
// Every packet carries the time of its first sample on the programme's
// clock (microseconds, rounded down), so a flash frame's click plays with
// its picture whatever the format or rate.
//
// Thread note: one caller at a time (the publisher's run thread).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "programme.hpp"
#include "publish_options.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::codecs {
class AACEncoderWrapper;
class OpusEncoderWrapper;
}  // namespace qel::codecs

namespace qel::publish {

struct ProgrammeAudioPacket {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> extension;  // Opus past eight channels: the stems' packet
  std::uint64_t timestampUs = 0;
};

class ProgrammeAudioEncoder {
 public:
  using PacketSink = std::function<void(const ProgrammeAudioPacket&)>;

  // Fails (one line) when the codec's encoder cannot be opened.
  static std::expected<std::unique_ptr<ProgrammeAudioEncoder>, std::string> create(const PublishOptions& options,
                                                                                   const ProgrammeClock& clock);
  ~ProgrammeAudioEncoder();
  ProgrammeAudioEncoder(const ProgrammeAudioEncoder&) = delete;
  ProgrammeAudioEncoder& operator=(const ProgrammeAudioEncoder&) = delete;

  int sampleRate() const { return sampleRate_; }
  // Draws and encodes whole packets until the next one would start after
  // `sampleEnd`, handing each packet to `sink` in order.
  void encodeUpTo(std::uint64_t sampleEnd, const PacketSink& sink);
  // Skips the programme's audio up to the packet that holds `sample` (never
  // back): what lies between is not sent, as after a pause.
  void resumeAt(std::uint64_t sample);
  // The stream description's audio block.
  transport::AudioConfig description() const;

 private:
  ProgrammeAudioEncoder(const PublishOptions& options, const ProgrammeClock& clock);
  std::int64_t packetFrames() const;
  void encodeOpus(std::span<const float> samples, const PacketSink& sink);
  void encodeAAC(std::span<const float> samples, const PacketSink& sink);
  void encodePCM(std::span<const float> samples, const PacketSink& sink);
  std::uint64_t microsecondsOf(std::uint64_t sample) const;

  PublishAudioCodec codec_;
  int channels_;
  int sampleRate_;
  ProgrammeAudio audio_;
  std::unique_ptr<codecs::OpusEncoderWrapper> opus_;
  std::unique_ptr<codecs::OpusEncoderWrapper> opusStems_;  // channels past 8
  std::unique_ptr<codecs::AACEncoderWrapper> aac_;
  std::uint64_t nextSample_ = 0;
  std::vector<float> samples_;
  std::vector<float> split_;
};

}  // namespace qel::publish
