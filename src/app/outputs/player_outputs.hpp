// The player's external outputs as one object: the DeckLink output (its
// card, mode and format choice, start and stop, removal watch, frame path
// and sound), the output test signal, the NDI output and the LUT grading.
//
// Threads: the main loop for every method here unless marked (its own
// main-only fields abort debug builds when reached from another one); the
// deliveries and the grading run on the external playouts' queues. It
// publishes through `PlayerPublisher` and never includes the view model.
// Locks: the DeckLink output state (rank 940) is the outputs' own; the
// video state (950) may be taken briefly inside it, the audio state (930)
// never is (its figures come through the publisher first). The NDI output
// state (960) is taken after the video state, never before. The LUT
// settings take the DeckLink output state and then the video state, so a
// frame's schedule sees one setting. The card is called under the DeckLink
// output lock alone, with no view-model lock held, and no runtime, log or
// hop call runs under any of these locks; grading runs with none held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/base/guarded.hpp"
#include "app/base/player_output_options.hpp"
#include "app/outputs/output_grade.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_ndi_output_state.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/output_hdr_metadata.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "color/color_configuration.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/runtime/task.hpp"

namespace qel::capture {
class DeckLinkOutputDevice;
class OutputTestGenerator;
class QELDeckLinkDiscovery;
class QELNDISender;
}  // namespace qel::capture
namespace qel::color {
struct ManagedVideoProcessingError;
}
namespace qel::core {
struct CapturedAudioSamples;
struct ReviewFrameReference;
}  // namespace qel::core
namespace qel::media {
class ExternalVideoPlayout;
class NativePlaybackOutputGrader;
class VideoPresenter;
}  // namespace qel::media
namespace qel::platform {
class PixelBuffer;
}
namespace qel::app {

class DeckLinkOutputDiscoveryObserver;
class PlayerPublisher;
class PlayerRenderer;
struct PlayerRuntime;
struct PlayerVideoState;

// A frame prepared for NDI with the colour contract it now carries.
using PreparedNdiFrame = std::pair<std::shared_ptr<platform::PixelBuffer>, core::VideoColorContract>;

class PlayerOutputs final : public std::enable_shared_from_this<PlayerOutputs> {
 public:
  struct Links {
    PlayerPublisher& publisher;
    // The publisher's owner: a hop to the main loop holds it while it runs,
    // so the publisher outlives the hop.
    std::weak_ptr<const void> owner;
    const PlayerRuntime& runtime;
    // The test signal's pictures are shown in the player's own view too.
    std::shared_ptr<PlayerRenderer> renderer;
    media::VideoPresenter& presenter;
    // The pipeline and the colour settings the output paths copy for their
    // threads (the video road's state, rank 950).
    Guarded<PlayerVideoState>& video;
    // One table for the preview and the outputs: the renderer draws with
    // the grader's table.
    media::NativePlaybackOutputGrader& grader;
  };

  static std::shared_ptr<PlayerOutputs> create(Links links);
  PlayerOutputs(const PlayerOutputs&) = delete;
  PlayerOutputs& operator=(const PlayerOutputs&) = delete;

