// What the chat panel asks of the chat service. The window's bridge binds
// each to a call posted to the main loop (PlayerIntents::chat); the panel
// never changes its own copy of the chat, the change comes back in the next
// snapshot. An absent function does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "conference/chat/chat_message.hpp"
#include "conference/editorial/editorial_review_fields.hpp"

namespace qel::app {

struct ChatIntents {
  using Timecode = std::optional<std::string>;

  // The field's text with its edit number; `timecode` is the one a docked
  // composer pins with the first text of an unpinned draft.
  std::function<void(std::string text, std::uint64_t edit, bool docked, Timecode timecode)> editDraft;
  std::function<void(bool docked, Timecode timecode)> fieldGainedFocus;
  std::function<void(Timecode timecode)> sendDraft;
  // The docked composer's send: with the timecode pinned to the draft when
  // the send starts on the loop (a pin still on its way is included).
  std::function<void()> sendDraftAtPinnedTimecode;
  // The main window's marker key: "Marker", yellow, at `timecode`.
  std::function<void(Timecode timecode)> sendMarker;
  std::function<void(conference::ChatMessage target)> reply;
  std::function<void()> clearReply;
  std::function<void(std::optional<conference::EditorialMarkerColor> marker)> setMarker;
  std::function<void(std::string senderIdentity, std::string wireID, bool resolved)> setResolved;
  std::function<void(std::string emoji, std::string senderIdentity, std::string wireID)> react;
  std::function<void(conference::ChatMessage message)> hideSender;
  std::function<void()> clearError;
  std::function<void()> markAllRead;
  std::function<void()> clearDraft;
  std::function<void(Timecode timecode)> pinTimecode;

  template <class F, class... Args>
  static void call(const F& intent, Args&&... args) {
    if (intent) intent(std::forward<Args>(args)...);
  }
};

}  // namespace qel::app
