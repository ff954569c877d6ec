// The pause the sender leaves between the chunk packets of one frame, so a
// large frame leaves spread over part of its frame interval instead of in
// one burst that overflows a queue somewhere on the path.
#pragma once

#include <cstdint>

namespace qel::transport {

// The share of the frame interval the sender spreads a frame over.
inline constexpr double senderChunkPacingSpread = 0.6;
// The frame rate the sender paces by when its configured one is not a
// positive finite number.
inline constexpr double senderFallbackFrameRate = 25.0;

// 10^9 / frameRate × spread / chunkCount nanoseconds, truncated; 0 when
// chunkCount < 2 or frameRate is not a positive finite number. A negative or
// NaN spread gives 0 and a result beyond the range saturates, so no input
// leads to an undefined conversion. 25 fps, 10 chunks, spread 0.6:
// 2,400,000 ns.
std::uint64_t chunkPacingIntervalNanoseconds(std::int64_t chunkCount, double frameRate, double spread);

}  // namespace qel::transport
