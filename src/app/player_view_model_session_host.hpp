// The session's way back to the view model: the published state, the parts
// of playback the view model still owns and the call's audio. A reference is
// enough: the view model lets the session go before it lets this go, and
// every hop of the session holds the view model while it runs.
#pragma once

#include "app/player_view_model_internal.hpp"
#include "app/session/player_session_host.hpp"

namespace qel::app {

// Implements the session's host interface as a nested class, which gives it access to the view
// model's non-public members such as the renderer. The session sees only the abstract base, so a
// new need of the session has to be added there first and then overridden here.
class PlayerViewModel::SessionHost final : public PlayerSessionHost {
 public:
  // Only binds the reference and calls nothing on the model, so a host can be created while the
  // view model is still being built.
  explicit SessionHost(PlayerViewModel& model) : model_(model) {}

  PlayerPublishedState& published() override;
  // Returns a reference to the field in the main state, not a copy: it shows later changes to the
  // sink and is valid only as long as the view model.
  const std::shared_ptr<core::QELBenchTraceSink>& benchTraceSink() const override;
  std::string persistentInstallID() override;
  bool isCurrentPipelineAttempt(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) override;
  CodecCapabilitiesPublisher codecCapabilitiesPublisher() const override;
  void setRelayPlace(std::optional<std::string> place) override;

  void applyRendererColorSettings() override;
  // Stores the clock and records the queue's drop counts as the baseline of the new pipeline;
  // releasePlaybackClock lets the clock go again.
  void notePipelineStart(std::shared_ptr<media::MediaPlaybackClock> clock) override;
  void admitAudioPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                          std::uint64_t audioRevision) override;
  // Starts the link and then keeps it; stopDisplayLink is its counterpart and may also be called
  // when no link was started.
  void startDisplayLink(std::shared_ptr<media::DisplayLinkProvider> displayLink) override;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> acceptStreamMetadataRevision(
      std::uint64_t generation, const std::optional<platform::Uuid>& attempt) override;
  void updateScopeSignal(const transport::ColorConfig& color, std::int64_t bitDepth) override;
  void resetTimecodeDisplay(std::uint64_t generation, std::optional<platform::Uuid> attempt) override;
  void publishStreamLabels(std::uint64_t streamRevision, std::uint64_t generation,
                           std::optional<platform::Uuid> attempt, std::uint64_t audioRevision, StreamVideoLabels video,
                           StreamAudioLabels audio) override;

  // The function replaces the one stored before and stays in the main state, so whatever it
  // captures lives until it is replaced or the state goes.
  void setDecodeRecoveryKeyframeRequest(std::function<void()> request) override;
  void publishTimecodeDisplay(std::string text) override;
  std::uint64_t presentedFrameTotal() const override;
  void applyStatsStep(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                      const StatsStepResult& step) override;

  void enableConferencingIfAvailable() override;
  void handleRemoteMuteRequest(std::string requesterIdentity, std::string requesterName,
                               std::weak_ptr<platform::room::Room> room, std::uint64_t generation,
                               platform::Uuid attempt) override;

  // Hands the gate the room, the joined state and the callback in one call; setCallAudioJoined can
  // change the joined state afterwards without passing the room again.
  void configureCallAudio(const std::shared_ptr<platform::room::Room>& room, bool joined,
                          std::function<void(const std::shared_ptr<platform::room::Room>&)> lost) override;
  void setCallAudioJoined(bool joined) override;
  void detachCallAudio() override;
  void showCallNotice(std::string title, std::string message, bool opensSettings) override;

  void resetPresentation() override;
  void refreshTimecodeExpiry() override;
  void releasePlaybackClock() override;
  void stopDisplayLink() override;
  void tearDownAudioPipeline() override;

  void clearDiagnosticsDecodedFormat() override;
  void clearDiagnosticReportTime() override;
  void resetScopeSignal() override;

 private:
  // Not owned and never null. Being a reference, it ties a host to one view model for good, and
  // the class cannot be assigned.
  PlayerViewModel& model_;
};

}  // namespace qel::app
