// The drawing history: a newcomer asks the room's moderators, one at a time
// and to that moderator alone, for the committed strokes; a moderator
// answers the requests of others. A campaign asks up to four moderators per
// pass in up to four passes 10 s apart. Live drawing ends the need for
// history; live changes that arrive after a campaign gave up are recorded
// and replayed on top of an answer that comes later.
//
// Every time here is monotonic seconds. The three timers hold the service
// weakly and carry the attempt or campaign they were started for.
#include <algorithm>
#include <cmath>
#include <utility>

#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/drawing_sync_service.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

// Measured from lastSyncRequest_, which is written only when beginSyncCampaign accepts a start; a
// refused call does not push the next one back.
constexpr double kCampaignSpacingSeconds = 10;
// How long the service waits before it turns to the next moderator. Until when an answer is
// accepted is a separate value, syncWindowDuration_.
constexpr double kRequestTimeoutSeconds = 5;
// Counted by syncCampaignAttemptCount_. It also stops moderatorDidConnect from adding a request to
// a pass that is already full.
constexpr int kRequestsPerPass = 4;
constexpr int kPassesPerCampaign = 4;
// The 513th change does not push out the oldest one; it makes recordSyncFallbackEvent give up the
// history altogether.
constexpr std::size_t kMaximumRecordedChanges = 512;
constexpr double kSyncAnswerGateSeconds = 1;

// 0.25 s, 0.5 s, 1 s, … at most 2 s; `asked` counts the next moderator too.
double retryDelaySeconds(std::size_t asked) {
  // The second moderator gives exponent 0 and 0.25 s, the third 0.5 s, the fourth 1 s. The lower
  // bound keeps a count below 2 at 0.25 s as well.
  const int exponent = std::max(0, static_cast<int>(asked) - 2);
  return std::min(0.25 * std::pow(2.0, exponent), 2.0);
}

}  // namespace

// ---- State ---------------------------------------------------------------------

DrawingSyncService::HistorySyncState DrawingSyncService::historySyncState() const {
  // The order matters: suppressing and exhausting both set acceptedSync_ too, so testing that flag
  // first would report either state as idle.
  if (historySyncSuppressed_) return HistorySyncState::suppressed;
  if (syncCampaignExhausted_) return HistorySyncState::exhausted;
  if (acceptedSync_) return HistorySyncState::idle;
  // Tested before the timers, because the awaited sender is cleared whenever a retry or a new pass
  // is scheduled.
  if (allowedSyncSenderIdentity_) return HistorySyncState::awaitingAnswer;
  if (syncCampaignRecoveryTask_) return HistorySyncState::waitingForNextPass;
  if (syncRetryTask_) return HistorySyncState::waitingForNextModerator;
  // Nothing pending: the drawing no longer needs history.
  return HistorySyncState::idle;
}

// Recorded live changes keep the need alive even when strokes_ is no longer empty: they are the
// top of a drawing whose older part has not arrived.
bool DrawingSyncService::historyStillNeeded() const { return strokes_.value().empty() || !syncFallbackEvents_.empty(); }

// Without an expiry and a sender, syncSenderIdentities lets no answer through. acceptedSync_ is
// left to the caller, because some callers go on asking and others are done.
void DrawingSyncService::clearAwaitedAnswer() {
  syncRequestExpiresAt_.reset();
  allowedSyncSenderIdentity_.reset();
  currentSyncRequestID_.reset();
  currentSyncAllowsLegacyResponse_ = false;
}

// ---- Resets ----------------------------------------------------------------------

void DrawingSyncService::suppressHistorySync() {
  // While this flag is set, beginSyncCampaign refuses to start and moderatorDidConnect returns
  // early, so a joining moderator does not reopen the question.
  historySyncSuppressed_ = true;
  syncCampaignExhausted_ = false;
  syncFallbackEvents_.clear();
  syncFallbackOverflowed_ = false;
  resetSyncCampaign();
  acceptedSync_ = true;
  clearAwaitedAnswer();
}

// Ends whatever is pending but keeps the recorded changes, the suppressed and exhausted flags and
// lastSyncRequest_, so the 10 s spacing still applies afterwards. With an emptied rotation, the
// next moderator to connect goes through requestHistorySync instead of joining the old round.
void DrawingSyncService::resetSyncRequest(bool resetRotation) {
  resetSyncCampaign();
  acceptedSync_ = true;
  clearAwaitedAnswer();
  if (resetRotation) syncRotation_.reset({});
}

