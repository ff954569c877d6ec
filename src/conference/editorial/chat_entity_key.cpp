#include "conference/editorial/chat_entity_key.hpp"

#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

std::string ChatEntityKey::text() const {
  return std::to_string(utf16Length(senderIdentity)) + ":" + senderIdentity + wireID;
}

nlohmann::json toJson(const ChatEntityKey& key) {
  return nlohmann::json{{"senderId", key.senderIdentity}, {"wireID", key.wireID}};
}

std::optional<ChatEntityKey> chatEntityKeyFromJson(const nlohmann::json& value) {
  const auto* identity = editorialString(value, "senderId");
  const auto* wireID = editorialString(value, "wireID");
  if (!identity || !wireID) return std::nullopt;
  return ChatEntityKey{*identity, *wireID};
}

}  // namespace qel::conference
