#include "app/conference/chat_composer_rules.hpp"

#include "app/conference/chat_view_state.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/editorial/editorial_characters.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::app {

using conference::EditorialMarkerColor;

bool chatCanSend(std::string_view draftText, bool hasMarker, bool isSendingDraft) {
  if (isSendingDraft) return false;
  return hasMarker || !conference::trimmedEditorialText(draftText).empty();
}

bool chatCanSend(const ChatViewState& state) {
  return chatCanSend(state.draftText, state.draftMarker.has_value(), state.isSendingDraft);
}

std::string chatPlaceholder(bool replying, bool hasMarker, bool docked) {
  if (replying) return "Reply\u2026";
  if (hasMarker) return "Marker note (optional)";
  return docked ? "Write a comment" : "Write a message\u2026";
}

std::string chatReplyBannerText(const conference::ChatMessage& target) {
  return "Replying to " + target.displaySenderName();
}

std::string chatMarkerTitle(EditorialMarkerColor color) { return std::string(conference::title(color)) + " marker"; }

std::vector<std::string> chatMarkerMenuItems() {
  std::vector<std::string> items{"Comment"};
  for (const auto color : conference::kEditorialMarkerColors) items.push_back(chatMarkerTitle(color));
  return items;
}

std::string chatMarkerSymbol(const std::optional<EditorialMarkerColor>& marker) {
  return marker ? "flag.fill" : "flag";
}

std::string chatDockedMarkerLabel(const std::optional<EditorialMarkerColor>& marker) {
  return marker ? chatMarkerTitle(*marker) : "Marker";
}

std::string chatMarkerHelp(const std::optional<EditorialMarkerColor>& marker) {
  return marker ? chatMarkerTitle(*marker) + " selected" : "Add a marker";
}

std::string chatMarkerAccessibilityLabel(const std::optional<EditorialMarkerColor>& marker, bool docked) {
  if (marker) return chatMarkerTitle(*marker);
  return docked ? "Add a marker" : "Comment";
}

std::string chatSendAccessibilityLabel(bool isSendingDraft) { return isSendingDraft ? "Sending" : "Send message"; }

std::string chatDockedSendTitle(bool replying) { return replying ? "Reply" : "Comment"; }

std::string chatTimecodeRowText(const std::optional<std::string>& draftTimecode) {
  return draftTimecode.value_or("No timecode");
}

std::size_t chatDraftLimit(const std::optional<std::string>& guestSignature) {
  const std::size_t reserve = guestSignature ? conference::utf16Length(*guestSignature) + 3 : 0;
  return reserve >= kChatDraftLimit ? 0 : kChatDraftLimit - reserve;
}

std::optional<std::string> chatDraftWithinLimit(std::string_view text, std::size_t limit) {
  if (conference::utf16Length(text) <= limit) return std::nullopt;
  // The longest run of whole characters from the start that fits: the same
  // text as removing last characters one by one, in one pass.
  const auto boundaries = conference::characterBoundaries(text);
  std::size_t units = 0;
  std::size_t kept = 0;
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    units += conference::utf16Length(text.substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
    if (units > limit) break;
    kept = boundaries[i];
  }
  return std::string(text.substr(0, kept));
}

void ChatComposerRules::draftTextChanged(conference::ChatService& chat, std::string text, bool docked,
                                         const std::optional<std::string>& timecode) {
  if (text != chat.draftText.value()) chat.draftText.set(text);
  if (docked && !text.empty() && !chat.hasPinnedDraftTime) chat.pinDraftTimecode(timecode);
  if (auto shortened = chatDraftWithinLimit(text, chatDraftLimit(chat.guestSignature))) {
    chat.draftText.set(std::move(*shortened));
  }
}

void ChatComposerRules::fieldGainedFocus(conference::ChatService& chat, bool docked,
                                         const std::optional<std::string>& timecode) {
  if (docked && !chat.hasPinnedDraftTime) chat.pinDraftTimecode(timecode);
}

}  // namespace qel::app
