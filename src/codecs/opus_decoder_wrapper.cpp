/*
 * Builds a libopus decoder from the stream's header or from a default layout, then turns packets
 * into float PCM. create() settles rate, channels, pre-skip, gain and mapping once and makes one
 * of two handles, which decodeInto later picks between. decode() drops what is left of the
 * priming, then passes the rest through finishSamples for order and gain and makeOutput for the
 * bytes; concealLostPacket() takes a similar path without a packet. The skipped-frame count
 * carries over from call to call, so packets must arrive in stream order.
 */
#include "codecs/opus_decoder_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <opus.h>
#include <opus_multistream.h>

#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using core::AudioEncodingError;
using core::CapturedAudio;

// libopus decodes only at a fixed set of rates, so a request outside it gives way to the header's
// rate and then to 48000. A request for 44100 with a 24000 header gives 24000; with a 44100
// header, 48000.
std::int64_t chooseRate(std::int64_t requested, const std::optional<OpusHeadDescriptor>& head) {
  if (isOpusRate(requested)) return requested;
  if (head && isOpusRate(head->inputSampleRate)) return head->inputSampleRate;
  return 48000;
}

}  // namespace

std::string description(const OpusDecoderCreationError& error) {
  if (const auto* missing = std::get_if<MissingOpusHead>(&error)) return missing->description();
  return std::get<AudioEncodingError>(error).reason;
}

void OpusDecoderWrapper::DecoderDeleter::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

void OpusDecoderWrapper::MultistreamDecoderDeleter::operator()(OpusMSDecoder* decoder) const {
  opus_multistream_decoder_destroy(decoder);
}

OpusDecoderWrapper::~OpusDecoderWrapper() = default;

std::expected<std::unique_ptr<OpusDecoderWrapper>, OpusDecoderCreationError> OpusDecoderWrapper::create(
    std::int64_t sampleRate, std::int64_t channelCount, std::optional<std::span<const std::uint8_t>> opusHead) {
  std::unique_ptr<OpusDecoderWrapper> wrapper(new OpusDecoderWrapper());
  wrapper->logger_ = platform::logger("qel.codecs.opus.decoder");

  std::optional<OpusHeadDescriptor> head;
  if (opusHead) {
    auto parsed = parseOpusHead(*opusHead);
    if (!parsed) return std::unexpected(parsed.error());
    head = std::move(*parsed);
  }

  const std::int64_t rate = chooseRate(sampleRate, head);
  // The header's count wins over the caller's, because its stream counts and mapping describe that
  // many channels.
  const std::int64_t channels = head ? head->channelCount : channelCount;
  if (channels < 1) {
    return std::unexpected(AudioEncodingError::initializationFailed("Opus decoder requires at least one channel"));
  }
  // Refusing more than 8 channels here is what lets the branch below use defaultOpusLayout's
  // result without a check: it is asked only for 3 to 8.
  if (!head && channels > 8) return std::unexpected(MissingOpusHead{channelCount});

  wrapper->sampleRate_ = rate;
  wrapper->channelCount_ = channels;
  wrapper->frameSize_ = rate / 50;
  // 120 ms is the longest an Opus packet can last: 5760 frames at 48 kHz, 960 at 8 kHz. decode()
  // sizes its buffer by this.
  wrapper->maxDecodedFrameSize_ = rate * 120 / 1000;

  // The stream layout libopus is built for: the header's, or the default
  // surround split of the channel count.
  bool multistream = false;
  int streams = 1;
  int coupled = channels == 2 ? 1 : 0;
  std::vector<std::uint8_t> mapping;
  if (head) {
    // The header counts pre-skip at 48 kHz, so it is scaled to the output rate and rounded to
    // nearest: 313 at 24 kHz gives (313 * 24000 + 24000) / 48000 = 157.
    wrapper->preSkipFrames_ =
        head->preSkip == 0 ? 0 : (static_cast<std::int64_t>(head->preSkip) * rate + 24000) / 48000;
    wrapper->usesDiscreteMapping_ = head->mappingFamily == 255;
    // The header gain is in 1/256 dB, and the division by 20 for amplitude makes 5120: 1536 is 6
    // dB, a factor of about 2. Zero gives exactly 1.0f, which finishSamples tests for to skip the
    // scaling.
    wrapper->outputGainLinear_ =
        head->outputGain == 0 ? 1.0f : static_cast<float>(std::pow(10.0, head->outputGain / 5120.0));
    multistream = head->mappingFamily != 0;
    streams = static_cast<int>(head->streamCount);
    coupled = static_cast<int>(head->coupledStreamCount);
    mapping = head->channelMapping;
  } else if (channels > 2) {
    const auto layout = defaultOpusLayout(channels);
    multistream = true;
    streams = layout->streams;
    coupled = layout->coupledStreams;
    mapping = layout->mapping;
  }

  int error = OPUS_OK;
  if (multistream) {
    wrapper->multistreamDecoder_.reset(opus_multistream_decoder_create(
        static_cast<opus_int32>(rate), static_cast<int>(channels), streams, coupled, mapping.data(), &error));
    if (error != OPUS_OK || !wrapper->multistreamDecoder_) {
      return std::unexpected(AudioEncodingError::initializationFailed(
          fmt::format("opus_multistream_decoder_create failed: {}", opus_strerror(error))));
    }
    wrapper->logger_->info("Opus multistream decoder created: {}Hz, {}ch, streams={}, coupled={}", rate, channels,
                           streams, coupled);
  } else {
    wrapper->decoder_.reset(opus_decoder_create(static_cast<opus_int32>(rate), static_cast<int>(channels), &error));
    if (error != OPUS_OK || !wrapper->decoder_) {
      return std::unexpected(AudioEncodingError::initializationFailed(
          fmt::format("opus_decoder_create failed: {}", opus_strerror(error))));
    }
    wrapper->logger_->info("Opus decoder created: {}Hz, {}ch", rate, channels);
  }
  return wrapper;
}

