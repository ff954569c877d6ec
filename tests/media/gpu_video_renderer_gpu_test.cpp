// The video renderer on the GPU (Mesa's software renderer in CI): its
// construction and shader fallbacks, and its pictures against the CPU
// reference for every source format, path, drawable format and transfer
// code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/drawable_pixels.hpp"
#include "color/video_gamut_transform.hpp"
#include "media/gpu_video_render_reference.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/recording_video_scope_engine.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/image/image.hpp"
#include "color/video_color_signal.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_folder.hpp"

namespace qel::media {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using p::fourCC;
using p::PresentationPixelFormat;
using Path = ShaderPath::Kind;

// A picture with smooth ramps and some detail in every plane, so that
// chroma siting and matrix mistakes show.
std::shared_ptr<p::PixelBuffer> rendererGpuMaterial(p::FourCharCode format, int width, int height) {
  auto made = p::PixelBuffer::create(format, width, height);
  EXPECT_TRUE(made.has_value());
  auto buffer = *made;
  const auto tenBit = GpuVideoRenderParams::yCbCrBitDepth(format) == 10;
  // Maps a fraction of 0 to 1 onto the video-range codes of the format's depth. In 8 bits luma
  // runs from 16 to 235 and chroma from 16 to 240, so 0.5 gives 126 and 128; in 10 bits the ranges
  // are 64 to 940 and 64 to 960, and chroma 0.5 gives 512. Full-range formats get the same codes,
  // which are valid there but do not span the range.
  const auto code = [&](double fraction, bool chroma) {
    const double lo = tenBit ? (chroma ? 64 : 64) : 16;
    const double hi = tenBit ? (chroma ? 960 : 940) : (chroma ? 240 : 235);
    return static_cast<std::uint32_t>(std::lround(lo + fraction * (hi - lo)));
  };
  // Ten-bit samples sit in the upper bits of a little-endian 16-bit word, with the low six bits
  // zero. Code 940 becomes 0xEB00 and is stored as the bytes 00, EB.
  const auto put16 = [](std::uint8_t* at, std::uint32_t value) {
    const std::uint32_t word = value << 6;
    at[0] = static_cast<std::uint8_t>(word & 0xFF);
    at[1] = static_cast<std::uint8_t>(word >> 8);
  };
  if (GpuVideoRenderParams::isBiPlanarYCbCr(format)) {
    for (int y = 0; y < buffer->planeHeight(0); ++y) {
      auto row = buffer->row(0, y);
      for (int x = 0; x < width; ++x) {
        // A diagonal ramp plus steps of 0.05 that change every third column and on each row. The
        // fmod keeps the sum below 1: at (63, 35) of a 64 × 36 picture it is 0.978 + 0.05 = 1.028,
        // which wraps to 0.028 and gives 8-bit luma code 22.
        const double f = std::fmod((x + 2.0 * y) / (width + 2.0 * height) + ((x / 3 + y) % 5) * 0.05, 1.0);
        if (tenBit)
          put16(&row[2 * x], code(f, false));
        else
          row[x] = static_cast<std::uint8_t>(code(f, false));
      }
    }
    // The loops run over the chroma plane's own size, so 4:2:0, 4:2:2 and 4:4:4 buffers all go
    // through the same code.
    for (int y = 0; y < buffer->planeHeight(1); ++y) {
      auto row = buffer->row(1, y);
      for (int x = 0; x < buffer->planeWidth(1); ++x) {
        // Cb rises along x while Cr mainly rises along y, so swapped chroma channels or a flipped
        // axis give visibly different colours.
        const double cb = static_cast<double>(x) / buffer->planeWidth(1);
        const double cr = std::fmod(0.3 + static_cast<double>(y) / buffer->planeHeight(1) + (x % 3) * 0.1, 1.0);
        if (tenBit) {
          // One 10-bit chroma position takes four bytes: Cb in the first two, Cr in the next two.
          put16(&row[4 * x], code(cb, true));
          put16(&row[4 * x + 2], code(cr, true));
        } else {
          row[2 * x] = static_cast<std::uint8_t>(code(cb, true));
          row[2 * x + 1] = static_cast<std::uint8_t>(code(cr, true));
        }
      }
    }
  } else if (format == fourCC("2vuy") || format == fourCC("yuvf")) {
    for (int y = 0; y < height; ++y) {
      auto row = buffer->row(0, y);
      // Walks bytes, not pixels. Neighbours differ by 7/97 of the range and the pattern repeats
      // after 97 bytes, so samples that are close together hold different values and a mixed-up
      // byte order shows. Even bytes take the chroma range, odd ones the luma range.
      for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<std::uint8_t>(code(std::fmod((i * 7 + y * 13) / 97.0, 1.0), i % 2 == 0));
      }
    }
  } else if (format == fourCC("v210")) {
    for (int y = 0; y < height; ++y) {
      std::uint8_t* row = buffer->baseAddress(0) + y * buffer->bytesPerRow(0);
      // v210 packs six pixels into four 32-bit words, and a partly filled group still takes all
      // four. A width of 64 gives (64 + 5) / 6 = 11 groups, so 44 words or 176 bytes.
      for (int word = 0; word < (width + 5) / 6 * 4; ++word) {
        std::uint32_t packed = 0;
        // Three 10-bit codes go to bits 0, 10 and 20; the top two bits stay zero. The middle one
        // is drawn from the luma range, the outer two from the chroma range.
        for (int k = 0; k < 3; ++k) {
          packed |= code(std::fmod((word * 3 + k) * 0.037 + y * 0.021, 1.0), k != 1) << (10 * k);
        }
        // Written low byte first, so the layout does not depend on the byte order of the host.
        for (int b = 0; b < 4; ++b) row[4 * word + b] = static_cast<std::uint8_t>(packed >> (8 * b));
      }
    }
  } else if (format == fourCC("BGRA")) {
    for (int y = 0; y < height; ++y) {
      auto row = buffer->row(0, y);
      for (int x = 0; x < width; ++x) {
        // Alpha goes from 128 at the left edge to 253 at the right of a 64-pixel row. The colours
        // below are multiplied by it, so the stored pixels are premultiplied and no colour byte
        // exceeds its alpha.
        const std::uint8_t alpha = static_cast<std::uint8_t>(128 + (x * 127) / width);
        row[4 * x + 0] = static_cast<std::uint8_t>((x * 255 / width) * alpha / 255);
        row[4 * x + 1] = static_cast<std::uint8_t>((y * 255 / height) * alpha / 255);
        row[4 * x + 2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height)) * alpha / 255);
        row[4 * x + 3] = alpha;
      }
    }
  } else if (format == fourCC("RGhA")) {
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint16_t*>(buffer->row(0, y).data());
      for (int x = 0; x < width; ++x) {
        // Red follows x and green follows y, so swapped axes or channels show; blue is constant
        // and alpha is 1, which makes premultiplied and straight colour the same here.
        row[4 * x + 0] = gpu::floatToHalf(static_cast<float>(x) / width);
        row[4 * x + 1] = gpu::floatToHalf(static_cast<float>(y) / height);
        row[4 * x + 2] = gpu::floatToHalf(0.5f);
        row[4 * x + 3] = gpu::floatToHalf(1.0f);
      }
    }
  }
  // A format that matches no branch is not an error: the buffer comes back as it was created, with
  // no pattern written into it.
  return buffer;
}

