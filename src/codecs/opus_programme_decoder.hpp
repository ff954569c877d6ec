// A programme's Opus audio as one stream of interleaved float: a single
// Opus stream, or for 16-channel programmes an 8-channel primary (surround,
// family 1) plus an 8-channel stem stream (discrete, family 255) sent side
// by side in every audio frame. Stem channels follow the primary's in each
// output frame; a stem packet that is missing or does not decode leaves
// them silent for that frame and the programme keeps playing.
//
// The headers and the stem packet arrive Base64 and as the audio frame's
// extension bytes in the transport's types; the caller hands over the
// decoded bytes.
//
// Thread note: every decode and close() holds the programme's mutex, so the
// two inner decoders never run concurrently; the accessors read values fixed
// at construction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "codecs/opus_decoder_wrapper.hpp"
#include "core/audio_encoding_error.hpp"
#include "core/captured_audio.hpp"
#include "platform/media/media_time.hpp"

namespace qel::codecs {

class OpusProgrammeDecoder {
 public:
  // Fails only when the primary decoder cannot be built; a stem stream that
  // cannot be decoded alongside it leaves an 8-channel programme.
  static std::expected<std::unique_ptr<OpusProgrammeDecoder>, OpusDecoderCreationError> create(
      std::int64_t sampleRate, std::int64_t channelCount, std::optional<std::span<const std::uint8_t>> opusHead,
      std::optional<std::span<const std::uint8_t>> stemHead);

  std::expected<core::CapturedAudio, core::AudioEncodingError> decode(
      std::span<const std::uint8_t> primary, std::optional<std::span<const std::uint8_t>> stems,
      platform::MediaTime timestamp);

  std::int64_t sampleRate() const { return primary_->sampleRate(); }
  std::int64_t channelCount() const { return primary_->channelCount(); }
  // 16 for a programme with stems.
  std::int64_t outputChannelCount() const;
  bool hasStems() const { return stems_ != nullptr; }
  // The stems decoder's counters (concealments included); zeros without one.
  OpusDecoderWrapper::Statistics stemStatistics() const;
  OpusDecoderWrapper::Statistics primaryStatistics() const { return primary_->statistics(); }

  void close();

 private:
  OpusProgrammeDecoder() = default;
  std::vector<std::uint8_t> combine(std::span<const std::uint8_t> primary,
                                    std::optional<std::span<const std::uint8_t>> stems) const;

  // Set at construction; the decoders are used only under lock_.
  std::unique_ptr<OpusDecoderWrapper> primary_;
  std::unique_ptr<OpusDecoderWrapper> stems_;
  std::mutex lock_;
};

}  // namespace qel::codecs
