// Review capture requests of GpuVideoRenderer: one request at a time on the
// main loop, served by the next draw's copy of its drawable, timed out after
// 3 s, cancelled through asio's cancellation slot; every way out goes
// through finishReviewCapture, so a request resumes once.
#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "media/gpu_video_renderer.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "media/review_reference_attachment.hpp"
#include "media/review_texture_capture.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/image/float_image.hpp"
#include "platform/image/image.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;

namespace {

constexpr auto kReviewCaptureTimeout = std::chrono::seconds(3);

GpuVideoRenderer::ReviewCaptureResult reviewFailure(std::error_code error) { return std::unexpected(error); }

// Runs `work` on `loop` unless the loop is gone.
void reviewPostToLoop(p::RunLoop* loop, const std::weak_ptr<const void>& lifetime, std::function<void()> work) {
  if (const auto alive = lifetime.lock()) loop->post(std::move(work));
}

// A copied drawable as float samples, rows as GL stores them (bottom
// first, which the still's encoder expects). Needs the context current.
std::optional<p::image::Image> reviewReadCopy(const gpu::GpuTexture& texture) {
  auto bytes = texture.read();
  if (!bytes) return std::nullopt;
  auto pixels = p::image::FloatImage::create(texture.width(), texture.height());
  if (!pixels) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(texture.width()) * texture.height();
  const std::size_t stride = texture.format() == gpu::GpuTextureFormat::rgba16f ? 8 : 4;
  if (bytes->size() < count * stride) return std::nullopt;
  auto samples = pixels->samples();
  for (std::size_t i = 0; i < count; ++i) {
    const std::byte* at = bytes->data() + i * stride;
    std::array<float, 4> c{0, 0, 0, 1};
    switch (texture.format()) {
      case gpu::GpuTextureFormat::rgba8:
        for (int k = 0; k < 4; ++k) c[k] = std::to_integer<int>(at[k]) / 255.0f;
        break;
      case gpu::GpuTextureFormat::rgb10a2: {
        std::uint32_t word = 0;
        std::memcpy(&word, at, 4);
        for (int k = 0; k < 3; ++k) c[k] = ((word >> (10 * k)) & 1023u) / 1023.0f;
        break;
      }
      case gpu::GpuTextureFormat::rgba16f: {
        std::uint16_t half[4];
        std::memcpy(half, at, 8);
        for (int k = 0; k < 4; ++k) c[k] = gpu::halfToFloat(half[k]);
        break;
      }
      default: return std::nullopt;
    }
    std::copy(c.begin(), c.end(), samples.begin() + static_cast<std::ptrdiff_t>(4 * i));
  }
  return p::image::Image::fromFloatImage(std::move(*pixels));
}

}  // namespace

asio::awaitable<GpuVideoRenderer::ReviewCaptureResult> GpuVideoRenderer::captureReviewFrame() {
  p::RunLoop* loop = options_.mainLoop;
  if (!loop || reviewCapture_) co_return reviewFailure(ReviewCaptureError::unavailable);
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(bufferLock_);
    epoch = reviewSourceEpoch_;
  }
  const auto id = p::Uuid::generate();
  auto start = [this, loop, id, epoch](auto handler) {
    auto request = std::make_unique<ReviewCaptureRequest>();
    request->id = id;
    request->epoch = epoch;
    request->slot = asio::get_associated_cancellation_slot(handler);
    const auto weak = weak_from_this();
    const auto lifetime = loop->lifetime();
    if (request->slot.is_connected()) {
      request->slot.assign([weak, id, loop, lifetime](asio::cancellation_type) {
        reviewPostToLoop(loop, lifetime, [weak, id] {
          if (auto self = weak.lock()) self->finishReviewCapture(id, reviewFailure(asio::error::operation_aborted));
        });
      });
    }
    request->resume = [h = std::move(handler)](ReviewCaptureResult result) mutable {
      const auto executor = asio::get_associated_executor(h);
      asio::post(executor, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
    };
    reviewCapture_ = std::move(request);
    reviewCapturePending_ = true;
    // Not cancelled when the request ends sooner: it then finds another id
    // or none, and does nothing.
    p::spawn(*loop, [weak, id, loop]() -> asio::awaitable<void> {
      auto sleep = p::sleepFor(*loop, kReviewCaptureTimeout);
      co_await std::move(sleep);
      if (auto self = weak.lock()) self->finishReviewCapture(id, reviewFailure(ReviewCaptureError::unavailable));
    });
  };
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(ReviewCaptureResult)>(start, asio::use_awaitable);
  co_return co_await std::move(wait);
}

