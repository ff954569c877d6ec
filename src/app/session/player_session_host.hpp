// What the session needs of the object that owns the published state, the
// pipeline and the call, and nothing more: the session publishes through it,
// starts and stops the parts of playback that are its owner's, and hands the
// call's audio and notices back to it. Kept narrow so that the session never
// includes the view model (and this folder stays below src/app's top level).
//
// Threads: the main loop, unless marked; the published state aborts debug
// builds when it is reached from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "app/session/player_stream_labels.hpp"
#include "core/session_profile.hpp"
#include "platform/data/uuid.hpp"

namespace qel::core {
class QELBenchTraceSink;
}
namespace qel::platform::room {
class Room;
}
namespace qel::services {
class ConnectionService;
struct RoomInfo;
}  // namespace qel::services
namespace qel::transport {
struct ColorConfig;
}
namespace qel::media {
class DisplayLinkProvider;
class MediaPlaybackClock;
}  // namespace qel::media

namespace qel::app {

struct PlayerPublishedState;
struct StatsStepResult;

class PlayerSessionHost {
 public:
  // Publishes this player's decodable codecs to a room (see the view
  // model's publishCodecCapabilities).
  using CodecCapabilitiesPublisher =
      std::function<asio::awaitable<void>(std::optional<core::SessionType> roomType, std::int64_t bitDepth)>;

  virtual ~PlayerSessionHost() = default;

  // ---- Published state and what the join reads ----
  virtual PlayerPublishedState& published() = 0;
  virtual const std::shared_ptr<core::QELBenchTraceSink>& benchTraceSink() const = 0;
  // The installation identifier sent with a repeated admission request.
  virtual std::string persistentInstallID() = 0;
  // Any thread: whether work stamped with (generation, attempt) still
  // belongs to the current playback.
  virtual bool isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) = 0;
  // None until the room work installs one.
  virtual CodecCapabilitiesPublisher codecCapabilitiesPublisher() const = 0;
  virtual void setRelayPlace(std::optional<std::string> place) = 0;

  // ---- The pipeline start's steps on its owner's parts, in its order ----
  virtual void applyRendererColorSettings() = 0;
  // The decode queue's drops at the join; `clock` is the one the external
  // playouts follow.
  virtual void notePipelineStart(std::shared_ptr<media::MediaPlaybackClock> clock) = 0;
  // The audio publication gates moved to `audioRevision`, the published
  // audio cleared and, on the main loop, an audio-output-unavailable error
  // of an earlier pipeline cleared.
  virtual void admitAudioPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                  std::uint64_t audioRevision) = 0;
  // Already attached to the presenter: placed on the presentation display,
  // started and kept until stopDisplayLink.
  virtual void startDisplayLink(std::shared_ptr<media::DisplayLinkProvider> displayLink) = 0;

  // ---- A stream description's publications ----
  // Any thread: a new stream description of (generation, attempt); the new
  // (stream revision, receipt revision), nothing for another pipeline.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> acceptStreamMetadataRevision(
      std::uint64_t generation, const std::optional<platform::Uuid>& attempt) = 0;
  // Any thread: the scope signal of a description's colour.
  virtual void updateScopeSignal(const transport::ColorConfig& color, std::int64_t bitDepth) = 0;
  virtual void resetTimecodeDisplay(std::uint64_t generation, std::optional<platform::Uuid> attempt) = 0;
  // The video labels, then the audio ones (audio identity `audioRevision`).
  virtual void publishStreamLabels(std::uint64_t streamRevision, std::uint64_t generation,
                                   std::optional<platform::Uuid> attempt, std::uint64_t audioRevision,
                                   StreamVideoLabels video, StreamAudioLabels audio) = 0;

  // ---- What the join's receivers and the statistics task report to ----
  // How decoder recovery asks the current receiver for a keyframe (none:
  // it asks nobody).
  virtual void setDecodeRecoveryKeyframeRequest(std::function<void()> request) = 0;
  // Shows `text` and keeps one expiry task running while timecodes come.
  virtual void publishTimecodeDisplay(std::string text) = 0;
  // The renderer's presented pictures (0 without a renderer).
  virtual std::uint64_t presentedFrameTotal() const = 0;
  // One statistics step of (generation, attempt) applied to the published
  // state.
  virtual void applyStatsStep(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                              const StatsStepResult& step) = 0;

  // ---- The joined room's handlers ----
  virtual void enableConferencingIfAvailable() = 0;
  // Any thread.
  virtual void handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                                       std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                                       platform::Uuid attempt) = 0;

  // ---- The call's audio and notices ----
  // `lost` runs on any thread when the call's room goes away.
  virtual void configureCallAudio(const std::shared_ptr<platform::room::Room>& room, bool joined,
                                  std::function<void(const std::shared_ptr<platform::room::Room>&)> lost) = 0;
  virtual void setCallAudioJoined(bool joined) = 0;
  virtual void detachCallAudio() = 0;
  virtual void showCallNotice(std::string title, std::string message, bool opensSettings) = 0;

  // ---- The teardown's steps on its owner's parts, in the order it takes
  // them ----
  // The renderer shows no picture (nothing without a renderer).
  virtual void resetPresentation() = 0;
  virtual void refreshTimecodeExpiry() = 0;
  virtual void releasePlaybackClock() = 0;
  virtual void stopDisplayLink() = 0;
  // The audio road torn down, the audio gates moved past its last revision
  // and the published audio cleared.
  virtual void tearDownAudioPipeline() = 0;

  // ---- What a disconnect resets besides the teardown ----
  virtual void clearDiagnosticsDecodedFormat() = 0;
  virtual void clearDiagnosticReportTime() = 0;
  virtual void resetScopeSignal() = 0;
};

}  // namespace qel::app
