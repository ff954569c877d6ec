/*
 * Serves each buffer request from a pool looked up by size and format, creating the pool on a miss
 * and trimming the map after the insert. pools_ and tick_ change only under mutex_, and pools
 * leaving the map are first moved into a local that outlives the lock. Instances must be made by
 * create(), because monitoring needs a manager already owned by a shared_ptr.
 */
#include "codecs/pixel_buffer_pool_manager.hpp"

#include <algorithm>
#include <utility>

#include "platform/runtime/log.hpp"

namespace qel::codecs {

std::shared_ptr<PixelBufferPoolManager> PixelBufferPoolManager::create(int buffersPerPool, int maxPools,
                                                                       std::shared_ptr<MemoryPressureSource> pressure,
                                                                       std::size_t maxBuffersPerPool) {
  auto manager = std::make_shared<PixelBufferPoolManager>(Token{}, std::max(buffersPerPool, 0), std::max(maxPools, 0),
                                                          maxBuffersPerPool, std::move(pressure));
  manager->startMemoryPressureMonitoring();
  return manager;
}

const std::shared_ptr<PixelBufferPoolManager>& PixelBufferPoolManager::shared() {
  static const std::shared_ptr<PixelBufferPoolManager> instance = create(6, 10, makeSystemMemoryPressureSource());
  return instance;
}

// Expects counts already clamped by create(): a negative buffersPerPool would turn into a huge
// size_t here. The upper bound is raised to at least the minimum and at least 1, so 6 buffers with
// a bound of 4 give 6.
PixelBufferPoolManager::PixelBufferPoolManager(Token, int buffersPerPool, int maxPools, std::size_t maxBuffersPerPool,
                                               std::shared_ptr<MemoryPressureSource> pressure)
    : buffersPerPool_(buffersPerPool),
      maxPools_(maxPools),
      maxBuffersPerPool_(std::max<std::size_t>({maxBuffersPerPool, static_cast<std::size_t>(buffersPerPool), 1})),
      pressure_(std::move(pressure)) {
  // Named for the logs of the codecs module; the manager itself logs nothing.
  platform::logger("qel.codecs.buffer-pool");
}

std::shared_ptr<platform::PixelBuffer> PixelBufferPoolManager::makePixelBuffer(std::int64_t width, std::int64_t height,
                                                                               platform::FourCharCode pixelFormat) {
  const PoolKey key{width, height, pixelFormat};
  std::shared_ptr<platform::PixelBufferPool> pool;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = pools_.find(key); found != pools_.end()) {
      found->second.lastAccessTick = ++tick_;
      ++found->second.allocatedCount;
      // The copied shared_ptr keeps the pool alive if another thread evicts it before the buffer
      // is taken below.
      pool = found->second.pool;
    }
  }
  if (!pool) {
    // Made outside the lock: filling a pool with its minimum allocates
    // several pictures. Two threads may both get here for one key; the pool
    // inserted first wins and the other is dropped.
    auto created = createPool(key);
    // A key whose pool cannot be made is not stored, so the next request for it tries again.
    if (!created) return nullptr;
    std::vector<std::shared_ptr<platform::PixelBufferPool>> evicted;
    {
      const std::lock_guard lock(mutex_);
      // A pool another thread inserted meanwhile keeps its entry unchanged.
      auto [entry, inserted] = pools_.try_emplace(key, PoolInfo{created, ++tick_, 1});
      // Has to come before the eviction, which moves the pointer out of the entries it drops. With
      // maxPools 0 that includes the new entry, and this copy still serves the request.
      pool = entry->second.pool;
      if (inserted) evictLeastRecentlyUsedPools(evicted);
    }
    // `evicted` and a losing `created` are released here, outside the lock.
  }
  auto buffer = pool->createPixelBuffer();
  return buffer ? *buffer : nullptr;
}

std::shared_ptr<platform::PixelBufferPool> PixelBufferPoolManager::createPool(const PoolKey& key) const {
  auto pool = platform::PixelBufferPool::create({.pixelFormat = key.pixelFormat,
                                                 .width = key.width,
                                                 .height = key.height,
                                                 .maximumBufferCount = maxBuffersPerPool_,
                                                 .minimumBufferCount = static_cast<std::size_t>(buffersPerPool_)});
  return pool ? *pool : nullptr;
}

// The caller must hold mutex_ and keep `evicted` alive past the unlock, so that no pool is freed
// under the lock.
void PixelBufferPoolManager::evictLeastRecentlyUsedPools(
    std::vector<std::shared_ptr<platform::PixelBufferPool>>& evicted) {
  const auto limit = static_cast<std::size_t>(maxPools_);
  if (pools_.size() <= limit) return;
  std::vector<PoolMap::iterator> byAge;
  byAge.reserve(pools_.size());
  for (auto entry = pools_.begin(); entry != pools_.end(); ++entry) byAge.push_back(entry);
  // Ticks are unique (one per request), so a plain sort orders them fully.
  std::ranges::sort(byAge, {}, [](const PoolMap::iterator& entry) { return entry->second.lastAccessTick; });
  const std::size_t excess = pools_.size() - limit;
  // With 12 pools and a limit of 10, the two with the lowest ticks go. Erasing from a std::map
  // leaves the other iterators valid, so byAge stays usable throughout.
  for (std::size_t i = 0; i < excess; ++i) {
    evicted.push_back(std::move(byAge[i]->second.pool));
    pools_.erase(byAge[i]);
  }
}

void PixelBufferPoolManager::removeAllPools() {
  PoolMap released;
  {
    const std::lock_guard lock(mutex_);
    released.swap(pools_);
  }
}

void PixelBufferPoolManager::handleMemoryPressure(MemoryPressureLevel level) {
  if (level == MemoryPressureLevel::critical) {
    // Must be called without the lock held, since removeAllPools takes the same non-recursive
    // mutex.
    removeAllPools();
    return;
  }
  std::vector<std::shared_ptr<platform::PixelBufferPool>> evicted;
  const std::lock_guard lock(mutex_);
  evictLeastRecentlyUsedPools(evicted);
  // Declared before the lock guard, so the pools are freed after unlocking.
}

void PixelBufferPoolManager::startMemoryPressureMonitoring() {
  if (!pressure_) return;
  // Capturing a shared_ptr would form a cycle for as long as the source keeps the callback, since
  // the manager owns the source.
  pressure_->start([weak = weak_from_this()](MemoryPressureLevel level) {
    if (const auto manager = weak.lock()) manager->handleMemoryPressure(level);
  });
}

std::size_t PixelBufferPoolManager::poolCount() const {
  const std::lock_guard lock(mutex_);
  return pools_.size();
}

// The result is a copy whose shared_ptr keeps the pool alive even if the map drops it afterwards.
std::optional<PixelBufferPoolManager::PoolInfo> PixelBufferPoolManager::poolInfo(const PoolKey& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = pools_.find(key);
  if (found == pools_.end()) return std::nullopt;
  return found->second;
}

std::vector<PixelBufferPoolManager::PoolKey> PixelBufferPoolManager::poolKeys() const {
  const std::lock_guard lock(mutex_);
  std::vector<PoolKey> keys;
  keys.reserve(pools_.size());
  for (const auto& [key, info] : pools_) keys.push_back(key);
  return keys;
}

}  // namespace qel::codecs
