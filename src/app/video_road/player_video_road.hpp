// The player's video road: one picture's way from a receiver's access unit
// to its presenter. It owns the video state and its lock, the decode queue,
// the configuration of each unit's decode, decoder recovery and the colour
// decisions on the presenter's samples; the picture itself goes from the
// decoder to the presenter (media::VideoDecodeJob, with the presenter as its
// sink) and never comes back up: the road takes the coded frame once at
// ingest and hears from below of a sampled picture's colour alone. The
// presenter (media::VideoPresenter) owns the playout buffer, the display
// tick, the external playout taps, the renderer submission and the colour
// sampling. What the main loop publishes (the decoded format, an accepted
// transfer, decode errors and notices, keyframe requests) stays its owner's:
// the road hands those over through the callbacks of connect(), on the main
// loop.
//
// Thread note
// - ingestVideoAccessUnit and resetDecodePipeline: the media-ingress queue
//   (reset: any thread); the decode's questions (VideoDecodeOwner): the
//   decode queue's worker; the colour sample notice: the display link's
//   thread; the rest any thread unless marked.
// - The video state lock is held only to read and write the road's own
//   fields. Decoder and presenter calls run with no view-model lock held
//   (debug builds check it, also when the road answers the decode, which
//   calls them next).
// - The presenter orders the hand-off of a picture against a reset or a
//   teardown: a decode takes its ticket before it decodes, and the presenter
//   refuses a picture whose ticket a reset or a new identity made stale (see
//   media/video_presenter_tick.cpp). The road keeps the presenter's identity
//   and followed colour revision in step with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/base/guarded.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/decoded_format_record.hpp"
#include "app/video_road/player_video_state.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "color/color_configuration.hpp"
#include "core/media_frames.hpp"
#include "core/qel_json_value.hpp"
#include "core/review_frame_reference.hpp"
#include "core/shared_bytes.hpp"
#include "media/player_color_source_override.hpp"
#include "media/player_video_decoder.hpp"
#include "media/presented_colour_sampler.hpp"
#include "media/video_decode_job.hpp"
#include "media/video_presenter.hpp"
#include "platform/media/media_time.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::core {
class SessionDiagnostics;
}
namespace qel::media {
class BoundedAsyncFrameQueue;
class MediaPlaybackClock;
}  // namespace qel::media
namespace qel::transport {
class ReceivedProgramme;
}  // namespace qel::transport

namespace qel::app {

class PlayerRenderer;
class PlayerScopeSignalSource;

// Each pipeline's decode queue depth, playback clock latency, and playout
// buffer size and furthest lead.
inline constexpr std::int64_t kVideoDecodeQueueCapacity = 9;
inline constexpr double kPipelineClockLatencySeconds = 0.2;
inline constexpr std::size_t kPlayoutBufferCapacity = 22;
inline constexpr double kPlayoutMaxFutureLeadSeconds = 0.05;

class PlayerVideoRoad final : public std::enable_shared_from_this<PlayerVideoRoad>, public media::VideoDecodeOwner {
 public:
  // The owner's main-loop side. Each is called on the main loop, after the
  // road's own checks; an empty one is skipped.
  struct Owner {
    // A keyframe request of decoder recovery, with its reason.
    std::function<void(const std::string& reason)> requestKeyframe;
    std::function<void(const DecodedFormatRecord&)> decodedFormat;
    std::function<void(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                       color::TransferFunction transfer)>
        detectedTransfer;
    std::function<void(const std::optional<platform::Uuid>& attempt, const std::string& description)> decodeError;
    std::function<void(std::uint64_t generation, std::optional<platform::Uuid> attempt, codecs::DecoderCodec codec,
                       bool sessionCreationFailed)>
        undecodableStream;
    // The decode pipeline of (generation, attempt) was reset and is current.
    std::function<void(std::uint64_t generation, const std::optional<platform::Uuid>& attempt)> pipelineReset;
    // A colour state was resolved and stamped with `revision`: its labels
    // and the renderer's colour settings are the owner's to publish.
    std::function<void(std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                       const color::ColorConfiguration& resolved)>
        colourResolved;
  };

  // Which accepted revisions a colour resolution must still be current
  // against; none: not checked.
  struct ColourGate {
    std::optional<std::uint64_t> streamRevision;
    std::optional<std::uint64_t> receiptRevision;
  };

