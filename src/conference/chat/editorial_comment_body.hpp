// What saving a chat message on the service sends: "wireId", "content" (the
// text as it is, untrimmed), "timecode" when the message has one, and the
// review fields that are set. No sender goes into the body: the service
// takes the author from the bearer token.
#pragma once

#include "conference/chat/chat_message.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

platform::Json editorialCommentBody(const ChatMessage& message);

}  // namespace qel::conference