  // ---- DeckLink output control (player_outputs_deck_link.cpp) ----
  // The explicit choice of a start: a mode index and a pixel format.
  struct DeckLinkOutputChoice {
    std::int64_t modeIndex = -1;
    std::int32_t pixelFormat = 0;
  };
  // Re-reads the card list, keeping the running (or else the selected)
  // card by its identity.
  void refreshDeckLinkDevices();
  // Loads one card's modes and connectors; an index outside the list clears
  // the selection.
  void applyDeckLinkDeviceSelection(std::int64_t index);
  void selectDeckLinkDevice(std::int64_t index);
  void enableDeckLinkOutput();
  // The start sequence; every refusal shows its text and turns the switch
  // off. Without a choice the mode and format follow automatic
  // configuration; `previous` is carried over by a reconfiguration.
  void startDeckLinkOutput(std::optional<capture::DeckLinkVideoFormat> source,
                           std::optional<DeckLinkOutputChoice> choice,
                           std::optional<capture::DeckLinkOutputFormatState> previous);
  void restartDeckLinkOutput();
  // The programme's tap is taken off, the card is let go under the lock and
  // stopped after it (its stop waits for a delivery that may be waiting for
  // the lock), and the published status is cleared.
  void stopDeckLinkOutput();
  void selectDisplayMode(std::int64_t index);
  void selectPixelFormat(std::int32_t pixelFormat);
  void selectVideoConnection(std::int64_t connection);
  void enableDeckLinkAutoConfig();
  // Saved to the standard defaults; a running output takes it from its next
  // frame, without a restart.
  void setDeckLinkHDREnabled(bool enabled);
  // The removal watch of the running card.
  void startDeckLinkDiscovery(std::optional<capture::DeviceIdentity> identity);
  void stopDeckLinkDiscovery();
  bool isWatchingDeckLinkRemoval() const;
  // The programme's format as the review reference names it (25/1 without a
  // usable rate), read under the video state lock.
  std::optional<capture::DeckLinkVideoFormat> currentSourceVideoFormat();
  // Once a second: the card's counters, read under the lock and published
  // after it.
  void refreshDeckLinkOutputStats();
  // Whether the selected card, while its output is off, can show the
  // programme only in SDR (it takes no HDR metadata and the output colour
  // is HDR). Reads the published state.
  bool deckLinkOutputIsSDROnly() const;
  // The colour settings changed: the next frame problem is shown again.
  void resetDeckLinkVideoFailureReport();
  // Main loop: a DeckLink audio write failed on `output` for (generation,
  // attempt); shown while that is still the running card of the pipeline.
  void reportDeckLinkOutputError(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                 const std::shared_ptr<capture::DeckLinkOutputDevice>& output, std::string text);
  // Any thread, under its lock (rank 940): the card, its format state and
  // its sound.
  Guarded<PlayerDeckLinkOutputState>& deckLinkOutputState() { return deckLink_; }

  // The DeckLink format of the programme a review reference names; nothing
  // without a reference or with a size below 1.
  static std::optional<capture::DeckLinkVideoFormat> deckLinkSourceFormat(
      const std::optional<core::ReviewFrameReference>& reference, std::int32_t fallbackRateNumerator,
      std::optional<std::int64_t> bitDepth);
  // The colour a DeckLink frame leaves in for `target` (a LUT applied to the
  // outputs counts as Rec.709 SDR), before the format state limits it; the
  // range stays the frame's.
  static core::VideoColorContract deckLinkOutputContract(PlayerOutputColorTarget target,
                                                         const core::VideoColorContract& source);
  // "<mode> · <format> · <range>"; a transfer of nothing reads "SDR".
  static std::string deckLinkSignalSummaryText(const capture::QELDisplayMode& mode, std::int32_t pixelFormat,
                                               std::optional<color::TransferFunction> transfer);

  // ---- DeckLink frames and reconfiguration
  // (player_outputs_deck_link_frames.cpp) ----
  // The DeckLink playout's delivery, on its queue, bound at installation to
  // (generation, attempt): checked, observed by the format state, graded,
  // prepared and scheduled with the waiting audio.
  void deliverDeckLinkVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                 std::optional<core::ReviewFrameReference> reviewSource, std::uint64_t generation,
                                 std::optional<platform::Uuid> attempt);
  // Main loop: a frame-level problem of `device`'s run; `stop` ends the
  // output, `force` shows the text even after an earlier one.
  void reportDeckLinkVideoProblem(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                  std::shared_ptr<capture::DeckLinkOutputDevice> device, std::string message, bool stop,
                                  bool force);
  // Main loop: the stream's format changed under automatic configuration.
  void reconfigureDeckLinkForStreamChange(std::optional<capture::DeckLinkVideoFormat> previous,
                                          capture::DeckLinkVideoFormat newSource);
  void restartDeckLinkWithMode(capture::DeckLinkVideoFormat source, std::int64_t modeIndex, std::int32_t pixelFormat);
  // Main loop: restarts in place when the running card cannot take the
  // programme's audio any more.
  void restartDeckLinkForAudioChange();
  // Tests: runs on the DeckLink playout's queue right before a frame's card
  // calls, under the DeckLink output lock. Set before any frame arrives.
  void setDeckLinkSchedulingProbeForTesting(std::function<void()> probe);
  // Tests: whether a frame problem was already shown since the last change.
  void setDeckLinkVideoFailureReportedForTesting(bool reported);
  bool deckLinkVideoFailureReportedForTesting() const;

