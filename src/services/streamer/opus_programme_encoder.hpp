// The programme's Opus encoder. For the 16-channel layout it codes channels
// 0–7 as 7.1 surround and, when the extension is allowed, channels 8–15 on
// a second, discrete 8-channel encoder whose packet rides on the primary
// packet of the same 20 ms as its extension data. A stem encoder that
// cannot start, fails or loses step with the programme is dropped for good:
// the session goes on as plain 8-channel Opus. Logs through
// "qel.codecs.opus.programme".
//
// Threads: encode() from one thread at a time (the capture thread), which
// alone changes the stem encoder. stemHead() may be read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "codecs/opus_encoder_wrapper.hpp"
#include "core/audio_encoding_error.hpp"
#include "core/audio_encoding_settings.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/encoded_audio.hpp"

namespace spdlog {
class logger;
}

namespace qel::services {

class OpusProgrammeEncoder {
 public:
  using EncoderResult = std::expected<std::unique_ptr<codecs::OpusEncoderWrapper>, core::AudioEncodingError>;
  // Makes a started stem encoder from the effective (8-channel) settings.
  using StemEncoderFactory = std::function<EncoderResult(const core::AudioEncodingSettings&)>;
  using Conditioning = std::function<core::CapturedAudioSamples(const core::CapturedAudioSamples&)>;

  // Each of the eight stems coded on its own, without surround coupling.
  static StemEncoderFactory discreteStemEncoder();

  // Fails when the primary encoder cannot be made; a stem encoder that
  // cannot be made is logged and left out.
  static std::expected<std::unique_ptr<OpusProgrammeEncoder>, core::AudioEncodingError> create(
      const core::AudioEncodingSettings& settings, bool allowsExtension,
      const StemEncoderFactory& makeStemEncoder = discreteStemEncoder());

  // One packet per 20 ms frame completed. Conditioning runs on the stems
  // first, then on the programme.
  std::expected<std::vector<core::EncodedAudio>, core::AudioEncodingError> encode(
      const core::CapturedAudioSamples& block, const Conditioning& conditionProgramme,
      const Conditioning& conditionStems);

  const std::vector<std::uint8_t>& opusHead() const { return opusHead_; }
  std::int64_t primaryChannelCount() const { return primaryChannelCount_; }
  bool usesStemLayout() const { return usesStemLayout_; }
  // The stem encoder's identification header while it lives.
  std::optional<std::vector<std::uint8_t>> stemHead() const;
  // Capture thread only.
  bool hasStems() const { return stems_ != nullptr; }
  // Releases both encoders' libopus states at the end of a run.
  void close();

 private:
  OpusProgrammeEncoder() = default;
  void dropStems(const core::AudioEncodingError& error);

  std::unique_ptr<codecs::OpusEncoderWrapper> primary_;
  std::unique_ptr<codecs::OpusEncoderWrapper> stems_;
  bool usesStemLayout_ = false;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex headerLock_;
  std::optional<std::vector<std::uint8_t>> stemHead_;  // guarded by headerLock_
  std::int64_t primaryChannelCount_ = 0;
  std::vector<std::uint8_t> opusHead_;
};

}  // namespace qel::services