// The source's RGBA at a pixel as the quad samples it (0...1).
std::array<double, 4> rendererGpuSourceRGBA(const p::PixelBuffer& buffer, int x, int y) {
  const auto row = buffer.row(0, y);
  // Stored order is blue, green, red, alpha, hence the swapped indices. Colours are returned as
  // stored, still premultiplied; dividing out alpha is not done here.
  if (buffer.pixelFormat() == fourCC("BGRA")) {
    return {row[4 * x + 2] / 255.0, row[4 * x + 1] / 255.0, row[4 * x] / 255.0, row[4 * x + 3] / 255.0};
  }
  // Anything that is not BGRA is read as four half floats per pixel, so callers may pass only BGRA
  // or RGhA buffers.
  const auto* half = reinterpret_cast<const std::uint16_t*>(row.data());
  return {gpu::halfToFloat(half[4 * x]), gpu::halfToFloat(half[4 * x + 1]), gpu::halfToFloat(half[4 * x + 2]),
          gpu::halfToFloat(half[4 * x + 3])};
}

using RendererGpuPixels = test_support::DrawablePixels;

// Checks for an empty result here because rendererGpuWorst finds no deviation in a picture of zero
// size and would let a failed read back pass as a perfect match.
RendererGpuPixels rendererGpuReadBack(gpu::GpuCommandQueue& queue, const gpu::GpuTexture& texture) {
  auto pixels = test_support::readDrawablePixels(queue, texture);
  EXPECT_FALSE(pixels.rgb.empty());
  return pixels;
}

// Draws through one renderer that all tests of the suite share. SetUp only re-enables the
// pipelines; colour state, signal range, scope settings, callbacks and grades carry over from test
// to test. A test therefore sets the colour state it depends on and takes back whatever else it
// changes.
class GpuVideoRendererGpuTest : public gpu::testing::GpuTest {
 protected:
  // The renderer was created to share with the base fixture's context, so it and its scope engine
  // are released before the base class tears down.
  static void TearDownTestSuite() {
    renderer_.reset();
    scopeEngine_.reset();
    GpuTest::TearDownTestSuite();
  }

  void SetUp() override {
    GpuTest::SetUp();
    // A fatal failure or a skip inside the base SetUp only returns from that function, so it has
    // to be looked up here before context() is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // Built by the first test that gets this far, since the context comes from the base SetUp. If
    // creation fails the pointer stays null and the next test tries again.
    if (!renderer_) {
      // One compilation of every program per test program: slow on the
      // software renderer under the sanitizers.
      scopeEngine_ = std::make_shared<RecordingVideoScopeEngine>();
      renderer_ = GpuVideoRenderer::create({.shareWith = &context(), .scopeEngine = scopeEngine_});
      ASSERT_NE(renderer_, nullptr);
      // Pipelines are compiled in the background; without this wait the readiness check below
      // would race with the compiler.
      renderer_->waitForPipelines();
    }
    ASSERT_TRUE(renderer_->pipelinesReady());
    // An empty set disables nothing. This undoes what an earlier test switched off, even when that
    // test stopped at a failed assertion.
    renderer_->disablePipelines({});
  }

  // One finished draw. An empty path means that the renderer found no way to draw the buffer.
  struct Drawn {
    std::optional<ShaderPath> path;
    RendererGpuPixels pixels;
  };

  // Renders one frame into a fresh offscreen port, waits for the GPU and reads the drawable back.
  // A frame without a path is still committed and read, so callers must check path before they
  // trust the pixels.
  static Drawn draw(const std::shared_ptr<p::PixelBuffer>& buffer, PresentationPixelFormat format, DrawableSize size,
                    double inset = 0, std::optional<ScopeRequest> scopes = std::nullopt) {
    OffscreenVideoViewPort port(renderer_->commandQueue(), size);
    port.setColorPixelFormat(format);
    auto drawable = port.nextDrawable();
    EXPECT_NE(drawable, nullptr);
    if (!drawable) return {};
    auto commandBuffer = renderer_->commandQueue()->makeCommandBuffer();
    // The completion handler holds this local by reference, which is why the function waits for
    // the command buffer before it returns.
    FrameResources resources;
    Drawn drawn;
    drawn.path = renderer_->renderGpuPath(buffer, *drawable, inset, *commandBuffer, resources, scopes);
    // The handler has its own copy of the request. Finishing the delivery with the real status
    // keeps scope results tied to GPU work that completed.
    commandBuffer->addCompletedHandler([&resources, scopes](const gpu::GpuCommandBuffer& done) {
      resources.finish();
      if (scopes) scopes->delivery->finish(done.status() == gpu::GpuCommandBufferStatus::completed);
    });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    EXPECT_EQ(commandBuffer->status(), gpu::GpuCommandBufferStatus::completed)
        << (commandBuffer->error() ? commandBuffer->error()->message() : "");
    drawable->present();
    drawn.pixels = rendererGpuReadBack(*renderer_->commandQueue(), *drawable->texture());
    return drawn;
  }

