// One chat message or review comment in the chat list: who sent it and in
// which role, the text with its accent bar, marker and timecode, resolved
// line, action strip, reactions and time, all from ChatBubbleContent. The
// whole row is drawn at 0.6 once resolved. An absent handler hides its
// control; the chat panel passes reply and resolve only.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <vector>

#include "app/conference/chat_bubble_content.hpp"

class QAbstractButton;
class QToolButton;

namespace qel::app {

class ChatTextView;

class ChatBubble final : public QWidget {
  Q_OBJECT

 public:
  struct Handlers {
    std::function<void()> onReply;
    std::function<void()> onResolve;
    std::function<void()> onReport;
    std::function<void()> onHideSender;
  };

  ChatBubble(const conference::ChatMessage& message, bool isLocal, bool isReply, Handlers handlers,
             QWidget* parent = nullptr);

  const conference::ChatMessage& message() const { return message_; }
  const ChatBubbleContent& content() const { return content_; }
  bool isReply() const { return content_.isReply; }
  bool isLocal() const { return content_.isLocal; }

  ChatTextView& author() const { return *author_; }
  ChatTextView& body() const { return *body_; }
  // None when the strip does not offer it.
  QAbstractButton* replyButton() const { return reply_; }
  QAbstractButton* resolveButton() const { return resolve_; }
  QToolButton* moreMenu() const { return more_; }
  QWidget* actionStrip() const { return strip_; }
  // The bubble (text with its background and accent bar).
  QWidget& bubble() const { return *bubble_; }

 private:
  conference::ChatMessage message_;
  ChatBubbleContent content_;
  Handlers handlers_;
  ChatTextView* author_ = nullptr;
  ChatTextView* body_ = nullptr;
  QWidget* bubble_ = nullptr;
  QWidget* strip_ = nullptr;
  QAbstractButton* reply_ = nullptr;
  QAbstractButton* resolve_ = nullptr;
  QToolButton* more_ = nullptr;
};

}  // namespace qel::app
