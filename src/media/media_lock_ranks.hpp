// Lock ranks of the media module's objects, for platform::OrderedMutex.
//
// The order is: a caller's own locks, then the video presenter's gate and
// state, then the playout buffer's or the external playout's, then the
// playback clock's. The presenter hands pictures to the playout objects and
// the renderer inside its gate; both playout objects read the clock while
// holding their own lock, so the clock ranks above them.
// Debug builds abort on a lock taken against this order.
#pragma once

#include "media/scopes/scope_lock_ranks.hpp"

namespace qel::media::lock_rank {

inline constexpr int kVideoPresenterGate = 925;
inline constexpr int kVideoPresenterState = 1004;
inline constexpr int kVideoPlayoutBuffer = 1010;
inline constexpr int kExternalVideoPlayout = 1020;
inline constexpr int kMediaPlaybackClock = 1050;

// The video renderer: a presenter holds the drawable lock for its attempt,
// the render lock inside it, and the buffer lock innermost, so submit()
// (under a caller's lower-ranked lock) never waits on a draw.
inline constexpr int kRendererDrawable = 1300;
inline constexpr int kRendererRender = 1310;
inline constexpr int kRendererPipelineState = 1320;
inline constexpr int kRendererScopeState = 1330;
inline constexpr int kRendererBuffer = 1390;
// kScopeEngine = 1395 (media/scopes/scope_lock_ranks.hpp): the scope
// engine's one lock, a leaf taken under the drawable and render locks.

}  // namespace qel::media::lock_rank
