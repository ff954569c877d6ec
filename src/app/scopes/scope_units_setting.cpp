/*
 * Keeps the latest tag from the frame and from the signalled mode, and calls the row once both
 * have been heard and the choice between them differs from the last one.
 */
#include "app/scopes/scope_units_setting.hpp"

namespace qel::app {

using color::ScopeTransferTag;

std::optional<ScopeTransferTag> ScopeUnitsSetting::frameTag(const std::optional<color::VideoScopeFrame>& frame) {
  if (!frame || !frame->signal) return std::nullopt;
  using Kind = color::VideoScopeSignal::Transfer::Kind;
  const auto& transfer = frame->signal->transfer;
  switch (transfer.kind) {
    case Kind::pq: return ScopeTransferTag::pq;
    case Kind::hlg: return ScopeTransferTag::hlg;
    case Kind::gamma: break;
  }
  return transfer.exponent > 2.5 ? ScopeTransferTag::gamma26 : ScopeTransferTag::gamma24;
}

void ScopeUnitsSetting::frameChanged(const std::optional<color::VideoScopeFrame>& frame) {
  frameTag_ = frameTag(frame);
  publish();
}

void ScopeUnitsSetting::signalChanged(const std::optional<color::ScopeSignalMode>& signal) {
  // A signal without a transfer still counts as heard: the outer optional is filled, the inner one
  // is empty.
  modeTag_ = signal ? signal->transfer : std::nullopt;
  publish();
}

void ScopeUnitsSetting::update(const PlayerScopeFeed::Snapshot& snapshot) {
  // Stored without publishing, so the row never sees the new frame paired with the old signal.
  frameTag_ = frameTag(snapshot.frame);
  signalChanged(snapshot.signal);
}

void ScopeUnitsSetting::publish() {
  if (!frameTag_ || !modeTag_) return;
  const std::optional<ScopeTransferTag> result = *frameTag_ ? *frameTag_ : *modeTag_;
  // `published_` lets a first result of none through, though it equals the initial `current_`.
  if (published_ && result == current_) return;
  published_ = true;
  current_ = result;
  if (row_) row_(current_);
}

}  // namespace qel::app
