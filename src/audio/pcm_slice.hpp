// A sub-range of a shared PCM buffer: trimming and splitting audio move its
// bounds instead of copying samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/shared_bytes.hpp"

namespace qel::audio {

struct PcmSlice {
  core::SharedBytes bytes{};
  std::size_t offset = 0;
  std::size_t size = 0;

  static PcmSlice whole(core::SharedBytes data) {
    const std::size_t count = core::byteCount(data);
    return {std::move(data), 0, count};
  }

  std::span<const std::uint8_t> view() const { return core::bytesOf(bytes).subspan(offset, size); }
  // Drops `count` bytes from the front (at most all of them).
  void dropFront(std::size_t count) {
    if (count > size) count = size;
    offset += count;
    size -= count;
  }
};

}  // namespace qel::audio
