// The programme's sound on the sending side's audio pipeline: the tone and
// clicks of ProgrammeAudioSource as the pipeline's capture source, and what
// a programme road needs around it:
//
//   - nothing is handed to the pipeline before open(): the stream's
//     description takes the pipeline's own audio block (with the Opus head),
//     so the first block waits until the stream is live;
//   - the sound ends with the programme's duration (the end of its last
//     picture);
//   - the sound of a pause is left out, so after it the sound follows the
//     clock as the pictures do;
//   - PCM goes out packed as asked (ProgrammePCMPacking) and described as
//     sent; coded sound is described by the pipeline.
//
//   auto sound = ProgrammeSound::create(options, pacing, endFrame, pictures);
//   orchestrator->start(video, sound->source(), config, options.audioSettings());
//   orchestrator->setAudioLimiterEnabled(false);
//   sound->open();
//
// or, for a road without a session, a pipeline of the sound's own:
//
//   auto pipeline = sound->startPipeline([](const core::EncodedAudio& unit) { ... });
//
// The programme's tone and clicks are measuring signals: the pipeline's
// limiter stays off (its look-ahead would put every click 3 ms after its
// flash, and its gain would bend the click's level).
//
// Thread note: every member from any thread; the source's own calls come
// from the pipeline's capture thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/audio_source.hpp"
#include "core/encoded_audio.hpp"
#include "programme_audio_source.hpp"
#include "programme_pacing.hpp"
#include "programme_pcm_packing.hpp"
#include "publish_options.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::publish {

class ProgrammeSoundSource;

class ProgrammeSound {
 public:
  using UnitHandler = std::function<void(const core::EncodedAudio& unit)>;

  // None with --no-audio. `endFrame`: the programme's frames (none: no
  // end); `pictures`: where the pictures stand, followed by fast sound.
  static std::shared_ptr<ProgrammeSound> create(const PublishOptions& options, ProgrammePacing pacing,
                                                std::optional<std::uint64_t> endFrame,
                                                ProgrammeAudioSource::PicturePosition pictures);
  ~ProgrammeSound();
  ProgrammeSound(const ProgrammeSound&) = delete;
  ProgrammeSound& operator=(const ProgrammeSound&) = delete;

  // The pipeline's capture source.
  std::shared_ptr<core::AudioSource> source() const;
  // From here on the blocks go to the pipeline.
  void open();
  // Every block before the programme's end went through the pipeline to
  // its units' handler (never without a duration).
  bool ended() const;
  // The sound from the start of frame `fromFrame` to the start of frame
  // `toFrame` is left out: the next block after it starts at `toFrame`.
  void leaveOut(std::uint64_t fromFrame, std::uint64_t toFrame);

  // PCM packing, none for coded sound.
  const std::optional<ProgrammePCMPacking>& pcm() const { return pcm_; }
  // The description's audio block: PCM as packed, else the pipeline's.
  transport::AudioConfig description(const services::AudioPipeline* pipeline) const;

  // A pipeline of the sound's own, started on source() with the limiter
  // off; every unit (PCM packed) goes to `onUnit` on its capture thread.
  // Errors: the pipeline cannot start (its description).
  std::expected<std::shared_ptr<services::AudioPipeline>, std::string> startPipeline(UnitHandler onUnit);

 private:
  ProgrammeSound(const PublishOptions& options, std::shared_ptr<ProgrammeSoundSource> source);

  const core::AudioEncodingSettings settings_;
  const std::optional<ProgrammePCMPacking> pcm_;
  const ProgrammeClock clock_;
  const int sampleRate_;
  const std::shared_ptr<ProgrammeSoundSource> source_;
};

// The programme's audio codecs: past eight channels Opus carries the stems
// in its extension stream, each stem's packet within one datagram.
services::AudioPipeline::Codecs programmeAudioCodecs(const core::AudioEncodingSettings& asked);

// A unit's time in whole microseconds (rounded down).
std::uint64_t unitMicroseconds(const core::EncodedAudio& unit);

}  // namespace qel::publish
