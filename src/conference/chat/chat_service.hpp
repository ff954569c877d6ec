// The chat of the room the player is in: the messages and review comments,
// the unread bookkeeping, the draft being composed, the last failure shown
// to the user, the room that carries the chat, the room's saved-comment
// store on the service and the room's local history.
//
//   auto chat = ChatService::create({.loop = mainLoop, .admission = admission,
//                                    .hiddenSenders = hidden, .cache = cache, .http = http});
//   chat->attach(room);                                 // loads the room's history
//   chat->configureCommentStore(apiBaseURL, roomID, token);
//   ...
//   chat->detach();                                     // writes what is owed
//
// Room key: the room's name when it has one (an empty name is a name), else
// its sid, else "unidentified." and the room object's address in decimal
// (such a room's history is found by no later launch). The key names the
// local history, the hidden-sender set and the draft's owner: a draft
// survives a detach and a re-attach under the same key.
//
// Inbound packets ("editorial/chat", "editorial/reaction") are admitted on
// the room's strand before any JSON is read, then handled on the main loop
// if the room is still the attached one; every refusal is silent. History
// writes are debounced by 250 ms and flushed at attach and detach.
//
// Threads: main loop only, except the room's delegate calls (its strand),
// which only admit and post. Owned through a std::shared_ptr: the room holds
// the service weakly as a delegate, and its tasks hold it weakly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "conference/chat/chat_message.hpp"
#include "conference/chat/editorial_chat_cache.hpp"
#include "conference/editorial/authenticated_editorial_participant.hpp"
#include "conference/editorial/editorial_comment_store.hpp"
#include "conference/editorial/editorial_hidden_senders.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/editorial/editorial_rate_gate.hpp"
#include "conference/editorial/editorial_wire_messages.hpp"
#include "conference/editorial/saved_editorial_comment.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/runtime/task.hpp"
#include "services/http_transport.hpp"

namespace qel::conference {

class ChatService final : public platform::room::RoomDelegate, public std::enable_shared_from_this<ChatService> {
 public:
  static constexpr std::size_t kMaximumMessages = 200;
  static constexpr std::size_t kMaximumUnreadKeys = 200;
  static constexpr double kChatInterval = 0.25;
  static constexpr double kResolveInterval = 0.1;
  static constexpr double kReactionInterval = 0.1;

  struct Dependencies {
    platform::RunLoop& loop;  // the main loop
    std::shared_ptr<EditorialInboundAdmission> admission;
    std::shared_ptr<EditorialHiddenSenders> hiddenSenders;
    // The player's history; unused without persistsHistory.
    std::shared_ptr<EditorialChatCache> cache;
    // The one HTTP client of the comment store.
    std::shared_ptr<services::HttpTransport> http;
    // False: a history of its own in memory, gone with the service.
    bool persistsHistory = true;
  };

  static std::shared_ptr<ChatService> create(Dependencies dependencies);
  ~ChatService() override;
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  // Published state, in the order observers see it declared. Each one
  // announces every assignment through objectWillChange() first.
  platform::Published<std::vector<ChatMessage>> messages{{}};
  platform::Published<std::int64_t> unreadCount{0};
  platform::Published<std::string> draftText{{}};
  platform::Published<std::optional<ChatMessage>> draftReplyTarget{std::nullopt};
  platform::Published<std::optional<EditorialMarkerColor>> draftMarker{std::nullopt};
  platform::Published<std::optional<std::string>> draftTimecode{std::nullopt};
  // The draft's timecode is settled; the chat panel captures no new one
  // until the draft is cleared. Written by the chat panel too.
  bool hasPinnedDraftTime = false;
  // Put with " · " in front of every text sent; none after a detach.
  std::optional<std::string> guestSignature;
  platform::Published<bool> isSendingDraft{false};
  platform::Published<std::optional<std::string>> lastError{std::nullopt};
  platform::Published<std::optional<std::string>> localParticipantIdentity{std::nullopt};

  // Sent before any observable state of the chat changes, and when the
  // hidden senders changed (the visible list is derived from them).
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // The room key of `room` (see above).
  static std::string roomKey(const platform::room::Room& room);
  // The same rule over a room's name, sid and object identity.
  static std::string roomKey(const std::optional<std::string>& name, const std::optional<std::string>& sid,
                             const void* identity);

