/*
 * Turns PCM chunks into 20 ms Opus packets. encode() converts a chunk to floats in Opus channel
 * order, adds it to a buffer and feeds whole frames to encodeFrame, while the remainder waits for
 * the next chunk. The single-packet encode() is built on it and queues surplus packets. At most
 * one of two libopus handles exists at a time, rebuilt by buildEncoderLocked when the channel
 * count or rate changes. lock_ covers settings, handles, layout and counters but not the PCM
 * buffer, so calls that touch that buffer must not overlap.
 */
#include "codecs/opus_encoder_wrapper.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <opus.h>
#include <opus_multistream.h>

#include "codecs/audio_sample_conversion.hpp"
#include "codecs/opus_head.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using core::AudioEncodingError;
using core::EncodedAudio;

// Run before anything is changed, so refused settings leave an existing encoder as it was.
std::expected<void, AudioEncodingError> checkSettings(const core::AudioEncodingSettings& settings) {
  if (settings.format != core::AudioFormat::opus) {
    return std::unexpected(AudioEncodingError::unsupportedFormat(settings.format));
  }
  if (!isOpusRate(settings.sampleRate)) {
    return std::unexpected(AudioEncodingError::initializationFailed(
        fmt::format("Opus requires 8/12/16/24/48 kHz; got {} Hz", settings.sampleRate)));
  }
  return {};
}

