/*
 * Keeps one current picture as an RGBA image behind lock_ and draws it into whatever texture the
 * render side hands over. Card frames pass from DrawFrame through the handler to updateVideoFrame;
 * application frames enter at setFrame; both paths meet in showFrame, which converts and stores.
 * renderToTexture copies shared pointers to the image and the GL objects out under the lock and
 * puts them into a recorded command, so the drawing runs later without the lock, and a newer frame
 * or a cleanup in between cannot pull them away. Cleanup is final: alive_ does not go back to
 * true.
 */
#include "capture/decklink/qel_gpu_preview_helper.hpp"

#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace gpu = platform::gpu;

namespace {

constexpr std::string_view kClearShader = R"(#version 430 core
out vec4 colour;
void main() { colour = vec4(0.0, 0.0, 0.0, 1.0); }
)";

constexpr std::string_view kFrameShader = R"(#version 430 core
in vec2 uv;
out vec4 colour;
uniform sampler2D frame;
void main() { colour = vec4(texture(frame, uv).rgb, 1.0); }
)";

// The logger's formatter prints void pointers but refuses pointers to other types, hence the
// conversion.
const void* previewAddress(const void* object) { return object; }

}  // namespace

// GL objects of the context the helper draws on; created and released on
// that context's thread.
struct QELGpuPreviewHelper::GlResources {
  // Both programs and the texture stay empty until a draw needs them, because GL objects can be
  // made only while their context is current.
  std::optional<gpu::GpuProgram> clear;
  std::optional<gpu::GpuProgram> frame;
  std::optional<gpu::GpuTexture> texture;
  // The image whose pixels the texture holds now. Owning it, rather than noting its address, means
  // a later image cannot be allocated at the same address and be mistaken for the one already
  // uploaded.
  std::shared_ptr<const QELGpuPreviewImage> uploaded;

  // Returns the first error met; programs built before it are kept for the next draw. With a null
  // image the black clear is the whole result.
  std::expected<void, gpu::GpuError> draw(const gpu::GpuTexture& target,
                                          const std::shared_ptr<const QELGpuPreviewImage>& image) {
    if (!clear) {
      auto made = gpu::GpuProgram::compileGraphics(gpu::kFullscreenTriangleVertexShader, kClearShader);
      if (!made) return std::unexpected(made.error());
      clear = std::move(*made);
    }
    auto framebuffer = gpu::GpuFramebuffer::create(target);
    if (!framebuffer) return std::unexpected(framebuffer.error());
    if (auto cleared = gpu::drawFullscreenTriangle(*clear, *framebuffer); !cleared) return cleared;
    if (!image) return {};
    if (!frame) {
      auto made = gpu::GpuProgram::compileGraphics(gpu::kFullscreenTriangleVertexShader, kFrameShader);
      if (!made) return std::unexpected(made.error());
      frame = std::move(*made);
    }
    // Compares pointers, not pixels. showFrame makes a new image object for each frame it
    // converts, so an equal pointer means equal pixels, and redrawing a still picture costs no
    // upload.
    if (uploaded != image) {
      // The texture is reused while the size stays the same; a change from 1920x1080 to 1280x720
      // makes a new one.
      if (!texture || int(texture->width()) != image->width || int(texture->height()) != image->height) {
        auto made = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba8, std::uint32_t(image->width),
                                            std::uint32_t(image->height));
        if (!made) return std::unexpected(made.error());
        texture = std::move(*made);
      }
      if (auto done = texture->upload(image->rgba); !done) return done;
      // Noted after the upload succeeded, so that a failed upload is tried again when this image
      // is next drawn.
      uploaded = image;
    }
    // The unit bound here and the number given to the "frame" uniform below must agree; both are
    // 0.
    texture->bindSampler(0);
    frame->use();
    frame->setUniform("frame", std::int32_t{0});
    return gpu::drawFullscreenTriangle(*frame, *framebuffer);
  }
};

// Reports success whatever became of the frame: the handler returns nothing, and a null frame or
// an empty handler is passed over. The function is noexcept, so an exception leaving the handler
// would terminate the process.
dl::DeckLinkResult QELGpuPreviewCallback::DrawFrame(std::shared_ptr<dl::VideoFrame> frame) noexcept {
  const int n = ++deckLinkInputLogCounts().previewDrawFrames;
  if (n <= 10) {
    const std::uint32_t flags = frame ? frame->GetFlags() : 0;
    deckLinkInputLogger()->info("[MetalPreviewCB] DrawFrame #{}: frame={}, flags=0x{:X}, noSource={}, hasHandler={}", n,
                                previewAddress(frame.get()), flags, (flags & dl::kFrameHasNoInputSource) != 0 ? 1 : 0,
                                handler_ ? 1 : 0);
  }
  if (frame && handler_) handler_(std::move(frame));
  return dl::kResultOk;
}

