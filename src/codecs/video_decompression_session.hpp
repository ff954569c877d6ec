// Decompression sessions: a decoder opened for one stream's format
// description, fed one sample at a time, answering each through an output
// callback with the submission's reference value, a status and the decoded
// picture.
//
// Architecture note: this is the one backend seam between the decoding code
// (the session manager, the video decoder, the hardware probes) and what
// actually decodes. The process's backend is libavcodec
// (libav_decompression_session.hpp); tests install fakes with
// ScopedDecompressionBackend. A hardware backend (VAAPI, Vulkan video)
// would be a second implementation of this interface; none is built, since
// the development and CI machines have no render node.
//
// Contract every backend keeps:
// - Each sample handed to decodeFrame is answered through the callback at
//   most once: with a picture, with noErr and no picture when the caller
//   asked for no output, or with an error status. A sample the decoder
//   consumed without a picture and without a reorder delay that could still
//   bring one is answered with an error at once, so nobody waits for it.
// - decodeFrame answers kVTInvalidSessionErr once the session is invalidated
//   or its decoder has died; invalidate() returns only when no callback is
//   running, and nothing is called back afterwards.
//
// Thread note: a session's operations may be called from any thread and are
// serialised by the session; the callback runs on the thread that called
// decodeFrame (or waitForAsynchronousFrames), never under a lock of the
// caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "platform/media/four_char_code.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform {
class SampleBuffer;
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

class DecoderPictureMemory;

// Statuses, with the values the decoding code and its logs were written
// against.
using OSStatus = std::int32_t;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kVTPropertyNotSupportedErr = -12900;
inline constexpr OSStatus kVTParameterErr = -12902;
inline constexpr OSStatus kVTInvalidSessionErr = -12903;
inline constexpr OSStatus kVTAllocationFailedErr = -12904;
inline constexpr OSStatus kVTPixelTransferNotSupportedErr = -12905;
inline constexpr OSStatus kVTCouldNotFindVideoDecoderErr = -12906;
inline constexpr OSStatus kVTCouldNotCreateInstanceErr = -12907;
inline constexpr OSStatus kVTCouldNotFindVideoEncoderErr = -12908;
inline constexpr OSStatus kVTVideoDecoderBadDataErr = -12909;
inline constexpr OSStatus kVTVideoDecoderUnsupportedDataFormatErr = -12910;
inline constexpr OSStatus kVTVideoDecoderMalfunctionErr = -12911;
inline constexpr OSStatus kVTVideoEncoderMalfunctionErr = -12912;

// Decode flags.
using DecodeFrameFlags = std::uint32_t;
inline constexpr DecodeFrameFlags kVTDecodeFrame_EnableAsynchronousDecompression = 1;
inline constexpr DecodeFrameFlags kVTDecodeFrame_DoNotOutputFrame = 2;

// The output callback with its reference value, passed unchanged to the
// session: refCon identifies the receiver, sourceFrameRefCon the sample.
struct DecompressionOutputCallbackRecord {
  using Callback = void (*)(void* refCon, std::uint64_t sourceFrameRefCon, OSStatus status,
                            std::shared_ptr<platform::PixelBuffer> imageBuffer,
                            platform::MediaTime presentationTimeStamp);
  Callback callback = nullptr;
  void* refCon = nullptr;
};

// How strongly an accelerated decoder is asked for: the one entry of a
// decoder requirement.
enum class DecoderSpecification : std::uint8_t {
  enableHardwareAcceleratedVideoDecoder,   // preferred, other decoders allowed
  requireHardwareAcceleratedVideoDecoder,  // no fallback
};

// What the decoded pictures are delivered as.
struct DestinationImageBufferAttributes {
  platform::FourCharCode pixelFormat = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool gpuCompatible = true;
  // Where the pictures' memory comes from; none: the session's own pool.
  std::shared_ptr<DecoderPictureMemory> pictureMemory = nullptr;
};

class VideoDecompressionSession {
 public:
  virtual ~VideoDecompressionSession() = default;

  // Decodes one sample; the callback gets `sourceFrameRefCon` back with the
  // answer. A status other than noErr means the sample was not taken and
  // will not be answered.
  virtual OSStatus decodeFrame(const platform::SampleBuffer& sample, DecodeFrameFlags flags,
                               std::uint64_t sourceFrameRefCon) = 0;
  // Returns when every sample handed over so far has been answered or is
  // held only for reordering.
  virtual OSStatus waitForAsynchronousFrames() = 0;
  // Ends the session: frees the decoder; nothing is called back afterwards.
  virtual void invalidate() = 0;
  // Whether an accelerated decoder decodes; no value when the session cannot
  // say.
  virtual std::optional<bool> usingHardwareAcceleratedVideoDecoder() const = 0;
};

class VideoDecompressionBackend {
 public:
  virtual ~VideoDecompressionBackend() = default;

  // A session for the stream, or the status that refused it.
  virtual std::expected<std::shared_ptr<VideoDecompressionSession>, OSStatus> createSession(
      std::shared_ptr<const platform::VideoFormatDescription> formatDescription, DecoderSpecification requirement,
      const DestinationImageBufferAttributes& attributes, DecompressionOutputCallbackRecord callback) = 0;

  // Whether the backend decodes the codec type ('avc1', 'hvc1', 'av01') on
  // its accelerated path.
  virtual bool isHardwareDecodeSupported(platform::FourCharCode codecType) = 0;
};

// The backend sessions are made with: libavcodec unless a test installed
// another.
std::shared_ptr<VideoDecompressionBackend> decompressionBackend();

// Installs a backend for the life of the object (tests), then restores the
// previous one.
class ScopedDecompressionBackend {
 public:
  explicit ScopedDecompressionBackend(std::shared_ptr<VideoDecompressionBackend> backend);
  ~ScopedDecompressionBackend();
  ScopedDecompressionBackend(const ScopedDecompressionBackend&) = delete;
  ScopedDecompressionBackend& operator=(const ScopedDecompressionBackend&) = delete;

 private:
  std::shared_ptr<VideoDecompressionBackend> previous_;
};

}  // namespace qel::codecs
