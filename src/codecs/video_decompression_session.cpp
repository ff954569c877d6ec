/*
 * Holds the process-wide choice of decompression backend: an installed one wins, otherwise the
 * libavcodec one is made on first need and shared by later callers, while a scoped object swaps
 * the slot's content and later puts the former one back.
 */
#include "codecs/video_decompression_session.hpp"

#include <mutex>
#include <utility>

#include "codecs/libav_decompression_session.hpp"

namespace qel::codecs {
namespace {

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<VideoDecompressionBackend> installed;  // guarded by mutex; null: libavcodec
};

BackendSlot& slot() {
  static BackendSlot instance;
  return instance;
}

}  // namespace

std::shared_ptr<VideoDecompressionBackend> decompressionBackend() {
  auto& s = slot();
  {
    std::lock_guard lock(s.mutex);
    if (s.installed) return s.installed;
  }
  static const std::shared_ptr<VideoDecompressionBackend> libav = makeLibavDecompressionBackend();
  return libav;
}

ScopedDecompressionBackend::ScopedDecompressionBackend(std::shared_ptr<VideoDecompressionBackend> backend) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  previous_ = std::exchange(s.installed, std::move(backend));
}

// Scopes must end in the reverse order of their creation, since each restores what it found.
ScopedDecompressionBackend::~ScopedDecompressionBackend() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  s.installed = std::move(previous_);
}

}  // namespace qel::codecs