  // What a stream description says about the picture, beside its colour.
  struct Description {
    core::ReviewFrameReference reference;
    codecs::DecoderCodec codec{};
    std::optional<std::int64_t> bitDepth;
    std::optional<color::ColorConfiguration> colour;
  };
  struct DescriptionOutcome {
    // The description names another programme than the one before it.
    bool programmeChanged = false;
    // Its colour is the one in force already (stored, and resolved the same).
    bool colourInForce = false;
  };

  // What a pipeline start made: its identity, the clock picture and sound
  // share, and the playout buffer on it.
  struct PipelineStart {
    std::uint64_t generation = 0;
    std::shared_ptr<media::MediaPlaybackClock> clock;
    std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  };

  static std::shared_ptr<PlayerVideoRoad> create(PlayerRuntime runtime);
  PlayerVideoRoad(const PlayerVideoRoad&) = delete;
  PlayerVideoRoad& operator=(const PlayerVideoRoad&) = delete;

  // Main loop, once, before any pipeline starts.
  void connect(Owner owner);
  void setRenderer(std::shared_ptr<PlayerRenderer> renderer);
  // Main loop, once, before any pipeline starts: where a resolved colour
  // state's signalled facts go.
  void setScopeSignal(std::shared_ptr<PlayerScopeSignalSource> scopeSignal);

  Guarded<PlayerVideoState>& state() { return state_; }
  media::VideoPresenter& presenter() const { return *presenter_; }
  const std::shared_ptr<media::BoundedAsyncFrameQueue>& decodeQueue() const { return decodeQueue_; }
  // Replaced by each pipeline start under the video state lock.
  std::shared_ptr<core::SessionDiagnostics> diagnostics();

  // ---- Identity (any thread) ----
  bool isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);
  // The generation grows by one, the attempt is stored and the per-pipeline
  // video state starts over. Returns the new generation once no picture of
  // the replaced pipeline can reach the presenter's buffer or the renderer.
  std::uint64_t beginNewPipelineGeneration(std::optional<platform::Uuid> attempt);

  // ---- Pipeline (main loop) ----
  // A new identity with its decoder, clock, playout buffer, picture memory
  // and diagnostics; the old ones are released, not stopped.
  PipelineStart beginPipeline(std::optional<platform::Uuid> attempt);

  // ---- Decoders and picture memory ----
  std::shared_ptr<media::PlayerVideoDecoder> makeVideoDecoder(
      std::shared_ptr<codecs::DecoderPictureMemory> pictureMemory) const;
  void releasePictureMemory();

  // ---- Ingest, decode and reset ----
  void ingestVideoAccessUnit(core::SharedBytes data, bool isKeyframe, std::int64_t timestampUs,
                             std::optional<codecs::DecoderCodec> codecHint, std::uint64_t generation,
                             std::optional<platform::Uuid> attempt, std::function<void()> onDecoded = {});
  void resetDecodePipeline(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);
  // Main loop.
  void finishDecodeRecoveryIfClean(std::uint64_t generation, const std::optional<platform::Uuid>& attempt);

  // ---- Colour detection of the presenter's samples ----
  std::optional<std::uint64_t> acceptDetectedTransfer(color::TransferFunction transfer,
                                                      const media::MediaColorRevisionStamp& stamp,
                                                      std::uint64_t generation,
                                                      const std::optional<platform::Uuid>& attempt);

