#include "app/conference/chat_view_state.hpp"

#include "conference/chat/chat_service.hpp"

namespace qel::app {

ChatViewState ChatViewState::build(const conference::ChatService& chat, std::uint64_t draftEdit) {
  ChatViewState state;
  const auto& messages = chat.messages.value();
  state.messageCount = messages.size();
  if (!messages.empty()) state.lastMessageKey = messages.back().id();
  for (const auto& message : messages) {
    if (chat.isSenderHidden(message)) state.hiddenSenders.insert(message.senderId);
  }
  state.visibleMessages = chat.visibleMessages();
  state.rows = conference::chatThreadRows(state.visibleMessages);
  state.unreadCount = chat.unreadCount.value();
  state.draftText = chat.draftText.value();
  state.draftEdit = draftEdit;
  state.draftReplyTarget = chat.draftReplyTarget.value();
  state.draftMarker = chat.draftMarker.value();
  state.draftTimecode = chat.draftTimecode.value();
  state.hasPinnedDraftTime = chat.hasPinnedDraftTime;
  state.hasDraftContent = chat.hasDraftContent();
  state.isSendingDraft = chat.isSendingDraft.value();
  state.guestSignature = chat.guestSignature;
  state.lastError = chat.lastError.value();
  state.localParticipantIdentity = chat.localParticipantIdentity.value();
  return state;
}

}  // namespace qel::app
