/*
 * Puts process-wide Qt defaults in place before the application starts, then later wraps the share
 * context Qt built from them, reporting each failed precondition as text.
 */
#include "ui/video/qt_gl_sharing.hpp"

#include <QtCore/QCoreApplication>
#include <QtGui/QOpenGLContext>
#include <QtGui/QSurfaceFormat>
#include <QtGui/qopenglcontext_platform.h>

namespace qel::ui {

void prepareQtOpenGlSharing() {
  // An empty value counts as unset, so only a non-empty choice survives; Qt reads the variable
  // when it loads its xcb plugin.
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Starting from the current default keeps format settings made earlier.
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setVersion(4, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  QSurfaceFormat::setDefaultFormat(format);
}

std::expected<std::unique_ptr<platform::gpu::GpuContext>, std::string> qtShareContext() {
  QOpenGLContext* shared = QOpenGLContext::globalShareContext();
  if (shared == nullptr) {
    return std::unexpected(std::string("Qt has no global share context (Qt::AA_ShareOpenGLContexts was not set)"));
  }
  // Null when the context belongs to another window-system interface, such as GLX.
  auto* egl = shared->nativeInterface<QNativeInterface::QEGLContext>();
  if (egl == nullptr) {
    return std::unexpected(
        std::string("Qt's OpenGL is not on EGL (QT_XCB_GL_INTEGRATION is not xcb_egl, or EGL "
                    "could not start on the X display)"));
  }
  return platform::gpu::GpuContext::wrapForeign(egl->display(), egl->nativeContext(), egl->config());
}

}  // namespace qel::ui
