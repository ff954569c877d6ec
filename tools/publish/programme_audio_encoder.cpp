/*
 * Draws the programme's audio in whole packets and turns each block into Opus, AAC or PCM packets
 * stamped in microseconds. create() opens the encoders the codec needs; encodeUpTo() then renders
 * a block at nextSample_, hands it to the encode method for codec_ and steps on by one packet.
 * Rendering, time stamps and resumeAt() share nextSample_, so encodeUpTo() moves it after the
 * block is encoded, not before. description() reads its codec headers from the opened encoders, so
 * it needs them in place just as encoding does.
 */
#include "programme_audio_encoder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "codecs/aac_encoder_wrapper.hpp"
#include "codecs/opus_encoder_wrapper.hpp"
#include "platform/data/base64.hpp"
#include "programme_pcm_packing.hpp"

namespace qel::publish {
namespace {

constexpr std::int64_t kPrimaryOpusChannels = 8;
constexpr std::int64_t kAACFrames = 1024;

// Opens one Opus stream at kAudioSampleRate, whatever rate the options name. `bitrate` is the
// total for the stream's channels, not a share per channel. A failure becomes one line with the
// channel count, which create() passes on unchanged.
std::expected<std::unique_ptr<codecs::OpusEncoderWrapper>, std::string> makeProgrammeOpus(std::int64_t channels,
                                                                                          std::int64_t bitrate,
                                                                                          bool discrete) {
  core::AudioEncodingSettings settings;
  settings.format = core::AudioFormat::opus;
  settings.channelLayout = core::audioChannelLayoutForChannelCount(channels);
  settings.sampleRate = kAudioSampleRate;
  settings.bitrate = bitrate;
  auto encoder = codecs::OpusEncoderWrapper::create(settings, discrete);
  if (!encoder) return std::unexpected(fmt::format("cannot open the Opus encoder for {} channels", channels));
  return std::move(*encoder);
}

// Wraps interleaved floats as the capture type the codec wrappers take, viewing them as raw bytes
// in the machine's own order. The timestamp's timescale is the sample rate, so it is exact: sample
// 960 at 48000 is 960/48000, or 20 ms.
core::CapturedAudioSamples programmeChunk(std::span<const float> block, std::int64_t channels, int sampleRate,
                                          std::uint64_t firstSample) {
  core::CapturedAudioSamples chunk;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
  chunk.data = core::makeSharedBytes(std::span(bytes, block.size() * sizeof(float)));
  chunk.sampleRate = sampleRate;
  chunk.channelCount = channels;
  chunk.timestamp = platform::MediaTime(static_cast<std::int64_t>(firstSample), sampleRate);
  chunk.format = core::AudioSampleFormat::float32;
  return chunk;
}

// A null buffer becomes an empty payload instead of being dereferenced.
std::vector<std::uint8_t> bytesOfShared(const core::SharedBytes& shared) {
  return shared ? *shared : std::vector<std::uint8_t>{};
}

}  // namespace

// Leaves the encoder pointers null. The encode methods and description() use them without a check,
// so an instance has to come from create().
ProgrammeAudioEncoder::ProgrammeAudioEncoder(const PublishOptions& options, const ProgrammeClock& clock)
    : codec_(options.audioCodec),
      channels_(options.audioChannels),
      sampleRate_(options.audioSampleRate),
      audio_(clock, options.audioChannels, options.audioSampleRate) {}

// Defined here because the header only forward-declares the wrappers, and unique_ptr needs their
// full types to delete them.
ProgrammeAudioEncoder::~ProgrammeAudioEncoder() = default;

std::expected<std::unique_ptr<ProgrammeAudioEncoder>, std::string> ProgrammeAudioEncoder::create(
    const PublishOptions& options, const ProgrammeClock& clock) {
  std::unique_ptr<ProgrammeAudioEncoder> encoder(new ProgrammeAudioEncoder(options, clock));
  const std::int64_t channels = options.audioChannels;
  // A whole-number share per channel, 64000 when no bitrate is given. The totals below are
  // multiplied back from it and can fall slightly short: 320000 over 6 channels gives 53333 each,
  // 319998 together. The division needs at least one channel.
  const std::int64_t perChannel = options.audioBitrate > 0 ? options.audioBitrate / channels : 64000;
  switch (options.audioCodec) {
    case PublishAudioCodec::opus: {
      const std::int64_t primary = std::min(channels, kPrimaryOpusChannels);
      auto opus = makeProgrammeOpus(primary, perChannel * primary, false);
      if (!opus) return std::unexpected(opus.error());
      encoder->opus_ = std::move(*opus);
      if (channels > kPrimaryOpusChannels) {
        // Channels past the eighth travel as the extension stream beside a
        // 7.1 programme, one timed packet per audio frame.
        // The stems' packets must fit one datagram (the relay sends larger
        // timed packets on its stream, where they can arrive after the frame
        // they belong to was handed on): 24 kb/s a channel keeps eight stems
        // near 500 bytes.
        const std::int64_t stemBitrate = std::min<std::int64_t>(perChannel, 24000);
        // For 12 channels at 768000 the share is 64000: the primary gets 8 x 64000 = 512000, while
        // the stems, capped at 24000, get 4 x 24000 = 96000.
        auto stems = makeProgrammeOpus(channels - primary, stemBitrate * (channels - primary), true);
        if (!stems) return std::unexpected(stems.error());
        encoder->opusStems_ = std::move(*stems);
      }
      break;
    }
    case PublishAudioCodec::aac: {
      core::AudioEncodingSettings settings;
      settings.format = core::AudioFormat::aac;
      settings.channelLayout = core::audioChannelLayoutForChannelCount(channels);
      settings.sampleRate = options.audioSampleRate;
      settings.bitrate = perChannel * channels;
      auto aac = codecs::AACEncoderWrapper::create(settings);
      if (!aac)
        return std::unexpected(
            fmt::format("cannot open the AAC encoder for {} channels at {} Hz", channels, options.audioSampleRate));
      encoder->aac_ = std::move(*aac);
      break;
    }
    // PCM has no encoder to open; encodePCM() packs the samples itself.
    case PublishAudioCodec::pcm16:
    case PublishAudioCodec::pcm24: break;
  }
  return encoder;
}

// An AAC block has to match the codec's access unit of 1024 samples. The other formats take a
// fiftieth of a second: 960 samples at 48000, 882 at 44100.
std::int64_t ProgrammeAudioEncoder::packetFrames() const {
  return codec_ == PublishAudioCodec::aac ? kAACFrames : sampleRate_ / 50;  // 20 ms
}

// Multiplying first keeps the precision, and the division rounds down: sample 1024 at 48000 gives
// 21333. Working from the absolute sample keeps rounding from adding up over packets.
std::uint64_t ProgrammeAudioEncoder::microsecondsOf(std::uint64_t sample) const {
  return sample * 1'000'000ull / static_cast<std::uint64_t>(sampleRate_);
}

void ProgrammeAudioEncoder::encodeUpTo(std::uint64_t sampleEnd, const PacketSink& sink) {
  const auto frames = static_cast<std::size_t>(packetFrames());
  samples_.resize(frames * static_cast<std::size_t>(channels_));
  // The test is on the packet's start, and equality counts: with 960-sample packets and sampleEnd
  // 1920, packets at 0, 960 and 1920 go out and nextSample_ ends at 2880. Calling again with the
  // same end sends nothing.
  while (nextSample_ <= sampleEnd) {
    audio_.render(nextSample_, samples_);
    switch (codec_) {
      case PublishAudioCodec::opus: encodeOpus(samples_, sink); break;
      case PublishAudioCodec::aac: encodeAAC(samples_, sink); break;
      case PublishAudioCodec::pcm16:
      case PublishAudioCodec::pcm24: encodePCM(samples_, sink); break;
    }
    nextSample_ += frames;
  }
}

void ProgrammeAudioEncoder::resumeAt(std::uint64_t sample) {
  const auto frames = static_cast<std::uint64_t>(packetFrames());
  // Rounds down to the packet grid, so the packet holding `sample` is sent whole: 5000 becomes
  // 4800 with 960-sample packets. The max keeps an earlier sample from sending audio twice.
  nextSample_ = std::max(nextSample_, sample - sample % frames);
}

void ProgrammeAudioEncoder::encodeOpus(std::span<const float> samples, const PacketSink& sink) {
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t primary = std::min<std::size_t>(channels, kPrimaryOpusChannels);
  const std::size_t frames = samples.size() / channels;
  // Copies `count` neighbouring channels out of the interleaved block. With 10 channels the stems
  // start at 8, so channel 9 of frame 1 moves from samples[19] to split_[3]. The span looks into
  // split_, which the next call overwrites, so the primary is encoded before the stems are cut.
  auto channelsOf = [&](std::size_t first, std::size_t count) {
    split_.assign(frames * count, 0.0f);
    for (std::size_t i = 0; i < frames; ++i)
      for (std::size_t c = 0; c < count; ++c) split_[i * count + c] = samples[i * channels + first + c];
    return std::span<const float>(split_);
  };
  auto programme = opus_->encode(programmeChunk(primary == channels ? samples : channelsOf(0, primary),
                                                static_cast<std::int64_t>(primary), sampleRate_, nextSample_));
  std::vector<core::EncodedAudio> stems;
  if (opusStems_) {
    stems = opusStems_
                ->encode(programmeChunk(channelsOf(primary, channels - primary),
                                        static_cast<std::int64_t>(channels - primary), sampleRate_, nextSample_))
                .packets;
  }
  // Primary and stems packets pair up by index. Where the stems gave fewer, the extension stays
  // empty and the primary packet still goes out.
  for (std::size_t i = 0; i < programme.packets.size(); ++i) {
    ProgrammeAudioPacket packet;
    packet.payload = bytesOfShared(programme.packets[i].audioData);
    if (i < stems.size()) packet.extension = bytesOfShared(stems[i].audioData);
    packet.timestampUs = microsecondsOf(nextSample_);
    sink(packet);
  }
}

// A packet need not belong to the block just handed in, since an encoder may hold audio back. Its
// time therefore comes from encoded.timestamp and not from nextSample_.
void ProgrammeAudioEncoder::encodeAAC(std::span<const float> samples, const PacketSink& sink) {
  const auto result = aac_->encode(programmeChunk(samples, channels_, sampleRate_, nextSample_));
  for (const auto& encoded : result.packets) {
    const auto handedIn = encoded.timestamp.converted(sampleRate_);
    if (!handedIn) continue;
    // The encoder stamps each packet with its own first sample and keeps
    // its priming packet back.
    const std::int64_t first = handedIn->value;
    // A negative start would wrap to a huge number in the unsigned cast below.
    if (first < 0) continue;
    ProgrammeAudioPacket packet;
    packet.payload = bytesOfShared(encoded.audioData);
    packet.timestampUs = microsecondsOf(static_cast<std::uint64_t>(first));
    sink(packet);
  }
}

// Packing holds nothing back, so each block gives one packet, stamped with the block's own first
// sample.
void ProgrammeAudioEncoder::encodePCM(std::span<const float> samples, const PacketSink& sink) {
  ProgrammeAudioPacket packet;
  packet.payload =
      ProgrammePCMPacking(codec_ == PublishAudioCodec::pcm16 ? 16 : 24, channels_, sampleRate_).pack(samples);
  packet.timestampUs = microsecondsOf(nextSample_);
  sink(packet);
}

// For Opus the channel count is the primary's alone: 12 channels are described as 8, and the
// extension head covers the other 4. PCM takes its description from the same packing class that
// encodePCM() uses, so depth, channels and rate agree with the payload.
transport::AudioConfig ProgrammeAudioEncoder::description() const {
  using transport::AudioConfig;
  using transport::SMAudioCodec;
  switch (codec_) {
    case PublishAudioCodec::opus: {
      std::optional<std::string> extensionHead;
      if (opusStems_) extensionHead = platform::base64Encode(opusStems_->makeOpusHead());
      return AudioConfig(SMAudioCodec::opus, kAudioSampleRate, std::min<std::int64_t>(channels_, kPrimaryOpusChannels),
                         16, std::nullopt, std::nullopt, platform::base64Encode(opus_->makeOpusHead()), std::nullopt,
                         extensionHead);
    }
    case PublishAudioCodec::aac:
      return AudioConfig(SMAudioCodec::aac, sampleRate_, channels_, 16, std::nullopt,
                         platform::base64Encode(aac_->audioSpecificConfig()));
    case PublishAudioCodec::pcm16: return ProgrammePCMPacking(16, channels_, sampleRate_).description();
    case PublishAudioCodec::pcm24: return ProgrammePCMPacking(24, channels_, sampleRate_).description();
  }
  return {};
}

}  // namespace qel::publish
