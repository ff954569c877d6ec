/*
 * Turns captured card frames into converted frames along two routes, each answering null when it
 * cannot. The RGB route reads the colorspace the frame declares, then sends Rec.601 through the
 * CPU and the rest through the GPU. The other route has the card API fill a temporary frame and
 * copies its rows into a BGRA buffer. The CPU route and the API route both draw on
 * newConversionBuffer(), so they share one pool, and a change of size or format between two calls
 * replaces it. Counters from deckLinkInputLogCounts() thin out the log lines.
 */
#include "capture/decklink/qel_decklink_input_conversion.hpp"

#include <algorithm>
#include <cstring>

#include <spdlog/logger.h>

#include "capture/decklink/converted_video_frame.hpp"
#include "capture/decklink/decklink_frame_bytes.hpp"
#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "capture/decklink/rec601_rgb_converter.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace pf = platform;

namespace {

bool isRGBInput(std::uint32_t format) {
  return format == dl::kPixelFormat10BitRGB || format == dl::kPixelFormat12BitRGB ||
         format == dl::kPixelFormat8BitARGB || format == dl::kPixelFormat8BitBGRA;
}

// Answers 0 when the frame has no metadata or the read fails. The caller compares the answer with
// Rec.601 and Rec.2020 alone, so an undeclared colorspace is converted as BT.709.
std::int64_t colorspaceOf(dl::VideoInputFrame& frame) {
  auto metadata = frame.QueryMetadataExtensions();
  std::int64_t colorspace = 0;
  if (!metadata || metadata->GetInt(dl::item::kColorspace, colorspace) != dl::kResultOk) return 0;
  return colorspace;
}

// The first conversion and every thousandth.
bool logsConversion(int count) { return count == 1 || count % 1000 == 0; }

void explainMissingGpuConverter() {
  // exchange() hands back the previous value, so the first caller sees false and logs while later
  // frames return here.
  if (deckLinkInputLogCounts().noGpuConverter.exchange(true)) return;
  const auto& log = deckLinkInputLogger();
  log->warn("[QELDeckLinkInput] Metal GPU acceleration not available (shaders not compiled or Metal not supported)");
  log->warn("[QELDeckLinkInput] Falling back to SDK converter or direct frame passthrough");
  log->warn("[QELDeckLinkInput] The RGB to YUV 4:4:4 compute shaders (resources/shaders) could not be loaded");
}

}  // namespace

QELDeckLinkInputConversion::QELDeckLinkInputConversion(std::shared_ptr<dl::VideoConversion> videoConverter,
                                                       GpuConverterSource gpuConverter)
    : videoConverter_(std::move(videoConverter)), gpuConverter_(std::move(gpuConverter)) {
  // Calling an empty std::function throws, so a default source is put in place here. It asks for
  // the shared converter on each call and keeps no pointer between frames.
  if (!gpuConverter_) gpuConverter_ = [] { return QELGpuConverter::sharedConverter(); };
}

