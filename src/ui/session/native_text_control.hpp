// The body every QELNativeControlButtonStyle button draws: the label in
// 11 px medium, its colour and opacities from nativeTextControlLook, and
// the 12 × 1 selection mark at the bottom-leading corner, 8 above the
// bottom. A value made afresh for each paint from the button's state.
#pragma once

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtGui/QFont>

#include "ui/core/session/session_chrome_looks.hpp"

class QPainter;

namespace qel::ui {

struct NativeTextControl {
  QString label;
  bool selected = false;
  bool pressed = false;
  bool isEnabled = true;
  bool hovering = false;

  NativeTextControlLook look() const { return nativeTextControlLook(selected, hovering, isEnabled, pressed); }
  static QFont font();
  // The label's width, at least 44 high.
  QSize idealSize() const;
  void paint(QPainter& painter, const QRect& rect) const;
};

}  // namespace qel::ui
