// Turns a video format description into a running decompression session:
// which output pixel format to ask for (by bit depth, range and chroma
// format), how strongly an accelerated decoder is demanded, and the teardown
// of sessions off the caller's queue.
//
// Thread note: no state of its own; every operation may run on any thread.
// Teardowns run one at a time, in the order posted, on the serial queue
// "qel.codecs.decoder-teardown", so waiting for a session's last outputs
// never blocks the decoder's queue.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/decoder_vocabulary.hpp"
#include "codecs/video_decompression_session.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::platform {
class SerialQueue;
class VideoFormatDescription;
}  // namespace qel::platform

namespace qel::codecs {

class DecoderSessionManager {
 public:
  struct SessionHandle {
    std::shared_ptr<VideoDecompressionSession> session;
    std::shared_ptr<const platform::VideoFormatDescription> formatDescription;
    DecoderCodec codec = DecoderCodec::h264;
    platform::FourCharCode outputPixelFormat = 0;
  };

  // The output pixel formats to try, in order (always exactly one), logged
  // as "Requesting decoder pixel formats: …".
  static std::vector<platform::FourCharCode> preferredPixelFormats(const platform::VideoFormatDescription& description,
                                                                   DecoderCodec codec);

  // AV1 and 4:2:2 / 4:4:4 streams demand an accelerated decoder; the others
  // prefer one.
  static DecoderSpecification decoderSpecification(const platform::VideoFormatDescription& description,
                                                   DecoderCodec codec);

  // A session with the first pixel format the backend accepts. Error:
  // decompressionSessionCreationFailed with the last status (noErr when the
  // backend answered success without a session).
  // The pictures come from `pictureMemory` when given.
  static std::expected<SessionHandle, DecodingError> createSession(
      std::shared_ptr<const platform::VideoFormatDescription> formatDescription, DecoderCodec codec,
      DecompressionOutputCallbackRecord outputCallback, std::shared_ptr<DecoderPictureMemory> pictureMemory = nullptr);

  // What the session says about hardware decoding; when it cannot say: no
  // value if the codec type decodes on the accelerated path, else false.
  static std::optional<bool> hardwareAcceleration(const VideoDecompressionSession& session,
                                                  const platform::VideoFormatDescription& formatDescription);

  // Returns at once; on the teardown queue the session's last outputs are
  // awaited and the session is invalidated, and only then are the handle
  // and `owner` let go.
  static void teardown(SessionHandle handle, std::shared_ptr<const void> owner);

  // "420v8-video", "444v10-full", … or the code in decimal.
  static std::string pixelFormatDescription(platform::FourCharCode format);

  static platform::SerialQueue& teardownQueue();
};

}  // namespace qel::codecs
