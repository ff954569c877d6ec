// The session's way back to the view model: the published state, the parts
// of playback the view model still owns and the call's audio. A reference is
// enough: the view model lets the session go before it lets this go, and
// every hop of the session holds the view model while it runs.
#pragma once

#include "app/player_view_model_internal.hpp"
#include "app/session/player_session_host.hpp"

namespace qel::app {

class PlayerViewModel::SessionHost final : public PlayerSessionHost {
 public:
  explicit SessionHost(PlayerViewModel& model) : model_(model) {}

  PlayerPublishedState& published() override;
  const std::shared_ptr<core::QELBenchTraceSink>& benchTraceSink() const override;
  std::string persistentInstallID() override;
  bool isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) override;
  CodecCapabilitiesPublisher codecCapabilitiesPublisher() const override;
  void setRelayPlace(std::optional<std::string> place) override;

  std::uint64_t startPlaybackPipeline(platform::Uuid attempt) override;
  void applyWatermarkPolicy(const core::ViewerWatermarkPolicy& policy) override;
  void startStatsTask(std::uint64_t generation, std::optional<platform::Uuid> attempt) override;

  std::function<void(const transport::StreamMetadata&)> makeStreamDescriptionHandler(
      std::shared_ptr<platform::room::Room> room, std::string topic, std::uint64_t generation,
      std::optional<platform::Uuid> attempt, StreamDescriptionKeyframePath path,
      std::function<void(std::string)> requestKeyframe) override;
  asio::awaitable<void> publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                     std::string topic) override;
  void handleRelayConnectionState(transport::QUICRelayReceiverState state, std::uint64_t generation,
                                  std::optional<platform::Uuid> attempt, std::int64_t reconnects) override;
  void setDecodeRecoveryKeyframeRequest(std::function<void()> request) override;
  void handleReceiverTimecode(const color::TimecodeMessage& message, std::uint64_t generation,
                              const std::optional<platform::Uuid>& attempt) override;
  void handleAttemptTimecode(const color::TimecodeMessage& message,
                             const std::optional<platform::Uuid>& attempt) override;

  void enableConferencingIfAvailable() override;
  void refreshDataPublishPermission(const std::weak_ptr<platform::room::Room>& room,
                                    const platform::Uuid& attempt) override;
  void handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                               std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                               platform::Uuid attempt) override;

  void configureCallAudio(const std::shared_ptr<platform::room::Room>& room, bool joined,
                          std::function<void(const std::shared_ptr<platform::room::Room>&)> lost) override;
  void setCallAudioJoined(bool joined) override;
  void detachCallAudio() override;
  void showCallNotice(std::string title, std::string message, bool opensSettings) override;

  void invalidatePipelineGeneration() override;
  void resetPresentation() override;
  void refreshTimecodeExpiry() override;
  void releasePlaybackClock() override;
  void cancelStatsTask() override;
  void stopDisplayLink() override;
  void tearDownAudioPipeline() override;

  void clearDiagnosticsDecodedFormat() override;
  void clearDiagnosticReportTime() override;
  void resetScopeSignal() override;

 private:
  PlayerViewModel& model_;
};

}  // namespace qel::app