void DrawingSyncService::resetSyncCampaign() {
  // A recovery timer compares this number after its sleep, so one that wakes in spite of its
  // cancellation does not start a pass for a campaign that has ended.
  ++syncCampaignGeneration_;
  syncCampaignAttemptCount_ = 0;
  syncCampaignCount_ = 0;
  syncCampaignLastBeganAt_.reset();
  cancelSyncTasks();
}

// A new attempt: timers of the old one are cancelled and its requests
// still waiting in the queue are dropped unsent and unanswered.
void DrawingSyncService::cancelSyncTasks() {
  // Raised before the queue is swept: a request stamped 7 no longer matches once the counter reads
  // 8. Strokes, undos, clears and answers to others carry no stamp and stay queued.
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

// ---- Asking -------------------------------------------------------------------------

void DrawingSyncService::requestHistorySync() {
  const auto room = room_.lock();
  std::vector<std::string> moderators;
  // An exhausted campaign may ask again although live strokes have filled the list since, because
  // the recorded changes can be replayed on top of the answer.
  const bool needed = room && (strokes_.value().empty() || syncCampaignExhausted_) && !historySyncSuppressed_;
  if (needed) moderators = remoteModeratorIdentities(*room);
  // With nobody to ask or nothing to ask for, a running campaign ends without an error. The
  // exhausted flag and the recorded changes survive, so live changes go on being recorded until a
  // moderator joins.
  if (moderators.empty()) {
    resetSyncCampaign();
    acceptedSync_ = true;
    clearAwaitedAnswer();
    return;
  }
  // Read before beginSyncCampaign, which clears the flag. It decides two things: recorded changes
  // are kept, and even the first request refuses an answer without a request id.
  const bool followsExhaustedCampaign = syncCampaignExhausted_;
  const auto first = beginSyncCampaign(moderators, monotonicSeconds(), followsExhaustedCampaign);
  // A start refused by the spacing has changed nothing, so a campaign already under way carries on
  // with its timers.
  if (!first) return;
  lastError_.set(std::nullopt);
  sendSyncRequest(*first, !followsExhaustedCampaign);
}

// Only a role the service set counts: the participant value keeps the role
// attribute of participants who cannot write their own.
std::vector<std::string> DrawingSyncService::remoteModeratorIdentities(platform::room::Room& room) const {
  // The order of the room's list becomes the order handed to the rotation. Participants that
  // cannot be converted are left out rather than failing the whole search.
  std::vector<std::string> identities;
  for (const auto& remote : room.remoteParticipants()) {
    if (!remote) continue;
    const auto participant = AuthenticatedEditorialParticipant::from(*remote);
    if (participant && editorialRoleIsModerator(participant->attributes)) identities.push_back(participant->identity);
  }
  return identities;
}

// Returns the first moderator to ask, or nothing. The caller must then call sendSyncRequest, since
// this method only prepares the state and sends nothing.
std::optional<std::string> DrawingSyncService::beginSyncCampaign(const std::vector<std::string>& moderators, double now,
                                                                 bool keepRecordedChanges) {
  if (moderators.empty() || historySyncSuppressed_) return std::nullopt;
  // After a start at 100 s, a call at 106 s is refused and one at 110 s is accepted, since 10 is
  // not less than 10.
  if (lastSyncRequest_ && now - *lastSyncRequest_ < kCampaignSpacingSeconds) return std::nullopt;
  lastSyncRequest_ = now;
  resetSyncCampaign();
  syncCampaignExhausted_ = false;
  if (!keepRecordedChanges) {
    syncFallbackEvents_.clear();
    syncFallbackOverflowed_ = false;
  }
  // Has to follow resetSyncCampaign, which sets the count to 0. scheduleSyncCampaignRecovery reads
  // 0 as "no campaign" and would never schedule a second pass.
  syncCampaignCount_ = 1;
  syncRotation_.reset(moderators);
  auto first = syncRotation_.next();
  if (first) {
    acceptedSync_ = false;
    allowedSyncSenderIdentity_ = *first;
    // With no expiry, answers are refused until syncRequestDidBegin sets one.
    syncRequestExpiresAt_.reset();
  }
  return first;
}

// Sends one request and makes its moderator the only accepted sender. The steps after it come from
// callbacks: didBegin opens the window and starts the timeout, a failed completion moves on to the
// next moderator.
void DrawingSyncService::sendSyncRequest(const std::string& moderator, bool allowsLegacyResponse) {
  cancelSyncTasks();
  if (syncCampaignAttemptCount_ >= kRequestsPerPass) {
    // The recovery returns without scheduling anything while acceptedSync_ is set, so it is
    // cleared first.
    acceptedSync_ = false;
    clearAwaitedAnswer();
    scheduleSyncCampaignRecovery();
    return;
  }
  // takeSyncAnswer compares the id in an answer with this one, so a late answer to an earlier
  // request is not mistaken for the current one.
  const std::string requestId = platform::Uuid::generate().lowercaseString();
  auto payload = encodeDrawingSyncRequestEvent(requestId);
  if (!payload) {
    // Nothing the user could act on: the campaign ends quietly.
    acceptedSync_ = true;
    allowedSyncSenderIdentity_.reset();
    currentSyncRequestID_.reset();
    currentSyncAllowsLegacyResponse_ = false;
    return;
  }
  // All state from here to the new attempt number must be in place before the request is queued:
  // with no room or a full queue, enqueueReliablePublication calls the completion with false
  // before it returns, and syncRequestDidComplete ignores it unless sender and attempt match.
  ++syncCampaignAttemptCount_;
  acceptedSync_ = false;
  allowedSyncSenderIdentity_ = moderator;
  currentSyncRequestID_ = requestId;
  currentSyncAllowsLegacyResponse_ = allowsLegacyResponse;
  syncRequestExpiresAt_.reset();
  const std::uint64_t attempt = ++syncAttemptGeneration_;
  enqueueReliablePublication({
      .payload = {ReliableDrawingPayload::Encoded{std::move(*payload)}},
      .destinationIdentity = moderator,
      .commit = {ReliableDrawingCommit::None{}},
      .requiredSyncAttemptGeneration = attempt,
      .didBegin =
          [weakSelf = weak_from_this(), moderator, attempt] {
            if (const auto self = weakSelf.lock()) self->syncRequestDidBegin(moderator, attempt);
          },
      .completion =
          [weakSelf = weak_from_this(), moderator, attempt](bool delivered) {
            if (const auto self = weakSelf.lock()) self->syncRequestDidComplete(moderator, attempt, delivered);
          },
  });
}

// The answer window opens when the request leaves, not when it was queued:
// a request waiting behind strokes keeps its full 5 s.
void DrawingSyncService::syncRequestDidBegin(const std::string& moderator, std::uint64_t attempt) {
  // The callback may belong to a request that has been replaced since; it must not open a window
  // for the new one.
  if (attempt != syncAttemptGeneration_ || allowedSyncSenderIdentity_ != moderator) return;
  const double now = monotonicSeconds();
  // The wait before the next pass is counted from here, not from the moment the pass ran out of
  // moderators.
  syncCampaignLastBeganAt_ = now;
  syncRequestExpiresAt_ = now + syncWindowDuration_;
  if (syncTimeoutTask_) syncTimeoutTask_->cancel();
  auto timeout = [weakSelf = weak_from_this(), &loop = mainLoop_, moderator, attempt]() -> asio::awaitable<void> {
    // The loop is captured by reference and must outlive the task; a task that starts after the
    // service is gone ends before it touches the loop.
    if (weakSelf.expired()) co_return;
    co_await platform::sleepFor(loop, platform::durationFromSeconds(kRequestTimeoutSeconds));
    const auto self = weakSelf.lock();
    // Both are checked again after the sleep, since an answer, a failure or a new request may have
    // come in between.
    if (!self || attempt != self->syncAttemptGeneration_ || self->allowedSyncSenderIdentity_ != moderator) co_return;
    if (!self->historyStillNeeded()) co_return;
    self->advanceSyncSource(moderator);
  };
  syncTimeoutTask_ = platform::spawn(mainLoop_, std::move(timeout));
}

// A delivered request changes nothing: the answer or the timeout decides.
void DrawingSyncService::syncRequestDidComplete(const std::string& moderator, std::uint64_t attempt, bool delivered) {
  // A failed request moves on at once instead of sitting out the 5 s.
  if (delivered || attempt != syncAttemptGeneration_ || allowedSyncSenderIdentity_ != moderator) return;
  advanceSyncSource(moderator);
}

// The one way on from a moderator who failed, timed out, left or sent an empty drawing. It asks
// the next one after a short delay, or ends the pass when four requests are out or the rotation
// has no one left.
void DrawingSyncService::advanceSyncSource(const std::string& moderator) {
  if (allowedSyncSenderIdentity_ != moderator) return;
  if (!historyStillNeeded()) return;
  // Must come before the attempt number is read for the retry below. Read earlier, the number
  // would be outdated and the retry would end without asking.
  cancelSyncTasks();
  acceptedSync_ = false;
  clearAwaitedAnswer();
  if (syncCampaignAttemptCount_ < kRequestsPerPass) {
    if (auto next = syncRotation_.next()) {
      const double delay = retryDelaySeconds(syncRotation_.attempted.size());
      const std::uint64_t attempt = syncAttemptGeneration_;
      auto retry = [weakSelf = weak_from_this(), &loop = mainLoop_, next = std::move(*next), delay,
                    attempt]() -> asio::awaitable<void> {
        co_await platform::sleepFor(loop, platform::durationFromSeconds(delay));
        const auto self = weakSelf.lock();
        if (!self || attempt != self->syncAttemptGeneration_) co_return;
        if (!self->historyStillNeeded() || self->allowedSyncSenderIdentity_) co_return;
        // The handle is given up first, because sendSyncRequest cancels whatever syncRetryTask_
        // holds, which would be the task now running.
        self->syncRetryTask_.reset();
        self->sendSyncRequest(next, false);
      };
      syncRetryTask_ = platform::spawn(mainLoop_, std::move(retry));
      return;
    }
  }
  scheduleSyncCampaignRecovery();
}

void DrawingSyncService::scheduleSyncCampaignRecovery() {
  // Keeps a single recovery timer at a time, and none once history was accepted, suppressed or is
  // no longer needed.
  if (syncCampaignRecoveryTask_ || historySyncSuppressed_ || !historyStillNeeded() || acceptedSync_ ||
      syncCampaignCount_ == 0) {
    return;
  }
  // After the fourth pass, or with nobody in the rotation, the campaign gives up and live changes
  // are recorded from then on.
  if (syncCampaignCount_ >= kPassesPerCampaign || syncRotation_.candidates.empty()) {
    exhaustSyncCampaign();
    return;
  }
  const double now = monotonicSeconds();
  // If no request of this pass ever left, the time counts as 0 and the full delay applies.
  const double elapsed = now - syncCampaignLastBeganAt_.value_or(now);
  // With a recovery delay of 10 s, a last request that began 6 s ago leaves 4 s to wait, and one
  // that began 12 s ago leaves none. The negative case keeps the wait from growing beyond the full
  // delay.
  const double delay = elapsed < 0 ? syncCampaignRecoveryDelay_ : std::max(0.0, syncCampaignRecoveryDelay_ - elapsed);
  auto recover = [weakSelf = weak_from_this(), &loop = mainLoop_, delay, campaign = syncCampaignGeneration_,
                  pass = syncCampaignCount_]() -> asio::awaitable<void> {
    co_await platform::sleepFor(loop, platform::durationFromSeconds(delay));
    const auto self = weakSelf.lock();
    // The pass number is compared as well as the campaign, so one pass cannot be followed by two
    // successors.
    if (!self || self->syncCampaignGeneration_ != campaign || self->syncCampaignCount_ != pass) co_return;
    if (!self->historyStillNeeded() || self->historySyncSuppressed_ || self->acceptedSync_ ||
        self->allowedSyncSenderIdentity_) {
      co_return;
    }
    // Dropped before sendSyncRequest for the same reason as in the retry: that call cancels the
    // handles it finds.
    self->syncCampaignRecoveryTask_.reset();
    ++self->syncCampaignCount_;
    self->syncCampaignAttemptCount_ = 0;
    self->syncCampaignLastBeganAt_.reset();
    // A copy, so that the rotation is not reset from the very list it is replacing. Moderators
    // merged in during the last pass are part of it.
    const auto candidates = self->syncRotation_.candidates;
    self->syncRotation_.reset(candidates);
    if (auto next = self->syncRotation_.next()) {
      self->sendSyncRequest(*next, false);
    } else {
      self->acceptedSync_ = true;
    }
  };
  syncCampaignRecoveryTask_ = platform::spawn(mainLoop_, std::move(recover));
}

// Unlike suppressHistorySync, this keeps the recorded changes and leaves a way back: a later
// requestHistorySync or a joining moderator may start a new campaign.
void DrawingSyncService::exhaustSyncCampaign() {
  ++syncCampaignGeneration_;
  cancelSyncTasks();
  // Closes the door to late answers: syncSenderIdentities returns nobody until a new campaign
  // clears the flag.
  acceptedSync_ = true;
  syncCampaignExhausted_ = true;
  syncCampaignCount_ = 0;
  syncCampaignAttemptCount_ = 0;
  syncCampaignLastBeganAt_.reset();
  clearAwaitedAnswer();
}

// ---- Answering --------------------------------------------------------------------------

void DrawingSyncService::answerSyncRequest(const AuthenticatedEditorialParticipant& requester,
                                           const std::optional<std::string>& requestId) {
  const auto author = localAuthor();
  // Requests reach every kind of participant through handleDrawingEvent; one without a moderator
  // role stays silent, and the requester's timeout takes it from there.
  if (!author || !editorialRoleIsModerator(author->attributes)) return;
  std::optional<std::string_view> id;
  if (requestId) id = *requestId;
  // Decided before anything is queued, so a refused request takes no place in the reliable queue.
  if (!syncRequestAdmission_.admit(requester.identity, id, monotonicSeconds())) return;
  // Built when its turn comes, from the strokes of that moment.
  enqueueReliablePublication({
      .payload = {ReliableDrawingPayload::SyncResponseSnapshot{requestId}},
      .destinationIdentity = requester.identity,
      .commit = {ReliableDrawingCommit::None{}},
      .requiredSyncAttemptGeneration = std::nullopt,
      .didBegin = {},
      .completion = {},
  });
}

// ---- Taking an answer ------------------------------------------------------------------

std::set<std::string, std::less<>> DrawingSyncService::syncSenderIdentities(
    const AuthenticatedEditorialParticipant& sender) const {
  // The result goes to the wire reader as the set of senders whose answer may count. It holds the
  // asked moderator or nobody.
  if (acceptedSync_ || !historyStillNeeded()) return {};
  // An answer at the exact end of the window still counts; one that comes before the request has
  // left does not, because there is no expiry yet.
  if (!syncRequestExpiresAt_ || *syncRequestExpiresAt_ < monotonicSeconds()) return {};
  if (allowedSyncSenderIdentity_ != sender.identity) return {};
  return {sender.identity};
}

void DrawingSyncService::takeSyncAnswer(std::vector<StrokeData> strokes, const std::optional<std::string>& requestId,
                                        const AuthenticatedEditorialParticipant& sender, double nowSeconds) {
  // An answer with an id must carry the current one. An answer without an id counts only for the
  // first request of a campaign that did not follow an exhausted one.
  const bool matches = requestId ? requestId == currentSyncRequestID_ : currentSyncAllowsLegacyResponse_;
  if (!matches) return;
  // Asked after the match, so an answer with the wrong id does not use up the sender's turn for
  // the right one.
  if (!receiveRateGate_.allow("sync:" + sender.identity, kSyncAnswerGateSeconds, nowSeconds)) return;
  // An empty answer is no reason to stop asking while nothing was recorded. With recorded changes
  // it is taken, and they are replayed onto an empty drawing.
  if (strokes.empty() && syncFallbackEvents_.empty()) {
    advanceSyncSource(sender.identity);
    return;
  }
  // Moved out so that the member is already empty while the state is closed; only the local copy
  // is replayed below.
  const auto recorded = std::exchange(syncFallbackEvents_, {});
  acceptedSync_ = true;
  historySyncSuppressed_ = true;
  syncCampaignExhausted_ = false;
  syncFallbackOverflowed_ = false;
  clearAwaitedAnswer();
  resetSyncCampaign();
  // Drops from the front, where the oldest strokes are: three strokes over the limit cost the
  // first three.
  if (strokes.size() > kMaximumStrokes) strokes.erase(strokes.begin(), strokes.end() - kMaximumStrokes);
  // Replaces the list as a whole. Recorded strokes it held come back through the replay, and
  // insertStroke skips those the answer already contains.
  strokes_.set(std::move(strokes));
  replaySyncFallbackEvents(recorded);
  resetInProgressStrokes();
}

// Must run in order of arrival. With stroke A, a clear and stroke B recorded, an answer of 20
// strokes ends as B alone: A is added, the clear empties the list, B follows.
void DrawingSyncService::replaySyncFallbackEvents(const std::vector<SyncFallbackEvent>& events) {
  for (const auto& event : events) {
    if (const auto* stroke = std::get_if<StrokeData>(&event.value)) {
      insertStroke(*stroke);
    } else if (const auto* target = std::get_if<StrokeTarget>(&event.value)) {
      removeStroke(*target);
    } else {
      publishStrokesEmpty();
    }
  }
}

// ---- Recording live changes ---------------------------------------------------------------

bool DrawingSyncService::recordSyncFallbackEvent(const SyncFallbackEvent& event) {
  // False tells the caller to call suppressHistorySync. That is the case for a live change during
  // a campaign with nothing recorded yet; after exhaustion, or in a follow-up campaign that kept
  // its changes, the change is recorded instead.
  if (!syncCampaignExhausted_ && (acceptedSync_ || syncFallbackEvents_.empty())) return false;
  if (syncFallbackEvents_.size() >= kMaximumRecordedChanges) {
    // Too much happened live for a replay to be trusted: the live drawing
    // wins and no history is taken any more.
    syncFallbackEvents_.clear();
    syncFallbackOverflowed_ = true;
    syncCampaignExhausted_ = false;
    historySyncSuppressed_ = true;
    resetSyncCampaign();
    acceptedSync_ = true;
    clearAwaitedAnswer();
    // True although nothing was stored: history has just been given up here, so the caller has
    // nothing left to suppress.
    return true;
  }
  syncFallbackEvents_.push_back(event);
  return true;
}

// A peer from before target ids sends its undo without one. While the first
// request of a campaign may still take such a peer's answer, the undo is
// applied and the history asked for again, so the answer reflects it.
void DrawingSyncService::undoWithoutTarget(const std::string& senderIdentity) {
  if (!acceptedSync_ && currentSyncAllowsLegacyResponse_ && strokes_.value().empty() && allowedSyncSenderIdentity_) {
    // A copy, because sendSyncRequest takes the name by reference and can clear
    // allowedSyncSenderIdentity_ on its way.
    const std::string moderator = *allowedSyncSenderIdentity_;
    removeLastStroke(senderIdentity);
    // The new request has a new id and refuses an answer without one, so an answer to the earlier
    // request no longer counts. It uses up one of the pass's four requests.
    sendSyncRequest(moderator, false);
    return;
  }
  suppressHistorySync();
  removeLastStroke(senderIdentity);
}

// ---- Moderators joining and leaving -----------------------------------------------------

void DrawingSyncService::moderatorDidConnect(const std::optional<AuthenticatedEditorialParticipant>& participant) {
  if (!(strokes_.value().empty() || syncCampaignExhausted_ || !syncFallbackEvents_.empty())) return;
  if (historySyncSuppressed_ || !participant || !editorialRoleIsModerator(participant->attributes)) return;
  // With no campaign to join, the newcomer starts one, still subject to the 10 s spacing.
  if (syncCampaignExhausted_ || (syncRotation_.candidates.empty() && syncRotation_.attempted.empty())) {
    requestHistorySync();
    return;
  }
  syncRotation_.merge(std::span<const std::string>(&participant->identity, 1));
  // While an answer is awaited or the pass is full, the newcomer only joins the rotation and gets
  // its turn later.
  if (allowedSyncSenderIdentity_ || syncCampaignAttemptCount_ >= kRequestsPerPass) return;
  // Reached between two requests: this one goes out now, and sendSyncRequest cancels the retry
  // that was waiting.
  if (auto next = syncRotation_.next()) sendSyncRequest(*next, false);
}

void DrawingSyncService::moderatorDidLeave(const std::string& identity) {
  // Saves the rest of the timeout when the asked moderator leaves. The departure of anyone else
  // does not disturb the campaign.
  if (allowedSyncSenderIdentity_ == identity && historyStillNeeded()) advanceSyncSource(identity);
}

}  // namespace qel::conference
