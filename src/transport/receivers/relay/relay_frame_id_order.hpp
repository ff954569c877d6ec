// Ordering of relay video frame ids.
//
// Frame ids are unsigned 32-bit and wrap, so "earlier" is decided on the
// difference of two ids read as a signed 32-bit integer, never by a plain
// comparison: 0 follows 4294967295. Two ids exactly 2^31 apart precede
// neither way, yet each is "at or before" the other; the buffers that drop
// frames "through" an id rely on that asymmetry staying as it is.
//
// Threads: pure functions.
#pragma once

#include <cstdint>

namespace qel::transport {

// b − a modulo 2^32, read as signed (conversion to a narrower signed type is
// modular since C++20).
constexpr std::int32_t relayFrameIdDistance(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(b - a);
}

// True when `a` comes strictly before `b`.
constexpr bool relayFrameIdPrecedes(std::uint32_t a, std::uint32_t b) { return relayFrameIdDistance(a, b) > 0; }

// True when `a` is `b` or comes before it (a − b negative).
constexpr bool relayFrameIdAtOrBefore(std::uint32_t a, std::uint32_t b) {
  return a == b || relayFrameIdDistance(b, a) < 0;
}

// True when `a` comes strictly after `b`.
constexpr bool relayFrameIdIsNewer(std::uint32_t a, std::uint32_t b) { return relayFrameIdDistance(b, a) > 0; }

// The id that follows `id`.
constexpr std::uint32_t relayFrameIdNext(std::uint32_t id) { return id + 1u; }

}  // namespace qel::transport
