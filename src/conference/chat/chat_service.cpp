/*
 * Keeps the chat of one attached room: its message list, unread keys, draft and saved history. An
 * incoming packet is admitted, copied and posted to the loop, where it passes a rate gate, is read
 * and changes the list; a new message also marks its key unread and schedules a delayed save.
 * Attaching and detaching first write any save still owed, while the old room's key and list are
 * in place. Work that runs later holds weak references and checks the room or a generation number
 * before it touches state.
 */
#include "conference/chat/chat_service.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "conference/base/room_metadata.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/runtime/sleep.hpp"
#include "services/curl_http_transport.hpp"
#include "services/room_info.hpp"

namespace qel::conference {

namespace {

// Two weak references name the same room, also after it has gone.
bool sameRoom(const std::weak_ptr<platform::room::Room>& a, const std::weak_ptr<platform::room::Room>& b) {
  // Ownership is compared, not the address, so a new room that reuses a freed address does not
  // match. An empty reference does not match one to a real room, so packets posted before detach()
  // are dropped after it.
  return !a.owner_before(b) && !b.owner_before(a);
}

std::int64_t wallMilliseconds(platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

ChatMessage maskedText(ChatMessage message) {
  auto masked = ObjectionableContentFilter::mask(message.text);
  if (masked != message.text) message.text = std::move(masked);
  return message;
}

}  // namespace

std::shared_ptr<ChatService> ChatService::create(Dependencies dependencies) {
  std::shared_ptr<ChatService> service(new ChatService(std::move(dependencies)));
  // Has to wait until a shared_ptr owns the service: in the constructor weak_from_this() would
  // still be empty, and the notice about hidden senders could not reach it.
  service->subscribe();
  return service;
}

// The given cache is used only when history is to persist; otherwise an in-memory store stands in,
// so loading and saving need no special case.
ChatService::ChatService(Dependencies dependencies)
    : loop_(dependencies.loop),
      admission_(std::move(dependencies.admission)),
      hiddenSenders_(std::move(dependencies.hiddenSenders)),
      cache_(dependencies.persistsHistory && dependencies.cache
                 ? std::move(dependencies.cache)
                 : std::make_shared<EditorialChatCache>(std::make_shared<InMemoryEditorialChatCacheStore>())),
      http_(std::move(dependencies.http)) {
  // A missing admission or hidden-sender list gets a fresh one here, since later code uses both
  // without a null check. Such an instance is not shared with another service unless it is handed
  // on.
  if (!admission_) admission_ = EditorialInboundAdmission::create();
  if (!hiddenSenders_) hiddenSenders_ = std::make_shared<EditorialHiddenSenders>();
}

ChatService::~ChatService() {
  // Cancels without writing. A save still owed is written by detach(), or by attaching another
  // room.
  if (persistenceTask_) persistenceTask_->cancel();
  if (savedCommentsTask_) savedCommentsTask_->cancel();
}

void ChatService::subscribe() {
  // These publishers are the service's own members and end with it, so a plain this is enough,
  // unlike for the hidden senders below.
  const auto forward = [this] { objectWillChange_.send(); };
  subscriptions_.push_back(messages.subscribeWillChange(forward));
  subscriptions_.push_back(unreadCount.subscribeWillChange(forward));
  subscriptions_.push_back(draftText.subscribeWillChange(forward));
  subscriptions_.push_back(draftReplyTarget.subscribeWillChange(forward));
  subscriptions_.push_back(draftMarker.subscribeWillChange(forward));
  subscriptions_.push_back(draftTimecode.subscribeWillChange(forward));
  subscriptions_.push_back(isSendingDraft.subscribeWillChange(forward));
  subscriptions_.push_back(lastError.subscribeWillChange(forward));
  subscriptions_.push_back(localParticipantIdentity.subscribeWillChange(forward));
  // The hidden senders outlive the service: a notice after its end finds
  // nothing to lock.
  subscriptions_.push_back(hiddenSenders_->didChange().subscribe([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->hiddenSendersDidChange();
  }));
}

std::string ChatService::roomKey(const platform::room::Room& room) { return roomKey(room.name(), room.sid(), &room); }

std::string ChatService::roomKey(const std::optional<std::string>& name, const std::optional<std::string>& sid,
                                 const void* identity) {
  // A name that is present but empty is still used, and schedulePersistence then starts no save
  // for that key. The last fallback is the object's address, which tells apart only Room objects
  // that exist at the same time.
  if (name) return *name;
  if (sid) return *sid;
  return "unidentified." + std::to_string(reinterpret_cast<std::uintptr_t>(identity));
}

// --- attachment -------------------------------------------------------------

void ChatService::attach(const std::shared_ptr<platform::room::Room>& room) {
  if (!room) return;
  attach(room, roomKey(*room));
}

void ChatService::attach(const std::shared_ptr<platform::room::Room>& room, const std::string& roomKey) {
  if (!room) return;
  // Drops the comment store too, so the previous room's token is not used for this one;
  // configureCommentStore has to be called again after attaching.
  cancelSavedComments();
  flushPersistence();  // the previous room's owed write, under its own key
  if (const auto previous = room_.lock()) previous->removeDelegate(this);
  room_ = room;
  // The draft survives detach(), so coming back to the same room finds it again. Another room
  // clears it, and so does an empty stored key, which cannot tell rooms apart.
  if (!draftRoomKey_ || draftRoomKey_->empty() || *draftRoomKey_ != roomKey) {
    clearDraft();
    draftRoomKey_ = roomKey;
  }
  persistenceRoomKey_ = roomKey;
  const auto local = room->localParticipant();
  localParticipantIdentity.set(local ? local->identity() : std::nullopt);

  auto history = cache_->load(roomKey, loop_.clocks().wallNow());
  // The excess is cut from the front, keeping the end of the list; appendMessage trims the same
  // way.
  if (history.size() > kMaximumMessages) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMaximumMessages));
  }
  // Cached text passes the filter again, so it follows the filter as it is now and not as it was
  // when the line was saved.
  for (auto& message : history) message = maskedText(std::move(message));
  messages.set(std::move(history));

  // Loaded history counts as read.
  unreadIDs_.clear();
  recountUnread();
  lastError.set(std::nullopt);
  receiveRateGate_.reset();
  // Comes last, when the list, key and rate gate already belong to the new room.
  room->addDelegate(weak_from_this());
}