// Room for one packet of `channelCount` channels: 1275 bytes per coded
// channel (up to eight) and the multistream framing.
std::int64_t packetLimitFor(std::int64_t channelCount) {
  if (channelCount < 1) return 4000;
  // The floor holds until 1275 * channels + 7 passes it: 3 channels need 3832 and get 4000, 6 get
  // 7657, and 8 or more get 10207.
  return std::max<std::int64_t>(4000, 1275 * std::min<std::int64_t>(channelCount, 8) + 7);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void OpusEncoderWrapper::EncoderDeleter::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

void OpusEncoderWrapper::MultistreamEncoderDeleter::operator()(OpusMSEncoder* encoder) const {
  opus_multistream_encoder_destroy(encoder);
}

OpusEncoderWrapper::~OpusEncoderWrapper() = default;

std::expected<std::unique_ptr<OpusEncoderWrapper>, AudioEncodingError> OpusEncoderWrapper::create(
    const core::AudioEncodingSettings& settings, bool discreteChannels) {
  if (auto valid = checkSettings(settings); !valid) return std::unexpected(valid.error());
  std::unique_ptr<OpusEncoderWrapper> wrapper(new OpusEncoderWrapper());
  wrapper->logger_ = platform::logger("qel.codecs.opus.encoder");
  wrapper->discreteChannels_ = discreteChannels;
  wrapper->settings_ = settings;
  wrapper->frameSize_ = settings.sampleRate / 50;
  // buildEncoderLocked expects lock_ to be held, though no other thread can know the wrapper yet.
  // Declared after wrapper, the guard unlocks before an early return destroys the mutex.
  const std::scoped_lock guard(wrapper->lock_);
  if (auto built = wrapper->buildEncoderLocked(core::channelCount(settings.channelLayout)); !built) {
    return std::unexpected(built.error());
  }
  return wrapper;
}

// The caller holds lock_. Both old handles go first, so after a failure there is no encoder, and
// encodeFrame answers OPUS_BAD_ARG until a rebuild succeeds.
std::expected<void, AudioEncodingError> OpusEncoderWrapper::buildEncoderLocked(std::int64_t channelCount) {
  monoStereoEncoder_.reset();
  multistreamEncoder_.reset();
  // The packet limit follows the channels actually coded, so an encoder
  // rebuilt for more channels never runs out of room.
  maxPacketSize_ = packetLimitFor(channelCount);
  const auto rate = static_cast<opus_int32>(settings_.sampleRate);
  const int channels = static_cast<int>(channelCount);
  int error = OPUS_OK;

  if (channelCount > 255) {
    // More than an identification header can name: refused before a
    // mapping of that size is made.
    return std::unexpected(AudioEncodingError::initializationFailed(fmt::format(
        "opus_multistream_surround_encoder_create({}ch) failed: {}", channelCount, opus_strerror(OPUS_BAD_ARG))));
  }
  // Discrete channels take the multistream path even for mono and stereo, because the
  // single-stream encoder has no mapping family to choose.
  if (channelCount > 2 || discreteChannels_) {
    const int family = discreteChannels_ ? 255 : 1;
    int streams = 0;
    int coupled = 0;
    std::vector<std::uint8_t> mapping(static_cast<std::size_t>(std::max<std::int64_t>(channelCount, 1)));
    // libopus chooses the split and writes streams, coupled and one mapping byte per channel. Six
    // channels in family 1 give 4 streams, 2 of them coupled: 2 * 2 + 2 = 6. Family 255 gives each
    // channel its own stream.
    multistreamEncoder_.reset(opus_multistream_surround_encoder_create(
        rate, channels, family, &streams, &coupled, mapping.data(), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (error != OPUS_OK || !multistreamEncoder_) {
      multistreamEncoder_.reset();
      return std::unexpected(AudioEncodingError::initializationFailed(fmt::format(
          "opus_multistream_surround_encoder_create({}ch) failed: {}", channelCount, opus_strerror(error))));
    }
    layout_ = {family, streams, coupled, std::move(mapping)};
  } else {
    // Family 0 has one stream, coupled for stereo only. Without discrete channels, a count below 1
    // also lands here and is left for libopus to refuse.
    layout_ = {0, 1, channelCount == 2 ? 1 : 0,
               channelCount == 2 ? std::vector<std::uint8_t>{0, 1} : std::vector<std::uint8_t>{0}};
    monoStereoEncoder_.reset(opus_encoder_create(rate, channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
    if (error != OPUS_OK || !monoStereoEncoder_) {
      monoStereoEncoder_.reset();
      return std::unexpected(AudioEncodingError::initializationFailed(
          fmt::format("opus_encoder_create({}ch) failed: {}", channelCount, opus_strerror(error))));
    }
  }
  applyControlsLocked(channelCount);
  return {};
}

// Needs lock_ held and a handle made. A new encoder starts from libopus defaults, so each rebuild
// has to apply these again. Constrained VBR lets packet sizes vary around the bitrate within
// limits, and the 5 is the expected packet loss in percent.
void OpusEncoderWrapper::applyControlsLocked(std::int64_t channelCount) {
  const auto bitrate = static_cast<opus_int32>(settings_.bitrate);
  opus_int32 lookahead = 0;
  int lookaheadStatus = OPUS_OK;
  if (multistreamEncoder_) {
    OpusMSEncoder* encoder = multistreamEncoder_.get();
    opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(1));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
    lookaheadStatus = opus_multistream_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  } else {
    OpusEncoder* encoder = monoStereoEncoder_.get();
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(bitrate));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
    lookaheadStatus = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
  }

  if (lookaheadStatus != OPUS_OK) {
    preSkipAt48k_ = 0;
  } else {
    const std::int64_t rate = std::max<std::int64_t>(settings_.sampleRate, 1);
    // Pre-skip is counted at 48 kHz whatever the input rate, and adding rate / 2 rounds to
    // nearest. A lookahead of 60 samples at 24 kHz becomes (60 * 48000 + 12000) / 24000 = 120.
    const std::int64_t converted = (std::max<std::int64_t>(lookahead, 0) * 48000 + rate / 2) / rate;
    // The header field has 16 bits, so a larger value is capped instead of wrapping.
    preSkipAt48k_ = static_cast<std::uint16_t>(std::min<std::int64_t>(converted, 65535));
  }

  if (multistreamEncoder_) {
    logger_->info("Opus encoder: multistream {}ch family={} streams={} coupled={} @ {}Hz, {}bps", channelCount,
                  layout_.channelMappingFamily, layout_.streamCount, layout_.coupledStreamCount, settings_.sampleRate,
                  settings_.bitrate);
  } else {
    logger_->info("Opus encoder: single-stream {}ch @ {}Hz, {}bps", channelCount, settings_.sampleRate,
                  settings_.bitrate);
  }
}

// Holds lock_ for the whole encode, so a bitrate change or a rebuild waits for the frame to
// finish. samples must hold frameSize_ frames of every channel, and out maxPacketSize_ bytes.
// Returns the packet's size or a negative libopus code.
int OpusEncoderWrapper::encodeFrame(const float* samples, std::uint8_t* out) {
  const std::scoped_lock guard(lock_);
  const auto limit = static_cast<opus_int32>(maxPacketSize_);
  const int frames = static_cast<int>(frameSize_);
  // Asked with the number the frame would take if it succeeded. A true answer makes the frame fail
  // as if libopus had refused it.
  if (refuseFrame_ && refuseFrame_(frameNumber_ + 1)) return OPUS_INTERNAL_ERROR;
  if (multistreamEncoder_) return opus_multistream_encode_float(multistreamEncoder_.get(), samples, frames, out, limit);
  if (monoStereoEncoder_) return opus_encode_float(monoStereoEncoder_.get(), samples, frames, out, limit);
  return OPUS_BAD_ARG;
}

AudioEncodeResult OpusEncoderWrapper::encode(const core::CapturedAudioSamples& chunk) {
  const auto start = std::chrono::steady_clock::now();
  AudioEncodeResult result;
  const std::int64_t channels = chunk.channelCount;
  // A chunk without channels gives no packets and no error. The divisions by channels below depend
  // on this exit.
  if (channels < 1) return result;

  std::int64_t rate = 0;
  std::int64_t layoutChannels = 0;
  {
    const std::scoped_lock guard(lock_);
    rate = settings_.sampleRate;
    layoutChannels = core::channelCount(settings_.channelLayout);
  }
  if (chunk.sampleRate != rate) {
    result.error = AudioEncodingError::encodingFailed(fmt::format(
        "Opus input sample rate {}Hz does not match encoder {}Hz; resample before encoding", chunk.sampleRate, rate));
    return result;
  }

  if (channels != layoutChannels) {
    logger_->info("Opus input channel drift: was {}ch, now {}ch; rebuilding encoder", layoutChannels, channels);
    {
      const std::scoped_lock guard(lock_);
      settings_.channelLayout = core::audioChannelLayoutForChannelCount(channels);
      if (auto built = buildEncoderLocked(channels); !built) {
        result.error = built.error();
        return result;
      }
    }
    // Leftover samples are interleaved for the old count: 100 stereo frames are 200 floats, which
    // would read as 33 frames of six channels.
    resetBuffer();
  }

  auto samples = floatSamplesOf(core::bytesOf(chunk.data), chunk.format);
  const std::int64_t safeRate = std::max<std::int64_t>(rate, 1);
  const auto scale = static_cast<std::int32_t>(safeRate);

  // The anchor is the time of the buffer's first sample, taken back from
  // this chunk's own time.
  const auto leftover = static_cast<std::int64_t>(pcmBuffer_.size()) / channels;
  // With 480 frames left over at 48 kHz and a chunk at 1.000 s, the anchor is 0.990 s. Working it
  // out anew for each chunk keeps the packets on the source clock.
  auto anchor = chunk.timestamp - platform::MediaTime(leftover, scale);
  // A negative anchor means the clock jumped back: a chunk at 0.005 s cannot follow 0.010 s of
  // audio. The leftover frames are dropped, not encoded, and the chunk starts a new buffer.
  if (leftover >= 1 && anchor < platform::MediaTime::zero()) {
    logger_->info(
        "Opus re-anchor: discontinuous source clock (anchor={}s); flushing {} leftover frames and re-anchoring at {}s",
        anchor.seconds(), leftover, chunk.timestamp.seconds());
    pcmBuffer_.clear();
    anchor = chunk.timestamp;
  }
  pcmBufferAnchor_ = anchor;
  pcmChannels_ = channels;

  // Done before buffering, so the buffer is already in Opus order and frames are encoded straight
  // from it. Discrete channels keep the order they came in.
  if (!discreteChannels_) reorderOpusChannels(samples, opusEncodeChannelOrder(channels));
  pcmBuffer_.insert(pcmBuffer_.end(), samples.begin(), samples.end());

  std::int64_t packetLimit = 0;
  std::int64_t frameSize = 0;
  {
    const std::scoped_lock guard(lock_);
    packetLimit = maxPacketSize_;
    frameSize = frameSize_;
  }
  const auto frameSamples = static_cast<std::size_t>(frameSize * channels);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(packetLimit));
  std::size_t consumed = 0;
  // consumed never passes the buffer's size, so the unsigned subtraction cannot wrap, and the test
  // for zero keeps an empty frame from looping for ever. With 2500 frames buffered and 960 per
  // packet, up to two packets come out and 580 frames stay.
  for (std::int64_t k = 0; frameSamples > 0 && pcmBuffer_.size() - consumed >= frameSamples; ++k) {
    const float* frame = pcmBuffer_.data() + consumed;
    // Advanced before the encode, so a frame that fails is dropped and not tried again. The error
    // is returned beside the packets already made, and the frames after it stay buffered.
    consumed += frameSamples;
    const int size = encodeFrame(frame, out.data());
    if (size < 0) {
      {
        const std::scoped_lock guard(lock_);
        ++stats_.errorCount;
      }
      result.error =
          AudioEncodingError::encodingFailed(fmt::format("opus_encode_float failed: {}", opus_strerror(size)));
      break;
    }

    const auto timestamp = anchor + platform::MediaTime(k * frameSize, scale);
    std::uint64_t number = 0;
    std::int64_t bitrate = 0;
    {
      const std::scoped_lock guard(lock_);
      // Rises only on success, so a failed frame leaves no gap in the numbers.
      number = ++frameNumber_;
      stats_.framesProcessed += 1;
      stats_.bytesEncoded += static_cast<std::uint64_t>(size);
      stats_.currentBitrate = settings_.bitrate;
      bitrate = settings_.bitrate;
    }
    result.packets.emplace_back(core::makeSharedBytes(std::span(out).first(static_cast<std::size_t>(size))),
                                std::nullopt, core::AudioFormat::opus, timestamp, number,
                                static_cast<double>(frameSize) / static_cast<double>(safeRate), safeRate, channels,
                                bitrate, true);
  }
  // One erase after the loop, reached after an error too, moves the remainder to the front a
  // single time instead of once per packet.
  pcmBuffer_.erase(pcmBuffer_.begin(), pcmBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));

  // Calls that yield no packet are not timed. The average is the total time over all packets so
  // far: 0.004 s for two gives 2 ms.
  if (!result.packets.empty()) {
    const std::scoped_lock guard(lock_);
    stats_.totalEncodeTime += secondsSince(start);
    stats_.averageEncodeTimeMs =
        stats_.framesProcessed == 0 ? 0 : stats_.totalEncodeTime / static_cast<double>(stats_.framesProcessed) * 1000;
  }
  return result;
}

std::expected<EncodedAudio, AudioEncodingError> OpusEncoderWrapper::encode(const core::CapturedAudio& audio) {
  core::CapturedAudioSamples chunk;
  chunk.data = audio.audioData;
  chunk.sampleRate = audio.sampleRate;
  chunk.channelCount = audio.channelCount;
  chunk.timestamp = audio.timestamp;
  // Only 16 bits selects int16; any other depth is read as 32-bit float.
  chunk.format = audio.bitsPerSample == 16 ? core::AudioSampleFormat::int16 : core::AudioSampleFormat::float32;

  auto result = encode(chunk);
  // Queued before the error is looked at, so packets made ahead of a failing frame are kept for
  // later calls.
  for (auto& packet : result.packets) queued_.push_back(std::move(packet));
  if (result.error) return std::unexpected(std::move(*result.error));
  // One packet leaves per call, oldest first. When a 40 ms chunk makes two, the second waits for
  // the next call, and the queue grows while chunks keep making more than one.
  if (!queued_.empty()) {
    auto packet = std::move(queued_.front());
    queued_.pop_front();
    return packet;
  }
  const std::scoped_lock guard(lock_);
  // An empty payload with duration 0 means no full frame is ready yet. It repeats the last
  // packet's number, since no new one is used.
  return EncodedAudio(core::makeSharedBytes(std::vector<std::uint8_t>{}), std::nullopt, core::AudioFormat::opus,
                      audio.timestamp, frameNumber_, 0, audio.sampleRate, audio.channelCount, settings_.bitrate, true);
}

std::vector<std::uint8_t> OpusEncoderWrapper::makeOpusHead() const {
  const std::scoped_lock guard(lock_);
  const std::int64_t channels = core::channelCount(settings_.channelLayout);
  const auto rate = static_cast<std::uint32_t>(settings_.sampleRate);
  // Multi-byte fields go low byte first: 48000 is 0xBB80 and is written 80 BB 00 00. The two zero
  // bytes before the family are the output gain. Family 0 ends with these 19 bytes.
  std::vector<std::uint8_t> head{'O',
                                 'p',
                                 'u',
                                 's',
                                 'H',
                                 'e',
                                 'a',
                                 'd',
                                 1,
                                 static_cast<std::uint8_t>(channels),
                                 static_cast<std::uint8_t>(preSkipAt48k_ & 0xFF),
                                 static_cast<std::uint8_t>(preSkipAt48k_ >> 8),
                                 static_cast<std::uint8_t>(rate),
                                 static_cast<std::uint8_t>(rate >> 8),
                                 static_cast<std::uint8_t>(rate >> 16),
                                 static_cast<std::uint8_t>(rate >> 24),
                                 0,
                                 0,
                                 static_cast<std::uint8_t>(layout_.channelMappingFamily)};
  if (layout_.channelMappingFamily == 0) return head;
  head.push_back(static_cast<std::uint8_t>(layout_.streamCount));
  head.push_back(static_cast<std::uint8_t>(layout_.coupledStreamCount));
  if (settings_.channelLayout == core::AudioChannelLayout::custom) return head;
  for (std::int64_t i = 0; i < channels; ++i) {
    const auto at = static_cast<std::size_t>(i);
    head.push_back(at < layout_.channelMapping.size() ? layout_.channelMapping[at]
                                                      : static_cast<std::uint8_t>(std::min<std::int64_t>(i, 255)));
  }
  return head;
}

core::AudioEncoderStatistics OpusEncoderWrapper::statistics() const {
  const std::scoped_lock guard(lock_);
  return stats_;
}

MultistreamLayout OpusEncoderWrapper::multistreamLayout() const {
  const std::scoped_lock guard(lock_);
  return layout_;
}

// Reaches the live encoder without a rebuild, so buffered audio stays. With no encoder the value
// is only stored, and the next build applies it.
void OpusEncoderWrapper::setBitrate(std::int64_t bitsPerSecond) {
  const std::scoped_lock guard(lock_);
  settings_.bitrate = bitsPerSecond;
  const auto bitrate = static_cast<opus_int32>(bitsPerSecond);
  if (multistreamEncoder_) opus_multistream_encoder_ctl(multistreamEncoder_.get(), OPUS_SET_BITRATE(bitrate));
  if (monoStereoEncoder_) opus_encoder_ctl(monoStereoEncoder_.get(), OPUS_SET_BITRATE(bitrate));
}

std::expected<void, AudioEncodingError> OpusEncoderWrapper::updateSettings(
    const core::AudioEncodingSettings& settings) {
  if (auto valid = checkSettings(settings); !valid) return valid;
  {
    const std::scoped_lock guard(lock_);
    // Compared before settings_ is overwritten. With the same channel count and rate only the
    // bitrate reaches libopus, and the buffered audio is kept.
    const bool sameShape = core::channelCount(settings.channelLayout) == core::channelCount(settings_.channelLayout) &&
                           settings.sampleRate == settings_.sampleRate;
    settings_ = settings;
    if (sameShape) {
      const auto bitrate = static_cast<opus_int32>(settings.bitrate);
      if (multistreamEncoder_) opus_multistream_encoder_ctl(multistreamEncoder_.get(), OPUS_SET_BITRATE(bitrate));
      if (monoStereoEncoder_) opus_encoder_ctl(monoStereoEncoder_.get(), OPUS_SET_BITRATE(bitrate));
      return {};
    }
    // 20 ms at the new rate: a frame length kept from another rate may be
    // one libopus does not take (160 samples at 48 kHz).
    frameSize_ = settings.sampleRate / 50;
    if (auto built = buildEncoderLocked(core::channelCount(settings.channelLayout)); !built) return built;
  }
  // Leftover audio has the old rate or channel count and would be misread by the new encoder.
  resetBuffer();
  return {};
}

void OpusEncoderWrapper::resetBuffer() {
  pcmBuffer_.clear();
  pcmBufferAnchor_.reset();
}

// Settings, layout and statistics outlive the encoder. A full frame encoded afterwards fails with
// OPUS_BAD_ARG, unless a change of channel count or rate has rebuilt an encoder first.
void OpusEncoderWrapper::close() {
  {
    const std::scoped_lock guard(lock_);
    monoStereoEncoder_.reset();
    multistreamEncoder_.reset();
  }
  resetBuffer();
}

std::int64_t OpusEncoderWrapper::frameSize() const {
  const std::scoped_lock guard(lock_);
  return frameSize_;
}

std::int64_t OpusEncoderWrapper::maxPacketSize() const {
  const std::scoped_lock guard(lock_);
  return maxPacketSize_;
}

// The check avoids a division by zero while no chunk has set pcmChannels_. Reads the buffer
// without lock_, so it must not run beside encode().
std::int64_t OpusEncoderWrapper::bufferedFrames() const {
  return pcmChannels_ < 1 ? 0 : static_cast<std::int64_t>(pcmBuffer_.size()) / pcmChannels_;
}

}  // namespace qel::codecs
