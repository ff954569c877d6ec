// The render path of GpuVideoRenderer: a frame's planes uploaded or
// unpacked, converted and drawn as a quad into the target, by format and
// by the programs that exist.
#include "media/gpu_video_renderer.hpp"

#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "color/core_video_color_metadata.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;

namespace {

// A texture a command reads or writes, found when the command runs.
using TextureSource = std::function<std::expected<gpu::GpuTexture*, gpu::GpuError>()>;

// The closure owns a share of the lease, so the lease lasts as long as a recorded command still
// holds the closure.
TextureSource rendererLeaseSource(std::shared_ptr<gpu::GpuTextureLease> lease) {
  return [lease = std::move(lease)] { return lease->texture(); };
}

// One recorded draw, captured by value in its command. What depends on the render record is
// settled while recording, so later changes to the record do not alter a draw already queued.
struct QuadDraw {
  GpuVideoProgramRef program;
  std::shared_ptr<gpu::GpuTexture> target;
  TextureSource source0;
  TextureSource source1;  // fused draws: chroma
  // Empty when the program needs no colour parameters; no uniform block is bound then.
  std::optional<ConvertParamsStruct> params;
  std::uint32_t premultiplied = 0;
  std::array<float, 2> scale{1, 1};
  std::optional<GpuVideoRenderParams::Viewport> viewport;
};

// Runs inside a command, with the context current. Framebuffer, sources and uniform buffer are
// obtained before the target is bound, so an early error returns without clearing or drawing.
std::expected<void, gpu::GpuError> rendererDrawQuad(const QuadDraw& draw) {
  auto framebuffer = gpu::GpuFramebuffer::create(*draw.target);
  if (!framebuffer) return std::unexpected(framebuffer.error());
  auto source0 = draw.source0();
  if (!source0) return std::unexpected(source0.error());
  gpu::GpuTexture* source1 = nullptr;
  if (draw.source1) {
    auto second = draw.source1();
    if (!second) return std::unexpected(second.error());
    source1 = *second;
  }
  // Declared at function scope so the buffer stays alive until the draw call has been issued.
  std::optional<gpu::GpuBuffer> params;
  if (draw.params) {
    auto made = gpu::GpuBuffer::createWith(std::span{&*draw.params, 1});
    if (!made) return std::unexpected(made.error());
    params = std::move(*made);
  }
  framebuffer->bind();
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0, 0, 0, 1);
  // glClear ignores the viewport, so the whole target turns black, including the inset border and
  // the bars left by quadScale.
  glClear(GL_COLOR_BUFFER_BIT);
  if (draw.viewport) {
    glViewport(static_cast<GLint>(draw.viewport->x), static_cast<GLint>(draw.viewport->y),
               static_cast<GLsizei>(draw.viewport->width), static_cast<GLsizei>(draw.viewport->height));
  }
  draw.program->use();
  draw.program->setUniform("quadScale", draw.scale);
  draw.program->setUniform("premultipliedAlpha", draw.premultiplied);
  (*source0)->bindSampler(0);
  // Texture units are fixed: 0 for the RGB or luma source, 1 for chroma. The colour parameters use
  // uniform binding 0.
  if (source1) source1->bindSampler(1);
  if (params) params->bindUniform(0);
  GLuint vertexArray = 0;
  // Core-profile GL refuses to draw without a bound vertex array, even though no attributes are
  // set up here; the four corners come from the vertex shader. It is made and deleted within the
  // draw, leaving nothing behind.
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vertexArray);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // GL errors stay pending until read, so an unread one from earlier work on this context is
  // reported here as well.
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, "quad draw"});
  }
  return {};
}

}  // namespace

// ---- Intermediates ----

struct GpuVideoRenderer::Intermediates {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Full-width chroma when true. The chroma plane has full height in either case.
  bool is444 = false;
  bool tenBit = false;
  // Made on the queue's thread by the first command that needs them.
  std::optional<gpu::GpuTexture> y, cbcr, rgb;