std::shared_ptr<QELVideoFrame> QELDeckLinkInputConversion::convertRGBFrameToYUV444(
    const std::shared_ptr<dl::VideoInputFrame>& frame) {
  if (!frame) return nullptr;
  const std::uint32_t format = frame->GetPixelFormat();
  if (!isRGBInput(format)) return nullptr;
  const std::int64_t colorspace = colorspaceOf(*frame);
  const bool rec601 = colorspace == dl::kColorspaceRec601;
  // No BT.601 path reads 12-bit RGB.
  if (format == dl::kPixelFormat12BitRGB && rec601) return nullptr;
  QELGpuConverter* gpu = gpuConverter_();
  // Past this check gpu may still be null, but then rec601 is true. The 12-bit branch has already
  // turned Rec.601 away and the other GPU calls sit behind the rec601 test, so none of them meets
  // a null gpu.
  if (!gpu && !rec601) {
    explainMissingGpuConverter();
    return nullptr;
  }
  const bool bt2020 = colorspace == dl::kColorspaceRec2020;

  std::shared_ptr<pf::PixelBuffer> converted;
  if (format == dl::kPixelFormat12BitRGB) {
    // The read access lasts for this block, which covers the whole GPU call. If it cannot be
    // opened, converted stays null and the failure is reported below like a failed conversion.
    if (auto access = FrameReadAccess::open(*frame)) {
      // The card reports signed 64-bit sizes. Clamping before the cast matters: row bytes of -1
      // become 0 here, where a bare cast to size_t would give a huge length.
      converted = gpu->convertR12BToYUV444(
          (*access)->bytes(), static_cast<std::size_t>(std::max<std::int64_t>(frame->GetRowBytes(), 0)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(frame->GetWidth(), 0, INT32_MAX)),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(frame->GetHeight(), 0, INT32_MAX)), bt2020, false);
    }
    if (!converted) {
      deckLinkInputLogger()->error("[QELDeckLinkInput] R12B Metal conversion failed");
      return nullptr;
    }
  } else {
    auto source = wrapFrameBytes(frame);
    if (!source) {
      deckLinkInputLogger()->error(source.error() == FrameBytesError::noBufferInterface
                                       ? "[QELDeckLinkInput] Failed to get Mac video buffer interface"
                                       : "[QELDeckLinkInput] Failed to create CVPixelBuffer from DeckLink frame");
      return nullptr;
    }
    if (rec601) {
      // The CPU path needs no gpu. Its failure returns without a log line, so the Metal message
      // below is not printed for it.
      converted = convertWithRec601(**source);
      if (!converted) return nullptr;
    } else if (format == dl::kPixelFormat10BitRGB) {
      converted = gpu->convertRGB10ToYUV444(**source, bt2020, false);
    } else {
      // Both 8-bit layouts, ARGB and BGRA, come this way; the converter gets the wrapped buffer
      // and not the card's format code.
      converted = gpu->convertRGB8ToYUV444(**source, bt2020, false);
    }
    // Lets go of the wrapper around the captured bytes as soon as the conversion has returned, on
    // failure as well as success.
    source->reset();
    if (!converted) {
      deckLinkInputLogger()->error("[QELDeckLinkInput] Metal GPU conversion failed");
      return nullptr;
    }
  }

  auto result = std::make_shared<QELVideoFrame>(std::move(converted), *frame, format);
  // The count rises for each converted frame, and n keeps this frame's own number for both the
  // test and the message.
  if (const int n = ++deckLinkInputLogCounts().rgbConversions; logsConversion(n)) {
    const char* depth = format == dl::kPixelFormat12BitRGB   ? "12BitRGB"
                        : format == dl::kPixelFormat10BitRGB ? "10BitRGB"
                                                             : "8BitRGB";
    deckLinkInputLogger()->info("[QELDeckLinkInput] RGB conversion: {} -> YUV 4:4:4 ({}), frame {}", depth,
                                rec601   ? "BT.601"
                                : bt2020 ? "BT.2020"
                                         : "BT.709",
                                n);
  }
  return result;
}

std::shared_ptr<pf::PixelBuffer> QELDeckLinkInputConversion::convertWithRec601(const pf::PixelBuffer& source) {
  // The output format follows from the source format, so a different RGB input can change the pool
  // key even when the size stays the same. If convert() fails, the buffer is dropped along with
  // its partly written content.
  auto destination =
      newConversionBuffer(source.width(), source.height(), Rec601RgbConverter::outputFormatFor(source.pixelFormat()));
  if (!destination || !Rec601RgbConverter::convert(source, *destination)) return nullptr;
  return destination;
}

