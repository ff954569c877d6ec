// The room's saved comments on the service: listed after configuration and
// after a reconnect, merged into the list, and every sent message and
// resolution saved there. Saving is best effort: what the room carried
// counts as sent; the user is only told that the session did not keep it.
#include <chrono>
#include <utility>

#include "conference/chat/chat_service.hpp"
#include "conference/chat/editorial_comment_body.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "conference/review/session_review_text_rules.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

namespace {

// Listing, saving and resolving each run as a background task that copies the store, the sid and a
// weak room before its request, so later changes on the service do not alter a request under way.
// Each successful answer is a whole comment list and goes through applyStoreAnswer, where a ticket
// drawn before sending decides whether it is still new enough to merge. A failed listing stays
// silent, while a failed save or resolution sets the last error if the room still matches.
constexpr const char* kCommentNotSavedText = "Comment sent but not saved with the session.";
constexpr const char* kResolutionNotSavedText = "Resolved here but not saved with the session.";
constexpr const char* kCommentsPath = "/comments";

// The sid arrives after the connect on some servers: the fetch looks again
// every 200 ms, for at most 10 s.
constexpr auto kSidPollInterval = std::chrono::milliseconds(200);
// 50 waits of 200 ms make the 10 s, with 51 looks at the sid: one before each wait and one after
// the last.
constexpr int kMaximumSidPolls = 50;

}  // namespace

std::optional<std::string> ChatService::commentParticipantSID() const {
  const auto room = room_.lock();
  const auto local = room ? room->localParticipant() : nullptr;
  if (!local) return std::nullopt;
  auto sid = local->sid();
  // A missing sid and a malformed one look the same to callers, so the fetch keeps polling in both
  // cases.
  if (!sid || !isValidSessionReviewIdentifier(*sid)) return std::nullopt;
  return sid;
}

void ChatService::fetchSavedComments() {
  if (savedCommentsTask_) savedCommentsTask_->cancel();
  // Cancelling alone is not relied on: an older task that still resumes sees a different
  // generation and ends.
  const auto generation = ++savedCommentsGeneration_;
  auto& loop = loop_;
  savedCommentsTask_ = platform::spawn(loop, [weak = weak_from_this(), generation, &loop]() -> asio::awaitable<void> {
    const auto current = [&]() -> std::shared_ptr<ChatService> {
      auto self = weak.lock();
      if (!self || self->savedCommentsGeneration_ != generation) return nullptr;
      return self;
    };
    for (int sleeps = 0;; ++sleeps) {
      const auto self = current();
      if (!self || self->room_.expired()) co_return;
      // Also leaves the loop when the polls run out; the block below reads the sid again and ends
      // the task if there is none.
      if (self->commentParticipantSID() || sleeps == kMaximumSidPolls) break;
      co_await platform::sleepFor(loop, kSidPollInterval);
    }
    std::weak_ptr<platform::room::Room> room;
    std::optional<EditorialCommentStore> store;
    std::optional<std::string> sid;
    std::uint64_t ticket = 0;
    {
      // The inner scope releases the service before the request, so a slow answer does not keep it
      // alive.
      const auto self = current();
      if (!self || self->room_.expired() || !self->commentStore_) co_return;
      sid = self->commentParticipantSID();
      if (!sid) co_return;
      room = self->room_;
      store = self->commentStore_;
      // Drawn right before sending, not before the polling, so the ticket reflects when the
      // request started.
      ticket = self->startStoreRequest();
    }
    auto request = store->send(kCommentsPath, std::nullopt, *sid);
    const auto result = co_await std::move(request);
    const auto self = current();
    if (!self || !self->isAttachedRoom(room) || !result) co_return;
    self->applyStoreAnswer(ticket, *result);
  });
}

void ChatService::applyStoreAnswer(std::uint64_t request, const std::vector<SavedEditorialComment>& comments) {
  // If a save draws ticket 1 and a resolve ticket 2, and 2 answers first, answer 1 is dropped
  // here.
  if (request < newestAppliedStoreRequest_) return;
  newestAppliedStoreRequest_ = request;
  applySavedComments(comments);
}

void ChatService::applySavedComments(const std::vector<SavedEditorialComment>& comments) {
  auto merged = mergeSavedComments(comments, messages.value());
  for (auto& message : merged) {
    // Masking comes before the list is compared and set, so observers do not see a comment's
    // unmasked text.
    auto masked = ObjectionableContentFilter::mask(message.text);
    if (masked != message.text) message.text = std::move(masked);
  }
  // An unchanged list causes no announcement and no history write.
  if (merged == messages.value()) return;
  messages.set(std::move(merged));
  schedulePersistence();
}

void ChatService::saveCommentToStore(const ChatMessage& message) {
  platform::spawn(loop_, [weak = weak_from_this(), message]() -> asio::awaitable<void> {
    std::weak_ptr<platform::room::Room> room;
    std::optional<EditorialCommentStore> store;
    std::optional<std::string> sid;
    {
      const auto self = weak.lock();
      // Without a store, a room or a valid sid the save ends silently; the not-saved error is kept
      // for requests that failed.
      if (!self || !self->commentStore_ || self->room_.expired()) co_return;
      sid = self->commentParticipantSID();
      if (!sid) co_return;
      room = self->room_;
      store = self->commentStore_;
    }
    const auto body = editorialCommentBody(message);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::uint64_t ticket = 0;
      // Each attempt draws its own ticket, since other answers may have been applied since the
      // first. With the service gone the ticket stays 0, and the comment is still sent.
      if (const auto self = weak.lock()) ticket = self->startStoreRequest();
      auto request = store->send(kCommentsPath, body, *sid);
      const auto result = co_await std::move(request);
      if (!result) continue;  // once more at once, with the same store and sid
      // Success ends the task even when the room has changed; only the merge is skipped then.
      if (const auto self = weak.lock(); self && self->isAttachedRoom(room)) self->applyStoreAnswer(ticket, *result);
      co_return;
    }
    if (const auto self = weak.lock(); self && self->isAttachedRoom(room)) self->lastError.set(kCommentNotSavedText);
  });
}

void ChatService::saveResolution(const ChatEntityKey& target, bool resolved,
                                 const std::weak_ptr<platform::room::Room>& room) {
  if (!commentStore_) return;
  const auto sid = commentParticipantSID();
  if (!sid) return;
  // The ticket is drawn while the capture is built, before the task runs, so tickets follow call
  // order. Unlike a save, a resolution is tried once.
  platform::spawn(loop_,
                  [weak = weak_from_this(), store = *commentStore_, target, resolved, sid = *sid, room,
                   ticket = startStoreRequest()]() -> asio::awaitable<void> {
                    auto request = store.resolve(target.senderIdentity, target.wireID, resolved, sid);
                    const auto result = co_await std::move(request);
                    const auto self = weak.lock();
                    if (!self) co_return;
                    // Rooms gone on both sides count as the same, matching the check that let the
                    // resolution be applied.
                    const bool sameRoom = (self->room_.expired() && room.expired()) || self->isAttachedRoom(room);
                    if (!sameRoom) co_return;
                    if (result) {
                      self->applyStoreAnswer(ticket, *result);
                    } else {
                      self->lastError.set(kResolutionNotSavedText);
                    }
                  });
}

}  // namespace qel::conference
