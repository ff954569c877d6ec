// Builds PlayerUiState snapshots on the view model's loop and hands them to
// a sink (the GUI thread's bridge): each one a copy of the published fields
// and of what the main loop derives, so the window never reads the model.
//
// The view model announces every change before it happens
// (objectWillChange), so a build is posted behind it rather than run at
// once; every announcement until that build runs is folded into it. A burst
// of changes within one turn of the loop thus makes one snapshot, and the
// snapshots that reach the sink are numbered 1, 2, 3... in order. The scope
// store's notices post a build the same way.
//
// The view model and the edit record are held weakly: a build that runs
// after either has gone does nothing.
//
// Threads: made, used and destroyed on the view model's loop; the sink runs
// there too.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/window/player_ui_state.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::app {

class PlayerViewModel;
struct PlayerEditRecord;

class PlayerUiStatePublisher : public std::enable_shared_from_this<PlayerUiStatePublisher> {
 public:
  using Sink = PlayerUiStateSink;

  // Starts listening and posts the first build, so the window has a
  // snapshot without waiting for a change.
  static std::shared_ptr<PlayerUiStatePublisher> create(const std::shared_ptr<PlayerViewModel>& model,
                                                        std::shared_ptr<const PlayerEditRecord> edits, Sink sink);
  PlayerUiStatePublisher(const PlayerUiStatePublisher&) = delete;
  PlayerUiStatePublisher& operator=(const PlayerUiStatePublisher&) = delete;

  // Asks for a build (as a change would). Edits applied by intents call it:
  // a text equal to the model's sends no change, yet its edit number must
  // still come back to the field.
  void schedule();
  std::uint64_t lastNumber() const { return lastNumber_; }

 private:
  struct Token {};

 public:
  PlayerUiStatePublisher(Token, const std::shared_ptr<PlayerViewModel>& model,
                         std::shared_ptr<const PlayerEditRecord> edits, Sink sink);

 private:
  void build();

  std::weak_ptr<PlayerViewModel> model_;
  std::weak_ptr<const PlayerEditRecord> edits_;
  Sink sink_;
  bool buildPending_ = false;
  std::uint64_t lastNumber_ = 0;
  std::vector<platform::Subscription> subscriptions_;
  // Keeps the drawing's lists between its changes; used while the model lives.
  std::unique_ptr<DrawingViewStateSource> drawing_;
};

}  // namespace qel::app