// A factory rather than a plain constructor, because the callback needs a weak pointer to the
// helper and that exists only once a shared_ptr owns it.
std::shared_ptr<QELGpuPreviewHelper> QELGpuPreviewHelper::create(platform::RunLoop* mainLoop) {
  const auto& log = deckLinkInputLogger();
  log->info("[MetalPreview] Initializing with Metal device: {}", "GL on the caller's context");
  auto helper = std::make_shared<QELGpuPreviewHelper>(Token{}, mainLoop);
  // The helper owns the callback, so a strong pointer back would form a cycle and the destructor
  // would not run. With the weak one, a sink that outlives the helper drops its frames.
  helper->callbackDelegate_ =
      std::make_shared<QELGpuPreviewCallback>([weak = std::weak_ptr<QELGpuPreviewHelper>(helper)](auto frame) {
        if (auto strong = weak.lock()) strong->updateVideoFrame(frame);
      });
  log->info("[MetalPreview] Initialized helper={}, m_metalScreenPreview={} (MetalOutput pattern)",
            previewAddress(helper.get()), previewAddress(helper.get()));
  return helper;
}

QELGpuPreviewHelper::QELGpuPreviewHelper(Token, platform::RunLoop* mainLoop) : mainLoop_(mainLoop) {}

QELGpuPreviewHelper::~QELGpuPreviewHelper() {
  deckLinkInputLogger()->info("[MetalPreview] dealloc called on helper={}", previewAddress(this));
  // Harmless after an explicit cleanup: the members are already empty, so the second pass releases
  // nothing and just logs.
  cleanup();
}

// Moves the GL objects and their queue out under the lock and hands them over after it is
// released, so releaseOnContext is not called with lock_ held. Commands recorded earlier keep
// their own reference to the objects.
void QELGpuPreviewHelper::cleanup() {
  std::shared_ptr<GlResources> gl;
  std::shared_ptr<gpu::GpuCommandQueue> glQueue;
  bool wasAlive = false;
  {
    std::lock_guard hold(lock_);
    wasAlive = alive_;
    alive_ = false;
    currentFrame_.reset();
    currentImage_.reset();
    callbackDelegate_.reset();
    gl = std::move(gl_);
    glQueue = std::move(glQueue_);
  }
  deckLinkInputLogger()->info("[MetalPreview] cleanup called on helper={}, m_metalScreenPreview was {}",
                              previewAddress(this), wasAlive ? previewAddress(this) : nullptr);
  // GL names go with their context current.
  if (glQueue && gl) glQueue->releaseOnContext(std::move(gl));
}

std::shared_ptr<dl::ScreenPreviewSink> QELGpuPreviewHelper::getPreviewCallback() const {
  std::lock_guard hold(lock_);
  return callbackDelegate_;
}

std::shared_ptr<QELGpuPreviewDelegate> QELGpuPreviewHelper::delegate() const {
  std::lock_guard hold(lock_);
  // Gives a strong pointer, so the delegate stays alive while the caller uses it outside the lock;
  // null when it is unset or gone.
  return delegate_.lock();
}

void QELGpuPreviewHelper::setDelegate(std::weak_ptr<QELGpuPreviewDelegate> delegate) {
  std::lock_guard hold(lock_);
  delegate_ = std::move(delegate);
}

// Converts before taking the lock, since that walks the whole picture. alive_ is therefore tested
// afterwards, and a frame that loses the race against cleanup is dropped with false. A frame
// without a pixel buffer, or in a format the conversion cannot read, still becomes current with a
// null image: the preview turns black instead of keeping the old picture. The frame must not be
// null.
bool QELGpuPreviewHelper::showFrame(const std::shared_ptr<QELVideoFrame>& frame) {
  std::shared_ptr<const QELGpuPreviewImage> image;
  if (frame->pixelBuffer()) {
    if (auto made = QELGpuPreviewImage::fromPixelBuffer(*frame->pixelBuffer())) {
      image = std::make_shared<const QELGpuPreviewImage>(std::move(*made));
    }
  }
  std::lock_guard hold(lock_);
  if (!alive_) return false;
  currentFrame_ = frame;
  currentImage_ = std::move(image);
  return true;
}

