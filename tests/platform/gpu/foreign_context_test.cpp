/*
 * Shows that a context the library did not create can still share textures with one that it did.
 * The fixture makes the foreign context by raw EGL on the same display and config; the test wraps
 * it, creates its own context sharing with the wrapper, uploads a texture there and reads it back
 * in the foreign one. The test then tears down its own objects in order and checks that the
 * foreign context still works.
 */
#include <gtest/gtest.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

// A context made with raw EGL, as a window toolkit makes its own, destroyed
// by the test and never by the wrapper.
class ForeignContextTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked before context() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    display_ = context().eglDisplay();
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // eglCreateContext creates a context for the API bound on this thread, which is OpenGL ES by
    // default.
    eglBindAPI(EGL_OPENGL_API);
    foreign_ = eglCreateContext(display_, context().eglConfig(), EGL_NO_CONTEXT, attributes);
    ASSERT_NE(foreign_, EGL_NO_CONTEXT);
  }
  void TearDown() override {
    if (foreign_ != EGL_NO_CONTEXT) eglDestroyContext(display_, foreign_);
  }

  // The empty initial values let TearDown run correctly when SetUp returned early.
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext foreign_ = EGL_NO_CONTEXT;
};

TEST_F(ForeignContextTest, AContextMadeThroughTheWrapperSharesTexturesWithTheForeignOne) {
  auto wrapper = GpuContext::wrapForeign(display_, foreign_, context().eglConfig());
  EXPECT_TRUE(wrapper->isForeign());
  // A wrapper around a foreign context serves for sharing only; it refuses to make that context
  // current.
  EXPECT_FALSE(wrapper->makeCurrent().has_value());

  auto ours = GpuContext::createHeadless({.shareWith = wrapper.get()});
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  EXPECT_EQ((*ours)->eglDisplay(), display_);
  auto made = GpuTexture::create(GpuTextureFormat::rgba8, 2, 1);
  ASSERT_TRUE(made.has_value());
  // Held in an optional so that the texture can be destroyed at a chosen point below.
  std::optional<GpuTexture> texture{std::move(*made)};
  const std::array<std::uint8_t, 8> pixels{10, 20, 30, 255, 40, 50, 60, 255};
  ASSERT_TRUE(texture->upload(pixels).has_value());
  // The upload must be complete before another context reads the texture; the bind there then
  // picks up the new contents.
  glFinish();
  (*ours)->releaseCurrent();

  // The foreign context reads the same name back.
  ASSERT_EQ(eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, foreign_), EGL_TRUE);
  std::array<std::uint8_t, 8> seen{};
  glBindTexture(GL_TEXTURE_2D, texture->name());
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, seen.data());
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(seen, pixels);
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);

  // Destroying the wrapper leaves the foreign context alive and usable.
  ASSERT_TRUE((*ours)->makeCurrent().has_value());
  // The texture goes first, while the context it was made in is current, then that context, then
  // the wrapper it shares with.
  texture.reset();
  ours->reset();
  wrapper.reset();
  ASSERT_EQ(eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, foreign_), EGL_TRUE);
  // A context that is current is only marked for destruction, so it is unbound before TearDown
  // destroys it.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

}  // namespace
}  // namespace qel::platform::gpu
