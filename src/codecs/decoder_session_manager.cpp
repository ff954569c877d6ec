/*
 * Reads bit depth, range and chroma layout out of a format description, turns them into a pixel
 * format and a decoder demand, and has the decompression backend make a session from both.
 * createSession runs that chain and returns a handle that keeps the session together with the
 * description, codec and format it was made for. The same handle later goes to teardown, which
 * moves the waiting and invalidation onto a serial queue. The logger and that queue are
 * function-local statics, made on first use.
 */
#include "codecs/decoder_session_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <spdlog/logger.h>

#include "platform/media/pixel_format.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::codecs {
namespace {

using platform::FourCharCode;
using platform::VideoFormatDescription;

const std::shared_ptr<spdlog::logger>& sessionLog() {
  static const auto log = platform::logger("qel.codecs.decoder-session");
  return log;
}

// In H.264 and HEVC numbering 2 is 4:2:2 and 3 is 4:4:4; 0 (monochrome) and 1 (4:2:0) do not count
// as high.
bool isHighChroma(std::int64_t chromaFormatIdc) { return chromaFormatIdc == 2 || chromaFormatIdc == 3; }

// A description without the extension reads as 0, which is handled like 1: a 4:2:0 output format
// and no demand for hardware on its account.
std::int64_t chromaFormatIdc(const VideoFormatDescription& description) {
  return description.integerExtension(platform::kQELChromaFormatIdcExtension).value_or(0);
}

bool isTenBit(const VideoFormatDescription& description, DecoderCodec codec) {
  if (const auto bits = description.integerExtension(platform::kCMFormatDescriptionExtension_BitsPerComponent)) {
    // Any depth above 8 takes a 10-bit format, the deepest pickFormat offers: 12 bits per
    // component gives true here and so a 10-bit buffer.
    return *bits >= 9;
  }
  // With no depth recorded the codec decides: HEVC is taken as 10-bit, H.264 and AV1 as 8-bit.
  return codec == DecoderCodec::hevc;
}

// The Boolean true or the integer 1; every other value is video range.
bool isFullRange(const VideoFormatDescription& description) {
  // A stored Boolean settles it, false included; the integer form is looked at only when there is
  // no Boolean.
  if (const auto flag = description.booleanExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo)) {
    return *flag;
  }
  // An empty optional compares unequal to 1, so a missing flag means video range.
  return description.integerExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo) == 1;
}

// Chroma is matched first, then depth, then range: ten-bit, video range and chroma 3 give the
// 4:4:4 10-bit video-range format. Any chroma value other than 2 or 3 falls through to 4:2:0.
FourCharCode pickFormat(bool tenBit, bool fullRange, std::int64_t chroma) {
  using namespace platform;
  if (chroma == 2) {
    if (tenBit)
      return fullRange ? kCVPixelFormatType_422YpCbCr10BiPlanarFullRange
                       : kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
    return fullRange ? kCVPixelFormatType_422YpCbCr8BiPlanarFullRange : kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange;
  }
  if (chroma == 3) {
    if (tenBit)
      return fullRange ? kCVPixelFormatType_444YpCbCr10BiPlanarFullRange
                       : kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange;
    return fullRange ? kCVPixelFormatType_444YpCbCr8BiPlanarFullRange : kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange;
  }
  if (tenBit)
    return fullRange ? kCVPixelFormatType_420YpCbCr10BiPlanarFullRange
                     : kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
  return fullRange ? kCVPixelFormatType_420YpCbCr8BiPlanarFullRange : kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
}

// Keeps "the session did not say" apart from a plain no in the log line.
std::string hardwareText(std::optional<bool> hardware) {
  if (!hardware) return "unreported";
  return *hardware ? "true" : "false";
}

// What a teardown keeps alive until its session is invalidated.
struct TeardownContext {
  // Members are destroyed in reverse order, so the owner is let go before the handle.
  DecoderSessionManager::SessionHandle handle;
  std::shared_ptr<const void> owner;
};

}  // namespace

std::vector<FourCharCode> DecoderSessionManager::preferredPixelFormats(const VideoFormatDescription& description,
                                                                       DecoderCodec codec) {
  std::vector<FourCharCode> formats{
      pickFormat(isTenBit(description, codec), isFullRange(description), chromaFormatIdc(description))};
  std::vector<std::string> texts;
  for (const auto format : formats) texts.push_back(pixelFormatDescription(format));
  sessionLog()->info("Requesting decoder pixel formats: {}", fmt::join(texts, ", "));
  return formats;
}

DecoderSpecification DecoderSessionManager::decoderSpecification(const VideoFormatDescription& description,
                                                                 DecoderCodec codec) {
  // Either condition is enough: 4:2:0 AV1 demands hardware, and so does 4:2:2 HEVC, while H.264
  // with no chroma extension reads as 0 and merely prefers it.
  if (codec == DecoderCodec::av1 || isHighChroma(chromaFormatIdc(description))) {
    return DecoderSpecification::requireHardwareAcceleratedVideoDecoder;
  }
  return DecoderSpecification::enableHardwareAcceleratedVideoDecoder;
}

