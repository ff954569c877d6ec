/*
 * Sets up shared memory that both this process and the X server have mapped, and lends it out
 * piece by piece. Creation either attaches every segment or fails as a whole, and from then on
 * only the list of free indices changes. acquire takes an index from that list and release puts it
 * back, both under the lock.
 */
#include "platform/screen/shm_segment_pool.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace qel::platform::screen {

std::expected<std::shared_ptr<ShmSegmentPool>, std::string> ShmSegmentPool::create(xcb_connection_t* connection,
                                                                                   std::size_t count,
                                                                                   std::size_t bytes) {
  // An early return below destroys this pool, and its destructor detaches the segments already
  // added.
  std::shared_ptr<ShmSegmentPool> pool(new ShmSegmentPool(bytes));
  for (std::size_t index = 0; index < count; ++index) {
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return std::unexpected("shared memory of " + std::to_string(bytes) + " bytes refused");
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      ::shmctl(id, IPC_RMID, nullptr);
      return std::unexpected("shared memory could not be mapped");
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    // The checked request waits for the server's answer, so the segment is attached before it is
    // marked for removal. The last argument, 0, asks for write access, which the server needs to
    // store images.
    xcb_generic_error_t* error = xcb_request_check(connection, xcb_shm_attach_checked(connection, segment, id, 0));
    // Marked for removal once both sides hold it: the system frees it when
    // the last of them lets go, even if this process dies first.
    ::shmctl(id, IPC_RMID, nullptr);
    // A broken connection can leave error null, so it is tested separately.
    if (error || xcb_connection_has_error(connection)) {
      std::free(error);
      ::shmdt(address);
      return std::unexpected("the X server could not attach shared memory");
    }
    pool->segments_.push_back({index, segment, static_cast<std::uint8_t*>(address)});
    pool->free_.push_back(index);
  }
  return pool;
}

ShmSegmentPool::~ShmSegmentPool() {
  // The server drops its side when the connection closes.
  for (const auto& segment : segments_) ::shmdt(segment.address);
}

std::optional<ShmSegmentPool::Segment> ShmSegmentPool::acquire() {
  std::lock_guard guard(lock_);
  if (free_.empty()) return std::nullopt;
  const auto index = free_.back();
  free_.pop_back();
  return segments_[index];
}

void ShmSegmentPool::release(std::size_t index) {
  std::lock_guard guard(lock_);
  // The index must come from acquire and be returned once; a second return would lend one segment
  // to two pictures.
  free_.push_back(index);
}

std::size_t ShmSegmentPool::freeCount() const {
  std::lock_guard guard(lock_);
  return free_.size();
}

}  // namespace qel::platform::screen
