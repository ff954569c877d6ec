#include "codecs/opus_programme_decoder.hpp"

#include <cstring>
#include <utility>
#include <vector>

#include "core/encoded_audio.hpp"

namespace qel::codecs {
namespace {

// Bytes of one frame of each 8-channel half.
constexpr std::size_t kHalfFrameBytes = 8 * sizeof(float);

core::EncodedAudio packetFor(std::span<const std::uint8_t> bytes, platform::MediaTime timestamp,
                             const OpusDecoderWrapper& decoder) {
  return core::EncodedAudio(core::makeSharedBytes(bytes), std::nullopt, core::AudioFormat::opus, timestamp, 0, 0.02,
                            decoder.sampleRate(), decoder.channelCount(), 0, true);
}

}  // namespace

std::expected<std::unique_ptr<OpusProgrammeDecoder>, OpusDecoderCreationError> OpusProgrammeDecoder::create(
    std::int64_t sampleRate, std::int64_t channelCount, std::optional<std::span<const std::uint8_t>> opusHead,
    std::optional<std::span<const std::uint8_t>> stemHead) {
  auto primary = OpusDecoderWrapper::create(sampleRate, channelCount, opusHead);
  if (!primary) return std::unexpected(std::move(primary.error()));

  std::unique_ptr<OpusProgrammeDecoder> programme(new OpusProgrammeDecoder());
  programme->primary_ = std::move(*primary);
  if (programme->primary_->channelCount() == 8 && stemHead) {
    // Built at the primary's rate, so both halves have frames of one length.
    auto stems = OpusDecoderWrapper::create(programme->primary_->sampleRate(), 8, stemHead);
    if (stems && (*stems)->channelCount() == 8 && (*stems)->preSkipFrames() == programme->primary_->preSkipFrames()) {
      programme->stems_ = std::move(*stems);
    }
  }
  return programme;
}

std::int64_t OpusProgrammeDecoder::outputChannelCount() const {
  return primary_->channelCount() + (stems_ ? stems_->channelCount() : 0);
}

OpusDecoderWrapper::Statistics OpusProgrammeDecoder::stemStatistics() const {
  return stems_ ? stems_->statistics() : OpusDecoderWrapper::Statistics{};
}

std::expected<core::CapturedAudio, core::AudioEncodingError> OpusProgrammeDecoder::decode(
    std::span<const std::uint8_t> primary, std::optional<std::span<const std::uint8_t>> stems,
    platform::MediaTime timestamp) {
  const std::scoped_lock guard(lock_);
  auto decoded = primary_->decode(packetFor(primary, timestamp, *primary_), false);
  if (!decoded) return decoded;
  if (!stems_) return decoded;

  std::optional<core::CapturedAudio> stemAudio;
  if (stems) {
    // The stems decoder keeps its priming frames: the combination drops as
    // many as the primary did, so the halves stay aligned.
    auto stemDecoded = stems_->decode(packetFor(*stems, timestamp, *stems_), true);
    if (stemDecoded) stemAudio = std::move(*stemDecoded);
  }
  if (!stemAudio) {
    // Keeps the stem decoder's state following the stream; its audio is not used.
    (void)stems_->concealLostPacket();
  }

  auto combined = combine(core::bytesOf(decoded->audioData),
                          stemAudio ? std::optional(core::bytesOf(stemAudio->audioData)) : std::nullopt);
  decoded->audioData = core::makeSharedBytes(std::move(combined));
  decoded->channelCount = primary_->channelCount() + stems_->channelCount();
  return decoded;
}

std::vector<std::uint8_t> OpusProgrammeDecoder::combine(std::span<const std::uint8_t> primary,
                                                        std::optional<std::span<const std::uint8_t>> stems) const {
  const auto packetFrames = static_cast<std::size_t>(primary_->sampleRate() / 50);
  const std::size_t primaryFrames = primary.size() / kHalfFrameBytes;
  std::vector<std::uint8_t> out(2 * primaryFrames * kHalfFrameBytes);
  // Stems are used only for a full 20 ms stem packet and a primary that
  // delivered no more than that; the priming the primary dropped from this
  // packet is skipped at the stems' front.
  const bool useStems = stems && primaryFrames <= packetFrames && stems->size() == packetFrames * kHalfFrameBytes;
  const std::size_t skipped = packetFrames - std::min(primaryFrames, packetFrames);
  for (std::size_t i = 0; i < primaryFrames; ++i) {
    std::memcpy(out.data() + 2 * kHalfFrameBytes * i, primary.data() + kHalfFrameBytes * i, kHalfFrameBytes);
    if (useStems) {
      std::memcpy(out.data() + 2 * kHalfFrameBytes * i + kHalfFrameBytes,
                  stems->data() + kHalfFrameBytes * (skipped + i), kHalfFrameBytes);
    }
  }
  return out;
}

void OpusProgrammeDecoder::close() {
  const std::scoped_lock guard(lock_);
  primary_->close();
  if (stems_) stems_->close();
}

}  // namespace qel::codecs
