// What the window asks of the player. Every call is posted to the view
// model's loop, holding the view model weakly: an intent that arrives after
// it has gone does nothing. The window never changes its own copy of the
// state; the change comes back in the next snapshot.
//
// A toggle inverts the value the view model holds when the intent runs, not
// the window's copy, so two quick toggles land where they started even when
// no snapshot came between them. Text setters carry the field's edit number,
// which is recorded before the value is set and comes back on the field's
// next snapshot (ui::TextEditGate decides on the GUI thread).
//
// Threads: any thread (the GUI thread in the program); the work runs on the
// view model's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/conference/chat_intents.hpp"
#include "app/conference/drawing_intents.hpp"
#include "app/conference/session_review_intents.hpp"
#include "app/base/player_published_state.hpp"
#include "platform/data/uuid.hpp"
#include "ui/core/kit/text_binding.hpp"

namespace qel::platform {
class PresentationLayer;
class RunLoop;
}

namespace qel::app {

class PlayerScopeStore;
class PlayerViewModel;
class PlayerUiStatePublisher;
struct PlayerEditRecord;

class PlayerIntents {
 public:
  // `edits` is written on the loop only; `publisher` may be none.
  PlayerIntents(const std::shared_ptr<PlayerViewModel>& model, std::shared_ptr<PlayerEditRecord> edits,
                std::weak_ptr<PlayerUiStatePublisher> publisher);

  // Any operation of the view model, run on its loop. For the program's
  // wiring and the tests: the window's views ask through the members below.
  void perform(std::function<void(PlayerViewModel&)> operation) const;
  // Any edit of the scope store, run on the loop (the scope views' menus,
  // wheel steps, reset buttons and the pop-out's close).
  void performOnScopes(std::function<void(PlayerScopeStore&)> operation) const;

  template <class T>
  void set(Pub<T> PlayerPublishedState::*field, T value) const {
    perform([field, value = std::move(value)](PlayerViewModel& model) mutable {
      (publishedOf(model).*field).set(std::move(value));
    });
  }
  void toggle(Pub<bool> PlayerPublishedState::*field) const;

  void setRoomKey(ui::EditedText value) const;
  void setStreamCode(ui::EditedText value) const;
  void setRoomPassword(ui::EditedText value) const;
  void setNdiOutputName(ui::EditedText value) const;

  // Asks for a snapshot built after every intent posted so far; it (and
  // every later one) carries the returned ticket or a greater one in
  // `snapshotRequest`. Tickets rise across all copies of these intents.
  std::uint64_t requestSnapshot() const;

  void connect() const;
  void disconnect() const;

  // The call: each starts one task on the loop that awaits the view
  // model's operation; the result comes back in the published flags.
  void toggleMicrophone() const;
  void toggleCamera() const;
  void toggleScreenShare() const;
  // The toolbar's Scopes button, as one step on the loop: the scope store's
  // `enabled` inverted; switching off ends any pop-out without remembering
  // it and then saves (the store's own hook for `enabled` does both).
  void toggleScopes() const;
  // A participant tile's pin button: the id leaves the pinned set when in
  // it, else joins it (decided on the loop, like a toggle).
  void togglePin(std::string participantId) const;
  // The call's layout moves on to the next mode of the model's current one.
  void advanceLayoutMode() const;
  // A participant tile's mute button: session control asks that participant
  // to mute (sent only when the local participant is a moderator).
  void requestMute(std::string identity) const;
  // Leaves a saved frame note for the shared session.
  void clearSelectedNote() const;

  // The settings panes: each calls the view model's operation of that name.
  void setRequestedAudioDelay(double milliseconds) const;
  void setSpeakerRoute(audio::AudioChannelRoute route) const;
  void setProgrammeAudioMuted(bool muted) const;
  void setColorSourceOverride(media::PlayerColorSourceOverride sourceOverride) const;
  void setInputDataLevels(color::InputDataLevels levels) const;
  void setOutputColorTarget(PlayerOutputColorTarget target) const;
  // The look-up table. The chosen file goes as its path, opened by the view
  // model's parser alone.
  void loadLUT(std::filesystem::path path) const;
  void setLUTEnabled(bool enabled) const;
  void setLUTScope(PlayerLUTScope scope) const;
  void clearLUT() const;
  // Looks for the network video runtime again (the NDI output's disclosure).
  void refreshNDIRuntime() const;
  // The output panes. Stopping either output or the test signal and the NDI
  // switch reach the view model's operations. The view model has no
  // operations yet for the card's device, format, connection, HDR and
  // refresh choices or for starting the card output or the test signal:
  // those requests reach the loop and change nothing.
  void selectDeckLinkDevice(std::int64_t index) const;
  void enableDeckLinkOutput() const;
  void stopDeckLinkOutput() const;
  void selectDisplayMode(std::int64_t index) const;
  void selectPixelFormat(std::int32_t format) const;
  void selectVideoConnection(std::int64_t connection) const;
  void enableDeckLinkAutoConfig() const;
  void setDeckLinkHDREnabled(bool enabled) const;
  void refreshDeckLinkDevices() const;
  void startOutputTest() const;
  // The test's pattern, audio or HDR choice; a running test restarts with it.
  void configureOutputTest(std::optional<capture::OutputTestPattern> pattern,
                           std::optional<capture::OutputTestAudio> audio,
                           std::optional<capture::OutputTestHDR> hdr) const;
  void stopOutputTest() const;
  void applyNDIOutputEnabled() const;
  void stopNDIOutput() const;

  // The window's video surface: its layer (the colour settings reach a new
  // one), the display it is on, and whether the picture is a held still.
  void attachGpuLayer(std::shared_ptr<platform::PresentationLayer> layer) const;
  void presentationDisplayChanged(std::uint32_t displayID) const;
  void setScopeFeedShowingStill(bool showingStill) const;
  // Returning to the application: a credential refresh waiting for its
  // moment runs now.
  void cancelRefreshSleep() const;

  // The chat panel's requests, each run on the chat service on the loop.
  // The draft's edit number is recorded as the other text fields' are.
  ChatIntents chat() const;
  // The drawing canvas's and toolbar's requests, each run on the drawing
  // sync service on the loop.
  DrawingIntents drawing() const;
  // The review status bar's requests, each run on the review controller on
  // the loop.
  SessionReviewIntents sessionReview() const;

  // The scope store's pop-out.
  void beginPopOut(platform::Uuid owner) const;
  void endPopOut(bool rememberPoppedOut) const;
  void setPopOutVisible(bool visible) const;

 private:
  static PlayerPublishedState& publishedOf(PlayerViewModel& model);
  void setText(Pub<std::string> PlayerPublishedState::*field, std::uint64_t PlayerEditRecord::*edit,
               ui::EditedText value) const;

  std::weak_ptr<PlayerViewModel> model_;
  std::shared_ptr<platform::RunLoop> loop_;
  std::shared_ptr<PlayerEditRecord> edits_;
  std::weak_ptr<PlayerUiStatePublisher> publisher_;
  std::shared_ptr<std::atomic<std::uint64_t>> lastTicket_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace qel::app