  // ---- External playouts (player_outputs_playouts.cpp) ----
  // Main loop: the DeckLink or NDI playout of the current pipeline on the
  // presenter, made again when an output starts. The playout replaced is
  // stopped after the video lock is let go.
  void installDeckLinkExternalPlayout();
  void installNDIExternalPlayout();

  // ---- The output test signal ----
  void startOutputTest();
  // Stores each choice given; a running test starts again with them.
  void configureOutputTest(std::optional<capture::OutputTestPattern> pattern,
                           std::optional<capture::OutputTestAudio> audio, std::optional<capture::OutputTestHDR> hdr);
  void stopOutputTest();
  void refreshOutputTestStats();
  const std::shared_ptr<capture::OutputTestGenerator>& outputTestGenerator() const;

  // ---- Look-up table and output grading ----
  // Main loop. A table meant for the outputs is refused while a 10-bit RGB
  // DeckLink output runs; a load that fails keeps the previous table.
  void loadLUT(const std::filesystem::path& path);
  void setLUTEnabled(bool enabled);
  void setLUTScope(PlayerLUTScope scope);
  void clearLUT();
  // Recomputes whether output frames are graded (from the three published
  // LUT values and the grader) and clears the failure flags.
  void applyLUTSettings();
  // The output paths' threads: the frame graded when the LUT reaches the
  // outputs. None for a stale pipeline, or after a failed grade when the
  // caller drops on failure; otherwise the input, ungraded. Takes the video
  // state lock briefly; grades with none held.
  std::optional<OutputGrade> gradeFrameForOutput(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                 bool dropOnFailure, std::uint64_t generation,
                                                 const std::optional<platform::Uuid>& attempt);
  // Any thread: shows `message` on the main loop, once per settings change
  // and only while (generation, attempt) is current.
  void reportOutputLUTFailure(std::string message, std::uint64_t generation, std::optional<platform::Uuid> attempt);

