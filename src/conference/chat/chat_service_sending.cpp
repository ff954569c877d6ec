// Sending messages and the pacing every publish of the chat goes through.
#include <algorithm>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "conference/chat/chat_service.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_values.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::conference {

namespace {

constexpr const char* kNotConnectedText = "Chat is not connected. Your message was not sent.";
constexpr const char* kCouldNotSendText = "This message could not be sent.";
constexpr const char* kNotSentPrefix = "Message not sent: ";

// Receivers keep one packet per sender, kind and interval; a little more
// than the interval leaves room for jitter between sender and receiver.
constexpr auto kPublishMargin = std::chrono::milliseconds(50);

std::string trimmed(std::string_view text) { return std::string(core::trimmingWhitespaceAndNewlines(text)); }

bool sameTarget(const std::optional<ChatMessage>& a, const std::optional<ChatMessage>& b) {
  if (!a || !b) return !a && !b;
  return a->senderId == b->senderId && a->wireID == b->wireID;
}

}  // namespace

asio::awaitable<void> ChatService::sendDraft(std::optional<std::string> timecode) {
  const auto self = shared_from_this();
  if (isSendingDraft.value()) co_return;
  const auto draftTrimmed = trimmed(draftText.value());
  const auto replyTarget = draftReplyTarget.value();
  const auto markerColor = replyTarget ? std::nullopt : draftMarker.value();
  auto text = draftTrimmed;
  if (text.empty() && markerColor) text = std::string(markerPlaceholderText);
  if (text.empty()) co_return;
  isSendingDraft.set(true);
  std::optional<std::string> parentKey;
  if (replyTarget) parentKey = replyTarget->replyKey();
  EditorialReviewFields review(markerColor.has_value(), markerColor, std::move(parentKey));
  const bool sent = co_await send(std::move(text), std::move(timecode), std::move(review));
  isSendingDraft.set(false);
  if (!sent) co_return;
  // What the user typed or chose during the send stays for the next one.
  if (trimmed(draftText.value()) == draftTrimmed) draftText.set({});
  if (!draftReplyTarget.value() || sameTarget(draftReplyTarget.value(), replyTarget)) {
    draftReplyTarget.set(std::nullopt);
  }
  if (draftMarker.value() == markerColor) draftMarker.set(std::nullopt);
  if (!hasDraftContent()) {
    hasPinnedDraftTime = false;
    draftTimecode.set(std::nullopt);
  }
}

platform::Task<bool> ChatService::sendMarker(std::optional<std::string> timecode) {
  return platform::spawn(loop_, [self = shared_from_this(), timecode = std::move(timecode)]() -> asio::awaitable<bool> {
    EditorialReviewFields review(true, EditorialMarkerColor::yellow, std::nullopt);
    co_return co_await self->send(std::string(markerPlaceholderText), timecode, std::move(review));
  });
}

asio::awaitable<bool> ChatService::send(std::string text, std::optional<std::string> timecode,
                                        EditorialReviewFields review) {
  const auto self = shared_from_this();
  const auto room = room_.lock();
  const auto local = room ? room->localParticipant() : nullptr;
  const auto participant = local ? AuthenticatedEditorialParticipant::from(*local) : std::nullopt;
  if (!participant) {
    lastError.set(kNotConnectedText);
    co_return false;
  }
  localParticipantIdentity.set(participant->identity);

  std::string content = guestSignature ? *guestSignature + std::string(guestSignatureSeparator) + text : text;
  content = trimmed(ObjectionableContentFilter::mask(content));
  const auto nowMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(loop_.clocks().wallNow().time_since_epoch()).count();
  const auto wireID = platform::Uuid::generate().uuidString();
  const auto contentUnits = utf16Length(content);
  if (wireID.empty() || utf16Length(wireID) > ChatMessage::kMaximumIdentifierUnits || contentUnits == 0 ||
      contentUnits > EditorialChatWireMessage::kMaximumContentUnits) {
    lastError.set(kCouldNotSendText);
    co_return false;
  }

  platform::Json object = {{"version", 1},
                           {"type", "chat"},
                           {"id", wireID},
                           {"senderIdentity", participant->identity},
                           {"sender", participant->name},
                           {"content", content},
                           {"timestamp", nowMilliseconds}};
  std::optional<std::string> acceptedTimecode;
  if (timecode) {
    const nlohmann::json value = *timecode;
    acceptedTimecode = normalizedEditorialTimecode(&value);
  }
  if (acceptedTimecode) object["timecode"] = *acceptedTimecode;
  object.update(review.wireFields());
  auto packet = encodeEditorialJSON(object, kEditorialMaximumPacketBytes);
  if (!packet) {
    lastError.set(kCouldNotSendText);
    co_return false;
  }

  ChatMessage message(wireID, participant->identity, participant->name, editorialRole(local->attributes()), content,
                      platform::SystemTime(std::chrono::milliseconds(nowMilliseconds)), acceptedTimecode, {},
                      std::move(review), false, std::nullopt);
  const auto key = message.id();
  lastError.set(std::nullopt);
  appendMessage(message, false);

  const std::weak_ptr<platform::room::Room> sentTo = room;
  std::optional<std::string> failure;
  try {
    // The slot is taken before any wait, so publishes leave in call order.
    co_await publishAfter(loop_, reservePublishDelay(PublishKind::chat), sentTo, PublishKind::chat, std::move(*packet));
  } catch (const platform::room::RoomError& error) {
    failure = error.what();
  }
  const bool sameRoomStill = isAttachedRoom(sentTo);
  if (!failure) {
    if (sameRoomStill) {
      loop_.post([weak = weak_from_this(), message = std::move(message)] {
        if (const auto service = weak.lock()) service->saveCommentToStore(message);
      });
    }
    co_return true;
  }
  if (sameRoomStill) {
    removeMessage(key);
    lastError.set(kNotSentPrefix + *failure);
  }
  co_return false;
}

void ChatService::removeMessage(const ChatEntityKey& key) {
  auto list = messages.value();
  std::erase_if(list, [&](const ChatMessage& message) { return message.id() == key; });
  messages.set(std::move(list));
  schedulePersistence();
}

platform::Duration ChatService::reservePublishDelay(PublishKind kind) {
  const auto interval = kind == PublishKind::chat      ? kChatInterval
                        : kind == PublishKind::resolve ? kResolveInterval
                                                       : kReactionInterval;
  const auto spacing = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(interval)) +
                       std::chrono::duration_cast<platform::Duration>(kPublishMargin);
  const auto now = loop_.clocks().monotonicNow();
  auto& next = nextPublish_[static_cast<std::size_t>(kind)];
  const auto slot = next ? std::max(now, *next) : now;
  next = slot + spacing;
  return slot - now;
}

asio::awaitable<void> ChatService::publishAfter(platform::RunLoop& loop, platform::Duration delay,
                                                std::weak_ptr<platform::room::Room> room, PublishKind kind,
                                                std::vector<std::uint8_t> bytes) {
  if (delay > platform::Duration::zero()) co_await platform::sleepFor(loop, delay);
  const auto current = room.lock();
  const auto local = current ? current->localParticipant() : nullptr;
  if (!local) throw platform::room::RoomError(platform::room::RoomErrorCode::notConnected);
  platform::room::DataPublishOptions options;
  options.topic = std::string(kind == PublishKind::reaction ? kEditorialReactionTopic : kEditorialChatTopic);
  options.reliable = true;
  auto publish = local->publishData(bytes, std::move(options));
  co_await std::move(publish);
}

}  // namespace qel::conference
