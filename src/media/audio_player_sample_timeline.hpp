// Places every written packet on a frame-exact media timeline: how much
// silence goes before it, how much of its head repeats audio already queued,
// and when the timestamps jumped so far that playback must start over.
// Also the generation that names the player's current graph and run.
//
// Threads: plain values, owned by the audio player's state queue.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/media/media_time.hpp"

namespace qel::media {

struct AudioPlayerGraphGeneration {
  std::uint64_t value = 0;

  // Wraps.
  void increment() { ++value; }
  friend bool operator==(const AudioPlayerGraphGeneration&, const AudioPlayerGraphGeneration&) = default;
};

struct AudioPlayerSampleTimeline {
  struct Placement {
    std::int64_t gapFrames = 0;
    std::int64_t overlapFrames = 0;
    bool didReset = false;
    friend bool operator==(const Placement&, const Placement&) = default;
  };

  std::optional<platform::MediaTime> origin;
  std::optional<platform::MediaTime> previousPacketPTS;
  std::optional<platform::MediaTime> packetEnd;
  std::int64_t queuedEnd = 0;

  // None (and nothing changed) for a non-numeric timestamp, fewer than one
  // frame, or a rate outside 1 to 2147483647.
  std::optional<Placement> place(const platform::MediaTime& presentationTime, std::int64_t frames,
                                 std::int64_t sampleRate);
};

}  // namespace qel::media
