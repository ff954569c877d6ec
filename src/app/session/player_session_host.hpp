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

#include <asio/awaitable.hpp>

#include "core/session_profile.hpp"
#include "platform/data/uuid.hpp"
#include "transport/receivers/relay/quic_relay_receiver_types.hpp"

namespace qel::core {
class QELBenchTraceSink;
struct ViewerWatermarkPolicy;
}  // namespace qel::core
namespace qel::platform::room {
class Room;
}
namespace qel::services {
class ConnectionService;
struct RoomInfo;
}  // namespace qel::services
namespace qel::transport {
struct StreamMetadata;
}
namespace qel::color {
struct TimecodeMessage;
}

namespace qel::app {

struct PlayerPublishedState;
enum class StreamDescriptionKeyframePath : std::uint8_t;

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

  // ---- The pipeline the join starts ----
  virtual std::uint64_t startPlaybackPipeline(platform::Uuid attempt) = 0;
  virtual void applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy) = 0;
  virtual void startStatsTask(std::uint64_t generation, std::optional<platform::Uuid> attempt) = 0;

  // ---- What the join's receivers report to ----
  // A receiver's stream-description handler (see the view model's
  // makeStreamDescriptionHandler).
  virtual std::function<void(const transport::StreamMetadata&)> makeStreamDescriptionHandler(
      std::shared_ptr<platform::room::Room> room, std::string topic, std::uint64_t generation,
      std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
      std::function<void(std::string)> requestKeyframe) = 0;
  // Publishes one keyframe request on `topic`; nothing is retried.
  virtual asio::awaitable<void> publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                             std::string topic) = 0;
  // Any thread: the relay receiver's state, with its reconnect count.
  virtual void handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                          std::optional<platform::Uuid> attempt, std::int64_t reconnects) = 0;
  // How decoder recovery asks the current receiver for a keyframe (none:
  // it asks nobody).
  virtual void setDecodeRecoveryKeyframeRequest(std::function<void()> request) = 0;
  virtual void handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                                      const std::optional<platform::Uuid>& attempt) = 0;
  virtual void handleAttemptTimecode(const color::TimecodeMessage& message,
                                     const std::optional<platform::Uuid>& attempt) = 0;

  // ---- The joined room's handlers ----
  virtual void enableConferencingIfAvailable() = 0;
  virtual void refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room,
                                            const platform::Uuid& attempt) = 0;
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
  virtual void invalidatePipelineGeneration() = 0;
  // The renderer shows no picture (nothing without a renderer).
  virtual void resetPresentation() = 0;
  virtual void refreshTimecodeExpiry() = 0;
  virtual void releasePlaybackClock() = 0;
  virtual void cancelStatsTask() = 0;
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