bool OpusDecoderWrapper::isMultistream() const {
  const std::scoped_lock guard(lock_);
  return multistreamDecoder_ != nullptr;
}

// Returns frames per channel, or a negative libopus error. Callers check beforehand that a handle
// exists. The last argument, 0, asks for no in-band error-correction data.
int OpusDecoderWrapper::decodeInto(const std::uint8_t* data, std::size_t size, float* out, int frameLimit) {
  const auto length = static_cast<opus_int32>(size);
  if (multistreamDecoder_) {
    return opus_multistream_decode_float(multistreamDecoder_.get(), data, length, out, frameLimit, 0);
  }
  return opus_decode_float(decoder_.get(), data, length, out, frameLimit, 0);
}

void OpusDecoderWrapper::finishSamples(std::span<float> samples) const {
  if (!usesDiscreteMapping_ && channelCount_ > 2) reorderOpusChannels(samples, opusDecodeChannelOrder(channelCount_));
  if (outputGainLinear_ != 1.0f) {
    for (float& sample : samples) sample *= outputGainLinear_;
  }
}

CapturedAudio OpusDecoderWrapper::makeOutput(std::span<const float> samples, platform::MediaTime timestamp,
                                             std::uint64_t frameNumber) const {
  std::vector<std::uint8_t> bytes(samples.size_bytes());
  // An empty span can have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  const auto frames = static_cast<std::int64_t>(samples.size()) / channelCount_;
  CapturedAudio out;
  out.audioData = core::makeSharedBytes(std::move(bytes));
  out.format = core::AudioFormat::pcm;
  out.timestamp = timestamp;
  out.frameNumber = frameNumber;
  out.duration = static_cast<double>(frames) / static_cast<double>(sampleRate_);
  out.sampleRate = sampleRate_;
  out.channelCount = channelCount_;
  out.bitsPerSample = 32;
  return out;
}

