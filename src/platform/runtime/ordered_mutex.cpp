#include "platform/runtime/ordered_mutex.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qel::platform {
namespace {

// The mutexes this thread holds, in the order taken.
std::vector<const OrderedMutex*>& heldByThisThread() {
  thread_local std::vector<const OrderedMutex*> held;
  return held;
}

}  // namespace

void OrderedMutex::checkOrder() const {
  const auto& held = heldByThisThread();
  const auto highest = std::max_element(
      held.begin(), held.end(), [](const OrderedMutex* a, const OrderedMutex* b) { return a->rank() < b->rank(); });
  if (highest == held.end() || (*highest)->rank() < rank_) return;
  std::fprintf(stderr, "lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n", name_, rank_,
               (*highest)->name(), (*highest)->rank());
  std::fflush(stderr);
  std::abort();
}

void OrderedMutex::noteLocked() { heldByThisThread().push_back(this); }

void OrderedMutex::noteUnlocked() {
  auto& held = heldByThisThread();
  // Usually the last one taken, but unlocking out of order is legal.
  const auto it = std::find(held.rbegin(), held.rend(), this);
  if (it != held.rend()) held.erase(std::next(it).base());
}

std::vector<int> orderedMutexRanksHeldByThisThread() {
  std::vector<int> ranks;
#ifndef NDEBUG
  for (const auto* mutex : heldByThisThread()) ranks.push_back(mutex->rank());
#endif
  return ranks;
}

bool holdsOrderedMutexInRange(int low, int high) {
  const auto ranks = orderedMutexRanksHeldByThisThread();
  return std::any_of(ranks.begin(), ranks.end(), [&](int rank) { return rank >= low && rank <= high; });
}

}  // namespace qel::platform
