/*
 * Finds out which candidate formats work by running one frame of each through a real session.
 * decodable and encodable loop over the samples or candidates and cache the formats whose probe
 * succeeds. A probe creates a session that requires hardware, submits one frame, waits for
 * completion, and only then reads the Output its callback filled in under the lock. The encode
 * probe also parses the SPS it got back, so a format counts only when the stream really has the
 * requested chroma format and depth.
 */
#include "codecs/hardware_format_probes.hpp"

#include <algorithm>

#include "codecs/h264_low_latency_sps.hpp"
#include "codecs/parameter_set_format_description.hpp"
#include "codecs/video_format_sps.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs {
namespace {

using Output = HardwareVideoFormatProbes::Output;

bool isCandidate(const HardwareVideoFormat& format) {
  const auto& candidates = HardwareVideoFormats::candidates();
  return std::find(candidates.begin(), candidates.end(), format) != candidates.end();
}

// Runs on whichever thread the session uses. refCon is the Output on probeDecode's stack, so it
// must not be called once that function has returned.
void decodeProbeOutputCallback(void* refCon, std::uint64_t, OSStatus status,
                               std::shared_ptr<platform::PixelBuffer> imageBuffer, platform::MediaTime) {
  if (refCon == nullptr) return;
  auto& output = *static_cast<Output*>(refCon);
  std::lock_guard lock(output.lock);
  output.status = status;
  output.pixelBuffer = std::move(imageBuffer);
}

// The spans only view the sample's sets, which must stay alive during the call. The 4 is the size
// of the length field before each NAL unit and has to agree with the layout of the sample's avcc
// bytes.
std::optional<platform::VideoFormatDescription> describeSample(const VideoFormatProbeSample& sample) {
  std::vector<std::span<const std::uint8_t>> sets;
  for (const auto& set : sample.parameterSets) sets.emplace_back(set);
  auto description = sample.format.codec == "h264" ? videoFormatDescriptionFromH264ParameterSets(sets, 4)
                                                   : videoFormatDescriptionFromHEVCParameterSets(sets, 4);
  if (!description) return std::nullopt;
  return std::move(*description);
}

// Video-range black in the buffer's own sample form.
void fillBlack(platform::PixelBuffer& picture, int bitDepth) {
  for (std::size_t plane = 0; plane < picture.planeCount(); ++plane) {
    auto bytes = picture.planeBytes(plane);
    if (bitDepth == 10) {
      // 10-bit samples sit in the high bits of 16-bit words: black luma 64 shifted left by 6 is
      // 0x1000, and neutral chroma 512 becomes 0x8000. The low byte is written first.
      const std::uint16_t value = plane == 0 ? 0x1000 : 0x8000;
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        bytes[i + 1] = static_cast<std::uint8_t>(value >> 8);
      }
    } else {
      // 16 is black for video-range luma, and 128 is neutral for both chroma components, so the
      // interleaved plane can be filled with a single value.
      std::fill(bytes.begin(), bytes.end(), plane == 0 ? 16 : 128);
    }
  }
}

}  // namespace

// The function-local static makes the language run the probes once and hold back other threads
// meanwhile. A format that fails then stays out for the life of the process, even if the cause was
// temporary.
const std::vector<HardwareVideoFormat>& HardwareVideoFormatProbes::decodable() {
  static const std::vector<HardwareVideoFormat> formats = [] {
    std::vector<HardwareVideoFormat> found;
    for (const auto& sample : HardwareVideoFormats::probeSamples()) {
      if (probeDecode(sample)) found.push_back(sample.format);
    }
    return found;
  }();
  return formats;
}

const std::vector<HardwareVideoFormat>& HardwareVideoFormatProbes::encodable() {
  static const std::vector<HardwareVideoFormat> formats = [] {
    std::vector<HardwareVideoFormat> found;
    for (const auto& format : HardwareVideoFormats::candidates()) {
      if (probeEncode(format)) found.push_back(format);
    }
    return found;
  }();
  return formats;
}

// Every failure, from a malformed sample to a picture in the wrong pixel format, comes back as
// plain false.
bool HardwareVideoFormatProbes::probeDecode(const VideoFormatProbeSample& sample) {
  const std::size_t expectedSets = sample.format.codec == "h264" ? 2 : 3;
  if (!isCandidate(sample.format) || sample.avcc.empty() || sample.parameterSets.size() != expectedSets) return false;
  // Declared before the session, and therefore destroyed after it, because the callback record
  // holds a bare pointer to it.
  Output output;
  auto description = describeSample(sample);
  if (!description) return false;
  auto shared = std::make_shared<const platform::VideoFormatDescription>(std::move(*description));
  const auto pixelFormat = sample.format.pixelFormat();
  auto created = decompressionBackend()->createSession(
      shared, DecoderSpecification::requireHardwareAcceleratedVideoDecoder,
      DestinationImageBufferAttributes{.pixelFormat = pixelFormat, .width = 0, .height = 0, .gpuCompatible = false},
      DecompressionOutputCallbackRecord{&decodeProbeOutputCallback, &output});
  if (!created || !*created) return false;
  auto& session = **created;
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(sample.avcc);
  const auto sampleBuffer = platform::SampleBuffer::create(std::move(bytes), shared, {});
  // The order matters: waiting after the submission lets the callback deliver its picture before
  // output is read, and the hardware question is asked once a frame has gone through. Comparing
  // with true also rejects an unknown answer.
  bool decoded = sampleBuffer && session.decodeFrame(*sampleBuffer, 0, 0) == noErr &&
                 session.waitForAsynchronousFrames() == noErr && session.usingHardwareAcceleratedVideoDecoder() == true;
  if (decoded) {
    std::lock_guard lock(output.lock);
    decoded = output.status == noErr && output.pixelBuffer && output.pixelBuffer->pixelFormat() == pixelFormat;
  }
  // Reached on success and failure alike once the session exists, and while output is still alive.
  session.invalidate();
  return decoded;
}

