/*
 * Splits 16-channel Float32 sound into two 8-channel banks, codes the lower one on the primary
 * encoder and the upper one on the stem encoder, and hangs each stem packet on the primary packet
 * with the same timestamp. Other layouts go straight to the primary encoder. Pairing works only
 * while both encoders receive the same number of frames in every call, so encode() feeds silence
 * when stems are absent from the input and resets both buffers together when the primary fails.
 * Once the stem encoder is dropped nothing makes it again, and later calls return programme
 * packets alone.
 */
#include "services/streamer/opus_programme_encoder.hpp"

#include <cstring>

#include "platform/runtime/log.hpp"
#include "services/streamer/audio_encoding_error_text.hpp"

namespace qel::services {
namespace {

using core::AudioEncodingError;
using core::CapturedAudioSamples;

constexpr std::int64_t kBankChannels = 8;
constexpr std::size_t kBankFrameBytes = kBankChannels * sizeof(float);

core::CapturedAudioSamples bankBlock(const CapturedAudioSamples& input, std::vector<std::uint8_t> bytes) {
  CapturedAudioSamples block;
  block.data = core::makeSharedBytes(std::move(bytes));
  block.sampleRate = input.sampleRate;
  block.channelCount = kBankChannels;
  block.timestamp = input.timestamp;
  block.format = core::AudioSampleFormat::float32;
  return block;
}

// Channels [first, first + 8) of every 16-channel frame.
std::vector<std::uint8_t> bankBytes(std::span<const std::uint8_t> input, std::size_t frames, std::size_t first) {
  // The caller must pass at least frames * 64 bytes; nothing here checks it. With first = 8, frame
  // 1 is read from byte 64 + 32 = 96 and written to byte 32.
  std::vector<std::uint8_t> out(frames * kBankFrameBytes);
  const std::size_t inputFrameBytes = 2 * kBankFrameBytes;
  for (std::size_t n = 0; n < frames; ++n) {
    std::memcpy(out.data() + n * kBankFrameBytes, input.data() + n * inputFrameBytes + first * sizeof(float),
                kBankFrameBytes);
  }
  return out;
}

// Sizes are compared first so that the loop can index both lists. Two empty lists count as
// aligned, which is the normal result of a block too short to complete a packet.
bool alignedWith(const std::vector<core::EncodedAudio>& programme, const std::vector<core::EncodedAudio>& stems) {
  if (programme.size() != stems.size()) return false;
  for (std::size_t i = 0; i < programme.size(); ++i) {
    if (programme[i].timestamp != stems[i].timestamp) return false;
  }
  return true;
}

}  // namespace

OpusProgrammeEncoder::StemEncoderFactory OpusProgrammeEncoder::discreteStemEncoder() {
  return [](const core::AudioEncodingSettings& settings) {
    return codecs::OpusEncoderWrapper::create(settings, /*discreteChannels=*/true);
  };
}

std::expected<std::unique_ptr<OpusProgrammeEncoder>, AudioEncodingError> OpusProgrammeEncoder::create(
    const core::AudioEncodingSettings& settings, bool allowsExtension, const StemEncoderFactory& makeStemEncoder) {
  std::unique_ptr<OpusProgrammeEncoder> encoder(new OpusProgrammeEncoder());
  encoder->logger_ = platform::logger("qel.codecs.opus.programme");
  encoder->usesStemLayout_ = settings.channelLayout == core::AudioChannelLayout::surround151;
  auto effective = settings;
  // Both encoders are made from this 8-channel copy, so primaryChannelCount_ and both heads
  // describe one bank, not the 16-channel input.
  if (encoder->usesStemLayout_) effective.channelLayout = core::AudioChannelLayout::surround71;

  auto primary = codecs::OpusEncoderWrapper::create(effective, /*discreteChannels=*/false);
  if (!primary) return std::unexpected(primary.error());
  encoder->primary_ = std::move(*primary);
  encoder->primaryChannelCount_ = core::channelCount(effective.channelLayout);
  encoder->opusHead_ = encoder->primary_->makeOpusHead();

  if (encoder->usesStemLayout_ && allowsExtension) {
    // Calling an empty std::function would throw, so a missing factory is turned into an error and
    // takes the same path as a failed start.
    auto stems = makeStemEncoder
                     ? makeStemEncoder(effective)
                     : EncoderResult(std::unexpected(AudioEncodingError::initializationFailed("no stem encoder")));
    if (!stems) {
      encoder->logger_->error("Using 8-channel Opus after stem encoder startup failure: {}",
                              audioEncodingErrorText(stems.error()));
    } else {
      encoder->stems_ = std::move(*stems);
      std::lock_guard guard(encoder->headerLock_);
      encoder->stemHead_ = encoder->stems_->makeOpusHead();
    }
  }
  return encoder;
}

std::optional<std::vector<std::uint8_t>> OpusProgrammeEncoder::stemHead() const {
  // The header is returned as a copy made under the lock, so a drop on the encoding thread cannot
  // pull it away from a reader.
  std::lock_guard guard(headerLock_);
  return stemHead_;
}

void OpusProgrammeEncoder::close() {
  primary_->close();
  if (stems_) stems_->close();
}

void OpusProgrammeEncoder::dropStems(const AudioEncodingError& error) {
  stems_.reset();
  {
    std::lock_guard guard(headerLock_);
    stemHead_.reset();
  }
  logger_->error("Opus stem encode failed: {}", audioEncodingErrorText(error));
}

std::expected<std::vector<core::EncodedAudio>, AudioEncodingError> OpusProgrammeEncoder::encode(
    const CapturedAudioSamples& block, const Conditioning& conditionProgramme, const Conditioning& conditionStems) {
  if (!usesStemLayout_) {
    auto result = primary_->encode(conditionProgramme(block));
    if (result.error) return std::unexpected(*result.error);
    return std::move(result.packets);
  }

  const auto bytes = core::bytesOf(block.data);
  // The channel count is tested first, which also keeps a count of 0 from reaching the modulo. A
  // 16-channel frame is 64 bytes, so a block of 100 bytes is refused.
  const bool wholeFrames = (block.channelCount == 8 || block.channelCount == 16) &&
                           bytes.size() % (static_cast<std::size_t>(block.channelCount) * sizeof(float)) == 0;
  if (block.format != core::AudioSampleFormat::float32 || !wholeFrames) {
    return std::unexpected(AudioEncodingError::encodingFailed("16-channel Opus requires reconciled Float32 PCM"));
  }
  // Zero bytes pass the whole-frame test above; they end here without running the conditioning or
  // either encoder.
  if (bytes.empty()) return std::vector<core::EncodedAudio>{};

  // For 16 channels, 61,440 bytes / 64 give 960 frames, which is 20 ms at 48 kHz.
  const std::size_t frames = bytes.size() / (static_cast<std::size_t>(block.channelCount) * sizeof(float));
  CapturedAudioSamples programme;
  std::optional<CapturedAudioSamples> stemBlock;
  if (block.channelCount == 16) {
    programme = bankBlock(block, bankBytes(bytes, frames, 0));
    if (stems_) stemBlock = bankBlock(block, bankBytes(bytes, frames, kBankChannels));
  } else {
    programme = block;
    // Eight-channel input carries no stems, so silence of the same length keeps the stem encoder
    // in step. Without it the packet counts would differ and the stems would be dropped for good.
    if (stems_) stemBlock = bankBlock(block, std::vector<std::uint8_t>(frames * kBankFrameBytes, 0));
  }

  if (stemBlock) stemBlock = conditionStems(*stemBlock);
  auto primaryResult = primary_->encode(conditionProgramme(programme));
  // The stem encoder has not been given this block yet. Resetting both buffers lets the next block
  // start them level again, so a programme error costs this call but not the stems.
  if (primaryResult.error) {
    if (stems_) {
      primary_->resetBuffer();
      stems_->resetBuffer();
    }
    return std::unexpected(*primaryResult.error);
  }
  auto packets = std::move(primaryResult.packets);
  if (!stems_) return packets;

  // stemBlock holds a value here, because it was filled under the same stems_ test and nothing in
  // between changes stems_.
  auto stemResult = stems_->encode(*stemBlock);
  // A stem failure is not the caller's error: the programme packets are already coded and go out
  // without extension data.
  if (stemResult.error) {
    dropStems(*stemResult.error);
    return packets;
  }
  if (!alignedWith(packets, stemResult.packets)) {
    dropStems(AudioEncodingError::encodingFailed("Opus stem bank lost frame alignment"));
    return packets;
  }
  for (std::size_t i = 0; i < packets.size(); ++i) packets[i].opusExtensionData = stemResult.packets[i].audioData;
  return packets;
}

}  // namespace qel::services