std::expected<DecoderSessionManager::SessionHandle, DecodingError> DecoderSessionManager::createSession(
    std::shared_ptr<const VideoFormatDescription> formatDescription, DecoderCodec codec,
    DecompressionOutputCallbackRecord outputCallback, std::shared_ptr<DecoderPictureMemory> pictureMemory) {
  // Must come before the description is dereferenced below; a null one is reported as a parameter
  // error without asking the backend.
  if (!formatDescription) return std::unexpected(DecodingError::decompressionSessionCreationFailed(kVTParameterErr));
  const auto dimensions = formatDescription->dimensions();
  const auto formats = preferredPixelFormats(*formatDescription, codec);
  const auto requirement = decoderSpecification(*formatDescription, codec);
  const auto backend = decompressionBackend();
  OSStatus lastStatus = noErr;
  for (const auto format : formats) {
    const DestinationImageBufferAttributes attributes{.pixelFormat = format,
                                                      .width = dimensions.width,
                                                      .height = dimensions.height,
                                                      .gpuCompatible = true,
                                                      .pictureMemory = pictureMemory};
    // The description, callback and memory are passed without being moved, because a further round
    // of the loop would need them again.
    auto created = backend->createSession(formatDescription, requirement, attributes, outputCallback);
    if (!created) {
      lastStatus = created.error();
      continue;
    }
    // Success with an empty pointer counts as a failed attempt. Its noErr replaces the status of
    // any earlier attempt, so the error returned at the end describes the last format tried.
    if (!*created) {
      lastStatus = noErr;
      continue;
    }
    const auto hardware = hardwareAcceleration(**created, *formatDescription);
    sessionLog()->info("Decoder session created: {}x{} codec={} pixelFormat={} hardware={}", dimensions.width,
                       dimensions.height, toWire(codec), pixelFormatDescription(format), hardwareText(hardware));
    // The moves have to come last: the hardware query and the log line above still read the
    // session and the description.
    return SessionHandle{std::move(*created), std::move(formatDescription), codec, format};
  }
  return std::unexpected(DecodingError::decompressionSessionCreationFailed(lastStatus));
}

std::optional<bool> DecoderSessionManager::hardwareAcceleration(const VideoDecompressionSession& session,
                                                                const VideoFormatDescription& formatDescription) {
  // The session's own answer wins, even when it is false.
  if (const auto reported = session.usingHardwareAcceleratedVideoDecoder()) return reported;
  // The backend can accelerate this codec type but the session is silent, so either answer would
  // be a guess. If the backend cannot, the result is a definite false.
  if (decompressionBackend()->isHardwareDecodeSupported(formatDescription.mediaSubType())) return std::nullopt;
  return false;
}

void DecoderSessionManager::teardown(SessionHandle handle, std::shared_ptr<const void> owner) {
  // Handle and owner move into one shared context that the queued task holds, which keeps both
  // alive until the task lets go of them.
  auto context = std::make_shared<TeardownContext>(TeardownContext{std::move(handle), std::move(owner)});
  teardownQueue().post([context = std::move(context)]() mutable {
    // A handle without a session is still posted; the task then does nothing but release the owner
    // on the queue.
    if (context->handle.session) {
      // Waiting comes before invalidating so that frames still being decoded can deliver their
      // output; the owner stays alive through both calls.
      context->handle.session->waitForAsynchronousFrames();
      context->handle.session->invalidate();
    }
    // The session, its description and the owner go here, after
    // invalidation, on the teardown queue.
    context.reset();
  });
}

std::string DecoderSessionManager::pixelFormatDescription(FourCharCode format) {
  using namespace platform;
  switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange: return "420v8-video";
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange: return "420v8-full";
    case kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange: return "422v8-video";
    case kCVPixelFormatType_422YpCbCr8BiPlanarFullRange: return "422v8-full";
    case kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange: return "444v8-video";
    case kCVPixelFormatType_444YpCbCr8BiPlanarFullRange: return "444v8-full";
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange: return "420v10-video";
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange: return "420v10-full";
    case kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange: return "422v10-video";
    case kCVPixelFormatType_422YpCbCr10BiPlanarFullRange: return "422v10-full";
    case kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange: return "444v10-video";
    case kCVPixelFormatType_444YpCbCr10BiPlanarFullRange: return "444v10-full";
    // Formats that pickFormat never chooses print as a plain number: 'BGRA' becomes "1111970369".
    default: return std::to_string(format);
  }
}

// Initialisation of a local static is thread-safe, so concurrent first callers get the same queue.
platform::SerialQueue& DecoderSessionManager::teardownQueue() {
  // Made once, never destroyed: teardowns posted while the process exits
  // must still find their queue.
  static auto* queue = new platform::SerialQueue("qel.codecs.decoder-teardown", "decoder-teardn");
  return *queue;
}

}  // namespace qel::codecs
