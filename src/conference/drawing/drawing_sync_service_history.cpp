// The drawing history's state as the rest of the service moves it: live
// drawing ends the need for history, attach and detach reset the request.
// Asking the moderators, answering requests and taking answers build on
// these; until they do, no request is sent, no answer is awaited and no
// live change is recorded.
#include <algorithm>

#include "conference/drawing/drawing_sync_service.hpp"

namespace qel::conference {

void DrawingSyncService::requestHistorySync() {
  // Nothing is awaited: the state a campaign that is not needed leaves.
  resetSyncCampaign();
  acceptedSync_ = true;
  syncRequestExpiresAt_.reset();
  allowedSyncSenderIdentity_.reset();
  currentSyncRequestID_.reset();
  currentSyncAllowsLegacyResponse_ = false;
}

void DrawingSyncService::suppressHistorySync() {
  historySyncSuppressed_ = true;
  syncCampaignExhausted_ = false;
  syncFallbackEvents_.clear();
  syncFallbackOverflowed_ = false;
  resetSyncCampaign();
  acceptedSync_ = true;
  syncRequestExpiresAt_.reset();
  allowedSyncSenderIdentity_.reset();
  currentSyncRequestID_.reset();
  currentSyncAllowsLegacyResponse_ = false;
}

void DrawingSyncService::resetSyncRequest(bool resetRotation) {
  resetSyncCampaign();
  acceptedSync_ = true;
  syncRequestExpiresAt_.reset();
  allowedSyncSenderIdentity_.reset();
  currentSyncRequestID_.reset();
  currentSyncAllowsLegacyResponse_ = false;
  if (resetRotation) syncRotation_.reset({});
}

void DrawingSyncService::resetSyncCampaign() {
  ++syncCampaignGeneration_;
  syncCampaignAttemptCount_ = 0;
  syncCampaignCount_ = 0;
  syncCampaignLastBeganAt_.reset();
  cancelSyncTasks();
}

// A new attempt: timers of the old one are cancelled and its requests
// still waiting in the queue are dropped unsent and unanswered.
void DrawingSyncService::cancelSyncTasks() {
  ++syncAttemptGeneration_;
  for (auto* task : {&syncTimeoutTask_, &syncRetryTask_, &syncCampaignRecoveryTask_}) {
    if (*task) (*task)->cancel();
    task->reset();
  }
  std::erase_if(reliableDrawingQueue_, [this](const ReliableDrawingPublication& publication) {
    return publication.requiredSyncAttemptGeneration &&
           *publication.requiredSyncAttemptGeneration != syncAttemptGeneration_;
  });
}

bool DrawingSyncService::recordSyncFallbackEvent(const SyncFallbackEvent& /*event*/) { return false; }

std::set<std::string, std::less<>> DrawingSyncService::syncSenderIdentities(
    const AuthenticatedEditorialParticipant& /*sender*/) const {
  return {};
}

}  // namespace qel::conference
