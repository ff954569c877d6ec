// A push button drawn in one of the kit's three button styles. Pressed comes
// from isDown(), enabled from isEnabled(), the look from the widget tree; a
// change of any of them restyles at once. The title is drawn as the
// characters it holds ("&" is no mnemonic).
#pragma once

#include <QtWidgets/QAbstractButton>

#include "ui/core/kit/button_styles.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class KitButton : public QAbstractButton, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  explicit KitButton(const QString& title = {}, QELButtonStyleKind style = QELButtonStyleKind::plain,
                     QWidget* parent = nullptr);

  void apply(const QString& title);
  void setButtonStyle(QELButtonStyleKind style);
  QELButtonStyleKind buttonStyle() const { return style_; }
  const QString& title() const { return title_; }

  // What the button draws now.
  ButtonAppearance appearance() const;

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString title_;
  QELButtonStyleKind style_;
};

// The style-choosing functions, applied to a button.
void dangerOrPlainButtonStyle(KitButton& button, bool danger);
void plainOrAccentButtonStyle(KitButton& button, bool plain);
void dangerOrAccentButtonStyle(KitButton& button, bool danger);

}  // namespace qel::ui
