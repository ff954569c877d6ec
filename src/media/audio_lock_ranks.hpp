// Lock ranks of the audio player's objects, for platform::OrderedMutex.
// The ring's lock is the innermost the player takes; the playback clock's
// (kMediaPlaybackClock) is never taken while it is held.
#pragma once

namespace qel::media::lock_rank {

inline constexpr int kAudioRingBuffer = 1200;

}  // namespace qel::media::lock_rank