// Needs an attached room. A room ID that cannot be made canonical falls back to the one in the
// room's metadata; with neither, or with an empty token, the call returns and an earlier store
// stays as it was.
void ChatService::configureCommentStore(std::string apiBaseURL, std::optional<std::string> roomID, std::string token) {
  const auto room = room_.lock();
  if (!room) return;
  auto canonicalRoom = services::canonicalRoomID(roomID);
  if (!canonicalRoom) canonicalRoom = roomIDFromRoomMetadata(room->metadata());
  if (!canonicalRoom || token.empty()) return;
  // The transport is created on first need and then kept for later calls.
  if (!http_) http_ = std::make_shared<services::CurlHttpTransport>();
  commentStore_ = EditorialCommentStore{.apiBaseURL = std::move(apiBaseURL),
                                        .roomID = std::move(*canonicalRoom),
                                        .token = std::move(token),
                                        .perform = EditorialCommentStore::defaultPerform(http_)};
  fetchSavedComments();
}

void ChatService::updateCommentStoreToken(const std::string& token) {
  // An empty token is ignored, so the last usable one stays. No fetch is started here.
  if (token.empty() || !commentStore_) return;
  commentStore_->token = token;
}

void ChatService::detach() {
  guestSignature.reset();
  cancelSavedComments();
  // Must run before the key is reset and the list emptied: without a key nothing would be written,
  // and an emptied list would replace the room's history.
  flushPersistence();
  if (const auto room = room_.lock()) room->removeDelegate(this);
  room_.reset();
  persistenceRoomKey_.reset();
  localParticipantIdentity.set(std::nullopt);
  messages.set({});
  unreadIDs_.clear();
  recountUnread();
  lastError.set(std::nullopt);
  receiveRateGate_.reset();
}

void ChatService::cancelSavedComments() {
  // After this call a reconnect fetches nothing until a store is configured again.
  ++savedCommentsGeneration_;
  if (savedCommentsTask_) savedCommentsTask_->cancel();
  savedCommentsTask_.reset();
  commentStore_.reset();
}

// --- reading ----------------------------------------------------------------

