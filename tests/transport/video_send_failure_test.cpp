// What a failed video chunk send reports: read from the chunk header, and
// nothing from a record that is not a whole video chunk header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/video_send_failure.hpp"

namespace qel::transport {
namespace video_send_failure_test {

// A chunk header of `size` bytes: type, frame id 0x01020304, flags, stream id.
std::vector<std::uint8_t> chunk(std::size_t size, std::uint8_t type, std::uint8_t flags) {
  std::vector<std::uint8_t> bytes(size, 0xEE);
  const std::uint8_t head[] = {type, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, flags, 9};
  for (std::size_t i = 0; i < sizeof head && i < size; ++i) bytes[i] = head[i];
  return bytes;
}

TEST(VideoSendFailureTest, ReadsOnlyAWholeVideoChunkHeader) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> record;
    std::optional<VideoSendFailure> expected;
  };
  const std::vector<Case> cases{
      {"keyframe header", chunk(25, 0x01, 0x01), VideoSendFailure{0x01020304, 9, true}},
      {"delta chunk with payload", chunk(1200, 0x01, 0xFE), VideoSendFailure{0x01020304, 9, false}},
      {"24 bytes", chunk(24, 0x01, 0x01), std::nullopt},
      {"not a video record", chunk(25, 0x02, 0x01), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(videoSendFailureFromPacket(c.record), c.expected) << c.name;
}

}  // namespace video_send_failure_test
}  // namespace qel::transport