  static inline std::shared_ptr<GpuVideoRenderer> renderer_;
  static inline std::shared_ptr<RecordingVideoScopeEngine> scopeEngine_;
};

// The state each transfer code comes with in a real configuration.
GpuVideoRenderer::ShaderColourState rendererGpuStateFor(std::uint32_t code) {
  using core::VTColorPrimaries;
  GpuVideoRenderer::ShaderColourState state;
  // The switch between cases is the code itself: 0 and 1 convert BT.2020 to BT.709, 3 to 5 convert
  // DCI-P3 to Display P3, 6 and 7 are HDR output in PQ and HLG with a conversion to BT.2020. Code
  // 2 keeps the default gamut matrix.
  state.presentationTransferID = code;
  state.toneMapSourcePeakNits = 4000;
  state.sourceLuma = color::VideoGamutTransform::luminanceCoefficients(VTColorPrimaries::bt2020);
  if (code == 0 || code == 1)
    state.displayGamut = color::VideoGamutTransform::matrix(VTColorPrimaries::bt2020, VTColorPrimaries::bt709);
  if (code == 3 || code == 4 || code == 5) {
    state.displayGamut = color::VideoGamutTransform::matrix(VTColorPrimaries::dciP3, VTColorPrimaries::displayP3);
  }
  if (code == 6 || code == 7) {
    state.isHDROutput = true;
    state.currentTransfer = code == 6 ? color::TransferFunction::pq : color::TransferFunction::hlg;
    state.displayGamut = color::VideoGamutTransform::matrix(VTColorPrimaries::displayP3, VTColorPrimaries::bt2020);
  }
  // Code 2 stands for no transfer at all, so the optional is emptied instead of holding 2. The
  // parameter block then carries 2 again, as ParameterBlockCarriesTheFramesFacts checks.
  if (code == 2) state.presentationTransferID.reset();
  return state;
}

// Worst deviation in units of the allowed error: the drawable's own
// quantisation for unorm targets (plus a little), and for half floats a
// relative error that covers float against double in the curves.
double rendererGpuWorst(const RendererGpuPixels& pixels, PresentationPixelFormat format,
                        const std::function<GpuVideoRenderReference::Colour(int, int)>& expected, std::string* where) {
  // The result is a ratio, and up to 1 passes. On an 8-bit target the allowed error is 1.2 / 255 =
  // 0.0047, so a channel that is off by 0.004 scores 0.85 and one that is off by 0.006 scores
  // 1.28.
  double worst = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      auto want = expected(x, y);
      const auto& got = pixels.rgb[static_cast<std::size_t>(y) * pixels.width + x];
      for (int k = 0; k < 3; ++k) {
        double allowed = 0;
        if (format == PresentationPixelFormat::bgra8Unorm) {
          // A unorm target cannot hold values outside 0 to 1, so a reference of 1.3 is compared as
          // 1.0. Half-float targets keep the unclamped value.
          want[k] = std::clamp(want[k], 0.0, 1.0);
          allowed = 1.2 / 255;
        } else if (format == PresentationPixelFormat::bgr10a2Unorm) {
          want[k] = std::clamp(want[k], 0.0, 1.0);
          allowed = 1.2 / 1023 + 4e-4;
        } else {
          // The fixed part keeps the divisor above zero for black; the relative part grows with
          // brightness. A reference of 4.0 allows 0.018, a reference of 0 allows 0.002.
          allowed = 2e-3 + 4e-3 * std::abs(want[k]);
        }
        const double deviation = std::abs(got[k] - want[k]) / allowed;
        // Strictly greater, so the text describes the first pixel that reached the maximum, and
        // stays untouched when every channel matches exactly.
        if (deviation > worst) {
          worst = deviation;
          std::ostringstream text;
          text << "(" << x << ", " << y << ") channel " << k << ": got " << got[k] << ", want " << want[k];
          *where = text.str();
        }
      }
    }
  }
  return worst;
}