const EditorialHiddenSenders::Identities* ChatService::hiddenIdentities() const {
  // With no room attached the lookup uses the empty key. The returned pointer is borrowed from the
  // shared list, so use it at once and do not keep it across a change there.
  const auto& rooms = hiddenSenders_->rooms();
  const auto found = rooms.find(persistenceRoomKey_.value_or(std::string()));
  return found == rooms.end() ? nullptr : &found->second;
}

bool ChatService::isSenderHidden(const ChatMessage& message) const {
  const auto* hidden = hiddenIdentities();
  return hidden && hidden->contains(message.senderId);
}

std::vector<ChatMessage> ChatService::visibleMessages() const {
  const auto* hidden = hiddenIdentities();
  // Hiding filters the view only: the messages stay in the list and are saved with it, and they
  // show again if the sender is no longer hidden.
  if (!hidden) return messages.value();
  std::vector<ChatMessage> visible;
  for (const auto& message : messages.value()) {
    if (!hidden->contains(message.senderId)) visible.push_back(message);
  }
  return visible;
}

bool ChatService::hasDraftContent() const {
  return !draftText.value().empty() || draftReplyTarget.value() || draftMarker.value();
}

std::unordered_set<ChatEntityKey> ChatService::visibleUnreadIDs(const std::unordered_set<ChatEntityKey>& keys) const {
  const auto* hidden = hiddenIdentities();
  if (!hidden) return keys;
  std::unordered_set<ChatEntityKey> visible;
  for (const auto& key : keys) {
    if (!hidden->contains(key.senderIdentity)) visible.insert(key);
  }
  return visible;
}

// --- changing ---------------------------------------------------------------

void ChatService::recountUnread() {
  // The set keeps the keys of hidden senders and only the number leaves them out: 5 keys with 2
  // from hidden senders give 3. Call this after each change to the set, or the published count
  // goes stale.
  const auto count = static_cast<std::int64_t>(visibleUnreadIDs(unreadIDs_).size());
  if (count != unreadCount.value()) unreadCount.set(count);
}

void ChatService::markAllRead() {
  unreadIDs_.clear();
  recountUnread();
}

void ChatService::clearDraft() {
  draftText.set({});
  draftReplyTarget.set(std::nullopt);
  draftMarker.set(std::nullopt);
  draftTimecode.set(std::nullopt);
  hasPinnedDraftTime = false;
}

void ChatService::pinDraftTimecode(std::optional<std::string> timecode) {
  // The flag is set even for an empty value, so a draft pinned to no timecode differs from one not
  // pinned at all.
  hasPinnedDraftTime = true;
  draftTimecode.set(std::move(timecode));
}

void ChatService::hideSender(const ChatMessage& message) {
  if (!persistenceRoomKey_) return;
  // The unread count and reply target are not touched here; hiddenSendersDidChange updates them
  // when the list gives notice.
  hiddenSenders_->hide(message.senderId, *persistenceRoomKey_);
}

void ChatService::clearLastError() { lastError.set(std::nullopt); }

void ChatService::clearMessages() {
  messages.set({});
  unreadIDs_.clear();
  recountUnread();
  // Saves the emptied list as well; otherwise the old messages would return at the next attach.
  schedulePersistence();
}

void ChatService::resetHistory(bool preservingDraft) {
  // The owed save is dropped, not flushed, before the cache is cleared; a delayed write would put
  // an entry back into it.
  ++persistenceGeneration_;
  if (persistenceTask_) persistenceTask_->cancel();
  persistenceTask_.reset();
  hasPendingPersistence_ = false;
  messages.set({});
  unreadIDs_.clear();
  recountUnread();
  if (!preservingDraft) clearDraft();
  cache_->removeAll();
}

void ChatService::removeAllCachedHistory(EditorialChatCache& cache) { cache.removeAll(); }

void ChatService::hiddenSendersDidChange() {
  // The visible messages change although the stored list does not, so no other publisher would
  // tell observers.
  objectWillChange_.send();
  recountUnread();
  // A reply cannot stay aimed at a sender who is now hidden; the rest of the draft is kept.
  if (const auto& target = draftReplyTarget.value(); target && isSenderHidden(*target)) {
    draftReplyTarget.set(std::nullopt);
  }
}

