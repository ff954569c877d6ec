#include "common/callback_slot.hpp"

namespace qel::native {

// One count per thread for the whole library: a callback of one handle may
// clear the callbacks of another, and must not wait for itself either way.
std::uint64_t& callbackDepth() {
  thread_local std::uint64_t depth = 0;
  return depth;
}

}  // namespace qel::native
