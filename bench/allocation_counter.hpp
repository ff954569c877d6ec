// Counts every allocation the program makes through operator new, for the
// benchmarks that report allocations per frame or per delivery. It replaces
// the global operator new and delete, so exactly one file of a benchmark
// program includes it.
//
//   const auto before = bench::allocations.load();
//   deliver();
//   const auto made = bench::allocations.load() - before;
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qel::bench {

inline std::atomic<std::uint64_t> allocations{0};
// Set on a thread while its allocations are not the measured code's (a
// simulated card's own work).
inline thread_local bool allocationsUncounted = false;

}  // namespace qel::bench

void* operator new(std::size_t size) {
  if (!qel::bench::allocationsUncounted) qel::bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// GCC takes free() after an inlined operator new[] for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The array and nothrow forms of the standard library call these.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