void ChatService::appendMessage(ChatMessage message, bool markUnread) {
  const auto& current = messages.value();
  const bool known = std::ranges::any_of(current, [&](const ChatMessage& existing) {
    return existing.senderId == message.senderId && existing.wireID == message.wireID;
  });
  // The first copy wins: a repeat changes nothing, is not marked unread and causes no save.
  if (known) return;
  // Taken before the message is moved into the list.
  const auto key = message.id();
  auto list = current;
  list.push_back(std::move(message));
  if (list.size() > kMaximumMessages) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaximumMessages));
  }
  messages.set(std::move(list));
  if (markUnread) {
    unreadIDs_.insert(key);
    recountUnread();
  }
  // Keys of messages trimmed from the list stay in the set until it passes this limit; then only
  // keys of messages still listed are kept.
  if (unreadIDs_.size() > kMaximumUnreadKeys) {
    std::unordered_set<ChatEntityKey> kept;
    for (const auto& listed : messages.value()) {
      if (unreadIDs_.contains(listed.id())) kept.insert(listed.id());
    }
    unreadIDs_ = std::move(kept);
    recountUnread();
  }
  schedulePersistence();
}

// Works on its arguments alone and returns the merged list, so the caller decides when to publish
// it.
std::vector<ChatMessage> ChatService::mergeSavedComments(const std::vector<SavedEditorialComment>& comments,
                                                         std::vector<ChatMessage> messages) {
  std::unordered_map<ChatEntityKey, std::size_t> index;
  for (std::size_t position = 0; position < messages.size(); ++position) index[messages[position].id()] = position;
  for (const auto& comment : comments) {
    const ChatEntityKey key{comment.authorIdentity, comment.wireID};
    // For a comment already in the list the store decides only the resolution; text, reactions and
    // the rest stay as they are.
    if (const auto found = index.find(key); found != index.end()) {
      auto& message = messages[found->second];
      message.resolved = comment.resolved;
      // Repeats the constructor's rule by hand, as the fields are assigned directly.
      message.resolvedBy = comment.resolved ? comment.resolvedBy : std::nullopt;
      continue;
    }
    ChatMessage message(comment.wireID, comment.authorIdentity, comment.authorName, std::string(kEditorialDefaultRole),
                        comment.content, comment.createdAt, comment.timecode, {}, comment.review, comment.resolved,
                        comment.resolved ? comment.resolvedBy : std::nullopt);
    if (!message.isWellFormed()) continue;
    // Recorded at once, so a second entry with the same key in this batch updates the new message
    // instead of adding another.
    index[key] = messages.size();
    messages.push_back(std::move(message));
  }
  // Stable, so messages with equal times keep their order, with those already listed ahead of the
  // added ones. Sorting before the trim makes the oldest by time drop out.
  std::ranges::stable_sort(messages, {}, &ChatMessage::timestamp);
  if (messages.size() > kMaximumMessages) {
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kMaximumMessages));
  }
  return messages;
}

// --- inbound ----------------------------------------------------------------

void ChatService::roomDidReceiveData(platform::room::Room& room,
                                     const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                     std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != kEditorialChatTopic && topic != kEditorialReactionTopic) return;
  if (!sender) return;
  // The sender is taken from the participant object the room passes in, not from the payload.
  auto participant = AuthenticatedEditorialParticipant::from(*sender);
  if (!participant) return;
  // Asked before the payload is copied, so a refused packet takes up no memory in the queue.
  auto lease = admission_->admit(static_cast<std::int64_t>(payload.size()), participant->identity, topic,
                                 editorialGateSeconds(loop_.clocks()));
  if (!lease) return;
  // The lease ends with this work, on every path.
  loop_.post([weak = weak_from_this(), packetRoom = room.weak_from_this(), lease = std::move(*lease),
              data = std::vector<std::uint8_t>(payload.begin(), payload.end()), sender = std::move(*participant),
              topic]() mutable {
    const auto self = weak.lock();
    // Checked again on the loop, since another room may have been attached after the packet was
    // posted.
    if (!self || !self->isAttachedRoom(packetRoom)) return;
    self->handleEditorialData(sender, data, topic, self->loop_.clocks().wallNow());
    lease.release();
  });
}

bool ChatService::isAttachedRoom(const std::weak_ptr<platform::room::Room>& room) const {
  return sameRoom(room_, room);
}

