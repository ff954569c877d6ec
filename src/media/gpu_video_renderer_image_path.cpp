// The video renderer's image path: a graded preview through the image
// layer, used while a LUT cube or filter grades the picture.
#include <cmath>

#include <epoxy/gl.h>

#include "color/video_color_signal.hpp"
#include "color/video_display_color_space.hpp"
#include "media/bt2390_image_tone_curve.hpp"
#include "media/gpu_video_renderer.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/image/gpu_image_renderer.hpp"
#include "platform/image/image.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
namespace image = platform::image;

namespace {

// The working space of the image path's filters.
const p::ColorSpace& imagePathWorkingSpace() {
  static const p::ColorSpace space = *p::ColorSpace::named(p::kCGColorSpaceExtendedLinearDisplayP3);
  return space;
}

// A half-float texture as a drawable of the render path.
class ImagePathTextureDrawable final : public VideoDrawable {
 public:
  explicit ImagePathTextureDrawable(std::shared_ptr<gpu::GpuTexture> texture) : texture_(std::move(texture)) {}
  std::shared_ptr<gpu::GpuTexture> texture() const override { return texture_; }
  // Matches the rgba16f texture that renderedImage creates, so the render path treats it as a
  // half-float target.
  p::PresentationPixelFormat pixelFormat() const override { return p::PresentationPixelFormat::rgba16Float; }
  // The texture is read back and never shown, so presenting does nothing.
  void present() override {}
  void presentAt(double) override {}
  void addPresentedHandler(PresentedHandler) override {}

 private:
  std::shared_ptr<gpu::GpuTexture> texture_;
};

}  // namespace

std::shared_ptr<image::GpuImageRenderer> GpuVideoRenderer::imageRenderer() {
  std::lock_guard lock(imageRendererLock_);
  if (!imageRenderer_) {
    // A failed creation is not remembered: the pointer stays null and the next call tries again.
    if (auto made = image::GpuImageRenderer::create(queue_)) imageRenderer_ = *made;
  }
  return imageRenderer_;
}

// Draws the buffer with the render path and reads it back, blocking the caller until the GPU is
// done. The colour space only labels the result, so it must describe what the shader state makes
// the render path write.
std::optional<image::Image> GpuVideoRenderer::renderedImage(const std::shared_ptr<p::PixelBuffer>& buffer,
                                                            const p::ColorSpace& colorSpace) {
  const auto width = static_cast<std::uint32_t>(buffer->width());
  const auto height = static_cast<std::uint32_t>(buffer->height());
  auto made = queue_->sync([&] { return gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba16f, width, height); });
  if (!made) return std::nullopt;
  auto queue = queue_;
  // The last reference may be dropped on a thread without the GL context, so the deleter passes
  // the texture to the queue to be released there. The captured queue stays alive until then.
  std::shared_ptr<gpu::GpuTexture> texture(new gpu::GpuTexture(std::move(*made)), [queue](gpu::GpuTexture* t) {
    queue->releaseOnContext(std::shared_ptr<const void>(t));
  });
  // GL has no image of a texture in the image layer: this picture is drawn
  // on a command buffer of its own and read back.
  auto commandBuffer = queue_->makeCommandBuffer();
  FrameResources resources;
  ImagePathTextureDrawable drawable(texture);
  const auto path = renderGpuPath(buffer, drawable, 0, *commandBuffer, resources, std::nullopt);
  // Committed even when no path was found, so the wait returns and the resources are finished in
  // one place before the result is judged.
  commandBuffer->commit();
  commandBuffer->waitUntilCompleted();
  resources.finish();
  if (!path || commandBuffer->status() != gpu::GpuCommandBufferStatus::completed) return std::nullopt;
  auto halves = queue_->sync([&] { return texture->readAs<std::uint16_t>(); });
  if (!halves) return std::nullopt;
  auto pixels = image::FloatImage::create(width, height, colorSpace);
  if (!pixels) return std::nullopt;
  auto samples = pixels->samples();
  // Four halves make a pixel, so 1920x1080 gives 8,294,400 values; the half 0x3C00 becomes 1.0.
  // The loop stops at the shorter of the two arrays.
  for (std::size_t i = 0; i < samples.size() && i < halves->size(); ++i) samples[i] = gpu::halfToFloat((*halves)[i]);
  // The render path's first row is the picture's first row, as the image
  // layer's is: no flip.
  return image::Image::fromFloatImage(std::move(*pixels));
}