  void attach(const std::shared_ptr<platform::room::Room>& room);
  void attach(const std::shared_ptr<platform::room::Room>& room, const std::string& roomKey);
  // The attached room's comment store: the given room identifier when
  // canonical, else the first canonical one of the room metadata's
  // "room_id", "roomId", "id" and "room". No store without an attached
  // room, a room identifier or a token. Lists the saved comments.
  void configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID, std::string token);
  // A non-empty token replaces the store's; nothing without a store, and
  // nothing is fetched again.
  void updateCommentStoreToken(const std::string& token);
  // Leaves the room; the draft and its room key stay.
  void detach();

  // Sending. `sendDraft` sends what the draft holds, at most one draft at a
  // time, and clears what the user did not change meanwhile. `send`
  // publishes one message on "editorial/chat", shows it at once and takes it
  // out again when the publish fails; true once it was published. Messages
  // of one kind leave at least `kChatInterval` + 50 ms apart, in order:
  // receivers keep one per sender per interval and would drop the rest.
  // Both hold the service until they end.
  asio::awaitable<void> sendDraft(std::optional<std::string> timecode);
  asio::awaitable<bool> send(std::string text, std::optional<std::string> timecode, EditorialReviewFields review);
  // The main window's marker: "Marker", yellow, no parent, at `timecode`.
  platform::Task<bool> sendMarker(std::optional<std::string> timecode);

  // Resolves (true) or reopens a message, and reacts to one; the change is
  // applied once the room has taken the packet. Anyone may do either to any
  // message.
  void setResolved(bool resolved, const std::string& senderIdentity, const std::string& wireID);
  void react(const std::string& emoji, const std::string& senderIdentity, const std::string& wireID);
  // Set the keyed message's state; nothing when it is not in the list.
  void applyResolution(const std::string& senderIdentity, const std::string& wireID, bool resolved,
                       std::optional<std::string> resolvedBy);
  void applyReaction(const std::string& emoji, const std::string& identity, const std::string& senderIdentity,
                     const std::string& wireID);
  // The message a reaction names: by author and wire id, or by a wire id
  // only one message of the list has.
  std::optional<ChatEntityKey> reactionTarget(const EditorialReactionWireMessage& reaction) const;

