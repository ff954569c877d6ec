// The player's external outputs as one object: the output test signal, the
// NDI output and the LUT grading so far; the DeckLink control follows the
// same road out of the view model.
//
// Threads: the main loop for every method here unless marked (its own
// main-only fields abort debug builds when reached from another one); the
// deliveries and the grading run on the external playouts' queues. It publishes through
// `PlayerPublisher` and never includes the view model.
// Locks: the NDI output state (rank 960) is taken after the video state
// (950) is, never before; the LUT settings take the DeckLink output state
// (940) and then the video state, as the DeckLink frame path does. No card or
// runtime call runs under any of them; grading runs with none held.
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
#include "app/outputs/player_ndi_output_state.hpp"
#include "capture/output_test_audio.hpp"
#include "capture/output_test_hdr.hpp"
#include "capture/output_test_pattern.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/runtime/task.hpp"

namespace qel::capture {
class OutputTestGenerator;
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

struct PlayerDeckLinkOutputState;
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
    // The DeckLink output state (rank 940), until its control moves here:
    // the LUT is refused while the card carries 10-bit RGB.
    Guarded<PlayerDeckLinkOutputState>& deckLink;
    // One table for the preview and the outputs: the renderer draws with
    // the grader's table.
    media::NativePlaybackOutputGrader& grader;
  };

  static std::shared_ptr<PlayerOutputs> create(Links links);
  PlayerOutputs(const PlayerOutputs&) = delete;
  PlayerOutputs& operator=(const PlayerOutputs&) = delete;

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
  // The LUT conflict test: a running DeckLink output carries 10-bit RGB
  // (takes the DeckLink output lock alone), and its use for a scope.
  bool deckLinkOutputCarriesRGB10();
  bool lutConflictsWithDeckLinkOutput(PlayerLUTScope scope);

  Links links_;
  Guarded<PlayerNdiOutputState> ndi_;
  std::function<void()> ndiPreparationProbe_;
  // Main loop only.
  std::shared_ptr<capture::OutputTestGenerator> outputTestGenerator_;
  TaskHandle outputTestStatsTask_;
};

}  // namespace qel::app
