#include "app/conference/chat_panel_content.hpp"

#include <algorithm>

namespace qel::app {

ChatPanelContent ChatPanelContent::make(const ChatViewState& state, bool docked) {
  ChatPanelContent content;
  const auto visible = state.visibleMessages.size();
  content.showsExport = visible > 0;
  if (visible > 0) content.countBadge = std::to_string(visible);
  content.countAccessibilityLabel = std::to_string(visible) + " messages";
  if (docked && visible == 0) {
    content.emptyText = ChatEmptyText::noComments;
  } else if (!docked && state.messageCount == 0) {
    content.emptyText = ChatEmptyText::noMessages;
  }
  content.errorText = state.lastError;
  return content;
}

bool chatMessageIsLocal(const conference::ChatMessage& message, const ChatViewState& state,
                        const std::string& localUserId) {
  return message.senderId == state.localParticipantIdentity.value_or(localUserId);
}

std::optional<conference::ChatEntityKey> chatScrollTarget(std::size_t previousCount, const ChatViewState& state) {
  if (state.messageCount == previousCount || !state.lastMessageKey) return std::nullopt;
  const auto& target = *state.lastMessageKey;
  const bool shown = std::ranges::any_of(state.rows, [&](const auto& row) { return row.message.id() == target; });
  if (!shown) return std::nullopt;
  return target;
}

bool chatScrollIsAnimated(bool docked, bool reduceMotion) { return !(docked && reduceMotion); }

}  // namespace qel::app
