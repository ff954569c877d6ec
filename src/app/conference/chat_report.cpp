#include "app/conference/chat_report.hpp"

#include "platform/data/iso8601.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kQuestion = "What is wrong with this?";

std::string roomLine(const std::optional<std::string>& roomName) { return "Room: " + roomName.value_or("unknown"); }

// Well-formed UTF-8: no stray continuation, no overlong form, no surrogate,
// nothing beyond U+10FFFF.
bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t scalar = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      scalar = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      scalar = lead & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    const char32_t smallest = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (scalar < smallest || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Every byte outside the unreserved characters is escaped, "&", "=", "+"
// and "#" included, so no value can end its item or read as a space.
std::string percentEncoded(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size() * 3);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace

std::string ChatReport::messageReportBody(const std::optional<std::string>& roomName,
                                          const conference::ChatMessage& message) {
  return roomLine(roomName) + "\nMessage: " + message.wireID + "\nSender: " + message.senderId +
         "\nSent: " + platform::formatIso8601(message.timestamp);
}

std::string ChatReport::participantReportBody(const std::optional<std::string>& roomName,
                                              std::string_view participant, platform::SystemTime now) {
  return roomLine(roomName) + "\nParticipant: " + std::string(participant) +
         "\nReported: " + platform::formatIso8601(now);
}

std::optional<std::string> ChatReport::mailURL(std::string_view subject, std::string_view body) {
  if (!isValidUtf8(subject) || !isValidUtf8(body)) return std::nullopt;
  const std::string fullBody = std::string(body) + "\n\n" + std::string(kQuestion);
  return "mailto:" + std::string(recipient) + "?subject=" + percentEncoded(subject) +
         "&body=" + percentEncoded(fullBody);
}

}  // namespace qel::app
