// The right to handle one admitted packet. Ending it (release(), or the
// lease's destruction) gives the in-flight place back; only the first end
// counts, whichever thread it comes from. The lease holds its admission
// weakly: an outstanding lease does not keep it alive, and ending it after
// the admission is gone does nothing.
#pragma once

#include <functional>
#include <memory>

namespace qel::conference {

class EditorialAdmissionLease {
 public:
  explicit EditorialAdmissionLease(std::function<void()> releaseAction);
  EditorialAdmissionLease(EditorialAdmissionLease&&) noexcept;
  EditorialAdmissionLease& operator=(EditorialAdmissionLease&& other) noexcept;
  EditorialAdmissionLease(const EditorialAdmissionLease&) = delete;
  EditorialAdmissionLease& operator=(const EditorialAdmissionLease&) = delete;
  ~EditorialAdmissionLease();

  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::conference
