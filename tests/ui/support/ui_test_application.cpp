#include "ui/support/ui_test_application.hpp"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QPalette>
#include <QtWidgets/QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/ui.hpp"
#include "ui/video/qt_gl_sharing.hpp"

// Leaks of the libraries under the toolkit that live as long as the
// process (font and GL caches, fontconfig's configuration, the X
// connection's buffers). Never our code.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libfreetype.so\n"
         "leak:libdbus-1.so\n"
         "leak:libxcb.so\n"
         "leak:libX11.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libgallium\n"
         "leak:swrast_dri.so\n"
         "leak:libQt6Gui.so\n"
         "leak:libQt6XcbQpa.so\n"
         "leak:libqxcb.so\n";
}

namespace qel::ui::test {

namespace {

const char* kFontFolder = "/usr/share/fonts/truetype/dejavu";
// What fonts-dejavu-core holds: other DejaVu packages add faces (light,
// condensed) that would change which face a weight picks.
const char* kFontFiles[] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf"};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "ui test harness: %s\n", message.c_str());
  std::exit(1);
}

// A private fontconfig configuration with exactly the four faces; returns its path.
QString writeFontConfiguration() {
  const QString root = QStringLiteral(QEL_UI_TEST_OUTPUT_DIR "/fonts");
  const QString faces = root + "/faces";
  if (!QDir().mkpath(faces)) fail("cannot make " + faces.toStdString());
  for (const char* file : kFontFiles) {
    const QString source = QString(kFontFolder) + "/" + file;
    const QString link = faces + "/" + file;
    if (!QFile::exists(source)) fail(source.toStdString() + " is missing: install fonts-dejavu-core");
    if (!QFile::exists(link) && !QFile::link(source, link)) fail("cannot link " + link.toStdString());
  }
  const QString conf = root + "/fonts.conf";
  QFile file(conf);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail("cannot write " + conf.toStdString());
  const QString text = QStringLiteral(
                           "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
                           "  <dir>%1</dir>\n  <cachedir>%2</cachedir>\n"
                           "  <alias binding=\"strong\"><family>Sans Serif</family><prefer><family>DejaVu "
                           "Sans</family></prefer></alias>\n"
                           "  <alias binding=\"strong\"><family>sans-serif</family><prefer><family>DejaVu "
                           "Sans</family></prefer></alias>\n"
                           "  <alias binding=\"strong\"><family>monospace</family><prefer><family>DejaVu Sans "
                           "Mono</family></prefer></alias>\n"
                           "  <match target=\"font\">\n"
                           "    <edit name=\"antialias\" mode=\"assign\"><bool>true</bool></edit>\n"
                           "    <edit name=\"hinting\" mode=\"assign\"><bool>false</bool></edit>\n"
                           "    <edit name=\"rgba\" mode=\"assign\"><const>none</const></edit>\n"
                           "  </match>\n</fontconfig>\n")
                           .arg(faces, root + "/cache");
  file.write(text.toUtf8());
  return conf;
}

}  // namespace

QApplication& uiTestApplication() {
  static QApplication* application = [] {
    if (!std::getenv("DISPLAY")) {
      fail("no DISPLAY: GUI suites run on a virtual X server, through scripts/lib/with-xvfb (CTest does so)");
    }
    const QString conf = writeFontConfiguration();
    // A private runtime folder (Qt asks for one and warns without it).
    const QString runtime = QStringLiteral(QEL_UI_TEST_OUTPUT_DIR "/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qputenv("FONTCONFIG_FILE", conf.toLocal8Bit());
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_FONT_DPI", "96");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_QPA_PLATFORMTHEME");
    // Qt's OpenGL on EGL, in one share group with the GPU layer's contexts.
    prepareQtOpenGlSharing();
    static int argc = 1;
    static char name[] = "qel_ui_test";
    static char* argv[] = {name, nullptr};
    // Alive until the process ends: widgets of the suite's statics may
    // outlive main's return.
    auto* app = new QApplication(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    return app;
  }();
  return *application;
}

void UiTest::SetUp() {
  setMotion(&motion_);
  setUiTimers(&timers_);
}

void UiTest::TearDown() {
  backdrop_.reset();
  setMotion(nullptr);
  setUiTimers(nullptr);
  // Deferred deletions of the case's widgets run now, not in the next case.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QWidget& UiTest::backdrop() {
  if (!backdrop_) {
    backdrop_ = std::make_unique<QWidget>();
    QPalette palette = backdrop_->palette();
    palette.setColor(QPalette::Window, Qt::black);
    backdrop_->setPalette(palette);
    backdrop_->setAutoFillBackground(true);
  }
  return *backdrop_;
}

}  // namespace qel::ui::test
