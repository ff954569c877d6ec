// What a GUI test looks at: grabs of widgets and of the screen, colour
// probes at computed points, and golden images.
//
// Goldens live in tests/ui/goldens and are made only by scripts/ui-goldens
// (which runs the suite with QEL_UI_UPDATE_GOLDENS=1) and reviewed by eye.
// A mismatch writes the actual image and a difference image to the build
// folder (tests/ui-output) and names them in the failure.
#pragma once

#include <gtest/gtest.h>

#include <QtCore/QRect>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <string>

class QWidget;

namespace qel::ui::test {

// The widget as drawn (children included), over an opaque `backdrop`:
// translucent kit colours then have one value to probe. ARGB32.
QImage grabWidget(QWidget& widget, const QColor& backdrop = Qt::black);

// What the X server shows on the whole screen, OpenGL surfaces included.
QImage grabScreen();
// Only `area` of the screen (global coordinates): far cheaper to poll.
QImage grabScreen(const QRect& area);

// `top` composited over the opaque `bottom` (what a translucent fill shows).
QColor over(const QColor& top, const QColor& bottom = Qt::black);

// The pixel at `point` is within `tolerance` (per channel, of 255) of `expected`.
testing::AssertionResult colorNear(const QImage& image, QPoint point, const QColor& expected, int tolerance = 2);

// `image` matches the golden `name`.png: at most 0.1 % of its pixels differ
// by more than 2/255 in any channel.
void expectNearGolden(const QImage& image, const std::string& name);

}  // namespace qel::ui::test
