// The scope engine's lock rank, in the media table (media_lock_ranks.hpp,
// which includes this file; it lives here so the engine needs nothing from
// the folder above it).
#pragma once

namespace qel::media::lock_rank {

// The scope engine's one lock: the renderer calls into the engine under its
// drawable and render locks, above its buffer lock (1390) and below the view
// model's scope lock (1400); the engine takes nothing under it.
inline constexpr int kScopeEngine = 1395;

}  // namespace qel::media::lock_rank
