// Resolving, reopening and reacting: published first, applied once the
// room has taken the packet, and taken in from other participants.
#include <algorithm>
#include <functional>
#include <utility>

#include "conference/chat/chat_service.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

namespace {

// Local resolves and reactions share one path: the target must be in the list, the packet is
// encoded, a send slot is reserved, and the list changes only once the publish has succeeded. The
// waiting task keeps weak references to service and room, and compares the rooms again before it
// touches any state. The change itself goes through the apply functions, which copy the list, edit
// one entry, set it back and schedule the history write. Resolutions are then also saved to the
// comment store; reactions are not.
constexpr const char* kResolveFailedPrefix = "Resolve failed: ";
constexpr const char* kReactionFailedPrefix = "Reaction failed: ";

// The room a resolve or reaction started with is still the service's; a
// room gone on both sides counts as the same.
bool stillSameRoom(const std::weak_ptr<platform::room::Room>& attached,
                   const std::weak_ptr<platform::room::Room>& started) {
  // Needed because an empty pointer and an expired one have different owners, so the comparison
  // below would call them different rooms.
  if (attached.expired() && started.expired()) return true;
  // Compares ownership, not addresses, which also works when one side has expired. An empty
  // attached pointer against a live started room gives false.
  return !attached.owner_before(started) && !started.owner_before(attached);
}

}  // namespace

void ChatService::publishThenApply(const std::shared_ptr<platform::room::Room>& room, PublishKind kind,
                                   std::vector<std::uint8_t> packet, const char* failurePrefix,
                                   std::function<void(ChatService&, const std::weak_ptr<platform::room::Room>&)> apply) {
  // An earlier failure disappears when a new attempt starts, not when it succeeds.
  lastError.set(std::nullopt);
  // Held weakly so that a publish waiting for its slot does not keep the room alive.
  const std::weak_ptr<platform::room::Room> weakRoom = room;
  // The slot is taken now, so publishes leave in call order.
  const auto delay = reservePublishDelay(kind);
  platform::spawn(loop_,
                  [weak = weak_from_this(), &loop = loop_, delay, weakRoom, kind, packet = std::move(packet),
                   failurePrefix, apply = std::move(apply)]() mutable -> asio::awaitable<void> {
                    std::optional<std::string> failure;
                    // A room already gone here skips the publish and leaves `failure` empty, so
                    // the change may still be applied. A room lost later, during the delay, makes
                    // publishAfter throw and ends as a shown failure.
                    if (!weakRoom.expired()) {
                      try {
                        co_await publishAfter(loop, delay, weakRoom, kind, std::move(packet));
                      } catch (const platform::room::RoomError& error) {
                        failure = error.what();
                      }
                    }
                    // A room gone before the publish counts when the service has none either.
                    const auto self = weak.lock();
                    // If another room was attached during the wait, both the failure and the
                    // change are dropped: the list now belongs to that other room.
                    if (!self || !stillSameRoom(self->room_, weakRoom)) co_return;
                    if (failure) {
                      self->lastError.set(failurePrefix + *failure);
                      co_return;
                    }
                    apply(*self, weakRoom);
                  });
}

void ChatService::setResolved(bool resolved, const std::string& senderIdentity, const std::string& wireID) {
  const auto room = room_.lock();
  const auto local = room ? room->localParticipant() : nullptr;
  const auto participant = local ? AuthenticatedEditorialParticipant::from(*local) : std::nullopt;
  if (!participant) return;
  const ChatEntityKey target{senderIdentity, wireID};
  // Checked before encoding, so no packet leaves for a message that this list could not update
  // afterwards.
  if (std::ranges::none_of(messages.value(), [&](const ChatMessage& message) { return message.id() == target; })) {
    return;
  }
  auto packet = encodeEditorialResolve(target, resolved, participant->identity, participant->name);
  if (!packet) return;
  // The callback owns copies of the key and the name, since the caller's references may be gone
  // when it runs.
  publishThenApply(room, PublishKind::resolve, std::move(*packet), kResolveFailedPrefix,
                   [target, resolved, name = participant->name](ChatService& self,
                                                                const std::weak_ptr<platform::room::Room>& room) {
                     self.applyResolution(target.senderIdentity, target.wireID, resolved, name);
                     // Runs after the local change, so a failed save leaves the message resolved
                     // here. The room is passed on to check the answer against.
                     self.saveResolution(target, resolved, room);
                   });
}

void ChatService::react(const std::string& emoji, const std::string& senderIdentity, const std::string& wireID) {
  const auto room = room_.lock();
  const auto local = room ? room->localParticipant() : nullptr;
  const auto participant = local ? AuthenticatedEditorialParticipant::from(*local) : std::nullopt;
  if (!participant) return;
  const ChatEntityKey target{senderIdentity, wireID};
  if (std::ranges::none_of(messages.value(), [&](const ChatMessage& message) { return message.id() == target; })) {
    return;
  }
  auto packet = encodeEditorialReaction(target, emoji, participant->identity);
  if (!packet) return;
  publishThenApply(room, PublishKind::reaction, std::move(*packet), kReactionFailedPrefix,
                   [target, emoji, identity = participant->identity](ChatService& self,
                                                                     const std::weak_ptr<platform::room::Room>&) {
                     // Uses the identity read before the publish, the same one the packet carries.
                     self.applyReaction(emoji, identity, target.senderIdentity, target.wireID);
                   });
}

void ChatService::applyResolution(const std::string& senderIdentity, const std::string& wireID, bool resolved,
                                  std::optional<std::string> resolvedBy) {
  auto list = messages.value();
  const auto found = std::ranges::find_if(
      list, [&](const ChatMessage& message) { return message.senderId == senderIdentity && message.wireID == wireID; });
  // The message may have left the list while the publish was waiting.
  if (found == list.end()) return;
  found->resolved = resolved;
  // Reopening drops the name: `resolved` false with "Ann" given stores no resolver.
  found->resolvedBy = resolved ? std::move(resolvedBy) : std::nullopt;
  messages.set(std::move(list));
  schedulePersistence();
}

void ChatService::applyReaction(const std::string& emoji, const std::string& identity,
                                const std::string& senderIdentity, const std::string& wireID) {
  auto list = messages.value();
  const auto found = std::ranges::find_if(
      list, [&](const ChatMessage& message) { return message.senderId == senderIdentity && message.wireID == wireID; });
  // A missing target leaves the list as it is and schedules no write.
  if (found == list.end()) return;
  *found = found->addingReaction(emoji, identity);
  messages.set(std::move(list));
  schedulePersistence();
}

std::optional<ChatEntityKey> ChatService::reactionTarget(const EditorialReactionWireMessage& reaction) const {
  const auto& list = messages.value();
  // A named author is binding. With only a/7 in the list, a reaction to b/7 finds nothing and does
  // not fall back to the wire id alone.
  if (reaction.targetAuthorID) {
    const ChatEntityKey key{*reaction.targetAuthorID, reaction.targetMessageID};
    const bool known = std::ranges::any_of(list, [&](const ChatMessage& message) { return message.id() == key; });
    return known ? std::optional(key) : std::nullopt;
  }
  std::optional<ChatEntityKey> target;
  for (const auto& message : list) {
    if (message.wireID != reaction.targetMessageID) continue;
    if (target) return std::nullopt;  // two authors share the id: which one is unknown
    target = message.id();
  }
  // For wire id 7, one match a/7 returns that key; no match returns nothing.
  return target;
}

}  // namespace qel::conference