std::optional<VideoFormatProbeSample> HardwareVideoFormatProbes::probeEncode(const HardwareVideoFormat& format,
                                                                             CompressionSessionOptions options) {
  if (!isCandidate(format)) return std::nullopt;
  // Shared with the callback, which captures its own reference, so the Output lives as long as the
  // session keeps the callback, even past this function.
  auto output = std::make_shared<Output>();
  auto created = VideoCompressionSession::create(
      640, 360, format.codecType(), EncoderSpecification::requireHardwareAcceleratedVideoEncoder, format.pixelFormat(),
      [output](OSStatus status, std::optional<EncodedSample> sample) {
        std::lock_guard lock(output->lock);
        output->status = status;
        output->sample = std::move(sample);
      },
      options);
  if (!created) return std::nullopt;
  auto& session = **created;
  // Wrapping the steps in a lambda lets each of them return early on failure and still pass
  // through the invalidate call below.
  const auto result = [&]() -> std::optional<VideoFormatProbeSample> {
    // Without the profile or with reordering the probe would test something else, so these two
    // must be accepted. The statuses of the properties set after them are ignored.
    if (session.setProperty(kVTCompressionPropertyKey_ProfileLevel, std::string(format.profileLevel())) != noErr ||
        session.setProperty(kVTCompressionPropertyKey_AllowFrameReordering, false) != noErr) {
      return std::nullopt;
    }
    session.setProperty(kVTCompressionPropertyKey_RealTime, false);
    session.setProperty(kVTCompressionPropertyKey_ColorPrimaries,
                        std::string(platform::kCVImageBufferColorPrimaries_P3_D65));
    session.setProperty(kVTCompressionPropertyKey_TransferFunction,
                        std::string(platform::kCVImageBufferTransferFunction_ITU_R_709_2));
    session.setProperty(kVTCompressionPropertyKey_YCbCrMatrix,
                        std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2));
    if (format.codec == "hevc") {
      session.setProperty(kVTCompressionPropertyKey_OutputBitDepth, std::int64_t{format.bitDepth});
    }
    if (session.prepareToEncodeFrames() != noErr) return std::nullopt;
    auto picture = platform::PixelBuffer::create(format.pixelFormat(), 640, 360);
    if (!picture) return std::nullopt;
    fillBlack(**picture, format.bitDepth);
    if (session.encodeFrame(**picture, platform::MediaTime::zero(), platform::MediaTime(1, 30)) != noErr ||
        session.completeFrames() != noErr) {
      return std::nullopt;
    }
    // Asked only after the frame is complete; anything but a definite yes fails the probe.
    if (session.usingHardwareAcceleratedVideoEncoder() != true) return std::nullopt;
    std::optional<EncodedSample> coded;
    {
      std::lock_guard lock(output->lock);
      if (output->status != noErr || !output->sample) return std::nullopt;
      coded = std::move(output->sample);
    }
    if (!coded->formatDescription) return std::nullopt;
    auto sets = parameterSets(*coded->formatDescription, format.codec);
    // HEVC puts the VPS first, so its SPS is at index 1, while H.264 starts with the SPS. The size
    // check also catches the empty list parameterSets returns when a set is missing.
    const std::size_t spsIndex = format.codec == "h264" ? 0 : 1;
    if (sets.size() <= spsIndex) return std::nullopt;
    const auto read = VideoFormatSPS::parse(sets[spsIndex], format.codec);
    // An encoder may accept the profile and still code something else, such as 4:2:0 for a 4:4:4
    // request, so the stream itself decides.
    if (!read || read->chromaFormatIdc != format.chromaFormatIdc() || read->bitDepth != format.bitDepth) {
      return std::nullopt;
    }
    if (format.codec == "h264") {
      // Done after the check above, which therefore judges the SPS as the encoder wrote it. If the
      // rewrite gives nothing, that SPS is kept.
      if (auto rewritten = H264LowLatencySPS::rewrite(sets[0])) sets[0] = std::move(*rewritten);
    }
    return VideoFormatProbeSample{format, std::move(sets), std::move(coded->data)};
  }();
  session.invalidate();
  return result;
}

std::vector<std::vector<std::uint8_t>> HardwareVideoFormatProbes::parameterSets(
    const platform::VideoFormatDescription& description, std::string_view codec) {
  const bool h264 = codec == "h264";
  std::vector<std::vector<std::uint8_t>> sets;
  for (std::size_t index = 0; index < (h264 ? 2u : 3u); ++index) {
    const auto set = h264 ? description.h264ParameterSetAtIndex(index) : description.hevcParameterSetAtIndex(index);
    // One missing set discards those already collected, so callers get either the full list or an
    // empty one.
    if (!set || set->bytes.empty()) return {};
    // Copies the bytes, so the result does not depend on the description staying alive.
    sets.emplace_back(set->bytes.begin(), set->bytes.end());
  }
  return sets;
}

}  // namespace qel::codecs