void ChatService::handleEditorialData(const AuthenticatedEditorialParticipant& sender,
                                      std::span<const std::uint8_t> data, const std::string& topic,
                                      platform::SystemTime now) {
  const auto gateNow = editorialGateSeconds(loop_.clocks());
  if (topic == kEditorialReactionTopic) {
    // Each kind of packet has its own gate key, so a burst of reactions does not use up the
    // sender's allowance for chat.
    if (!receiveRateGate_.allow("reaction:" + sender.identity, kReactionInterval, gateNow)) return;
    const auto reaction = EditorialReactionWireMessage::read(data, sender);
    if (!reaction) return;
    if (const auto target = reactionTarget(*reaction)) {
      applyReaction(reaction->emoji, sender.identity, target->senderIdentity, target->wireID);
    }
    return;
  }
  if (topic != kEditorialChatTopic) return;
  // Resolve packets share the chat topic, so this reader goes first. One that is over its rate
  // still returns here and is not tried as chat. Unlike the other two kinds, it is read before the
  // gate, so only packets that read as a resolve count.
  if (const auto resolve = EditorialResolveWireMessage::read(data, sender)) {
    if (receiveRateGate_.allow("resolve:" + sender.identity, kResolveInterval, gateNow)) {
      applyResolution(resolve->target.senderIdentity, resolve->target.wireID, resolve->resolved, sender.name);
    }
    return;
  }
  // Counted at the gate even when the packet then fails to read.
  if (!receiveRateGate_.allow("chat:" + sender.identity, kChatInterval, gateNow)) return;
  const auto wire = EditorialChatWireMessage::read(data, sender, wallMilliseconds(now));
  if (!wire) return;
  ChatMessage message(wire->id, wire->senderIdentity, wire->sender, wire->senderRole,
                      ObjectionableContentFilter::mask(wire->content),
                      platform::SystemTime(std::chrono::milliseconds(wire->timestampMilliseconds)), wire->timecode, {},
                      wire->review, false, std::nullopt);
  // Messages from hidden senders are stored and keyed as well; recountUnread leaves them out of
  // the number.
  appendMessage(std::move(message), true);
}

void ChatService::roomDidReconnect(platform::room::Room& room) {
  loop_.post([weak = weak_from_this(), reconnected = room.weak_from_this()] {
    const auto self = weak.lock();
    // The store is checked when the work runs, as a detach in between would have dropped it.
    if (!self || !self->isAttachedRoom(reconnected) || !self->commentStore_) return;
    self->fetchSavedComments();
  });
}

// --- local history ----------------------------------------------------------

void ChatService::schedulePersistence() {
  if (!persistenceRoomKey_ || persistenceRoomKey_->empty()) return;
  hasPendingPersistence_ = true;
  if (persistenceTask_) return;  // the running debounce writes the latest list
  // The delay runs from the first unsaved change and is not extended by later ones, so steady
  // traffic still gets written.
  const auto generation = ++persistenceGeneration_;
  // The task uses the loop while it holds no reference to the service, so the loop must outlive
  // the task.
  auto& loop = loop_;
  const auto debounce = persistenceDebounce_;
  persistenceTask_ =
      platform::spawn(loop, [weak = weak_from_this(), generation, &loop, debounce]() -> asio::awaitable<void> {
        if (weak.expired()) co_return;
        co_await platform::sleepFor(loop, debounce);
        // Locked only after the sleep, so a waiting save does not keep the service alive.
        const auto self = weak.lock();
        // A flush or reset during the sleep advances the number: a task started with 5 finds 6 and
        // stops, even if the cancellation came too late.
        if (!self || generation != self->persistenceGeneration_) co_return;
        // Cleared before saving, so the next change starts a new delay.
        self->persistenceTask_.reset();
        self->persistPendingHistory();
      });
}

void ChatService::persistPendingHistory() {
  if (!hasPendingPersistence_ || !persistenceRoomKey_) return;
  hasPendingPersistence_ = false;
  // Writes the list as it is at this moment, including changes made after the save was scheduled.
  cache_->save(messages.value(), *persistenceRoomKey_, loop_.clocks().wallNow());
}

void ChatService::flushPersistence() {
  // Makes a waiting task stale, then saves right away in its place. With nothing owed, no write
  // happens.
  ++persistenceGeneration_;
  if (persistenceTask_) persistenceTask_->cancel();
  persistenceTask_.reset();
  persistPendingHistory();
}

}  // namespace qel::conference