void QELGpuPreviewHelper::updateVideoFrame(const std::shared_ptr<dl::VideoFrame>& frame) {
  dl::DeckLinkResult result = dl::kResultFail;
  {
    std::lock_guard hold(lock_);
    if (alive_ && frame) result = dl::kResultOk;
  }
  if (result == dl::kResultOk) {
    // QELVideoFrame is built from an input frame, so another kind of video frame ends as a failure
    // here.
    auto input = std::dynamic_pointer_cast<dl::VideoInputFrame>(frame);
    result = input && showFrame(std::make_shared<QELVideoFrame>(input)) ? dl::kResultOk : dl::kResultFail;
    const int n = ++deckLinkInputLogCounts().previewUpdates;
    if (n <= 10 || n % 100 == 0) {
      deckLinkInputLogger()->info("[MetalPreview] updateVideoFrame #{}: SetFrame result=0x{:X}, flags=0x{:X}", n,
                                  static_cast<std::uint32_t>(result), frame->GetFlags());
    }
  }
  auto delegate = this->delegate();
  if (!delegate || !mainLoop_) return;
  // The task holds the helper weakly, so a queued notice does not prolong its life and is dropped
  // if the helper has gone. The notice is posted whether or not the frame was accepted.
  mainLoop_->post([delegate, weak = weak_from_this()] {
    if (auto strong = weak.lock()) delegate->gpuPreviewNeedsDisplayUpdate(*strong, 0);
  });
}

// The alive_ reading here is an early way out that saves a conversion and picks the log text.
// showFrame tests it again when storing, because cleanup may run in between.
void QELGpuPreviewHelper::setFrame(const std::shared_ptr<QELVideoFrame>& frame) {
  const auto& log = deckLinkInputLogger();
  const int n = ++deckLinkInputLogCounts().previewSetFrames;
  bool alive = false;
  {
    std::lock_guard hold(lock_);
    alive = alive_;
  }
  if (!frame || !alive) {
    if (n <= 5) {
      if (!frame) {
        log->info("[MetalPreview] setFrame: frame is nil");
      } else {
        log->info("[MetalPreview] setFrame: m_metalScreenPreview is nil (helper={})", previewAddress(this));
      }
    }
    return;
  }
  if (!frame->getInternalFramePointer()) {
    if (n <= 5) log->info("[MetalPreview] setFrame: internalFrame is nil");
    return;
  }
  if (n <= 10 || n % 100 == 0) {
    log->info("[MetalPreview] setFrame #{}: {}x{}, format='{}' (0x{:X})", n, frame->width(), frame->height(),
              platform::fourCCText(frame->rawPixelFormat()), frame->rawPixelFormat());
  }
  if (!showFrame(frame)) {
    if (n <= 5) log->error("[MetalPreview] SetFrame FAILED: 0x{:X}", static_cast<std::uint32_t>(dl::kResultFail));
    return;
  }
  // Called on this thread with lock_ free, so the delegate may call back into the helper, for
  // instance renderToTexture, without deadlock.
  if (auto delegate = this->delegate()) delegate->gpuPreviewNeedsDisplayUpdate(*this, 0);
}

// True means the draw was recorded, not that it has run. An error while drawing comes back as the
// result of the command itself.
bool QELGpuPreviewHelper::renderToTexture(const std::shared_ptr<gpu::GpuTexture>& texture,
                                          gpu::GpuCommandBuffer* commandBuffer) {
  const auto& log = deckLinkInputLogger();
  const int n = ++deckLinkInputLogCounts().previewRenders;
  std::shared_ptr<GlResources> gl;
  std::shared_ptr<const QELGpuPreviewImage> image;
  std::shared_ptr<GlResources> retired;
  std::shared_ptr<gpu::GpuCommandQueue> retiredQueue;
  {
    std::lock_guard hold(lock_);
    const char* missing = !alive_          ? "no helper"
                          : !texture       ? "no texture"
                          : !commandBuffer ? "no commandBuffer"
                                           : nullptr;
    if (missing) {
      if (n <= 5) log->info("[MetalPreview] render: {}", missing);
      return false;
    }
    auto queue = commandBuffer->queue().shared_from_this();
    // On the first call glQueue_ is null, so this branch also makes the initial GlResources; there
    // is nothing to retire then.
    if (glQueue_ != queue) {
      // Another context: what was made on the old one goes back to it.
      retired = std::exchange(gl_, std::make_shared<GlResources>());
      retiredQueue = std::exchange(glQueue_, queue);
    }
    gl = gl_;
    image = currentImage_;
  }
  if (retired && retiredQueue) retiredQueue->releaseOnContext(std::move(retired));
  if (n <= 5) log->info("[MetalPreview] render #{}: texture={}x{}", n, texture->width(), texture->height());
  // Captures by value: the texture, the image and the GL objects must live until the command runs,
  // which may be after this helper has been cleaned up.
  commandBuffer->addCommand([gl, image, texture, n]() -> std::expected<void, gpu::GpuError> {
    auto drawn = gl->draw(*texture, image);
    // The logged code is a fixed one; the actual error travels in the returned value.
    if (!drawn && n <= 5) deckLinkInputLogger()->error("[MetalPreview] Draw FAILED: 0x{:X}", 0x80004005u);
    return drawn;
  });
  if (n <= 5) log->info("[MetalPreview] Draw SUCCESS");
  return true;
}

}  // namespace qel::capture