  // ---- NDI ----
  // Main loop: loads the runtime once and publishes whether it is there.
  void refreshNDIRuntime();
  // Main loop: the pane's switch turned on; nothing while it is on.
  void applyNDIOutputEnabled();
  void stopNDIOutput();
  // Main loop, once a second while NDI is on.
  void refreshNDIConnectionCount();
  // Any thread: a frame's colour could not be prepared; one message per
  // start and level choice.
  void reportNDIColourFailure(std::string description, std::uint64_t generation, std::optional<platform::Uuid> attempt);
  // The sender bound to (generation, attempt), or null. The caller holds
  // the NDI output lock and passes its state.
  static std::shared_ptr<capture::QELNDISender> ndiSenderForAttempt(const PlayerNdiOutputState& ndi,
                                                                    std::uint64_t generation,
                                                                    const std::optional<platform::Uuid>& attempt);
  // Any thread: the NDI playout when (generation, attempt) is the current
  // pipeline, else null. Takes the video state lock.
  std::shared_ptr<media::ExternalVideoPlayout> ndiPlayoutForAttempt(std::uint64_t generation,
                                                                    const std::optional<platform::Uuid>& attempt);
  // The NDI playout's deliveries, on its queues, bound at installation to
  // (generation, attempt).
  void deliverNDIVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                            std::optional<core::ReviewFrameReference> reviewSource, std::uint64_t generation,
                            std::optional<platform::Uuid> attempt);
  void deliverNDIAudio(core::CapturedAudioSamples samples, platform::MediaTime pts, std::uint64_t generation,
                       std::optional<platform::Uuid> attempt);
  // Tests: runs on the NDI delivery queue after each frame's colour was
  // prepared, before it is checked against the settings again.
  void setNdiPreparationProbeForTesting(std::function<void()> probe);
  Guarded<PlayerNdiOutputState>& ndiOutputState() { return ndi_; }
  // The frame to send as NDI in `target`'s colour (the target table of the
  // outputs) with the contract it carries, through the managed processor's
  // output preparation; its errors pass through. Any thread, no state.
  static std::expected<PreparedNdiFrame, color::ManagedVideoProcessingError> prepareNDIOutputFrame(
      const std::shared_ptr<platform::PixelBuffer>& buffer, PlayerOutputColorTarget target,
      std::optional<core::SignalRange> inputLevels, PlayerOutputDataLevels ndiLevels);
  // The <ndi_color_info .../> element describing `contract`.
  static std::string ndiColorInfo(const core::VideoColorContract& contract);

 private:
  using TaskHandle = std::optional<platform::Task<void>>;

  explicit PlayerOutputs(Links links);
  void assertOnMainLoop() const;
  void installExternalPlayout(bool ndi);
  // The LUT conflict test: a running DeckLink output carries 10-bit RGB
  // (takes the DeckLink output lock alone), and its use for a scope.
  bool deckLinkOutputCarriesRGB10();
  bool lutConflictsWithDeckLinkOutput(PlayerLUTScope scope);

  // One prepared frame on its way to the card.
  struct DeckLinkFrameToSchedule {
    std::shared_ptr<capture::DeckLinkOutputDevice> device;
    std::uint64_t generation = 0;
    std::optional<platform::Uuid> attempt;
    bool lutApplied = false;
    std::optional<core::SignalRange> rangeOverride;
    PlayerOutputColorTarget target = PlayerOutputColorTarget::matchSource;
    platform::MediaTime pts;
    std::shared_ptr<platform::PixelBuffer> buffer;
    core::VideoColorContract contract;
    const capture::OutputHDRMetadata* hdrMetadata = nullptr;
  };
  // What scheduling one frame left to do once the lock is let go: the log
  // lines, the main-loop reports and the card to stop.
  struct DeckLinkScheduleOutcome {
    std::optional<double> reanchoredAt;
    std::optional<std::string> audioFlushFailure;
    std::optional<std::string> rejected;
    std::optional<std::string> audioFailure;
    std::optional<std::string> startFailure;
  };
  // Places and schedules one frame and the waiting audio on the running
  // card, under the DeckLink output lock alone (`output` is its state).
  DeckLinkScheduleOutcome scheduleDeckLinkFrame(PlayerDeckLinkOutputState& output, const DeckLinkFrameToSchedule& frame,
                                                double audioOutputDelayMs);
  // Writes the outcome's logs and posts its reports, with no lock held.
  void finishDeckLinkSchedule(const DeckLinkFrameToSchedule& frame, DeckLinkScheduleOutcome outcome);
  // The main-loop hops of the frame output: dropped unless the outputs and
  // their owner live, (generation, attempt) is the current pipeline of the
  // active connection attempt and, with a device, it is still the running one.
  bool deckLinkHopIsCurrent(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                            const std::shared_ptr<capture::DeckLinkOutputDevice>& device);
  void postDeckLinkHop(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                       std::shared_ptr<capture::DeckLinkOutputDevice> device, std::function<void(PlayerOutputs&)> work);
  // The format state to restart with, already marked pending, when the card
  // cannot take `channels` of audio; nothing otherwise. Takes the lock.
  std::optional<capture::DeckLinkOutputFormatState> deckLinkStateNeedingAudioRestart(std::int64_t channels);
  // Under the lock: the running format state's pending restart is dropped.
  void clearDeckLinkRestartPending();

  Links links_;
  Guarded<PlayerDeckLinkOutputState> deckLink_;
  Guarded<PlayerNdiOutputState> ndi_;
  std::function<void()> ndiPreparationProbe_;
  // Main loop only.
  std::shared_ptr<capture::QELDeckLinkDiscovery> deckLinkDiscovery_;
  std::shared_ptr<DeckLinkOutputDiscoveryObserver> deckLinkDiscoveryObserver_;
  bool deckLinkVideoFailureReported_ = false;
  std::function<void()> deckLinkSchedulingProbe_;
  std::shared_ptr<capture::OutputTestGenerator> outputTestGenerator_;
  TaskHandle outputTestStatsTask_;
};

}  // namespace qel::app