std::shared_ptr<QELVideoFrame> QELDeckLinkInputConversion::convertFrameToTargetFormat(
    const std::shared_ptr<dl::VideoInputFrame>& frame) {
  // The converter is required even for a BGRA frame that would not use it: without one, such a
  // frame also answers null.
  if (!videoConverter_ || !frame) return nullptr;
  // Already in the target format, so the captured frame is wrapped as it is, with no conversion
  // and no pooled buffer.
  if (frame->GetPixelFormat() == dl::kPixelFormat8BitBGRA) return std::make_shared<QELVideoFrame>(frame);

  auto destination = ConvertedVideoFrame::create(frame->GetWidth(), frame->GetHeight());
  if (!destination) return nullptr;
  const dl::DeckLinkResult result = videoConverter_->ConvertFrame(frame, destination);
  if (result != dl::kResultOk) {
    // Logs failures 1, 2 and 3, then 100, 200 and so on, so a format the API keeps refusing does
    // not flood the log.
    if (const int n = ++deckLinkInputLogCounts().apiConversionFailures; n <= 3 || n % 100 == 0) {
      deckLinkInputLogger()->warn(
          "[QELDeckLinkInput] SDK format conversion failed: 0x{:08X} (src: 0x{:08X} -> dst: 0x{:08X}), count={}",
          static_cast<std::uint32_t>(result), frame->GetPixelFormat(), dl::kPixelFormat8BitBGRA, n);
    }
    return nullptr;
  }
  // The API writes into its own destination frame, which is a local of this call. The pixels move
  // to a pooled buffer so that the result does not depend on that frame.
  auto buffer = newConversionBuffer(destination->GetWidth(), destination->GetHeight(), pf::kCVPixelFormatType_32BGRA);
  if (!buffer) {
    deckLinkInputLogger()->error("[QELDeckLinkInput] Failed to get pooled CVPixelBuffer for converted frame");
    return nullptr;
  }
  const auto rowBytes = static_cast<std::size_t>(destination->GetRowBytes());
  const auto bytes = destination->bytes();
  for (int y = 0; y < buffer->height(); ++y) {
    // Source rows lie rowBytes apart: with 7680 bytes per row, row 2 starts at byte 15360.
    std::memcpy(buffer->row(0, y).data(), bytes.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
  }
  // The format passed on is the captured one, not BGRA, as in the RGB route.
  auto converted = std::make_shared<QELVideoFrame>(std::move(buffer), *frame, frame->GetPixelFormat());
  if (const int n = ++deckLinkInputLogCounts().apiConversions; logsConversion(n)) {
    deckLinkInputLogger()->info("[QELDeckLinkInput] SDK format conversion succeeded: 0x{:08X} -> BGRA, frame {}",
                                frame->GetPixelFormat(), n);
  }
  return converted;
}

std::shared_ptr<pf::PixelBuffer> QELDeckLinkInputConversion::newConversionBuffer(std::int64_t width,
                                                                                 std::int64_t height,
                                                                                 pf::FourCharCode format) {
  const PoolKey key{width, height, format};
  // One pool serves one key. Going from 1920x1080 to 1280x720, or between two formats at one size,
  // lands here; callers that alternate would rebuild the pool on each call.
  if (!pool_ || !(poolKey_ == key)) {
    pool_.reset();
    auto created = pf::PixelBufferPool::create({.pixelFormat = format,
                                                .width = width,
                                                .height = height,
                                                .maximumBufferCount = kPoolMaximumBufferCount,
                                                .minimumBufferCount = kPoolMinimumBufferCount});
    // The old pool is already gone and poolKey_ still names it. That does no harm, because the
    // empty pool_ makes the next call try again and makes poolKey() answer none.
    if (!created) return nullptr;
    pool_ = std::move(*created);
    poolKey_ = key;
  }
  auto buffer = pool_->createPixelBuffer();
  if (!buffer) return nullptr;
  return std::move(*buffer);
}

// The object stays usable: the next newConversionBuffer() finds no pool and makes one. The caller
// must keep this from running alongside a conversion, which uses pool_ without a lock.
void QELDeckLinkInputConversion::close() {
  pool_.reset();
  poolKey_ = {};
}

std::optional<QELDeckLinkInputConversion::PoolKey> QELDeckLinkInputConversion::poolKey() const {
  // pool_ decides, since poolKey_ by itself may be left over from a pool that is gone.
  if (!pool_) return std::nullopt;
  return poolKey_;
}

}  // namespace qel::capture