// Runs 8 sources × 2 paths × 3 targets × 8 transfer codes. The CPU reference is fed the parameter
// block that the renderer itself makes, so this compares the shader arithmetic; the contents of
// the block are checked in ParameterBlockCarriesTheFramesFacts.
TEST_F(GpuVideoRendererGpuTest, YCbCrSourcesMatchTheReferenceOnEveryPathTargetAndTransferCode) {
  // A null matrix or an empty siting leaves the attachment unset, which exercises the renderer's
  // defaults. The override forces full range on a video-range format.
  struct Case {
    const char* format;
    const char* matrix;
    std::optional<std::string_view> siting;
    bool fullRangeOverride;
  };
  const Case cases[] = {
      {"420v", nullptr, std::nullopt, false},
      {"420f", "kCVImageBufferYCbCrMatrix_ITU_R_601_4", p::kCVImageBufferChromaLocation_TopLeft, false},
      {"x420", "kCVImageBufferYCbCrMatrix_ITU_R_2020", p::kCVImageBufferChromaLocation_Bottom, false},
      {"x422", "kCVImageBufferYCbCrMatrix_ITU_R_2020", std::nullopt, true},
      {"xf44", "kCVImageBufferYCbCrMatrix_ITU_R_709_2", std::nullopt, false},
      {"2vuy", nullptr, std::nullopt, false},
      {"yuvf", nullptr, p::kCVImageBufferChromaLocation_Center, false},
      {"v210", "kCVImageBufferYCbCrMatrix_ITU_R_2020", std::nullopt, false},
  };
  const PresentationPixelFormat targets[] = {PresentationPixelFormat::bgra8Unorm, PresentationPixelFormat::bgr10a2Unorm,
                                             PresentationPixelFormat::rgba16Float};
  for (const auto& c : cases) {
    // Packs the four characters with the first one in the top byte: "420v" becomes 0x34323076.
    const p::FourCharCode format =
        (static_cast<p::FourCharCode>(c.format[0]) << 24) | (static_cast<p::FourCharCode>(c.format[1]) << 16) |
        (static_cast<p::FourCharCode>(c.format[2]) << 8) | static_cast<p::FourCharCode>(c.format[3]);
    auto buffer = rendererGpuMaterial(format, 64, 36);
    if (c.matrix) buffer->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string{c.matrix});
    if (c.siting) buffer->attachments().set(p::kCVImageBufferChromaLocationTopFieldKey, std::string{*c.siting});
    // Set for each case, with nullopt where there is no override, so the x422 case does not leak
    // full range into the cases after it.
    renderer_->setSignalRangeOverride(c.fullRangeOverride ? std::optional{core::SignalRange::full} : std::nullopt);
    // The source codes depend on the buffer alone, so they are extracted once and serve all 48
    // draws of the case.
    auto codes = GpuVideoRenderReference::codes(*buffer);
    ASSERT_TRUE(codes.has_value()) << codes.error();
    for (const bool fused : {true, false}) {
      // With the three fused YCbCr programs off, the renderer has to convert to RGB first and draw
      // the result, so both routes are held to the same reference.
      renderer_->disablePipelines(
          fused ? GpuVideoRenderer::PipelineSet{}
                : GpuVideoRenderer::PipelineSet{.yuvSDR = true, .yuvHDR = true, .yuv10Bit = true});
      for (const auto target : targets) {
        for (std::uint32_t code = 0; code < 8; ++code) {
          renderer_->setShaderColourState(rendererGpuStateFor(code));
          auto drawn = draw(buffer, target, {64, 36});
          SCOPED_TRACE(std::string{c.format} + (fused ? " fused" : " converted") + " target " +
                       std::to_string(static_cast<int>(target)) + " code " + std::to_string(code));
          ASSERT_TRUE(drawn.path.has_value());
          EXPECT_EQ(drawn.path->kind, fused ? Path::fusedYUV : Path::convertedYUV);
          // Has to repeat the range decision made for the draw: full when overridden or when the
          // format itself is full range. A different value here would scale the reference
          // differently from the picture.
          ConvertParamsStruct params = renderer_->makeConvertParams(
              *buffer, 64, 36, c.fullRangeOverride || color::isFullRangePixelFormat(format));
          // Checked for the fused path alone, whose path value names the transfer code that its
          // program was chosen for.
          if (fused) {
            EXPECT_EQ(drawn.path->transferID, params.transferFunction);
          }
          std::string where;
          const double worst = rendererGpuWorst(
              drawn.pixels, target,
              [&](int x, int y) { return GpuVideoRenderReference::yCbCrPixel(params, *codes, x, y); }, &where);
          EXPECT_LE(worst, 1.0) << where;
        }
      }
    }
  }
  // SetUp does not restore the range override, so it is cleared for the tests that follow.
  renderer_->setSignalRangeOverride(std::nullopt);
}

// The quad samples RGB sources directly, with no YCbCr step. Code 2 must leave the colours alone,
// and the other codes must match the reference curve and gamut conversion.
TEST_F(GpuVideoRendererGpuTest, RGBSourcesMatchTheReferenceWithAndWithoutATransferCode) {
  for (const char* name : {"BGRA", "RGhA"}) {
    const p::FourCharCode format = name[0] == 'B' ? fourCC("BGRA") : fourCC("RGhA");
    auto buffer = rendererGpuMaterial(format, 64, 36);
    // Says what rendererGpuMaterial did to the BGRA bytes. The flag read back from it below goes
    // to the reference, so both sides treat alpha alike.
    buffer->attachments().set(p::kCVImageBufferAlphaChannelModeKey,
                              std::string{p::kCVImageBufferAlphaChannelMode_PremultipliedAlpha});
    const bool premultiplied = GpuVideoRenderParams::isPremultipliedAlpha(*buffer);
    for (const std::uint32_t code : {2u, 3u, 4u, 0u}) {
      renderer_->setShaderColourState(rendererGpuStateFor(code));
      // Managed colours may leave the range of 0 to 1, and a half-float target keeps them for the
      // comparison; the untouched source fits an 8-bit one.
      const auto target = code == 2 ? PresentationPixelFormat::bgra8Unorm : PresentationPixelFormat::rgba16Float;
      auto drawn = draw(buffer, target, {64, 36});
      SCOPED_TRACE(std::string{name} + " code " + std::to_string(code));
      ASSERT_TRUE(drawn.path.has_value());
      EXPECT_EQ(drawn.path->kind, Path::rgb);
      const auto params = renderer_->makeConvertParams(*buffer, 64, 36, true);
      std::string where;
      const double worst = rendererGpuWorst(
          drawn.pixels, target,
          [&](int x, int y) {
            const auto rgba = rendererGpuSourceRGBA(*buffer, x, y);
            // Without a code the quad shows the source as it is.
            if (code == 2) return GpuVideoRenderReference::Colour{rgba[0], rgba[1], rgba[2]};
            return GpuVideoRenderReference::rgbPixel(params, rgba, premultiplied);
          },
          &where);
      EXPECT_LE(worst, 1.0) << where;
    }
  }
}

