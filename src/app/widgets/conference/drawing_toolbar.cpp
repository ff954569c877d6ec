#include "app/widgets/conference/drawing_toolbar.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QToolButton>

namespace qel::app {

namespace {

QToolButton* drawingToolButton(const QString& text, const QString& accessibleName, std::function<void()> action,
                    QWidget* owner) {
  auto* made = new QToolButton;
  made->setText(text);
  made->setAccessibleName(accessibleName);
  made->setAutoRaise(true);
  QObject::connect(made, &QAbstractButton::clicked, owner, [action = std::move(action)] {
    if (action) action();
  });
  return made;
}

}  // namespace

DrawingToolbar::DrawingToolbar(ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                               ui::Binding<conference::DrawingTool> tool, bool canClear,
                               std::function<void()> onClear, std::function<void()> onUndo,
                               std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), width_(std::move(width)), tool_(std::move(tool)) {
  setObjectName("player.drawing-toolbar");
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor::fromRgbF(0, 0, 0, 0.8F));
  dark.setColor(QPalette::ButtonText, Qt::white);
  setPalette(dark);
  auto* row = new QHBoxLayout(this);
  undo_ = drawingToolButton("Undo", "Undo", std::move(onUndo), this);
  clear_ = drawingToolButton("Clear", "Clear drawing", std::move(onClear), this);
  dismiss_ = drawingToolButton(QStringLiteral("×"), "Stop drawing", std::move(onDismiss), this);
  row->addWidget(undo_);
  row->addWidget(clear_);
  row->addWidget(dismiss_);
  setCanClear(canClear);
}

void DrawingToolbar::setCanClear(bool canClear) { clear_->setVisible(canClear); }

void DrawingToolbar::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  Q_EMIT frameChanged();
}

void DrawingToolbar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Q_EMIT frameChanged();
}

void DrawingToolbar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Q_EMIT frameChanged();
}

}  // namespace qel::app