std::expected<CapturedAudio, AudioEncodingError> OpusDecoderWrapper::decode(const core::EncodedAudio& packet,
                                                                            bool retainingPriming) {
  if (!decoder_ && !multistreamDecoder_) {
    return std::unexpected(AudioEncodingError::encodingFailed("Decoder not initialized"));
  }
  const auto data = core::bytesOf(packet.audioData);
  // libopus takes an empty packet as a lost one and would synthesise audio, so it is answered here
  // with no samples, leaving the decoder state and counters alone.
  if (data.empty()) {
    CapturedAudio empty = makeOutput({}, packet.timestamp, packet.frameNumber);
    empty.duration = 0;
    return empty;
  }

  std::vector<float> buffer(static_cast<std::size_t>(maxDecodedFrameSize_ * channelCount_));
  const int decoded = decodeInto(data.data(), data.size(), buffer.data(), static_cast<int>(maxDecodedFrameSize_));
  if (decoded < 0) {
    {
      const std::scoped_lock guard(lock_);
      ++totalErrors_;
    }
    logger_->warn("Opus decode error: {}", opus_strerror(decoded));
    return std::unexpected(
        AudioEncodingError::encodingFailed(fmt::format("opus_decode_float failed: {}", opus_strerror(decoded))));
  }

  std::int64_t before = 0;
  std::int64_t dropped = 0;
  {
    const std::scoped_lock guard(lock_);
    // Taken before this call's drop is added, because the timestamp moves back only by frames
    // dropped earlier. With 312 to skip and 960-frame packets, the first keeps 648 frames at its
    // own time, and the second moves back 312, to just where those 648 end.
    before = skippedFrames_;
    // A packet shorter than the remainder loses all its frames: 120-frame packets with 312 to skip
    // drop 120, 120 and 72. With retainingPriming, skippedFrames_ does not advance, so a later
    // call without it still drops the full remainder.
    dropped = retainingPriming ? 0 : std::clamp<std::int64_t>(preSkipFrames_ - skippedFrames_, 0, decoded);
    skippedFrames_ += dropped;
    ++totalFrames_;
  }

  const auto kept = std::span(buffer).subspan(static_cast<std::size_t>(dropped * channelCount_),
                                              static_cast<std::size_t>((decoded - dropped) * channelCount_));
  finishSamples(kept);
  const auto timestamp = packet.timestamp - platform::MediaTime(before, static_cast<std::int32_t>(sampleRate_));
  return makeOutput(kept, timestamp, packet.frameNumber);
}

std::expected<CapturedAudio, AudioEncodingError> OpusDecoderWrapper::concealLostPacket() {
  if (!decoder_ && !multistreamDecoder_) {
    return std::unexpected(AudioEncodingError::encodingFailed("Decoder not initialized"));
  }
  std::vector<float> buffer(static_cast<std::size_t>(frameSize_ * channelCount_));
  const int concealed = decodeInto(nullptr, 0, buffer.data(), static_cast<int>(frameSize_));
  if (concealed < 0) {
    return std::unexpected(AudioEncodingError::encodingFailed(fmt::format("PLC failed: {}", opus_strerror(concealed))));
  }
  const auto samples = std::span(buffer).first(static_cast<std::size_t>(concealed * channelCount_));
  finishSamples(samples);

  std::uint64_t number = 0;
  {
    const std::scoped_lock guard(lock_);
    // The count before this frame gives both its number and its time, on a clock that starts at
    // zero and ignores the packets' timestamps. After 5 packets at 48 kHz the number is 5 and the
    // time 5 * 960 / 48000 = 0.1 s.
    number = totalFrames_++;
  }
  const auto timestamp =
      platform::MediaTime(static_cast<std::int64_t>(number) * frameSize_, static_cast<std::int32_t>(sampleRate_));
  return makeOutput(samples, timestamp, number);
}

OpusDecoderWrapper::Statistics OpusDecoderWrapper::statistics() const {
  const std::scoped_lock guard(lock_);
  return {totalFrames_, totalErrors_};
}

// Later decodes find both handles null and return an error. The counters stay readable.
void OpusDecoderWrapper::close() {
  const std::scoped_lock guard(lock_);
  decoder_.reset();
  multistreamDecoder_.reset();
}

}  // namespace qel::codecs
