#include "app/widgets/conference/chat_view.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace qel::app {

ChatView::ChatView(conference::ChatService* chatService, std::string localUserId, std::string localUserName,
                   Timecode currentTimecode, bool docked, int focusRequest, std::function<void()> beginComment,
                   std::function<void()> onClose, QWidget* parent)
    : QWidget(parent),
      chatService_(chatService),
      localUserId_(std::move(localUserId)),
      localUserName_(std::move(localUserName)),
      currentTimecode_(std::move(currentTimecode)),
      docked_(docked),
      focusRequest_(focusRequest),
      beginComment_(std::move(beginComment)),
      onClose_(std::move(onClose)) {
  setObjectName("player.chat");
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor::fromRgbF(0.08F, 0.08F, 0.08F, 0.94F));
  dark.setColor(QPalette::WindowText, Qt::white);
  setPalette(dark);

  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel("Comments");
  title->setTextFormat(Qt::PlainText);
  header->addWidget(title);
  header->addStretch(1);
  auto* close = new QToolButton;
  close->setText(QStringLiteral("×"));
  close->setAccessibleName("Close comments");
  close->setAutoRaise(true);
  close_ = close;
  connect(close, &QAbstractButton::clicked, this, [this] {
    if (onClose_) onClose_();
  });
  header->addWidget(close);
  column->addLayout(header);
  column->addStretch(1);
  field_ = new QLineEdit;
  field_->setObjectName("player.chat.comment-field");
  field_->setPlaceholderText("Comment");
  column->addWidget(field_);
}

void ChatView::setFocusRequest(int focusRequest) {
  if (focusRequest == focusRequest_) return;
  focusRequest_ = focusRequest;
  field_->setFocus(Qt::OtherFocusReason);
}

}  // namespace qel::app
