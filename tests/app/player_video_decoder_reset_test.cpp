// The player keeps a decoder that failed: after its reset it must decode
// again from the next keyframe. Real H.264 through the codec layer.
#include <gtest/gtest.h>

#include "media/player_video_decoder.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "support/video_material.hpp"

namespace qel::app {
namespace {

// Decodes real frames through a live decoder, resets it, and checks that decoding resumes at a
// later keyframe with the right pictures. Ten frames with a keyframe interval of 5 make unit 5 the
// next keyframe. Units 0 to 2 fill the decoder with state, the reset drops it, and units 3 and 4
// are skipped.
TEST(PlayerVideoDecoderResetTest, AResetDecoderDecodesFromTheNextKeyframe) {
  test_support::VideoMaterialSpec spec;
  spec.frameCount = 10;
  spec.keyframeInterval = 5;
  const auto& material = test_support::videoMaterial(spec);
  ASSERT_TRUE(material.error.empty()) << material.error;
  ASSERT_EQ(material.units.size(), 10U);
  ASSERT_TRUE(material.units[5].isKeyframe);

  platform::SerialQueue loop("com.qel.test.decoder-reset");
  const auto decoder = media::makeVideoToolboxPlayerDecoder(media::playerDecoderConfig());
  const auto decodeUnit = [&](std::size_t index) {
    const auto& unit = material.units[index];
    codecs::DecoderInputFrame frame{.data = core::makeSharedBytes(unit.data),
                                    .isKeyframe = unit.isKeyframe,
                                    .codec = codecs::DecoderCodec::h264,
                                    .timestamp = platform::MediaTime(unit.pts * 33'333, 1'000'000),
                                    .frameNumber = index};
    auto task = platform::spawn(loop, [&decoder, frame]() -> asio::awaitable<media::PlayerVideoDecoder::Result> {
      auto decoding = decoder->decode(frame);
      co_return co_await std::move(decoding);
    });
    // Waiting here keeps the decodes strictly in order, and keeps the captured reference to the
    // decoder valid until the coroutine has ended.
    task.join();
    return task.result().value();
  };

  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(decodeUnit(i).has_value()) << i;
  decoder->reset();
  const auto picture = decodeUnit(5);
  ASSERT_TRUE(picture.has_value()) << media::describeDecoderError(picture.error());
  // A decode can succeed without a picture, so the pointer inside the result is checked before it
  // is dereferenced.
  ASSERT_TRUE(*picture);
  EXPECT_EQ(test_support::readFrameNumber(**picture), 5U);
  const auto next = decodeUnit(6);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(test_support::readFrameNumber(**next), 6U);
}

}  // namespace
}  // namespace qel::app
