/*
 * Scales captured bi-planar pictures to an even encode size and sends them as H.264 units.
 * CallVideoPublisher::start opens the encoder, builds the publisher and only then starts the
 * source, whose callback runs onPicture. Each accepted picture goes to the preview, is drawn into
 * the encoder's planes by drawInto, and the resulting units leave through send_. keyframeWanted_
 * carries a request from requestKeyframe to the next encode.
 */
#include "codecs/call/call_video_publisher.hpp"

#include <algorithm>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::codecs {

namespace {

// The picture's samples into the encoder's three planes, by nearest sample
// when the sizes differ (a camera that would not give the call's size).
void drawInto(const platform::PixelBuffer& picture, const std::array<EncodePlane, 3>& planes) {
  const int width = picture.width();
  const int height = picture.height();
  const auto& luma = planes[0];
  for (int y = 0; y < luma.height; ++y) {
    // Maps an output row to a source row by proportion: with 480 rows in and 360 out, row 359
    // reads 359 * 480 / 360 = 478. The product is taken in 64 bits so that it cannot overflow an
    // int.
    const int sy = std::min(height - 1, static_cast<int>(std::int64_t{y} * height / luma.height));
    const auto* in = picture.baseAddress(0) + static_cast<std::size_t>(sy) * picture.bytesPerRow(0);
    auto* out = luma.data + y * luma.stride;
    if (luma.width == width) {
      std::copy_n(in, width, out);
      continue;
    }
    for (int x = 0; x < luma.width; ++x) out[x] = in[std::min(width - 1, static_cast<int>(std::int64_t{x} * width / luma.width))];
  }
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  for (int y = 0; y < planes[1].height; ++y) {
    const int sy = std::min(chromaHeight - 1, static_cast<int>(std::int64_t{y} * chromaHeight / planes[1].height));
    const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(sy) * picture.bytesPerRow(1);
    auto* cb = planes[1].data + y * planes[1].stride;
    auto* cr = planes[2].data + y * planes[2].stride;
    for (int x = 0; x < planes[1].width; ++x) {
      const int sx = std::min(chromaWidth - 1, static_cast<int>(std::int64_t{x} * chromaWidth / planes[1].width));
      // The source's second plane holds Cb and Cr in turn, so chroma sample sx lies at bytes 2 *
      // sx and 2 * sx + 1, while the encoder takes them in separate planes.
      cb[x] = in[2 * sx];
      cr[x] = in[2 * sx + 1];
    }
  }
}

}  // namespace

std::uint64_t captureMicros(platform::MonotonicClock::time_point time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
}

std::expected<std::unique_ptr<CallVideoPublisher>, std::string> CallVideoPublisher::start(
    std::unique_ptr<platform::capture::VideoCaptureSource> source, const CallVideoSettings& settings, Send send,
    Preview preview) {
  VideoEncodeSettings encode;
  encode.codec = EncodeCodec::h264;
  encode.width = settings.width & ~1;
  encode.height = settings.height & ~1;
  encode.frameRateNumerator = std::max(1, settings.framesPerSecond);
  encode.bitrate = settings.bitrate;
  // Counted in pictures: 4 seconds at 30 per second make 120. The lower bound keeps the interval
  // at 1 when either setting is 0.
  encode.keyframeInterval = std::max(1, settings.keyframeIntervalSeconds * settings.framesPerSecond);
  encode.threads = 1;
  auto encoder = VideoEncodeSession::create(encode);
  if (!encoder) return std::unexpected(encoder.error());
  std::unique_ptr<CallVideoPublisher> publisher(
      new CallVideoPublisher(std::move(source), std::move(*encoder), std::move(send), std::move(preview)));
  publisher->source_->start(
      [self = publisher.get()](platform::capture::CapturedPicture captured) { self->onPicture(captured); });
  return publisher;
}

CallVideoPublisher::CallVideoPublisher(std::unique_ptr<platform::capture::VideoCaptureSource> source,
                                       std::unique_ptr<VideoEncodeSession> encoder, Send send, Preview preview)
    : source_(std::move(source)), encoder_(std::move(encoder)), send_(std::move(send)), preview_(std::move(preview)) {}

// The callback uses encoder_ and send_ through a raw pointer, and both are destroyed before
// source_, so the source must stop first.
CallVideoPublisher::~CallVideoPublisher() { source_->stop(); }

void CallVideoPublisher::onPicture(const platform::capture::CapturedPicture& captured) {
  const auto& picture = *captured.picture;
  if (picture.pixelFormat() != platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange || picture.width() < 2 ||
      picture.height() < 2) {
    return;
  }
  if (preview_) preview_(captured.picture);
  // Read and cleared in one step before encoding, so a request that arrives during the encode
  // stays set for the picture after. The flag starts out true, which asks for a keyframe on the
  // first picture.
  const bool keyframe = keyframeWanted_.exchange(false);
  auto units = encoder_->encode(frameNumber_++, keyframe,
                                [&](const std::array<EncodePlane, 3>& planes) { drawInto(picture, planes); });
  if (!units) {
    keyframeWanted_ = true;  // the next picture starts the stream over
    return;
  }
  for (auto& unit : *units) {
    platform::room::wire::MediaFrame frame;
    frame.keyframe = unit.isKeyframe;
    frame.sequence = sequence_++;
    frame.captureMicros = captureMicros(captured.captureTime);
    frame.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(unit.data));
    send_(std::move(frame));
  }
}

}  // namespace qel::codecs