  // Can be called by each command that uses the set: after the first success it returns at once
  // and keeps the contents. The textures are stored after all three creations have succeeded, so
  // `y` being set implies that cbcr and rgb are too.
  std::expected<void, gpu::GpuError> make() {
    if (y) return {};
    // Rounds up so that the last column of an odd width still has chroma: 1920 gives 960 and 1921
    // gives 961.
    const std::uint32_t chromaWidth = is444 ? width : (width + 1) / 2;
    auto madeY =
        gpu::GpuTexture::create(tenBit ? gpu::GpuTextureFormat::r16 : gpu::GpuTextureFormat::r8, width, height);
    auto madeC =
        gpu::GpuTexture::create(tenBit ? gpu::GpuTextureFormat::rg16 : gpu::GpuTextureFormat::rg8, chromaWidth, height);
    // One half-float RGB intermediate for every output: GL images need their
    // format fixed in the kernel, and half floats hold SDR codes and HDR
    // light alike.
    auto madeRGB = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba16f, width, height);
    if (!madeY) return std::unexpected(madeY.error());
    if (!madeC) return std::unexpected(madeC.error());
    if (!madeRGB) return std::unexpected(madeRGB.error());
    y = std::move(*madeY);
    cbcr = std::move(*madeC);
    rgb = std::move(*madeRGB);
    return {};
  }
};

// ---- Render path ----

ConvertParamsStruct GpuVideoRenderer::makeConvertParams(const p::PixelBuffer& buffer, std::uint32_t width,
                                                        std::uint32_t height, bool isFullRange) {
  // Reads and changes record_ without locking, so the caller must hold renderLock_.
  auto& r = record_;
  ConvertParamsStruct params;
  // A presentation transfer ID takes precedence. Without one the code is 0 for PQ, 1 for HLG and 2
  // for the rest; ShaderPath::fused reports the same number.
  params.transferFunction = r.presentationTransferID                     ? *r.presentationTransferID
                            : r.currentTransfer == TransferFunction::pq  ? 0u
                            : r.currentTransfer == TransferFunction::hlg ? 1u
                                                                         : 2u;
  params.matrix = GpuVideoRenderParams::matrixCode(buffer);
  params.range = isFullRange ? 1 : 0;
  params.width = width;
  params.height = height;
  params.isHDROutput = r.isHDROutput ? 1 : 0;
  // Relies on is10BitContent, which renderGpuPath brings up to date for the frame before it asks
  // for parameters.
  params.sourceBitDepth = r.is10BitContent ? 10 : 8;
  params.sourcePeakNits = r.toneMapSourcePeakNits;
  params.gamut = gpu::makeGlslMat3(r.displayGamut);
  // The fourth component is padding that fills out the vector.
  params.sourceLuma = {r.sourceLuma[0], r.sourceLuma[1], r.sourceLuma[2], 0};
  params.chromaOffset = GpuVideoRenderParams::chromaOffset(
      buffer.pixelFormat(), buffer.attachments().text(p::kCVImageBufferChromaLocationTopFieldKey));

  if (r.logTransferOnce) {
    // Cleared before logging, so the block runs for one frame each time the flag is set.
    r.logTransferOnce = false;
    const float headroom = r.isHDROutput ? hdrDisplayManager_->edrHeadroom() : 1.0f;
    const auto matrixText = buffer.attachments().text(p::kCVImageBufferYCbCrMatrixKey);
    const auto matrix = matrixText ? color::matrixCoefficientsFromCV(*matrixText) : std::nullopt;
    // A missing attachment, an unrecognised one and other matrices are all logged as bt709.
    const char* matrixName = !matrix                                          ? "bt709"
                             : *matrix == color::MatrixCoefficients::bt2020nc ? "bt2020-ncl"
                             : *matrix == color::MatrixCoefficients::bt2020c  ? "bt2020-cl"
                             : *matrix == color::MatrixCoefficients::bt601    ? "bt601"
                                                                              : "bt709";
    logger_->info("First frame EOTF: detected={}, effective={}, isHDR={}, matrix={}, headroom={}",
                  rendererTransferRaw(color::transferFunction(buffer)), rendererTransferRaw(r.currentTransfer),
                  rendererBool(r.isHDROutput), matrixName, headroom);
    // A width of at least 8 keeps the step width / 8 from being zero, which would make the loop
    // endless.
    if (r.is10BitContent && buffer.planeCount() > 0 && width >= 8) {
      const int row = static_cast<int>(height / 2);
      const auto bytes = buffer.row(0, row);
      std::string samples;
      // Samples the middle half of the row. A width of 1920 starts at 480 with step 240 and stops
      // before 1440, giving x = 480, 720, 960 and 1200. The size test keeps both bytes of a sample
      // inside a short row.
      for (std::uint32_t x = width / 4; x < 3 * width / 4 && 2 * x + 1 < bytes.size(); x += width / 8) {
        char text[16];
        // Joins two bytes, low byte first, and scales to 0..1: 0x00 and 0x80 make 32768, printed
        // as 0.5000.
        std::snprintf(text, sizeof text, "%.4f", (bytes[2 * x] | (bytes[2 * x + 1] << 8)) / 65535.0);
        samples += (samples.empty() ? "" : ", ") + std::string{text};
      }
      logger_->info("Y-plane mid-row samples (r16Unorm): [{}]", samples);
    }
  }
  return params;
}