// The 36 picture rows are centred in 72, which leaves 18 rows of bar on either side and puts the
// picture in rows 18 to 53. Rows 2 and 69 therefore probe the bars and row 36 the picture.
TEST_F(GpuVideoRendererGpuTest, PlacesThePictureFittedAndInsetOnHalfFloatTargets) {
  renderer_->setShaderColourState(rendererGpuStateFor(2));
  auto buffer = rendererGpuMaterial(fourCC("420v"), 64, 36);
  // 64 × 36 into 64 × 72: fitted to the width, bars above and below.
  auto tall = draw(buffer, PresentationPixelFormat::bgra8Unorm, {64, 72});
  ASSERT_TRUE(tall.path.has_value());
  const auto at = [](const RendererGpuPixels& px, int x, int y) {
    return px.rgb[static_cast<std::size_t>(y) * px.width + x];
  };
  EXPECT_EQ(at(tall.pixels, 32, 2), (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(at(tall.pixels, 32, 69), (std::array<double, 3>{0, 0, 0}));
  EXPECT_GT(at(tall.pixels, 32, 36)[1], 0.0);
  // The 1-pixel inset only on half floats.
  auto inset = draw(buffer, PresentationPixelFormat::rgba16Float, {64, 36}, 1.0);
  // Column 0 belongs to the inset and must be exactly black; column 1 is the first to show the
  // picture.
  EXPECT_EQ(at(inset.pixels, 0, 10), (std::array<double, 3>{0, 0, 0}));
  EXPECT_GT(at(inset.pixels, 1, 10)[1], 0.0);
  // The same inset is requested on an 8-bit target, where it has no effect and column 0 already
  // shows the picture.
  auto plain = draw(buffer, PresentationPixelFormat::bgra8Unorm, {64, 36}, 1.0);
  EXPECT_GT(at(plain.pixels, 0, 10)[1], 0.0);
}

// Takes the programs away step by step and watches the choice fall from fused to converted to no
// path, then come back.
TEST_F(GpuVideoRendererGpuTest, PathChoiceFollowsTheFormatAndTheProgramsThatExist) {
  renderer_->setShaderColourState(rendererGpuStateFor(2));
  test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
  auto unknown = rendererGpuMaterial(fourCC("y420"), 16, 8);
  EXPECT_FALSE(draw(unknown, PresentationPixelFormat::bgra8Unorm, {16, 8}).path.has_value());
  // The warning carries the code as a decimal number as well as in letters; y420 is 0x79343230, or
  // 2033463856.
  const std::string warning = "Unsupported pixel format: " + std::to_string(fourCC("y420")) + " (y420) planes=3";
  EXPECT_TRUE(
      std::ranges::any_of(log.messages(), [&](const std::string& m) { return m.find(warning) != std::string::npos; }));

  auto packed = rendererGpuMaterial(fourCC("2vuy"), 16, 8);
  // Without the fused SDR program the packed source is converted to RGB first. Taking yuvToRGB
  // away as well, two lines on, leaves no route and the draw reports no path.
  renderer_->disablePipelines({.yuvSDR = true});
  EXPECT_EQ(draw(packed, PresentationPixelFormat::bgra8Unorm, {16, 8}).path, ShaderPath::converted());
  renderer_->disablePipelines({.yuvToRGB = true, .yuvSDR = true});
  EXPECT_FALSE(draw(packed, PresentationPixelFormat::bgra8Unorm, {16, 8}).path.has_value());
  // Nothing was destroyed by disabling: the same buffer is drawn fused again once the set is
  // empty. The 2 is the code for no transfer.
  renderer_->disablePipelines({});
  EXPECT_EQ(draw(packed, PresentationPixelFormat::bgra8Unorm, {16, 8}).path, ShaderPath::fused(2));
}

// Checks the block byte by byte, because the shaders read it by offset: a reordered or differently
// padded member would still compile but hand them wrong values.
TEST_F(GpuVideoRendererGpuTest, ParameterBlockCarriesTheFramesFacts) {
  renderer_->setShaderColourState(rendererGpuStateFor(2));
  auto sdr = rendererGpuMaterial(fourCC("420v"), 16, 8);
  sdr->attachments().set(p::kCVImageBufferChromaLocationTopFieldKey,
                         std::string{p::kCVImageBufferChromaLocation_TopLeft});
  ASSERT_EQ(draw(sdr, PresentationPixelFormat::bgra8Unorm, {16, 8}).path, ShaderPath::fused(2));
  auto params = renderer_->makeConvertParams(*sdr, 16, 8, false);
  std::array<std::byte, sizeof(ConvertParamsStruct)> bytes{};
  std::memcpy(bytes.data(), &params, bytes.size());
  // Copies four bytes out instead of casting a pointer, which avoids alignment and aliasing
  // trouble at arbitrary offsets.
  const auto word = [&](std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
  };
  const auto real = [&](std::size_t offset) {
    float value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
  };
  EXPECT_EQ(word(0), 2u);  // transfer code
  EXPECT_EQ(word(4), 0u);  // matrix
  EXPECT_EQ(word(8), 0u);  // video range
  // Width and height as passed to makeConvertParams. The four bytes at offset 20 are not checked
  // here.
  EXPECT_EQ(word(12), 16u);
  EXPECT_EQ(word(16), 8u);
  EXPECT_EQ(word(24), 8u);       // bit depth
  EXPECT_EQ(real(28), 4000.0f);  // the state's peak
  EXPECT_EQ(real(32), 1.0f);     // gamut column 0
  // Matrix columns start 16 bytes apart, so the second column begins at 48 and its diagonal
  // element is 4 bytes in. Three columns from 32 end at 80, where the luma coefficients start.
  EXPECT_EQ(real(48 + 4), 1.0f);
  EXPECT_NEAR(real(80), 0.2627f, 1e-5);
  // Top-left siting in 4:2:0 shifts chroma by 0.25 both ways. The x422 block below expects 0
  // vertically, because 4:2:2 has chroma on every row.
  EXPECT_EQ(real(96), 0.25f);
  EXPECT_EQ(real(100), 0.25f);

  auto ten = rendererGpuMaterial(fourCC("x422"), 16, 8);
  // This is not the full constant name used elsewhere in these tests. It contains ITU_R_2020 and
  // must still select matrix code 1, while the frame without an attachment got 0 above.
  ten->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string{"ITU_R_2020_constant"});
  // Drawn before the record is read, since is10BitContent describes the frame rendered last.
  ASSERT_TRUE(draw(ten, PresentationPixelFormat::bgra8Unorm, {16, 8}).path.has_value());
  EXPECT_TRUE(renderer_->renderRecord().is10BitContent);
  params = renderer_->makeConvertParams(*ten, 16, 8, true);
  EXPECT_EQ(params.sourceBitDepth, 10u);
  EXPECT_EQ(params.matrix, 1u);
  // Comes from the true passed to makeConvertParams, not from x422, which is a video-range format.
  EXPECT_EQ(params.range, 1u);
  EXPECT_EQ(params.chromaOffset, (gpu::GlslVec2{0.25f, 0}));
}

// Frames with a trace are reported each time, whereas the lack of one is reported on the change
// alone. The sequence BGRA, BGRA, x420, 2vuy, BGRA therefore gives four frames out of five draws.
TEST_F(GpuVideoRendererGpuTest, ScopesAreDeliveredOncePerFrameAndUnavailableOncePerChange) {
  renderer_->setShaderColourState(rendererGpuStateFor(2));
  std::vector<bool> frames;  // traceAvailable of each delivered frame
  std::vector<std::size_t> waveforms;
  // Both callbacks write to locals of this test while the renderer outlives it, which is why they
  // are cleared at the end.
  renderer_->setOnScopeFrame([&](const color::VideoScopeFrame& frame) { frames.push_back(frame.traceAvailable); });
  renderer_->setOnScopeWaveform([&](const color::ScopeWaveformSnapshot& s) { waveforms.push_back(s.counts.size()); });
  color::VideoScopeSettings settings;
  settings.visibleKinds = {color::VideoScopeKind::waveform};
  renderer_->setScopeSettings(settings);
  // Forgets the availability decided by earlier draws; otherwise the first BGRA frame might not
  // count as a change and its notice would be missing.
  renderer_->resetScopeState();
  auto rgb = rendererGpuMaterial(fourCC("BGRA"), 16, 8);
  auto yuv = rendererGpuMaterial(fourCC("x420"), 16, 8);
  // Incremented before each request, so no two frames of this test share a generation.
  std::uint64_t generation = 1000;
  const auto drawScoped = [&](const std::shared_ptr<p::PixelBuffer>& buffer) {
    renderer_->scopeEngine().resetSampleTime();  // far apart in time for the publish gate
    auto request = renderer_->makeScopeRequest(++generation);
    ASSERT_TRUE(request.has_value());
    draw(buffer, PresentationPixelFormat::bgra8Unorm, {16, 8}, 0, request);
    // The expectations read the vectors right after this call, so pending deliveries have to be
    // through first.
    renderer_->flushScopeDeliveries();
  };
  drawScoped(rgb);  // nothing decided yet: one unavailable notice
  EXPECT_EQ(frames, std::vector<bool>{false});
  // The notice also empties the waveform: a snapshot with no counts accompanies the frame without
  // a trace.
  EXPECT_EQ(waveforms, std::vector<std::size_t>{0});
  drawScoped(rgb);  // still unavailable: nothing more
  EXPECT_EQ(frames.size(), 1u);
  drawScoped(yuv);  // scoped: one result
  EXPECT_EQ(frames, (std::vector<bool>{false, true}));
  {
    // The last recorded job belongs to the x420 frame just drawn, hence the depth of 10.
    const auto jobs = scopeEngine_->jobs();
    ASSERT_FALSE(jobs.empty());
    const auto& job = jobs.back();
    EXPECT_EQ(job.settings, settings);
    EXPECT_TRUE(job.hadTextures);
    EXPECT_EQ(job.signal.depth, 10);
  }
  EXPECT_EQ(renderer_->lastScopeTraceAvailable(), true);
  drawScoped(rendererGpuMaterial(fourCC("2vuy"), 16, 8));  // unpacked planes are scoped too
  EXPECT_EQ(frames, (std::vector<bool>{false, true, true}));
  drawScoped(rgb);  // back to unavailable: told once
  EXPECT_EQ(frames, (std::vector<bool>{false, true, true, false}));
  // Empty settings and null callbacks return the shared renderer to a state without scopes.
  renderer_->setScopeSettings({});
  renderer_->setOnScopeFrame(nullptr);
  renderer_->setOnScopeWaveform(nullptr);
}

// Sends a PQ frame through the image path with a grade that changes nothing, so the ungraded CPU
// reference can judge the result. Configuration comes first: the HDR setup and the presentation
// settle the port's format and the transfer code that the draw and the reference share.
TEST_F(GpuVideoRendererGpuTest, ImagePathGradesAnHDRFrameInLinearLight) {
  using core::VTColorPrimaries;
  using core::VTTransferFunction;
  auto buffer = rendererGpuMaterial(fourCC("x420"), 32, 18);
  buffer->attachments().set(p::kCVImageBufferColorPrimariesKey,
                            std::string{color::cvColorPrimaries(VTColorPrimaries::bt2020)});
  buffer->attachments().set(p::kCVImageBufferTransferFunctionKey,
                            std::string{color::cvTransferFunction(VTTransferFunction::pq)});
  buffer->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string{p::kCVImageBufferYCbCrMatrix_ITU_R_2020});
  OffscreenVideoViewPort port(renderer_->commandQueue(), {32, 18});
  // A headroom of 1 leaves no room above SDR white, so the PQ picture has to be tone-mapped for
  // display.
  renderer_->hdrDisplayManager().setHeadroom(1.0f);
  renderer_->configureHDR(color::TransferFunction::pq, port.layer(), {});
  const auto contract = renderer_->frameContract(*buffer);
  ASSERT_TRUE(
      renderer_->configurePresentation(contract, false, *buffer, port, std::nullopt, false, true, std::nullopt));
  ASSERT_EQ(port.colorPixelFormat(), PresentationPixelFormat::rgba16Float);
  // An identity cube: the graded picture is the tone-mapped one.
  color::CubeLUT cube;
  // Two nodes per axis are enough, as interpolating between 0 and 1 returns the input. Red varies
  // fastest: node 1 is (1, 0, 0) and node 4 is (0, 0, 1), each followed by a fourth component of
  // 1.
  cube.size = 2;
  std::vector<float> samples;
  for (int b = 0; b < 2; ++b)
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 2; ++r) samples.insert(samples.end(), {float(r), float(g), float(b), 1.0f});
  cube.data = color::CubeLUTSamples(std::move(samples));
  renderer_->setLUT(std::make_shared<NativePlaybackLUT>(cube));

  auto drawable = port.nextDrawable();
  auto commandBuffer = renderer_->commandQueue()->makeCommandBuffer();
  FrameResources resources;
  ASSERT_TRUE(renderer_->renderImagePath(buffer, *drawable, *commandBuffer, resources));
  commandBuffer->commit();
  commandBuffer->waitUntilCompleted();
  ASSERT_EQ(commandBuffer->status(), gpu::GpuCommandBufferStatus::completed)
      << (commandBuffer->error() ? commandBuffer->error()->message() : "");
  const auto pixels = rendererGpuReadBack(*renderer_->commandQueue(), *drawable->texture());
  auto codes = GpuVideoRenderReference::codes(*buffer);
  const auto params = renderer_->makeConvertParams(*buffer, 32, 18, false);
  // Makes sure that the reference below uses transfer code 0; with any other code the comparison
  // would be against a different curve.
  ASSERT_EQ(params.transferFunction, 0u);
  double worst = 0;
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 32; ++x) {
      const auto want = GpuVideoRenderReference::yCbCrPixel(params, *codes, x, y);
      for (int k = 0; k < 3; ++k) {
        // The cube reads its input clamped to [0, 1].
        worst = std::max(worst, std::abs(pixels.rgb[y * 32 + x][k] - std::clamp(want[k], 0.0, 1.0)));
      }
    }
  }
  // One absolute limit for all channels, about two and a half steps of an 8-bit code.
  EXPECT_LE(worst, 0.01);

  // A filter grade sees the picture once per frame.
  int filtered = 0;
  renderer_->setLUTFilter([&](const p::image::Image& image) -> std::optional<p::image::Image> {
    ++filtered;
    return image;
  });
  // Setting a filter replaces the cube, so the two grades do not stack.
  EXPECT_EQ(renderer_->lut(), nullptr);
  auto second = renderer_->commandQueue()->makeCommandBuffer();
  // Draws into the same drawable again, which is possible because its first picture has already
  // been read back.
  EXPECT_TRUE(renderer_->renderImagePath(buffer, *drawable, *second, resources));
  second->commit();
  second->waitUntilCompleted();
  EXPECT_EQ(filtered, 1);
  renderer_->setLUT(nullptr);
}

