/*
 * Ties a line edit to a text binding in both directions. A user's edit gets a number from the gate
 * and is written out with it; apply reads the binding and lets the gate decide whether that value
 * may replace the shown text.
 */
#include "ui/kit/desktop_text_field.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

DesktopTextField::DesktopTextField(TextBinding text, const QString& placeholder, bool isSecure,
                                   std::optional<KitFont> font, QWidget* parent)
    : QLineEdit(parent), text_(std::move(text)) {
  ensureKitInstalled();
  setText(QString::fromStdString(text_.get().text));
  setPlaceholderText(placeholder);
  setFont(toQFont(font.value_or(monospacedFont(10))));
  if (isSecure) setEchoMode(QLineEdit::Password);
  setFrame(false);
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setAutoFillBackground(false);
  QPalette colours = palette();
  // A line edit fills its background with the Base colour, so this is what lets the surface behind
  // show through.
  colours.setColor(QPalette::Base, Qt::transparent);
  colours.setColor(QPalette::Window, Qt::transparent);
  colours.setColor(QPalette::Text, Qt::white);
  // The hint in the kit's tertiary text colour: the toolkit's own is dark on dark.
  colours.setColor(QPalette::PlaceholderText, toQColor(QELColors::textTertiary()));
  setPalette(colours);
  // textEdited: the user's edits only, never the field's own setText.
  connect(this, &QLineEdit::textEdited, this, &DesktopTextField::edited);
}

void DesktopTextField::edited(const QString& text) {
  // The number is taken before the write, so if set() leads straight back to apply(), the gate
  // already counts this edit.
  const std::uint64_t edit = gate_.nextEdit();
  text_.set({text.toStdString(), edit});
}

void DesktopTextField::apply() {
  const EditedText value = text_.get();
  // setText moves the caret to the end and clears the undo history, so it runs only for values the
  // gate accepts.
  if (gate_.accepts(value, text().toStdString())) setText(QString::fromStdString(value.text));
}

}  // namespace qel::ui