void GpuVideoRenderer::finishReviewCapture(const p::Uuid& id, ReviewCaptureResult result) {
  if (!reviewCapture_ || reviewCapture_->id != id) return;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(bufferLock_);
    epoch = reviewSourceEpoch_;
  }
  auto request = std::move(reviewCapture_);
  reviewCapture_.reset();
  reviewEncodingID_.reset();
  reviewCapturePending_ = false;
  if (request->slot.is_connected()) request->slot.clear();
  if (request->epoch != epoch) result = reviewFailure(ReviewCaptureError::sourceChanged);
  request->resume(std::move(result));
}

bool GpuVideoRenderer::reviewCapturePending() const { return reviewCapturePending_.load(); }

void GpuVideoRenderer::flushReviewEncoding() {
  reviewEncodeQueue_->sync([] {});
}

void GpuVideoRenderer::handOffReviewCapture(const std::shared_ptr<p::PixelBuffer>& buffer,
                                            const VideoDrawable& drawable, std::uint64_t epoch,
                                            gpu::GpuCommandBuffer& commandBuffer) {
  // Main loop state: the draw runs on the thread that owns the view.
  if (!reviewCapture_ || reviewCapture_->id == reviewEncodingID_ || reviewCapture_->epoch != epoch) return;
  auto reference = reviewReference(*buffer);
  if (!reference) return;
  const auto source = drawable.texture();
  if (!source) return;
  p::RunLoop* loop = options_.mainLoop;
  const auto id = reviewCapture_->id;
  reviewEncodingID_ = id;

  std::optional<p::ColorSpace> colorSpace;
  bool isHDR = false;
  {
    std::lock_guard render(renderLock_);
    colorSpace = record_.renderedColorSpace;
    isHDR = record_.isHDROutput;
  }
  const float headroom = hdrDisplayManager_->edrHeadroom();

  // The copy is made when the frame's commands run, right after the draw
  // into the drawable. A copy that cannot be made leaves the frame to be
  // presented as usual and the request to fail as unavailable.
  auto copy = std::make_shared<std::optional<gpu::GpuTexture>>();
  commandBuffer.addCommand([source, copy]() -> std::expected<void, gpu::GpuError> {
    auto made = gpu::GpuTexture::create(source->format(), source->width(), source->height());
    if (!made) return {};
    glCopyImageSubData(source->name(), GL_TEXTURE_2D, 0, 0, 0, 0, made->name(), GL_TEXTURE_2D, 0, 0, 0, 0,
                       static_cast<GLsizei>(source->width()), static_cast<GLsizei>(source->height()), 1);
    if (glGetError() == GL_NO_ERROR) *copy = std::move(*made);
    return {};
  });
  commandBuffer.addCompletedHandler([weak = weak_from_this(), copy, reference = *reference,
                                     colorSpace = colorSpace.value_or(p::ColorSpace::sRGB()), isHDR, headroom, id, loop,
                                     lifetime = loop->lifetime(),
                                     encoder = reviewEncodeQueue_](const gpu::GpuCommandBuffer& done) {
    const auto fail = [&] {
      reviewPostToLoop(loop, lifetime, [weak, id] {
        if (auto self = weak.lock()) self->finishReviewCapture(id, reviewFailure(ReviewCaptureError::unavailable));
      });
    };
    std::optional<p::image::Image> picture;
    if (done.status() == gpu::GpuCommandBufferStatus::completed && copy->has_value()) picture = reviewReadCopy(**copy);
    copy->reset();  // on the context's thread, where its name belongs
    if (!picture) return fail();
    // Encoding is slow: it runs off both the GPU thread and the main loop.
    encoder->post([weak, capture = ReviewTextureCapture{std::move(*picture), reference, colorSpace, isHDR, headroom},
                   id, loop, lifetime] {
      if (weak.expired()) return;
      auto encoded = capture.encodeReviewFrame();
      ReviewCaptureResult result = encoded ? ReviewCaptureResult{std::move(*encoded)} : reviewFailure(encoded.error());
      reviewPostToLoop(loop, lifetime, [weak, id, result = std::move(result)]() mutable {
        if (auto self = weak.lock()) self->finishReviewCapture(id, std::move(result));
      });
    });
  });
}

}  // namespace qel::media