// Three slots are taken, the fourth attempt is refused at once, and one release makes exactly one
// more attempt succeed. That leaves three held, which the loop gives back so that the shared
// renderer ends with all of them free.
TEST_F(GpuVideoRendererGpuTest, FramesInFlightAreThreeAndTakenWithoutWaiting) {
  EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  EXPECT_FALSE(renderer_->tryAcquireFrameSlot());
  renderer_->releaseFrameSlot();
  EXPECT_TRUE(renderer_->tryAcquireFrameSlot());
  for (int i = 0; i < 3; ++i) renderer_->releaseFrameSlot();
}

// Any 300 consecutive counts contain exactly one multiple of 300, so one flush is due wherever
// earlier tests left the counter. Starting from 17, for example, it falls at 300, on the 283rd
// call.
TEST_F(GpuVideoRendererGpuTest, PlaneTexturesAreFlushedEvery300thRenderAndOnReset) {
  const auto before = renderer_->planeTextureFlushes();
  const auto count = renderer_->renderRecord().submittedFrameCount;
  for (std::uint64_t i = count; i < count + 300; ++i) renderer_->noteRenderStarted();
  EXPECT_EQ(renderer_->planeTextureFlushes(), before + 1);
  renderer_->resetPresentation();
  EXPECT_EQ(renderer_->planeTextureFlushes(), before + 2);
}

