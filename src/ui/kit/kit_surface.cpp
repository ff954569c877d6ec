/*
 * Wraps a content widget in a painted box. For a KitSurface, lookChanged() hands margins, minimum
 * height, font, palette and dimming to Qt, while paintEvent() asks appearance() again and draws
 * only the box. PanelBackground stands apart: its appearance depends on neither look nor state, so
 * it has no restyling step.
 */
#include "ui/kit/kit_surface.hpp"

#include <QtCore/QEvent>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsOpacityEffect>

#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

// lookChanged() cannot be called here, because appearance() is still pure virtual while the base
// is being built; the derived constructors call it instead. A null content gives an empty box.
KitSurface::KitSurface(QWidget* content, QWidget* parent)
    : QWidget(parent), layout_(new QHBoxLayout(this)), content_(content) {
  ensureKitInstalled();
  layout_->setSpacing(0);
  // The alignment centres the content at about its own size instead of stretching it over the
  // surface.
  if (content_) layout_->addWidget(content_, 1, Qt::AlignCenter);
}

void KitSurface::lookChanged() {
  const ButtonAppearance a = appearance();
  layout_->setContentsMargins(a.horizontalPadding, a.verticalPadding, a.horizontalPadding, a.verticalPadding);
  setMinimumHeight(a.minimumHeight);
  setFont(toQFont(a.font, a.tracking));
  QPalette p = palette();
  // Three roles, because Qt widgets differ in which they use for text: labels take WindowText,
  // buttons ButtonText, entry fields Text.
  p.setColor(QPalette::WindowText, toQColor(a.foreground));
  p.setColor(QPalette::ButtonText, toQColor(a.foreground));
  p.setColor(QPalette::Text, toQColor(a.foreground));
  setPalette(p);
  // The content dims with the surface: an effect, only while it is needed.
  if (a.opacity < 1) {
    if (!dimming_) {
      dimming_ = new QGraphicsOpacityEffect(this);
      setGraphicsEffect(dimming_);
    }
    dimming_->setOpacity(a.opacity);
  } else if (dimming_) {
    setGraphicsEffect(nullptr);  // deletes the effect
    // Without this the next dimming would use the deleted effect instead of making a new one.
    dimming_ = nullptr;
  }
  update();
}

// Leaves a.opacity alone: the graphics effect already covers the box along with the content, and
// applying 0.5 here as well would bring the box down to 0.25.
void KitSurface::paintEvent(QPaintEvent*) {
  const ButtonAppearance a = appearance();
  QPainter painter(this);
  paintBox(painter, QRectF(rect()), a.cornerRadius, a.fill, a.border, a.borderWidth, a.borderPlacement);
}

void KitSurface::changeEvent(QEvent* event) {
  // Enabled state feeds appearance(), and it can change the font, palette and dimming too, so a
  // repaint alone would not be enough.
  if (event->type() == QEvent::EnabledChange) lookChanged();
  QWidget::changeEvent(event);
}

ButtonAppearance QELOutlineSurface::appearance() const {
  return outlineSurfaceAppearance(lookContext(*this), isEnabled());
}

ButtonAppearance QELAccentSurface::appearance() const {
  return accentSurfaceAppearance(lookContext(*this), isEnabled());
}

PanelBackground::PanelBackground(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content_) layout->addWidget(content_);
}

void PanelBackground::paintEvent(QPaintEvent*) {
  const PanelBackgroundAppearance a = panelBackgroundAppearance();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QRectF box(rect());
  QLinearGradient gradient(box.topLeft(), box.bottomLeft());
  gradient.setColorAt(0, toQColor(a.gradientTop));
  gradient.setColorAt(1, toQColor(a.gradientBottom));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(box, a.cornerRadius, a.cornerRadius);
  // The gradient is already down, so a clear fill is passed and only the border is added over it.
  paintBox(painter, box, a.cornerRadius, srgbClear(), a.border, a.borderWidth, BorderPlacement::inside);
}

QELOutlineSurface* outlineSurface(QWidget* content) { return new QELOutlineSurface(content); }
QELAccentSurface* accentSurface(QWidget* content) { return new QELAccentSurface(content); }
PanelBackground* panelBackground(QWidget* content) { return new PanelBackground(content); }

}  // namespace qel::ui
