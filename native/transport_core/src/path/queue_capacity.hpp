// The relay queue capacity the host asked for, made usable.
#pragma once

#include <cstddef>

namespace qel::native::transport_core {

inline constexpr std::size_t defaultQueueCapacity = 240;
inline constexpr std::size_t maxQueueCapacity = 4096;

// 0 (the host's "no preference") becomes 240; anything from 4096 up becomes
// 4096; the rest is kept.
std::size_t normalize_queue_capacity(std::size_t requested);

}  // namespace qel::native::transport_core
