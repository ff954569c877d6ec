/*
 * Turns widgets and the primary screen into ARGB32 images and checks such images at one pixel or
 * as a whole. The grabs feed colorNear and expectNearGolden, and over() works out the colour a
 * translucent fill should show, for use as the expected value. Both checks measure difference as
 * the largest gap in a single channel. An environment variable switches the golden check from
 * comparing to writing.
 */
#include "ui/support/window_probes.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QScreen>
#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qel::ui::test {

namespace {

constexpr int kGoldenTolerance = 2;
constexpr double kGoldenOffShare = 0.001;

// The largest single channel gap, not a sum: (10, 20, 30) against (12, 17, 30) at equal alpha
// gives 3. Alpha counts like any colour channel.
int channelDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                   std::abs(qAlpha(a) - qAlpha(b))});
}

std::string describe(const QColor& c) {
  std::ostringstream out;
  out << "(" << c.red() << ", " << c.green() << ", " << c.blue() << ", " << c.alpha() << ")";
  return out.str();
}

}  // namespace

QImage grabWidget(QWidget& widget, const QColor& backdrop) {
  // Layouts settle only in a shown window: a window the test never showed is
  // shown off screen (nothing is mapped on the X server).
  QWidget* window = widget.window();
  if (!window->isVisible()) {
    // Neither step is undone after the grab: the window stays visible but unmapped, so a case that
    // also needs it on the real screen has to show it first.
    window->setAttribute(Qt::WA_DontShowOnScreen, true);
    window->show();
  }
  // Delivers only pending layout requests, to every receiver, so sizes are up to date without
  // running unrelated posted events.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  if (window->layout()) window->layout()->activate();
  const QPixmap drawn = widget.grab();
  // The pixmap's size is in device pixels while the painter scales by its pixel ratio; the copy
  // fills the image because the test application keeps that ratio at 1.
  QImage image(drawn.size(), QImage::Format_ARGB32);
  image.fill(backdrop);
  QPainter painter(&image);
  painter.drawPixmap(0, 0, drawn);
  return image;
}

QImage grabScreen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Without a screen the image is null, which colorNear reports as a point outside a 0x0 image.
  if (!screen) return {};
  return screen->grabWindow(0).toImage().convertToFormat(QImage::Format_ARGB32);
}

QImage grabScreen(const QRect& area) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_ARGB32);
}

// Each channel is t * a + b * (1 - a), rounded: white with alpha 128 over black gives 128. The
// alpha of `bottom` is ignored and the result is opaque.
QColor over(const QColor& top, const QColor& bottom) {
  const double a = top.alphaF();
  auto mix = [a](int t, int b) { return static_cast<int>(std::lround(t * a + b * (1 - a))); };
  return QColor(mix(top.red(), bottom.red()), mix(top.green(), bottom.green()), mix(top.blue(), bottom.blue()));
}

testing::AssertionResult colorNear(const QImage& image, QPoint point, const QColor& expected, int tolerance) {
  if (!image.valid(point)) {
    return testing::AssertionFailure() << "point (" << point.x() << ", " << point.y() << ") lies outside the "
                                       << image.width() << "x" << image.height() << " image";
  }
  const QColor actual = image.pixelColor(point);
  // Alpha is compared too, so a translucent `expected` does not match an opaque grab; pass it
  // through over() first.
  if (channelDistance(actual.rgba(), expected.rgba()) <= tolerance) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "pixel (" << point.x() << ", " << point.y() << ") is " << describe(actual)
                                     << ", expected " << describe(expected) << " within " << tolerance;
}

// The fatal assertions return from this function only, so the calling case carries on after a
// mismatch.
void expectNearGolden(const QImage& image, const std::string& name) {
  const QString golden = QStringLiteral(QEL_UI_GOLDEN_DIR "/") + QString::fromStdString(name) + ".png";
  const QImage actual = image.convertToFormat(QImage::Format_ARGB32);
  // Only the exact value "1" selects writing; the image then replaces the golden and nothing is
  // compared.
  if (const char* update = std::getenv("QEL_UI_UPDATE_GOLDENS"); update && std::strcmp(update, "1") == 0) {
    QDir().mkpath(QStringLiteral(QEL_UI_GOLDEN_DIR));
    ASSERT_TRUE(actual.save(golden)) << "cannot write " << golden.toStdString();
    std::printf("wrote golden %s\n", golden.toStdString().c_str());
    return;
  }
  // A missing or unreadable file gives a null image, which survives the conversion and is caught
  // below.
  const QImage expected = QImage(golden).convertToFormat(QImage::Format_ARGB32);
  const QString output = QStringLiteral(QEL_UI_TEST_OUTPUT_DIR "/");
  QDir().mkpath(output);
  const QString actualPath = output + QString::fromStdString(name) + "-actual.png";
  if (expected.isNull()) {
    actual.save(actualPath);
    FAIL() << "no golden " << golden.toStdString() << " (scripts/ui-goldens makes it); actual image in "
           << actualPath.toStdString();
  }
  // The pixel loop uses one pair of coordinates for both images, so the sizes must be equal before
  // it runs.
  if (expected.size() != actual.size()) {
    actual.save(actualPath);
    FAIL() << "golden " << golden.toStdString() << " is " << expected.width() << "x" << expected.height()
           << ", the image " << actual.width() << "x" << actual.height() << "; actual image in "
           << actualPath.toStdString();
  }
  QImage diff(actual.size(), QImage::Format_ARGB32);
  diff.fill(Qt::black);
  long off = 0;
  for (int y = 0; y < actual.height(); ++y) {
    for (int x = 0; x < actual.width(); ++x) {
      if (channelDistance(actual.pixel(x, y), expected.pixel(x, y)) > kGoldenTolerance) {
        ++off;
        diff.setPixel(x, y, qRgb(255, 0, 255));
      }
    }
  }
  // The cast rounds down: a 128x72 image has 9216 pixels and may have 9 off. Below about 1000
  // pixels the allowance is 0, and a single off pixel fails.
  const long allowed = static_cast<long>(kGoldenOffShare * actual.width() * actual.height());
  if (off > allowed) {
    const QString diffPath = output + QString::fromStdString(name) + "-diff.png";
    actual.save(actualPath);
    diff.save(diffPath);
    FAIL() << off << " pixels differ from " << golden.toStdString() << " by more than " << kGoldenTolerance
           << "/255 (at most " << allowed << " may); actual " << actualPath.toStdString() << ", difference "
           << diffPath.toStdString();
  }
}

}  // namespace qel::ui::test