// Makes a linear BT.709 picture by changing the shared shader colour state for the length of one
// blocking render. The state is put back even when the render fails, since that arrives as an
// empty result.
std::optional<image::Image> GpuVideoRenderer::linearizedSDRImage(const std::shared_ptr<p::PixelBuffer>& buffer,
                                                                 const core::VideoColorContract& contract) {
  const auto saved = shaderColourState();
  auto linear = saved;
  linear.isHDROutput = false;
  linear.presentationTransferID = contract.transfer == core::VTTransferFunction::pq ? 0u : 1u;
  // Brings the frame's primaries to BT.709, which sRGB shares, so the linear sRGB label given to
  // the result is right.
  linear.displayGamut = color::VideoGamutTransform::matrix(contract.primaries, core::VTColorPrimaries::bt709);
  setShaderColourState(linear);
  auto rendered = renderedImage(buffer, *p::ColorSpace::named(p::kCGColorSpaceExtendedLinearSRGB));
  // Restore only the three fields the linear render changed.
  auto restored = shaderColourState();
  restored.isHDROutput = saved.isHDROutput;
  restored.presentationTransferID = saved.presentationTransferID;
  restored.displayGamut = saved.displayGamut;
  setShaderColourState(restored);
  return rendered;
}

// Chooses a picture through a chain of fallbacks, applies the filter, converts to the
// presentation's colour space and records a fitted blit into the target. False means there is no
// usable result, and drawFrame then drops the frame.
bool GpuVideoRenderer::renderImagePath(const std::shared_ptr<p::PixelBuffer>& buffer, const VideoDrawable& target,
                                       gpu::GpuCommandBuffer& commandBuffer, FrameResources& resources) {
  const auto record = renderRecord();
  if (!record.renderedColorSpace || !buffer) return false;
  const auto contract = frameContract(*buffer);
  const auto cube = lut();
  const auto filter = lutFilter();
  const auto range = signalRangeOverride();
  const p::FourCharCode f = buffer->pixelFormat();
  // False when the override contradicts the pixel format, for example a video-range format read as
  // full range. The buffer is then not wrapped directly by fromPixelBuffer.
  const bool rangeMatches = color::isFullRangeSignal(f, range) == color::isFullRangePixelFormat(f);
  const auto& working = imagePathWorkingSpace();
  const auto linearSRGB = *p::ColorSpace::named(p::kCGColorSpaceExtendedLinearSRGB);

  std::optional<image::Image> picture;
  if (contract.isHDR()) {
    if (cube) {
      if (auto linear = linearizedSDRImage(buffer, contract)) {
        // Stored before grading, so a cube or conversion that fails still leaves the ungraded
        // picture to show.
        picture = linear;
        auto graded = cube->apply(*linear, std::nullopt);
        // The cube's output is taken as gamma 2.4 codes: raising to 2.4 turns 0.5 into about
        // 0.189, which is then labelled linear sRGB and converted to the working space.
        auto matched = graded
                           ? NativeGrading::signedPower(*graded, 2.4f).taggedAs(linearSRGB).matchingColorSpace(working)
                           : std::nullopt;
        if (matched) picture = matched;
      }
    } else if (filter && !record.isHDROutput) {
      picture = linearizedSDRImage(buffer, contract);
    }
  } else if (record.renderedNativeColorSpace || !rangeMatches) {
    if (auto rendered = renderedImage(buffer, *record.renderedColorSpace)) {
      picture = rendered;
      if (cube) {
        const auto source = record.renderedSourceColorSpace.value_or(NativeGrading::itur709());
        auto graded = cube->apply(rendered->taggedAs(source), source);
        if (auto matched = graded ? graded->taggedAs(source).matchingColorSpace(working) : std::nullopt) {
          picture = matched;
        }
      }
    }
  }
  // Also reached when a render above failed. The order is the cube's own grading of the buffer,
  // the buffer wrapped as an image, and last the render path without a grade.
  if (!picture) {
    if (cube) {
      picture = cube->gradedImage(buffer, record.presentationTransferID.has_value(),
                                  GradingColorSpaceArgument{color::VideoDisplayColorSpace::colorSpace(contract)});
    }
    // An HDR frame needs a recorded source space, because the BT.709 default would mislabel it.
    if (!picture && rangeMatches && (!contract.isHDR() || record.renderedSourceColorSpace)) {
      picture =
          image::Image::fromPixelBuffer(buffer, record.renderedSourceColorSpace.value_or(NativeGrading::itur709()));
      if (picture && contract.isHDR() && !record.isHDROutput) {
        picture = picture->toneMappedToSDR(bt2390ImageToneCurve(), record.toneMapSourcePeakNits);
      }
    }
    if (!picture) picture = renderedImage(buffer, *record.renderedColorSpace);
    if (!picture) return false;
  }
  if (filter) {
    // Runs after any cube; an empty result keeps the unfiltered picture.
    if (auto filtered = filter(*picture)) picture = filtered;
  }
  auto shown = picture->matchingColorSpace(*record.renderedColorSpace);
  auto renderer = imageRenderer();
  auto drawableTexture = target.texture();
  if (!shown || !renderer || !drawableTexture) return false;

  // Fitted, aspect kept and centred; inside the 1-pixel inset when a
  // native space is shown on half floats.
  const double W = drawableTexture->width();
  const double H = drawableTexture->height();
  // The smaller ratio fits both sides. A 1920x800 picture in a 1280x720 drawable gives min(0.9,
  // 0.667), so it covers 1280x533.3 with y from 93.3 to 626.7, rounded to 93 and 627 in the blit.
  const double s = std::min(H / shown->height(), W / shown->width());
  double x0 = (W - s * shown->width()) / 2, y0 = (H - s * shown->height()) / 2;
  double x1 = W - x0, y1 = H - y0;
  // Maps 0..W onto 1..W-1, and the height likewise: at a width of 1280 the edges 0 and 1280 become
  // 1 and 1279.
  if (record.renderedNativeColorSpace && target.pixelFormat() == p::PresentationPixelFormat::rgba16Float) {
    x0 = 1 + x0 * (W - 2) / W;
    y0 = 1 + y0 * (H - 2) / H;
    x1 = 1 + x1 * (W - 2) / W;
    y1 = 1 + y1 * (H - 2) / H;
  }
  commandBuffer.keepAlive(buffer);
  renderer->encodeInto(
      *shown, commandBuffer,
      [drawableTexture, x0, y0, x1, y1](const gpu::GpuTexture& result) -> std::expected<void, gpu::GpuError> {
        // Framebuffer objects are not shared between GL contexts, so both are made inside the
        // callback, where the recorded work runs.
        auto from = gpu::GpuFramebuffer::create(result);
        auto to = gpu::GpuFramebuffer::create(*drawableTexture);
        if (!from) return std::unexpected(from.error());
        if (!to) return std::unexpected(to.error());
        to->bind();
        // Clears the whole target first, so the bars beside the fitted picture are black.
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, from->name());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to->name());
        glBlitFramebuffer(0, 0, static_cast<GLint>(result.width()), static_cast<GLint>(result.height()),
                          static_cast<GLint>(std::lround(x0)), static_cast<GLint>(std::lround(y0)),
                          static_cast<GLint>(std::lround(x1)), static_cast<GLint>(std::lround(y1)), GL_COLOR_BUFFER_BIT,
                          GL_LINEAR);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // A blit reports failure only through the GL error state; returning it here makes the
        // command fail.
        if (glGetError() != GL_NO_ERROR)
          return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, "image blit"});
        return {};
      });
  (void)resources;
  // Means the work was recorded, not that it ran; a failure in the blit appears later in the
  // command buffer's status.
  return true;
}

}  // namespace qel::media
