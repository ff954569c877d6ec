// What the session review views share: the review palette and the flag
// that picks their touch presentations.
//
// The flag is a dynamic property a host sets on any ancestor widget
// (`host->setProperty(SessionReviewTouchStyleKey::name, true)`); each review
// view reads the nearest one set, false when none is. The player sets it
// nowhere, so it shows the square presentations.
//
// Threads: the GUI thread only.
#pragma once

#include <QtGui/QColor>

class QWidget;

namespace qel::app {

struct SessionReviewTouchStyleKey {
  static constexpr const char* name = "sessionReviewTouchStyle";
  static constexpr bool defaultValue = false;
};

// The flag as `widget` sees it: its own property, else its nearest
// ancestor's, else the default.
bool sessionReviewTouchStyle(const QWidget& widget);

// The review palette, in sRGB.
QColor reviewAmber();
QColor reviewGrey();
QColor reviewRed();

// White or black at an opacity.
QColor reviewWhite(double opacity);
QColor reviewBlack(double opacity);

}  // namespace qel::app
