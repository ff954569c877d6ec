// Helpers of the decoder suites: driving a VideoDecoder from a test thread
// and comparing its pictures with libavcodec's own decode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "codecs/video_decoder.hpp"
#include "core/shared_bytes.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "video_material.hpp"

namespace qel::codecs::testing {

// An encoder that is neither x264 nor x265 falls to the default and is taken as AV1, so a new
// material encoder needs its own case here.
inline DecoderCodec codecOf(const test_support::VideoMaterialSpec& spec) {
  switch (spec.encoder) {
    case test_support::MaterialEncoder::x264: return DecoderCodec::h264;
    case test_support::MaterialEncoder::x265: return DecoderCodec::hevc;
    default: return DecoderCodec::av1;
  }
}

// The unit supplies only the key-frame flag and the pts, which counts thirtieths of a second: pts
// 45 becomes 1.5 s. The payload comes separately in data, so a test can pass altered or cut bytes
// under an otherwise true frame.
inline DecoderInputFrame inputFrame(const test_support::EncodedUnit& unit, DecoderCodec codec,
                                    std::uint64_t frameNumber, std::vector<std::uint8_t> data) {
  return DecoderInputFrame{.data = core::makeSharedBytes(std::move(data)),
                           .isKeyframe = unit.isKeyframe,
                           .codec = codec,
                           .timestamp = platform::MediaTime(unit.pts, 30),
                           .frameNumber = frameNumber};
}

// A request's answer, awaited without ever hanging the suite.
class PendingAnswer {
 public:
  VideoDecoder::Completion completion() {
    // The callback holds its own share of the promise, so an answer that arrives after get() has
    // given up still finds it alive.
    return [promise = promise_](VideoDecoder::Result result) { promise->set_value(std::move(result)); };
  }
  VideoDecoder::Result get() {
    // A promise hands out its future once, so get() may be called only once per PendingAnswer; a
    // second call throws std::future_error.
    auto future = promise_->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the decoder never answered";
      return std::unexpected(DecodingError::decodeFailed(0, "no answer"));
    }
    return future.get();
  }

 private:
  std::shared_ptr<std::promise<VideoDecoder::Result>> promise_ = std::make_shared<std::promise<VideoDecoder::Result>>();
};

inline VideoDecoder::Result decodeNow(VideoDecoder& decoder, DecoderInputFrame frame) {
  PendingAnswer answer;
  decoder.decode(std::move(frame), {}, answer.completion());
  return answer.get();
}

// Any alternative other than DecodingError is described as "truncated".
inline std::string describeError(const VideoDecoderError& error) {
  if (const auto* decoding = std::get_if<DecodingError>(&error)) return decoding->description();
  return "truncated";
}

// Waits until everything posted to the decoder so far has run.
inline void settle(VideoDecoder& decoder) {
  std::promise<void> done;
  decoder.currentRuntimeDiagnostics([&](auto) { done.set_value(); });
  done.get_future().wait_for(std::chrono::seconds(20));
}

}  // namespace qel::codecs::testing
