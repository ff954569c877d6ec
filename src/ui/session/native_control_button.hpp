// The session menu bar's text buttons, drawn as QELNativeControlButtonStyle
// draws them (NativeTextControl is the body): an 11 px medium label, white when
// selected or hovered while enabled, else 55 %; 0.7 while pressed; at least
// 44 high at its ideal width; a 12 × 1 white mark at the bottom-leading
// corner, 8 above the bottom, while selected; the whole at 0.35 when
// disabled. Hover is tracked; "selected" reaches assistive tools.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "ui/core/binding.hpp"
#include "ui/core/session/session_chrome_looks.hpp"
#include "ui/session/native_text_control.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

// The button style: whether the button stands for the open or current thing.
struct QELNativeControlButtonStyle {
  bool selected = false;
};

class NativeControlButton : public QAbstractButton, public KitAccessible {
  Q_OBJECT

 public:
  explicit NativeControlButton(const QString& label, QELNativeControlButtonStyle style = {}, QWidget* parent = nullptr);

  void apply(const QString& label, QELNativeControlButtonStyle style);
  const QString& label() const { return label_; }
  bool selected() const { return style_.selected; }
  bool hovering() const { return hovering_; }

  // What the control draws now.
  NativeTextControl body() const;
  NativeTextControlLook look() const { return body().look(); }

  QSize sizeHint() const override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QString label_;
  QELNativeControlButtonStyle style_;
  bool hovering_ = false;
};

// "Settings": flips the caller's `presented`, selected while it is true.
class QELNativeSettingsButton : public NativeControlButton {
  Q_OBJECT

 public:
  explicit QELNativeSettingsButton(Binding<bool> presented, QWidget* parent = nullptr);

  // Re-reads `presented` (after the caller changed it).
  void refresh();
  KitAccessibility accessibility() const override;

 private:
  Binding<bool> presented_;
};

}  // namespace qel::ui
