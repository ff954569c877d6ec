// A report about a chat message or a participant, as an e-mail to the
// service's support address: plain-text bodies naming the room, the message
// or participant and the time, and the "mailto" address that carries them.
// It sends nothing; the player offers no report action, so nothing calls it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conference/chat/chat_message.hpp"
#include "platform/data/calendar_fields.hpp"

namespace qel::app {

struct ChatReport {
  static constexpr std::string_view recipient = "support@qelplayer.invalid";

  // "Room: …", "Message: <wire ID>", "Sender: <identity>", "Sent: <ISO 8601>".
  static std::string messageReportBody(const std::optional<std::string>& roomName,
                                       const conference::ChatMessage& message);
  // "Room: …", "Participant: …", "Reported: <ISO 8601 of now>".
  static std::string participantReportBody(const std::optional<std::string>& roomName, std::string_view participant,
                                           platform::SystemTime now);
  // "mailto:<recipient>?subject=…&body=…", the body followed by two line
  // feeds and "What is wrong with this?"; values percent-encoded. None when
  // no address can be formed (a subject or body that is not UTF-8).
  static std::optional<std::string> mailURL(std::string_view subject, std::string_view body);
};

}  // namespace qel::app