// The time source stands in for a display: a request for 10.0 is reported as 10.5. The second
// present must add neither a time nor a count.
TEST_F(GpuVideoRendererGpuTest, OffscreenDrawablesReportTheirPresentedTime) {
  OffscreenVideoViewPort port(renderer_->commandQueue(), {8, 4});
  port.setPresentedTimeSource([](std::optional<double> requested) { return requested.value_or(0) + 0.5; });
  auto drawable = port.nextDrawable();
  ASSERT_NE(drawable, nullptr);
  std::vector<double> times;
  drawable->addPresentedHandler([&](double time) { times.push_back(time); });
  drawable->presentAt(10.0);
  drawable->present();  // a drawable is shown once
  EXPECT_EQ(times, std::vector<double>{10.5});
  EXPECT_EQ(port.presentedCount(), 1u);
  EXPECT_EQ(port.lastPresentedTexture(), drawable->texture());
}

// ---- Construction and shader sources ----

class GpuVideoRendererConstructionTest : public gpu::testing::GpuTest {};

// Looks for the text inside each message, so expectations may quote just a part of a line.
bool rendererGpuLogged(const test_support::LogCapture& log, std::string_view text) {
  return std::ranges::any_of(log.messages(), [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

// A copy of the shader folder with `edit` applied to one file.
void rendererGpuCopyShaders(const std::filesystem::path& to) {
  // Cases work on a copy because they edit or delete files, and the located folder also serves
  // other tests. The edit itself is left to the caller.
  auto located = gpu::ShaderLibrary::locate();
  ASSERT_TRUE(located.has_value());
  std::filesystem::copy(located->directory(), to, std::filesystem::copy_options::recursive);
}

// Replaces the queue factory with one that fails, which imitates a machine without a display. The
// capture has to exist before create runs, or messages from it would go unnoticed.
TEST_F(GpuVideoRendererConstructionTest, NoContextGivesNoRendererAndNoLog) {
  test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
  auto renderer = GpuVideoRenderer::create({.makeQueue = [](const gpu::GpuContext*) {
    return std::expected<std::shared_ptr<gpu::GpuCommandQueue>, gpu::GpuError>(
        std::unexpected(gpu::GpuError{gpu::GpuErrorKind::noDisplay, "none"}));
  }});
  EXPECT_EQ(renderer, nullptr);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(GpuVideoRendererConstructionTest, CompileOptionsCarryOneDefineForAreaAndNoneForBilinear) {
  EXPECT_EQ(GpuVideoRenderer::compileOptions(DownscaleFilter::area),
            (std::vector<gpu::GlslDefine>{{"QEL_AREA_DOWNSCALE", "1"}}));
  EXPECT_TRUE(GpuVideoRenderer::compileOptions(DownscaleFilter::bilinear).empty());
}

TEST_F(GpuVideoRendererConstructionTest, MissingQuadSourcesFallBackToTheEmbeddedCopies) {
  test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
  gpu::testing::TemporaryFolder folder;
  // The folder exists but holds no shaders. These two known entries make the listing in the log
  // predictable.
  std::filesystem::create_directories(folder.path() / "media");
  std::ofstream(folder.path() / "readme.txt") << "no shaders here";
  auto renderer = GpuVideoRenderer::create(
      {.shareWith = &context(), .downscaleFilter = DownscaleFilter::area, .shaderDirectory = folder.path()});
  ASSERT_NE(renderer, nullptr);
  // The line about the built pipelines is written by the background compilation, so the log is
  // complete only after this wait.
  renderer->waitForPipelines();
  EXPECT_TRUE(renderer->pipelinesReady());
  EXPECT_TRUE(rendererGpuLogged(log, "QELMedia shader source files not found in bundle, attempting default library"));
  EXPECT_TRUE(rendererGpuLogged(log, "QELMedia bundle resources: media, readme.txt"));
  EXPECT_TRUE(rendererGpuLogged(log, "Metal renderer created, compiling pipelines async"));
  // The fixed order of the pipeline line.
  EXPECT_TRUE(rendererGpuLogged(log,
                                "Pipelines built: v210=true, uyvy=true, yuvToRGB=true, eotf=true, quadSDR=true, "
                                "quadHDR=true, fusedYUV=true"));
}

TEST_F(GpuVideoRendererConstructionTest, ShaderSourceFaultsAreWarningsOrAFailedStateNeverAnAbort) {
  // No colour-managed fragment: false, "Pipeline compilation failed"; a
  // missing EOTF source only warns. Without the embedded copies, sources
  // that do not compile leave the renderer alive and drawing nothing.
  struct Case {
    // Each case edits its own shader copy; ready is the expected pipelinesReady() and logs are the
    // texts that must appear. Without embedded, the renderer may not fall back on its built-in
    // copies.
    const char* name;
    std::function<void(const std::filesystem::path&)> edit;
    bool embedded;
    bool ready;
    std::vector<std::string> logs;
  };
  const auto rewrite = [](const std::filesystem::path& file, std::string_view from, std::string_view to) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // Replaces every occurrence and resumes after the inserted text, so a replacement that
    // contains the search text cannot loop forever.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
    std::ofstream(file, std::ios::trunc) << s;
  };
  const Case cases[] = {
      {"no colour-managed fragment",
       [&](const std::filesystem::path& dir) {
         // Renaming the function leaves a source that still compiles, so quadSDR is built while
         // the colour-managed pipelines are missing. The embedded copies are allowed here, yet
         // they do not stand in for a source that was found.
         rewrite(dir / "media/preview_quad.frag", "vec4 previewQuadFragmentColorManaged()", "vec4 unusedManaged()");
       },
       true,
       false,
       {"quadSDR=true", "Pipeline compilation failed"}},
      {"no EOTF source",
       [](const std::filesystem::path& dir) { std::filesystem::remove(dir / "media/apply_eotf.comp"); },
       true,
       true,
       {"EOTFShaders.metalsrc not found, building without HDR compute support", "eotf=false"}},
      {"nothing compiles",
       [&](const std::filesystem::path& dir) {
         // Dropping the semicolon is a syntax error in the GLSL source, and with the embedded
         // copies off nothing is left to fall back on.
         rewrite(dir / "media/video_render.glsl", "uint matrix;", "uint matrix");
       },
       false,
       false,
       {"Failed to compile combined shaders: ", "No default Metal library available", "Pipeline compilation failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpu::testing::TemporaryFolder folder;
    rendererGpuCopyShaders(folder.path() / "shaders");
    c.edit(folder.path() / "shaders");
    test_support::LogCapture log(p::logger("qel.media.metal-renderer"));
    auto renderer = GpuVideoRenderer::create(
        {.shareWith = &context(), .shaderDirectory = folder.path() / "shaders", .embeddedShaders = c.embedded});
    ASSERT_NE(renderer, nullptr);
    renderer->waitForPipelines();
    EXPECT_EQ(renderer->pipelinesReady(), c.ready);
    for (const auto& line : c.logs) EXPECT_TRUE(rendererGpuLogged(log, line)) << line;
    // A renderer without pipelines must still hand out a queue and refuse the draw by returning no
    // path. The command buffer is left uncommitted, as nothing was drawn.
    if (!c.ready) {
      OffscreenVideoViewPort port(renderer->commandQueue(), {16, 8});
      auto drawable = port.nextDrawable();
      auto commandBuffer = renderer->commandQueue()->makeCommandBuffer();
      FrameResources resources;
      EXPECT_FALSE(renderer->renderGpuPath(rendererGpuMaterial(fourCC("420v"), 16, 8), *drawable, 0, *commandBuffer,
                                           resources, std::nullopt));
    }
  }
}

}  // namespace
}  // namespace qel::media