  // Saved comments. Each fetch replaces the running one: it waits up to
  // 10 s for the local participant's sid, then lists the room's comments.
  void fetchSavedComments();
  // The local participant's sid when the service accepts it as one.
  std::optional<std::string> commentParticipantSID() const;
  // Merges the service's list in; writes only when the list changed.
  void applySavedComments(const std::vector<SavedEditorialComment>& comments);
  // Saves a published message in the background, with one retry.
  void saveCommentToStore(const ChatMessage& message);

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }
  const std::optional<EditorialCommentStore>& commentStore() const { return commentStore_; }
  const std::optional<std::string>& persistenceRoomKey() const { return persistenceRoomKey_; }
  const std::optional<std::string>& draftRoomKey() const { return draftRoomKey_; }
  const std::unordered_set<ChatEntityKey>& unreadIDs() const { return unreadIDs_; }
  bool hasPendingPersistence() const { return hasPendingPersistence_; }
  std::uint64_t persistenceGeneration() const { return persistenceGeneration_; }

  // `messages` without those of senders hidden in this room.
  std::vector<ChatMessage> visibleMessages() const;
  bool isSenderHidden(const ChatMessage& message) const;
  bool hasDraftContent() const;

  void markAllRead();
  void clearDraft();
  void pinDraftTimecode(std::optional<std::string> timecode);
  // Nothing without a room key.
  void hideSender(const ChatMessage& message);
  void clearLastError();
  // Empties the list and writes the empty list to the room's history.
  void clearMessages();
  // Drops the owed write and the list, and every room's stored history.
  void resetHistory(bool preservingDraft);
  // Every room's stored history, in the player's cache.
  static void removeAllCachedHistory(EditorialChatCache& cache);

  // The first copy of a sender's wire id wins; the list keeps arrival order
  // and its newest 200.
  void appendMessage(ChatMessage message, bool markUnread);
  // The keys whose sender is not hidden in this room.
  std::unordered_set<ChatEntityKey> visibleUnreadIDs(const std::unordered_set<ChatEntityKey>& keys) const;
  // The saved comments merged in: a known key takes the comment's
  // resolution only, an unknown one becomes a message when well formed;
  // then sorted by timestamp (stable) and cut to the newest 200.
  static std::vector<ChatMessage> mergeSavedComments(const std::vector<SavedEditorialComment>& comments,
                                                     std::vector<ChatMessage> messages);

  // A packet that admission let through, on the main loop. `now` is the
  // wall-clock time of processing.
  void handleEditorialData(const AuthenticatedEditorialParticipant& sender, std::span<const std::uint8_t> data,
                           const std::string& topic, platform::SystemTime now);

  void schedulePersistence();
  void persistPendingHistory();
  void flushPersistence();

  // RoomDelegate, on the room's strand.
  void roomDidReconnect(platform::room::Room& room) override;
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;

 private:
  explicit ChatService(Dependencies dependencies);
  void subscribe();

  void recountUnread();
  void hiddenSendersDidChange();
  const EditorialHiddenSenders::Identities* hiddenIdentities() const;
  bool isAttachedRoom(const std::weak_ptr<platform::room::Room>& room) const;
  void cancelSavedComments();

  enum class PublishKind { chat, resolve, reaction };
  // The wait before the kind's next free slot, which it takes.
  platform::Duration reservePublishDelay(PublishKind kind);
  // Waits `delay`, then publishes reliably to all. Throws the room's error;
  // a room that has gone fails as not connected. Holds nothing of the
  // service: the loop outlives it.
  static asio::awaitable<void> publishAfter(platform::RunLoop& loop, platform::Duration delay,
                                            std::weak_ptr<platform::room::Room> room, PublishKind kind,
                                            std::vector<std::uint8_t> bytes);
  // A resolve or reaction: published in its kind's slot, then applied if the
  // service still holds the room it started with; a failure shows under
  // `failurePrefix`.
  void publishThenApply(const std::shared_ptr<platform::room::Room>& room, PublishKind kind,
                        std::vector<std::uint8_t> packet, const char* failurePrefix,
                        std::function<void(ChatService&, const std::weak_ptr<platform::room::Room>&)> apply);
  void removeMessage(const ChatEntityKey& key);
  void saveResolution(const ChatEntityKey& target, bool resolved, const std::weak_ptr<platform::room::Room>& room);
  // Every answer of the store is the whole list as the service held it then:
  // one whose request started before that of an answer already applied is
  // older news and would undo it (a slow save answering after a resolve).
  std::uint64_t startStoreRequest() { return ++storeRequestsStarted_; }
  void applyStoreAnswer(std::uint64_t request, const std::vector<SavedEditorialComment>& comments);

  platform::RunLoop& loop_;
  std::shared_ptr<EditorialInboundAdmission> admission_;
  std::shared_ptr<EditorialHiddenSenders> hiddenSenders_;
  std::shared_ptr<EditorialChatCache> cache_;
  std::shared_ptr<services::HttpTransport> http_;

  std::optional<std::string> draftRoomKey_;
  std::unordered_set<ChatEntityKey> unreadIDs_;
  std::weak_ptr<platform::room::Room> room_;
  std::optional<std::string> persistenceRoomKey_;
  std::chrono::nanoseconds persistenceDebounce_{250'000'000};
  std::optional<platform::Task<void>> persistenceTask_;
  std::uint64_t persistenceGeneration_ = 0;
  bool hasPendingPersistence_ = false;
  EditorialRateGate receiveRateGate_;
  std::optional<EditorialCommentStore> commentStore_;
  std::optional<platform::Task<void>> savedCommentsTask_;
  std::uint64_t savedCommentsGeneration_ = 0;
  std::uint64_t storeRequestsStarted_ = 0;
  std::uint64_t newestAppliedStoreRequest_ = 0;
  // Monotonic time from which each kind's next publish may leave.
  std::array<std::optional<platform::MonotonicClock::time_point>, 3> nextPublish_{};

  platform::Subject<void> objectWillChange_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace qel::conference
