// Stand-in for the chat and comments panel until the chat's views arrive:
// the same constructor, a "Comments" header with its close button and the
// comment field, which takes the focus at every new focus request. It
// sends nothing and lists nothing (the chat service keeps no messages yet).
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>
#include <string>

class QAbstractButton;
class QLineEdit;

namespace qel::conference {
class ChatService;
}

namespace qel::app {

class ChatView final : public QWidget {
  Q_OBJECT

 public:
  using Timecode = std::function<std::optional<std::string>()>;

  // `chatService` is held only for the real panel to come (never read here).
  ChatView(conference::ChatService* chatService, std::string localUserId, std::string localUserName,
           Timecode currentTimecode, bool docked, int focusRequest, std::function<void()> beginComment = nullptr,
           std::function<void()> onClose = nullptr, QWidget* parent = nullptr);

  // A new focus request (a number that changed) focuses the comment field.
  void setFocusRequest(int focusRequest);
  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  void setCurrentTimecode(Timecode currentTimecode) { currentTimecode_ = std::move(currentTimecode); }

  const Timecode& currentTimecode() const { return currentTimecode_; }
  QLineEdit& commentField() const { return *field_; }
  QAbstractButton& closeButton() const { return *close_; }

 private:
  conference::ChatService* chatService_;
  std::string localUserId_;
  std::string localUserName_;
  Timecode currentTimecode_;
  bool docked_;
  int focusRequest_;
  std::function<void()> beginComment_;
  std::function<void()> onClose_;
  QLineEdit* field_;
  QAbstractButton* close_;
};

}  // namespace qel::app
