#include "app/conference/chat_bubble_content.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "conference/editorial/editorial_characters.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"

namespace qel::app {

using conference::ChatMessage;

namespace {

std::string upperCased(std::string_view text) {
  // Roles are short ASCII words ("owner", "participant"); anything else
  // keeps its own letters rather than risk a broken sequence.
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::vector<std::string> reactionTexts(const ChatMessage::Reactions& reactions) {
  std::vector<const ChatMessage::Reactions::value_type*> entries;
  entries.reserve(reactions.size());
  for (const auto& entry : reactions) entries.push_back(&entry);
  std::ranges::stable_sort(entries, [](const auto* left, const auto* right) {
    return conference::precedesInStringOrder(left->first, right->first);
  });
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto* entry : entries) texts.push_back(fmt::format("{} {}", entry->first, entry->second.size()));
  return texts;
}

}  // namespace

std::string chatLocalTime(platform::SystemTime time) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return "--:--";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

ChatBubbleContent ChatBubbleContent::make(const ChatMessage& message, bool isLocal, bool isReply,
                                          ChatRowHandlers handlers) {
  ChatBubbleContent content;
  content.author = message.displaySenderName();
  content.role = upperCased(message.senderRole);
  content.shortIdentity = message.shortSenderIdentity();
  content.text = message.displayText();
  content.isBareMarker = message.isBareMarker();
  content.isLocal = isLocal;
  content.isReply = isReply;
  content.isMarker = message.review.isMarker();
  content.markerColor = message.review.markerColor();
  const std::string colourName = content.markerColor ? std::string(conference::title(*content.markerColor)) : "";
  content.flagAccessibilityLabel = colourName + " marker";
  content.timecode = message.timecode;
  if (message.resolved) {
    content.resolvedLine = message.resolvedBy
                               ? "Resolved by " + conference::ObjectionableContentFilter::mask(*message.resolvedBy)
                               : std::string("Resolved");
  }
  if (!isReply && handlers.reply) content.replyAction = "Reply";
  if (!isReply && handlers.resolve) content.resolveAction = message.resolved ? "Reopen" : "Resolve";
  content.showsMoreMenu = handlers.report;
  if (handlers.report) {
    content.moreMenuItems.emplace_back("Report message");
    if (handlers.hideSender) content.moreMenuItems.push_back("Hide messages from " + content.author);
  }
  content.showsActionStrip = (!isReply && (handlers.reply || handlers.resolve)) || handlers.report;
  content.reactions = reactionTexts(message.reactions);
  content.time = chatLocalTime(message.timestamp);
  content.opacity = message.resolved ? 0.6 : 1.0;
  return content;
}

}  // namespace qel::app