// Returns the present set if size, chroma layout and bit depth all match, else a new one. The
// caller holds renderLock_. Code that wants a rebuild sets the recorded size to zero, as
// configurePresentation does.
std::shared_ptr<GpuVideoRenderer::Intermediates> GpuVideoRenderer::ensureIntermediatesLocked(std::uint32_t width,
                                                                                             std::uint32_t height,
                                                                                             bool is444) {
  auto& r = record_;
  if (intermediates_ && r.intermediateWidth == width && r.intermediateHeight == height && intermediateIs444_ == is444 &&
      intermediates_->tenBit == r.is10BitContent) {
    return intermediates_;
  }
  // Drops the renderer's share on the context thread. Commands recorded earlier hold their own
  // share, so the old textures last until those commands are done with them.
  if (intermediates_) queue_->releaseOnContext(std::exchange(intermediates_, nullptr));
  auto made = std::make_shared<Intermediates>();
  made->width = width;
  made->height = height;
  made->is444 = is444;
  made->tenBit = r.is10BitContent;
  r.intermediateWidth = width;
  r.intermediateHeight = height;
  intermediateIs444_ = is444;
  // At this point the set holds sizes and flags only; its textures appear when a command on the
  // queue calls make().
  intermediates_ = made;
  return made;
}

// Records the commands for one frame and names the path taken; nothing is drawn until the command
// buffer runs. The empty returns all come before this method adds a command, so the caller can
// treat the frame as not drawn. Leased textures are also placed in `resources`.
std::optional<ShaderPath> GpuVideoRenderer::renderGpuPath(const std::shared_ptr<p::PixelBuffer>& buffer,
                                                          const VideoDrawable& target, double viewportInset,
                                                          gpu::GpuCommandBuffer& commandBuffer,
                                                          FrameResources& resources,
                                                          const std::optional<ScopeRequest>& scopes) {
  if (!buffer || !pipelinesReady()) return std::nullopt;
  auto targetTexture = target.texture();
  if (!targetTexture) return std::nullopt;
  // A unique_lock, because the lock has to be given up before scopeStep at the end.
  std::unique_lock render(renderLock_);
  auto& r = record_;
  // The programs this render may use (all of them, unless a test has
  // switched some off to reach a fallback).
  GpuVideoProgramSet s = pipelines_->programs;
  const auto& off = disabledPipelines_;
  for (auto [slot, disabled] :
       {std::pair{&s.v210, off.v210}, std::pair{&s.uyvy, off.uyvy}, std::pair{&s.yuvToRGB, off.yuvToRGB},
        std::pair{&s.eotf, off.eotf}, std::pair{&s.quadSDR, off.quadSDR}, std::pair{&s.quadHDR, off.quadHDR},
        std::pair{&s.quadColorManaged, off.quadColorManaged}, std::pair{&s.quad10Bit, off.quad10Bit},
        std::pair{&s.yuvSDR, off.yuvSDR}, std::pair{&s.yuvHDR, off.yuvHDR}, std::pair{&s.yuv10Bit, off.yuv10Bit}}) {
    // Clears the slot in the local copy; the shared program set keeps its program.
    if (disabled) slot->reset();
  }
  const p::FourCharCode f = buffer->pixelFormat();
  const auto width = static_cast<std::uint32_t>(buffer->width());
  const auto height = static_cast<std::uint32_t>(buffer->height());
  const bool isFullRange = color::isFullRangeSignal(f, signalRangeOverride_);
  const bool tenBit = GpuVideoRenderParams::yCbCrBitDepth(f) == 10;
  // Intermediates are 8 or 16 bits per component depending on the source, so a change of depth
  // invalidates the recorded size and forces a new set.
  if (tenBit != r.is10BitContent) {
    r.is10BitContent = tenBit;
    r.intermediateWidth = 0;
    r.intermediateHeight = 0;
  }
  const auto targetFormat = target.pixelFormat();
  const auto viewport =
      GpuVideoRenderParams::insetViewport(targetFormat, targetTexture->width(), targetTexture->height(), viewportInset);
  // The commands read the buffer's bytes when they run, which can be after the caller has let go
  // of it.
  commandBuffer.keepAlive(buffer);

  // Compares the source's shape with the full target, giving the quad's scale on each axis.
  const auto fitTo = [&](double w, double h) {
    return GpuVideoRenderParams::fitScale(targetTexture->width(), targetTexture->height(), w, h);
  };
  // The RGB quad of a source texture; parameters only for a colour-managed
  // RGB source.
  const auto drawRGB = [&](TextureSource source, double w, double h, std::optional<ConvertParamsStruct> params,
                           std::uint32_t premultiplied) {
    // The target's format selects the program, with quadSDR as the last resort. On a half-float
    // target the colour-managed quad also needs `params`; without them the HDR quad is preferred.
    // A missing 10-bit quad likewise falls back to quadSDR.
    GpuVideoProgramRef program;
    if (targetFormat == p::PresentationPixelFormat::bgr10a2Unorm) {
      program = s.quad10Bit ? s.quad10Bit : s.quadSDR;
    } else if (targetFormat == p::PresentationPixelFormat::rgba16Float) {
      program = params && s.quadColorManaged ? s.quadColorManaged : (s.quadHDR ? s.quadHDR : s.quadSDR);
    } else {
      program = s.quadSDR;
    }
    QuadDraw draw{program, targetTexture, std::move(source), {}, params, premultiplied, fitTo(w, h), viewport};
    commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
  };
  // Converts and draws in a single pass, sampling luma and chroma directly in the fragment
  // program, so no RGB intermediate is written.
  const auto drawFused = [&](TextureSource luma, TextureSource chroma) {
    const auto params = makeConvertParams(*buffer, width, height, isFullRange);
    GpuVideoProgramRef program = targetFormat == p::PresentationPixelFormat::bgr10a2Unorm  ? s.yuv10Bit
                                 : targetFormat == p::PresentationPixelFormat::rgba16Float ? s.yuvHDR
                                                                                           : s.yuvSDR;
    // Reached when the program for this target format is absent or switched off. The callers below
    // come here after checking yuvSDR, so that is the one normally picked.
    if (!program) program = s.yuvSDR ? s.yuvSDR : s.quadSDR;
    QuadDraw draw{program, targetTexture,        std::move(luma), std::move(chroma), params,
                  0,       fitTo(width, height), viewport};
    commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
    return ShaderPath::fused(params.transferFunction);
  };
  // Two-pass route for when the fused program is missing: a compute pass writes the RGB
  // intermediate, then an ordinary quad draws it.
  const auto convertToRGB = [&](TextureSource luma, TextureSource chroma, std::shared_ptr<Intermediates> into) {
    const auto params = makeConvertParams(*buffer, width, height, isFullRange);
    // Captures shared pointers and copies by value, since it runs after this method has returned
    // and its locals are gone.
    commandBuffer.addCommand(
        [program = s.yuvToRGB, luma, chroma, into, params]() -> std::expected<void, gpu::GpuError> {
          if (auto made = into->make(); !made) return made;
          auto y = luma();
          if (!y) return std::unexpected(y.error());
          auto c = chroma();
          if (!c) return std::unexpected(c.error());
          auto block = gpu::GpuBuffer::createWith(std::span{&params, 1});
          if (!block) return std::unexpected(block.error());
          program->use();
          block->bindUniform(0);
          (*y)->bindSampler(0);
          (*c)->bindSampler(1);
          // Image unit 2 is the output, beside samplers 0 and 1. The dispatch covers the frame's
          // full width and height, taken from the parameters.
          into->rgb->bindImage(2, gpu::GpuImageAccess::writeOnly);
          return gpu::dispatchComputeCovering(*program, params.width, params.height);
        });
    // Must be recorded after the compute command: it dereferences into->rgb, which that command's
    // make() creates. Colour parameters are left out because the conversion has already applied
    // them.
    drawRGB([into]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return &*into->rgb; }, width, height,
            std::nullopt, 0);
    return ShaderPath::converted();
  };
  // Defers creating the planes to the unpack command, since textures can be made only with the
  // context current.
  const auto intermediateTargets = [](std::shared_ptr<Intermediates> in) -> UnpackTargets {
    return [in]() -> std::expected<std::pair<gpu::GpuTexture*, gpu::GpuTexture*>, gpu::GpuError> {
      if (auto made = in->make(); !made) return std::unexpected(made.error());
      return std::pair{&*in->y, &*in->cbcr};
    };
  };
  // Calls make() too, so it does not matter which command asks first; planes already unpacked are
  // kept.
  const auto intermediateSource = [](std::shared_ptr<Intermediates> in, bool luma) -> TextureSource {
    return [in, luma]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> {
      if (auto made = in->make(); !made) return std::unexpected(made.error());
      return luma ? &*in->y : &*in->cbcr;
    };
  };

  std::optional<ShaderPath> path;
  // Stay empty for RGB sources, which have no separate planes to offer to the scopes.
  ScopeTextureSource scopeLuma, scopeChroma;
  using p::fourCC;
  if (f == p::kCVPixelFormatType_32ARGB || f == fourCC("BGRA") || f == fourCC("RGBA") || f == fourCC("RGhA")) {
    // RGhA holds half floats per component; the other three orders are four bytes per pixel and
    // differ in swizzle alone.
    const auto format = f == fourCC("RGhA") ? gpu::GpuTextureFormat::rgba16f : gpu::GpuTextureFormat::rgba8;
    auto lease = textureCache_->lease(format, width, height, commandBuffer);
    if (!lease) return std::nullopt;
    // Keeps the lease with the frame's resources, beyond the commands that hold it.
    resources.textures.push_back(*lease);
    commandBuffer.addCommand([lease = *lease, buffer, f]() -> std::expected<void, gpu::GpuError> {
      auto texture = lease->texture();
      if (!texture) return std::unexpected(texture.error());
      // Reused textures keep their last swizzle, so every upload sets it:
      // shaders see R, G, B, A whatever the byte order.
      const GLint bgra[4] = {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};
      // The bytes A, R, G, B land in the channels R, G, B, A, so red is read from green, green
      // from blue, blue from alpha, and alpha from red.
      const GLint argb[4] = {GL_GREEN, GL_BLUE, GL_ALPHA, GL_RED};
      const GLint rgba[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
      glBindTexture(GL_TEXTURE_2D, (*texture)->name());
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA,
                       f == p::fourCC("BGRA")              ? bgra
                       : f == p::kCVPixelFormatType_32ARGB ? argb
                                                           : rgba);
      glBindTexture(GL_TEXTURE_2D, 0);
      return (*texture)->upload(buffer->planeBytes(0), buffer->bytesPerRow(0));
    });
    std::optional<ConvertParamsStruct> params;
    std::uint32_t premultiplied = 0;
    // Parameters exist only when a presentation transfer is set, which is also what lets drawRGB
    // choose the colour-managed quad. RGB is passed as full range, and the alpha flag is looked up
    // for this case alone.
    if (r.presentationTransferID) {
      params = makeConvertParams(*buffer, width, height, true);
      premultiplied = GpuVideoRenderParams::isPremultipliedAlpha(*buffer) ? 1 : 0;
    }
    drawRGB(rendererLeaseSource(*lease), width, height, params, premultiplied);
    path = ShaderPath::rgbSource();
  } else if (f == fourCC("2vuy") || f == fourCC("yuvf")) {
    // Needs the unpack program and at least one way to draw the result, either fused or through
    // RGB. Checked first, so nothing is recorded for a frame that can't be finished.
    if (!s.uyvy || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    auto in = ensureIntermediatesLocked(width, height, false);
    // Each RGBA texel carries two pixels of packed 4:2:2, so 1920 pixels need 960 texels. Width 1
    // would divide to zero, which is no valid texture, hence the special case.
    const std::uint32_t pairs = width == 1 ? 1 : width / 2;
    auto packed = textureCache_->lease(gpu::GpuTextureFormat::rgba8, pairs, height, commandBuffer);
    if (!packed) return std::nullopt;
    resources.textures.push_back(*packed);
    recordUyvyUnpack(commandBuffer, s.uyvy, *packed, buffer, f == fourCC("yuvf"), intermediateTargets(in));
    // The unpack command is already recorded, so either route finds its planes filled. Fused
    // drawing is preferred and the RGB detour is the fallback.
    path = s.yuvSDR ? drawFused(intermediateSource(in, true), intermediateSource(in, false))
                    : convertToRGB(intermediateSource(in, true), intermediateSource(in, false), in);
    // The scopes read the same unpacked planes as the draw, without a second unpack.
    scopeLuma = intermediateSource(in, true);
    scopeChroma = intermediateSource(in, false);
  } else if (f == fourCC("v210")) {
    // Same flow as the packed 8-bit formats, except that the unpack reads the buffer itself
    // instead of a leased texture.
    if (!s.v210 || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    auto in = ensureIntermediatesLocked(width, height, false);
    recordV210Unpack(commandBuffer, s.v210, buffer, intermediateTargets(in));
    path = s.yuvSDR ? drawFused(intermediateSource(in, true), intermediateSource(in, false))
                    : convertToRGB(intermediateSource(in, true), intermediateSource(in, false), in);
    scopeLuma = intermediateSource(in, true);
    scopeChroma = intermediateSource(in, false);
  } else if (GpuVideoRenderParams::isBiPlanarYCbCr(f)) {
    const auto lumaFormat = gpu::planeTextureFormat(f, 0);
    const auto chromaFormat = gpu::planeTextureFormat(f, 1);
    // Sized by the plane, not the frame, so subsampled chroma gets a texture of its own
    // dimensions.
    auto luma = lumaFormat ? textureCache_->lease(*lumaFormat, static_cast<std::uint32_t>(buffer->planeWidth(0)),
                                                  static_cast<std::uint32_t>(buffer->planeHeight(0)), commandBuffer)
                           : std::nullopt;
    auto chroma = chromaFormat ? textureCache_->lease(*chromaFormat, static_cast<std::uint32_t>(buffer->planeWidth(1)),
                                                      static_cast<std::uint32_t>(buffer->planeHeight(1)), commandBuffer)
                               : std::nullopt;
    // A plane format without a texture equivalent, a failed lease and missing programs all end
    // here, before the upload is recorded.
    if (!luma || !chroma || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    resources.textures.push_back(*luma);
    resources.textures.push_back(*chroma);
    // One command uploads both planes ahead of the draw. The first failing upload ends it with
    // that error.
    commandBuffer.addCommand([luma = *luma, chroma = *chroma, buffer]() -> std::expected<void, gpu::GpuError> {
      for (std::size_t plane = 0; plane < 2; ++plane) {
        auto texture = (plane == 0 ? luma : chroma)->texture();
        if (!texture) return std::unexpected(texture.error());
        if (auto up = (*texture)->upload(buffer->planeBytes(plane), buffer->bytesPerRow(plane)); !up) return up;
      }
      return {};
    });
    scopeLuma = rendererLeaseSource(*luma);
    scopeChroma = rendererLeaseSource(*chroma);
    if (s.yuvSDR) {
      path = drawFused(rendererLeaseSource(*luma), rendererLeaseSource(*chroma));
    } else {
      // Selects the chroma layout of the intermediate set. It is needed in this branch only; the
      // fused route samples the leased planes and allocates no intermediates.
      const bool is444 = f == fourCC("x444") || f == fourCC("xf44") || f == fourCC("444f") || f == fourCC("444v");
      path = convertToRGB(rendererLeaseSource(*luma), rendererLeaseSource(*chroma),
                          ensureIntermediatesLocked(width, height, is444));
    }
  } else {
    // Formats outside the branches above are logged and refused, with no commands recorded.
    logger_->warn("Unsupported pixel format: {} ({}) planes={}", f, p::fourCCText(f), buffer->planeCount());
    return std::nullopt;
  }
  // The record and programs have been read by now, so renderLock_ is not held during scopeStep.
  render.unlock();
  // Recorded after the upload or unpack commands, so the scope work finds its planes filled.
  if (scopes && scopes->delivery) scopeStep(buffer, *scopes, scopeLuma, scopeChroma, commandBuffer);
  return path;
}

// Draws a texture that already holds RGB. `geometry` supplies the size and attachments for scale
// and parameters; its pixels are not uploaded. Empty when the source, the target or a fitting
// program is missing.
std::optional<ShaderPath> GpuVideoRenderer::renderTexturePath(std::shared_ptr<gpu::GpuTexture> source,
                                                              const p::PixelBuffer& geometry,
                                                              const VideoDrawable& target, double viewportInset,
                                                              gpu::GpuCommandBuffer& commandBuffer) {
  if (!source || !pipelinesReady()) return std::nullopt;
  auto targetTexture = target.texture();
  if (!targetTexture) return std::nullopt;
  std::lock_guard render(renderLock_);
  const auto& s = pipelines_->programs;
  const auto& off = disabledPipelines_;
  const auto width = static_cast<std::uint32_t>(geometry.width());
  const auto height = static_cast<std::uint32_t>(geometry.height());
  const auto targetFormat = target.pixelFormat();
  std::optional<ConvertParamsStruct> params;
  // Uses the record's bit depth as it stands, since this method does not update is10BitContent.
  // The lock taken above is the one makeConvertParams requires.
  if (record_.presentationTransferID) params = makeConvertParams(geometry, width, height, true);
  GpuVideoProgramRef sdr = off.quadSDR ? nullptr : s.quadSDR;
  // Starts with the SDR quad and replaces it when the target's format has a better program. This
  // follows the order in drawRGB, but tests the disabled flags in place instead of copying the
  // set.
  GpuVideoProgramRef program = sdr;
  if (targetFormat == p::PresentationPixelFormat::bgr10a2Unorm && s.quad10Bit && !off.quad10Bit) {
    program = s.quad10Bit;
  } else if (targetFormat == p::PresentationPixelFormat::rgba16Float) {
    if (params && s.quadColorManaged && !off.quadColorManaged)
      program = s.quadColorManaged;
    else if (s.quadHDR && !off.quadHDR)
      program = s.quadHDR;
  }
  // Possible when programs are switched off, for example quadSDR for an 8-bit target.
  if (!program) return std::nullopt;
  const auto viewport =
      GpuVideoRenderParams::insetViewport(targetFormat, targetTexture->width(), targetTexture->height(), viewportInset);
  // The lambda shares ownership of the source, keeping the texture alive until the command is
  // released. The alpha flag is fixed at 0 on this path.
  QuadDraw draw{program,
                targetTexture,
                [source]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return source.get(); },
                {},
                params,
                0,
                GpuVideoRenderParams::fitScale(targetTexture->width(), targetTexture->height(), width, height),
                viewport};
  commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
  return ShaderPath::rgbSource();
}

}  // namespace qel::media
