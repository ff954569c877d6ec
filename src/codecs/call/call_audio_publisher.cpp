/*
 * Turns blocks of captured float samples into numbered Opus packets. CallAudioPublisher::start
 * opens the encoder first and starts the source last, so blocks reach onSound only once the
 * publisher is complete. From there each accepted block runs through the encoder and its packets
 * go to send_, while the sample and sequence counters carry on from block to block.
 */
#include "codecs/call/call_audio_publisher.hpp"

#include "codecs/call/call_video_publisher.hpp"

namespace qel::codecs {

std::expected<std::unique_ptr<CallAudioPublisher>, std::string> CallAudioPublisher::start(
    std::unique_ptr<platform::capture::AudioCaptureSource> source, int sampleRate, int channels, std::int64_t bitrate,
    Send send) {
  core::AudioEncodingSettings settings;
  settings.format = core::AudioFormat::opus;
  settings.channelLayout = core::audioChannelLayoutForChannelCount(channels);
  settings.sampleRate = sampleRate;
  settings.bitrate = bitrate;
  auto encoder = OpusEncoderWrapper::create(settings, false);
  if (!encoder) return std::unexpected(std::string("cannot open the Opus encoder for the microphone"));
  std::unique_ptr<CallAudioPublisher> publisher(
      new CallAudioPublisher(std::move(source), std::move(*encoder), sampleRate, channels, std::move(send)));
  publisher->source_->start([self = publisher.get()](platform::capture::CapturedSound sound) { self->onSound(sound); });
  return publisher;
}

CallAudioPublisher::CallAudioPublisher(std::unique_ptr<platform::capture::AudioCaptureSource> source,
                                       std::unique_ptr<OpusEncoderWrapper> encoder, int sampleRate, int channels,
                                       Send send)
    : source_(std::move(source)),
      encoder_(std::move(encoder)),
      sampleRate_(sampleRate),
      channels_(channels),
      send_(std::move(send)) {}

// The source calls back through a raw pointer to this object. Members are destroyed in reverse
// order, send_ and encoder_ before source_, so the source has to be stopped here, while both still
// exist.
CallAudioPublisher::~CallAudioPublisher() { source_->stop(); }

void CallAudioPublisher::onSound(const platform::capture::CapturedSound& sound) {
  if (sound.channels != channels_ || sound.sampleRate != sampleRate_ || sound.samples.empty()) return;
  core::CapturedAudioSamples chunk;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sound.samples.data());
  chunk.data = core::makeSharedBytes(std::span(bytes, sound.samples.size() * sizeof(float)));
  chunk.sampleRate = sampleRate_;
  chunk.channelCount = channels_;
  chunk.timestamp = platform::MediaTime(static_cast<std::int64_t>(nextSample_), sampleRate_);
  chunk.format = core::AudioSampleFormat::float32;
  // Counts samples per channel, not floats: a stereo block of 960 floats moves the time on by 480,
  // which is 10 ms at 48 kHz. The count moves only with accepted blocks, so a rejected one leaves
  // no gap in the timestamps.
  nextSample_ += sound.samples.size() / static_cast<std::size_t>(channels_);
  const auto result = encoder_->encode(chunk);
  for (const auto& packet : result.packets) {
    if (!packet.audioData || packet.audioData->empty()) continue;
    platform::room::wire::MediaFrame frame;
    frame.keyframe = true;  // every Opus packet decodes on its own
    frame.sequence = sequence_++;
    frame.captureMicros = captureMicros(sound.captureTime);
    frame.payload = packet.audioData;
    send_(std::move(frame));
  }
}

}  // namespace qel::codecs
