// The playing time of a PCM payload, from the stream description's audio
// format. The receivers use it to date a PCM frame restored from redundancy,
// whose packet carries no timestamp of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "transport/description/stream_metadata.hpp"

namespace qel::transport {

// The duration in microseconds of `byteCount` bytes of interleaved PCM at
// this rate, channel count and sample width, rounded half away from zero.
// Nothing unless the rate is at least 1, the width a positive multiple of 8
// bits, the channel count positive, and the bytes at least one whole sample
// frame and a whole number of them. Whether the codec is PCM at all is for
// the caller (the stream description's audio block) to decide.
std::optional<std::uint64_t> pcmPacketDurationMicroseconds(std::int64_t sampleRate, std::int64_t channelCount,
                                                           std::int64_t bitsPerSample, std::size_t byteCount);

// The same for the stream description's audio block; nothing unless its
// codec is PCM. The receivers ask this with the byte count of a packet's
// redundant payload before falling back to their own frame duration.
std::optional<std::uint64_t> pcmPacketDurationMicroseconds(const AudioConfig& audio, std::size_t byteCount);

}  // namespace qel::transport
