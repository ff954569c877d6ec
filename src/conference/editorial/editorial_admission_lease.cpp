#include "conference/editorial/editorial_admission_lease.hpp"

#include <mutex>
#include <utility>

#include "conference/base/conference_lock_ranks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::conference {

struct EditorialAdmissionLease::State {
  platform::OrderedMutex mutex{kEditorialAdmissionLeaseRank, "editorial admission lease"};
  std::function<void()> releaseAction;  // guarded by mutex
};

EditorialAdmissionLease::EditorialAdmissionLease(std::function<void()> releaseAction)
    : state_(std::make_unique<State>()) {
  state_->releaseAction = std::move(releaseAction);
}

EditorialAdmissionLease::EditorialAdmissionLease(EditorialAdmissionLease&&) noexcept = default;

EditorialAdmissionLease& EditorialAdmissionLease::operator=(EditorialAdmissionLease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

EditorialAdmissionLease::~EditorialAdmissionLease() { release(); }

void EditorialAdmissionLease::release() {
  if (!state_) return;
  std::function<void()> action;
  {
    std::scoped_lock lock(state_->mutex);
    action = std::exchange(state_->releaseAction, nullptr);
  }
  // Outside the lease's lock: the action takes the admission's.
  if (action) action();
}

}  // namespace qel::conference
