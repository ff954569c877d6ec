// The key of one chat message: its sender's identity and the wire id the
// sender chose. It names the target of a resolve or a reaction and, in its
// text form, the parent of a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::conference {

struct ChatEntityKey {
  std::string senderIdentity;
  std::string wireID;

  // The text replies carry as "parentKey": the identity's length in UTF-16
  // units, ":", the identity, then the wire id ("ab", "x1" → "2:abx1"). The
  // length keeps identities that end like another's wire id apart.
  std::string text() const;

  friend bool operator==(const ChatEntityKey&, const ChatEntityKey&) = default;
};

// Keyed coding: {"senderId": ..., "wireID": ...}.
nlohmann::json toJson(const ChatEntityKey& key);
// Both members must be strings; none otherwise.
std::optional<ChatEntityKey> chatEntityKeyFromJson(const nlohmann::json& value);

}  // namespace qel::conference

template <>
struct std::hash<qel::conference::ChatEntityKey> {
  std::size_t operator()(const qel::conference::ChatEntityKey& key) const noexcept {
    const auto first = std::hash<std::string>{}(key.senderIdentity);
    return first ^ (std::hash<std::string>{}(key.wireID) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
  }
};
