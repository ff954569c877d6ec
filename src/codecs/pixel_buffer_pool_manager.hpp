// Pooled pixel buffers of any size and format: one PixelBufferPool per
// (width, height, pixel format), made on the first request for it.
//
// Streams repeat their geometry frame after frame, so after the first
// picture a request only takes an idle buffer from its pool. Pools are
// bounded in number: when an insert takes the map past `maxPools`, the least
// recently used pools are dropped; a memory-pressure warning does the same
// and a critical event drops every pool. (Trimming on insert matters on
// Linux, where pressure events may never come.) Buffers already handed out
// stay with their holders: a dropped pool's buffers are freed when released.
//
// Each pool starts with `buffersPerPool` buffers and grows on demand up to a
// hard bound (`maxBuffersPerPool`), past which requests fail: a pipeline that
// holds every buffer is leaking or stalled, and must not take all memory.
//
// Threads: any thread may call any member. `mutex_` guards `pools_` and the
// access tick and is held only for map lookups and updates, never while a
// pool or buffer is made or freed. Pressure events arrive on the pressure
// source's thread and take the same lock; the handler holds the manager
// weakly, so an event after the manager is gone does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "codecs/memory_pressure_source.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_pool.hpp"

namespace qel::codecs {

class PixelBufferPoolManager : public std::enable_shared_from_this<PixelBufferPoolManager> {
 public:
  struct PoolKey {
    std::int64_t width = 0;
    std::int64_t height = 0;
    platform::FourCharCode pixelFormat = 0;

    friend auto operator<=>(const PoolKey& a, const PoolKey& b) {
      return std::tie(a.width, a.height, a.pixelFormat) <=> std::tie(b.width, b.height, b.pixelFormat);
    }
    bool operator==(const PoolKey&) const = default;
  };

  struct PoolInfo {
    std::shared_ptr<platform::PixelBufferPool> pool;
    std::uint64_t lastAccessTick = 0;  // the manager's request counter at the last request (or insertion)
    std::int64_t allocatedCount = 0;   // requests served, counting the one that made the pool
  };

  static constexpr std::size_t kDefaultMaxBuffersPerPool = 32;

  // `buffersPerPool` below 0 counts as 0; `maxPools` below 0 as 0.
  // `pressure` null means no pressure events (trimming on insert only).
  static std::shared_ptr<PixelBufferPoolManager> create(int buffersPerPool, int maxPools,
                                                        std::shared_ptr<MemoryPressureSource> pressure,
                                                        std::size_t maxBuffersPerPool = kDefaultMaxBuffersPerPool);

  // The process-wide manager: 6 buffers per pool, 10 pools, the kernel's
  // pressure source where there is one. Made on first use.
  static const std::shared_ptr<PixelBufferPoolManager>& shared();

  // A buffer from the pool for this key (made and filled with its minimum on
  // first use), or null when the pool cannot be made (unknown format, bad
  // size) or is exhausted.
  std::shared_ptr<platform::PixelBuffer> makePixelBuffer(std::int64_t width, std::int64_t height,
                                                         platform::FourCharCode pixelFormat);

  void removeAllPools();

  // What a pressure event does: warning trims to `maxPools`, critical
  // empties the map. Also the hook through which tools simulate an event.
  void handleMemoryPressure(MemoryPressureLevel level);

  int buffersPerPool() const { return buffersPerPool_; }
  int maxPools() const { return maxPools_; }
  std::size_t poolCount() const;
  std::optional<PoolInfo> poolInfo(const PoolKey& key) const;
  std::vector<PoolKey> poolKeys() const;

  // Public for make_shared only; use create().
  struct Token {};
  PixelBufferPoolManager(Token, int buffersPerPool, int maxPools, std::size_t maxBuffersPerPool,
                         std::shared_ptr<MemoryPressureSource> pressure);

 private:
  using PoolMap = std::map<PoolKey, PoolInfo>;

  std::shared_ptr<platform::PixelBufferPool> createPool(const PoolKey& key) const;
  void startMemoryPressureMonitoring();
  // Moves the least recently used pools past maxPools_ into `evicted`.
  void evictLeastRecentlyUsedPools(std::vector<std::shared_ptr<platform::PixelBufferPool>>& evicted);

  const int buffersPerPool_;
  const int maxPools_;
  const std::size_t maxBuffersPerPool_;
  const std::shared_ptr<MemoryPressureSource> pressure_;

  mutable std::mutex mutex_;
  // The following fields are guarded by mutex_.
  PoolMap pools_;
  std::uint64_t tick_ = 0;  // one more for every request and insertion
};

}  // namespace qel::codecs
