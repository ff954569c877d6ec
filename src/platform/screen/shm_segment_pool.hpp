// A few System V shared-memory segments attached to one X connection, for
// the server to write root-window images into. A segment is lent out while
// a picture over it lives and comes back when that picture is released.
// The pool itself lives as long as any lent picture: the segments are
// detached from this process only when the last one returns.
//
// Threads: acquire and release may run on any thread.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::platform::screen {

class ShmSegmentPool : public std::enable_shared_from_this<ShmSegmentPool> {
 public:
  struct Segment {
    std::size_t index = 0;
    xcb_shm_seg_t id = 0;
    std::uint8_t* address = nullptr;
  };

  // `count` segments of `bytes` each, attached on `connection`. Error: the
  // server or the system refused a segment.
  static std::expected<std::shared_ptr<ShmSegmentPool>, std::string> create(xcb_connection_t* connection,
                                                                            std::size_t count, std::size_t bytes);
  ~ShmSegmentPool();
  ShmSegmentPool(const ShmSegmentPool&) = delete;
  ShmSegmentPool& operator=(const ShmSegmentPool&) = delete;

  // A free segment; none when all are lent out.
  std::optional<Segment> acquire();
  void release(std::size_t index);
  std::size_t bytesPerSegment() const { return bytes_; }
  std::size_t freeCount() const;

 private:
  explicit ShmSegmentPool(std::size_t bytes) : bytes_(bytes) {}

  const std::size_t bytes_;
  std::vector<Segment> segments_;  // fixed once made
  mutable std::mutex lock_;
  std::vector<std::size_t> free_;  // guarded by lock_
};

}  // namespace qel::platform::screen
