// Small atomic helpers for the queue statistics.
#pragma once

#include <atomic>
#include <cstdint>

namespace qel::native::detail {

// Raises `gauge` to `value` if larger; concurrent raisers never lower it.
inline void raiseTo(std::atomic<std::uint64_t>& gauge, std::uint64_t value) {
  auto current = gauge.load(std::memory_order_relaxed);
  while (current < value && !gauge.compare_exchange_weak(current, value, std::memory_order_relaxed)) {}
}

// Subtracts `amount`, stopping at 0 rather than wrapping.
inline void saturatingSubtract(std::atomic<std::uint64_t>& gauge, std::uint64_t amount) {
  auto current = gauge.load(std::memory_order_relaxed);
  while (!gauge.compare_exchange_weak(current, current > amount ? current - amount : 0, std::memory_order_relaxed)) {}
}

inline void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  if (amount != 0) counter.fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace qel::native::detail
