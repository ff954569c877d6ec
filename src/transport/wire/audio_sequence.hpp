// Ordering of audio sequence numbers.
//
// Sequence numbers are unsigned 32-bit and wrap, so "later" cannot be a plain
// comparison: a stream that has run for a day at 50 packets a second is still
// far from the wrap, but a sender may start anywhere. A number is ahead of
// another when the forward distance from the other, modulo 2^32, is below
// 2^31, which is what reading the difference as signed 32-bit expresses.
#pragma once

#include <cstdint>

namespace qel::transport {

// The forward distance from `from` to `to`, modulo 2^32.
constexpr std::uint32_t audioSequenceDistance(std::uint32_t from, std::uint32_t to) { return to - from; }

// True when `a` equals `b` or follows it.
constexpr bool audioSequenceIsAhead(std::uint32_t a, std::uint32_t b) {
  // Conversion to a narrower signed type is modular since C++20.
  return static_cast<std::int32_t>(audioSequenceDistance(b, a)) >= 0;
}

// True when `a` follows `b` and is not `b` itself.
constexpr bool audioSequenceIsNewer(std::uint32_t a, std::uint32_t b) { return a != b && audioSequenceIsAhead(a, b); }

}  // namespace qel::transport
