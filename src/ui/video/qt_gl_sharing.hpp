// One share group for Qt's OpenGL surfaces and our GPU contexts.
//
// Qt's xcb platform uses GLX by default, whose contexts cannot share
// objects with our EGL ones. prepareQtOpenGlSharing() (before QApplication
// is made) asks for xcb's EGL integration unless the user chose another,
// for one share context under every QOpenGLWidget, and for OpenGL 4.3 core
// surfaces. qtShareContext() then wraps Qt's global share context for
// GpuContextOptions::shareWith, so the renderer's contexts share textures
// with every view. Qt keeps its EGL display initialised: our contexts on it
// must be gone before the QApplication is.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/gpu/gpu_context.hpp"

namespace qel::ui {

void prepareQtOpenGlSharing();

// Errors (as text): Qt has no global share context, or it is not an EGL
// context (GLX, or EGL could not start on the X display).
std::expected<std::unique_ptr<platform::gpu::GpuContext>, std::string> qtShareContext();

}  // namespace qel::ui
