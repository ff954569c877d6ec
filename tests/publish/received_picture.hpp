// A received picture decoded and read back, for the publisher's cases that
// check what a viewer sees.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "codecs/video_decoder.hpp"
#include "core/media_frames.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::publish::received_picture {

// One received picture through `decoder`, waited for; a decoder that does
// not answer within 20 s is an error.
inline codecs::VideoDecoder::Result decode(codecs::VideoDecoder& decoder, const core::ReceivedVideoFrame& frame,
                                           codecs::DecoderCodec codec) {
  auto promise = std::make_shared<std::promise<codecs::VideoDecoder::Result>>();
  auto answer = promise->get_future();
  decoder.decode(codecs::DecoderInputFrame{.data = frame.data,
                                           .isKeyframe = frame.isKeyframe,
                                           .codec = codec,
                                           .timestamp = platform::MediaTime(
                                               static_cast<std::int64_t>(frame.timestampUs), 1'000'000),
                                           .frameNumber = frame.frameId},
                 {}, [promise](codecs::VideoDecoder::Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return std::unexpected(codecs::DecodingError::decodeFailed(frame.frameId, "no answer"));
  return answer.get();
}

// The luma sample at (x, y) on an 8-bit scale.
inline int lumaAt(const platform::PixelBuffer& picture, int x, int y) {
  const std::uint8_t* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
  return picture.formatInfo().bitDepth == 10 ? platform::loadHigh10(row + 2 * x) >> 2 : row[x];
}

}  // namespace qel::publish::received_picture
