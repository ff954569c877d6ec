#include "app/base/app_lock_ranks.hpp"

#include <cassert>

#include "platform/runtime/ordered_mutex.hpp"

namespace qel::app {

void assertNoViewModelLockHeld() {
  // Blocking stops wait for deliveries that take these locks, and media
  // calls take the media module's own.
  assert(!platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kScope));
}

void assertNoViewModelLockHeldButDeckLinkOutput() {
  assert(!platform::holdsOrderedMutexInRange(lock_rank::kAudioState, lock_rank::kDeckLinkOutput - 1));
  assert(!platform::holdsOrderedMutexInRange(lock_rank::kDeckLinkOutput + 1, lock_rank::kScope));
}

}  // namespace qel::app
