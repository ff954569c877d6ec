// The composer's rules: what can be sent, its placeholders and labels, the
// length limit of the draft, and the docked presentation's pinned timecode.
//
// The texts are functions of a chat snapshot; the two operations that change
// the draft (an edit, a focus gain) run on the main loop against the chat
// service itself, where the draft lives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/chat/chat_message.hpp"
#include "conference/editorial/editorial_review_fields.hpp"

namespace qel::conference {
class ChatService;
}

namespace qel::app {

struct ChatViewState;

// The longest chat text, also the draft's room before the guest signature.
inline constexpr std::size_t kChatDraftLimit = 4000;

// Not while a send runs; otherwise a text that is not blank once trimmed, or
// a marker alone.
bool chatCanSend(std::string_view draftText, bool hasMarker, bool isSendingDraft);
bool chatCanSend(const ChatViewState& state);

// "Reply…", "Marker note (optional)", "Write a comment" (docked) or
// "Write a message…".
std::string chatPlaceholder(bool replying, bool hasMarker, bool docked);

// "Replying to " and the target's shown sender name.
std::string chatReplyBannerText(const conference::ChatMessage& target);

// "Red marker" and so on.
std::string chatMarkerTitle(conference::EditorialMarkerColor color);
// The marker menu's items: "Comment", then each colour's title.
std::vector<std::string> chatMarkerMenuItems();
// The floating label's symbol: "flag" without a marker, "flag.fill" with one.
std::string chatMarkerSymbol(const std::optional<conference::EditorialMarkerColor>& marker);
// The docked label: "Marker", or the colour's title.
std::string chatDockedMarkerLabel(const std::optional<conference::EditorialMarkerColor>& marker);
std::string chatMarkerHelp(const std::optional<conference::EditorialMarkerColor>& marker);
std::string chatMarkerAccessibilityLabel(const std::optional<conference::EditorialMarkerColor>& marker, bool docked);

std::string chatSendAccessibilityLabel(bool isSendingDraft);
// The docked send button: "Comment", or "Reply" with a reply target.
std::string chatDockedSendTitle(bool replying);
// The docked timecode row's text: the pinned timecode, or "No timecode".
std::string chatTimecodeRowText(const std::optional<std::string>& draftTimecode);

// The draft's limit: 4000 UTF-16 units less the guest signature and its
// three-unit separator, which the chat service puts in front when sending.
std::size_t chatDraftLimit(const std::optional<std::string>& guestSignature);
// `text` cut to `limit` UTF-16 units by removing whole characters from its
// end; none when it already fits.
std::optional<std::string> chatDraftWithinLimit(std::string_view text, std::size_t limit);

// Main loop, on the chat service.
class ChatComposerRules {
 public:
  // The field's new text: set as the draft, then (docked) the first text of
  // an unpinned draft pins `timecode`, and a text beyond the limit is cut.
  static void draftTextChanged(conference::ChatService& chat, std::string text, bool docked,
                               const std::optional<std::string>& timecode);
  // Docked: an unpinned draft pins `timecode` when the field gains the focus.
  static void fieldGainedFocus(conference::ChatService& chat, bool docked, const std::optional<std::string>& timecode);
};

}  // namespace qel::app
