/*
 * Keeps a QLabel's font and text colour in step with the look around it. The style setters store
 * their choice and call lookChanged(), which works the style out from scratch and leaves the
 * drawing to QLabel. setHeader() affects only what accessibility() reports.
 */
#include "ui/kit/kit_label.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"

namespace qel::ui {

KitLabel::KitLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  ensureKitInstalled();
  setTextFormat(Qt::PlainText);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setOpenExternalLinks(false);
  apply(text);
  lookChanged();
}

void KitLabel::apply(const QString& text) {
  // The parameter hides QLabel::text(), hence the explicit this.
  if (this->text() != text) setText(text);
}

void KitLabel::setTextRole(const QELTextRoleModifier& modifier) {
  role_ = modifier;
  lookChanged();
}

void KitLabel::setInspectorColor(const QELInspectorColorModifier& modifier) {
  color_ = modifier;
  lookChanged();
}

void KitLabel::setLegacyUppercase(bool on) {
  legacyUppercase_ = on;
  lookChanged();
}

void KitLabel::setFixedStyle(const TextRoleStyle& style, const SrgbColor& color) {
  fixed_ = {style, color};
  lookChanged();
}

void KitLabel::setHeader(bool header) { header_ = header; }

void KitLabel::lookChanged() {
  TextRoleStyle style;
  SrgbColor color = QELColors::textPrimary();
  // A fixed style wins outright: role, colour and uppercase settings stay stored but are not read.
  if (fixed_) {
    std::tie(style, color) = *fixed_;
  } else {
    const LookContext look = lookContext(*this);
    style = (role_ ? *role_ : QELTextRoleModifier{}).resolve(look);
    // Replaces only the letter case, so it has to come after the role has filled in the whole
    // style.
    if (legacyUppercase_) style.textCase = QELLegacyUppercaseModifier{}.resolve(look);
    if (color_) color = color_->resolve(look);
  }
  const QFont font = toQFont(style);
  // Font and palette are set only when they differ, which spares change events and layout work
  // when a restyle brings nothing new.
  if (this->font() != font) setFont(font);
  QPalette p = palette();
  if (p.color(QPalette::WindowText) != toQColor(color)) {
    p.setColor(QPalette::WindowText, toQColor(color));
    setPalette(p);
  }
}

KitAccessibility KitLabel::accessibility() const {
  KitAccessibility a;
  a.role = header_ ? QAccessible::Heading : QAccessible::StaticText;
  a.name = text();
  return a;
}

}  // namespace qel::ui
