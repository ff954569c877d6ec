#include "conference/chat/editorial_comment_body.hpp"

#include <nlohmann/json.hpp>

namespace qel::conference {

platform::Json editorialCommentBody(const ChatMessage& message) {
  platform::Json body = {{"wireId", message.wireID}, {"content", message.text}};
  if (message.timecode) body["timecode"] = *message.timecode;
  body.update(message.review.wireFields());
  return body;
}

}  // namespace qel::conference
