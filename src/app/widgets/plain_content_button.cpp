#include "app/widgets/plain_content_button.hpp"

#include <QtWidgets/QHBoxLayout>

#include "ui/kit/look.hpp"

namespace qel::app {

PlainContentButton::PlainContentButton(const QString& name, QWidget* content, std::function<void()> action,
                                       QWidget* parent)
    : QAbstractButton(parent), name_(name), content_(content) {
  ui::ensureKitInstalled();
  // The content draws in its own colours, not the button text's.
  setBackgroundRole(QPalette::Window);
  setFocusPolicy(Qt::TabFocus);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content_);
  // Clicks land on the button, wherever the content is.
  content_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

ui::KitAccessibility PlainContentButton::accessibility() const {
  ui::KitAccessibility a;
  a.role = QAccessible::Button;
  a.name = name_;
  a.pressable = true;
  return a;
}

QSize PlainContentButton::sizeHint() const { return layout()->sizeHint(); }

void PlainContentButton::paintEvent(QPaintEvent*) {}

}  // namespace qel::app
