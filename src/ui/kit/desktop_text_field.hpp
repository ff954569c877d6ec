// The kit's single-line text entry: frameless, no background, white text, no
// focus frame; one line that scrolls and never wraps or elides; masked when
// secure. Placeholder, font and the secure choice are fixed when the field is
// made.
//
// Every edit (keystroke, paste, deletion) writes the whole text to the
// binding at once, unchanged, with the next edit number of this field. A
// value from the binding reaches the field only when it includes the
// field's latest edit and differs from what the field shows (see
// ui/core/kit/text_binding.hpp), so a late echo never undoes typing and an
// equal value leaves the caret where it is.
#pragma once

#include <QtWidgets/QLineEdit>
#include <optional>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/text_binding.hpp"

namespace qel::ui {

class DesktopTextField : public QLineEdit {
  Q_OBJECT

 public:
  // `font` absent: the 10 px monospaced regular font.
  DesktopTextField(TextBinding text, const QString& placeholder, bool isSecure = false,
                   std::optional<KitFont> font = std::nullopt, QWidget* parent = nullptr);

  // Re-reads the binding.
  void apply();

  std::uint64_t lastEdit() const { return gate_.lastEdit(); }

 private:
  void edited(const QString& text);

  TextBinding text_;
  TextEditGate gate_;
};

}  // namespace qel::ui
