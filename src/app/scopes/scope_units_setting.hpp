// Which transfer the scope units row is offered for: the signal on screen.
//
// The measured frame's own signal wins, since it is what the scopes drew;
// until a frame carries one, the stream's signalled transfer stands in. The
// row is called again only when that answer changes, so a feed that
// publishes the same tag on every picture does not rebuild it.
//
// Threads: the interface thread, fed from the feed's snapshots.
#pragma once

#include <functional>
#include <optional>

#include "app/scopes/player_scope_feed.hpp"
#include "color/scopes/scope_transfer_tag.hpp"

namespace qel::app {

class ScopeUnitsSetting {
 public:
  using Row = std::function<void(std::optional<color::ScopeTransferTag>)>;

  explicit ScopeUnitsSetting(Row row) : row_(std::move(row)) {}

  // Each published value of the feed's `frame` and `signal`.
  void frameChanged(const std::optional<color::VideoScopeFrame>& frame);
  void signalChanged(const std::optional<color::ScopeSignalMode>& signal);
  // Both at once, from one snapshot: one result, not two.
  void update(const PlayerScopeFeed::Snapshot& snapshot);

  // The tag the row was last called with; none before the first.
  std::optional<color::ScopeTransferTag> current() const { return current_; }

  // PQ and HLG as they are; a gamma above 2.5 reads as 2.6, any other as
  // 2.4. None without a frame or without its signal.
  static std::optional<color::ScopeTransferTag> frameTag(const std::optional<color::VideoScopeFrame>& frame);

 private:
  void publish();

  Row row_;
  // Results start once both streams have been heard.
  std::optional<std::optional<color::ScopeTransferTag>> frameTag_;
  std::optional<std::optional<color::ScopeTransferTag>> modeTag_;
  std::optional<color::ScopeTransferTag> current_;
  bool published_ = false;
};

}  // namespace qel::app