  // ---- Colour state (player_video_road_colour.cpp; any thread) ----
  // A new stream description of (generation, attempt): its (stream
  // revision, receipt revision), nothing for another pipeline.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> acceptDescription(
      std::uint64_t generation, const std::optional<platform::Uuid>& attempt);
  // The picture facts of a description accepted as `streamRevision`, kept
  // while no newer description was accepted; nothing when one was.
  std::optional<DescriptionOutcome> takeDescription(const Description& description, std::uint64_t streamRevision,
                                                    std::uint64_t generation,
                                                    const std::optional<platform::Uuid>& attempt);
  // A colour-metadata message. It takes effect only when nothing newer was
  // accepted in between.
  void acceptColourMessage(std::optional<color::ColorConfiguration> configuration, std::uint64_t generation,
                           std::optional<platform::Uuid> attempt);
  // Resolves `configuration` (none: the stored one) with the source
  // override, stores and stamps it, updates the scope signal and hands the
  // result to the owner. Absent when refused or nothing is known.
  std::optional<color::ColorConfiguration> resolveColour(std::optional<color::ColorConfiguration> configuration,
                                                         std::uint64_t generation,
                                                         std::optional<platform::Uuid> attempt, ColourGate gate);
  // The viewer's source override; with an active attempt, the current
  // pipeline's stored colour is resolved again under it.
  void setColourSourceOverride(media::PlayerColorSourceOverride sourceOverride,
                               const std::optional<platform::Uuid>& activeAttempt);
  // Whether a publication stamped with these revisions is still current.
  bool isCurrentColourState(std::uint64_t revision, std::uint64_t generation,
                            const std::optional<platform::Uuid>& attempt);
  bool isCurrentDetectedTransfer(std::uint64_t revision, std::uint64_t generation,
                                 const std::optional<platform::Uuid>& attempt);
  bool isCurrentDescription(std::uint64_t streamRevision, std::uint64_t generation,
                            const std::optional<platform::Uuid>& attempt);

  // ---- Decoder recovery ----
  void handleDecodeFailure(std::uint64_t generation, std::uint64_t submissionEpoch,
                           std::optional<platform::Uuid> attempt, bool isKeyframe, codecs::DecoderCodec codec,
                           const std::shared_ptr<media::PlayerVideoDecoder>& decoder, std::uint64_t frameNumber,
                           const codecs::VideoDecoderError& error);
  std::optional<std::uint64_t> recordDecodeFailure(std::uint64_t generation, std::uint64_t lossEpoch);
  // Main loop.
  void requestDecodeRecoveryKeyframe(std::uint64_t generation, std::optional<platform::Uuid> attempt, bool throttled,
                                     std::string reason, std::uint64_t frameNumber);
  void sendDecodeRecoveryKeyframeRequest(const std::string& reason);
  void scheduleDecodeRecoveryRetries(std::uint64_t frameNumber, std::uint64_t generation);

  // ---- Receiver wiring (main loop) ----
  // A receiver's video subjects into the road for (generation, attempt):
  // each access unit hops to the ingress queue and is ingested there.
  // `onDecoded`, when given, makes each unit's decode confirmation.
  void subscribeReceiverVideo(transport::ReceivedProgramme& receiver, std::uint64_t generation,
                              std::optional<platform::Uuid> attempt, std::vector<platform::Subscription>& subscriptions,
                              std::shared_ptr<platform::RunLoop> ingress,
                              std::function<std::function<void()>()> onDecoded = {});

 private:
  explicit PlayerVideoRoad(PlayerRuntime runtime);

  // ---- The decode's questions (player_video_road_ingest.cpp) ----
  std::optional<std::uint64_t> admitDecode(const media::VideoDecodeUnit& unit,
                                           const std::shared_ptr<media::PlayerVideoDecoder>& decoder) override;
  void decodeFailed(const media::VideoDecodeUnit& unit, std::uint64_t lossEpoch,
                    const std::shared_ptr<media::PlayerVideoDecoder>& decoder,
                    const codecs::VideoDecoderError& error) override;
  std::optional<HandOff> admitHandOff(const media::VideoDecodeUnit& unit, std::uint64_t lossEpoch) override;
  void handedOff(const media::VideoDecodeUnit& unit, std::uint64_t lossEpoch) override;
  // A sampled presented picture's colour (the display link's thread).
  void noteColourSample(const media::PresentedColourSample& sample);
  // A new loss epoch: the decoder waits for a keyframe again.
  void recordLoss(std::uint64_t generation);
  // The keyframe request of a loss, throttled: nothing when no keyframe is
  // awaited (or another pipeline is current), else whether it is throttled.
  std::optional<bool> admitRecoveryRequest(std::uint64_t generation);
  static asio::awaitable<void> runDecodeRecoveryRetries(std::weak_ptr<PlayerVideoRoad> weakSelf,
                                                        platform::RunLoop& loop, std::uint64_t frameNumber,
                                                        std::uint64_t generation);
  // Runs `work(road)` on the main loop while the road exists. Always
  // posted, never run inline.
  void onMainLoop(std::function<void(PlayerVideoRoad&)> work);
  std::uint64_t uptimeNs() const;

  PlayerRuntime runtime_;
  Owner owner_;
  std::shared_ptr<media::VideoPresenter> presenter_;
  std::shared_ptr<PlayerScopeSignalSource> scopeSignal_;  // set once before any pipeline
  mutable Guarded<PlayerVideoState> state_;
  std::shared_ptr<core::SessionDiagnostics> diagnostics_;  // swapped under the video state lock
  std::shared_ptr<media::BoundedAsyncFrameQueue> decodeQueue_;
};

}  // namespace qel::app
