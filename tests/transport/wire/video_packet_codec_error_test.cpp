/*
 * A single table drives the test: each error value comes from its own factory, and its
 * description() must match the expected text character for character, so a change of wording fails
 * here.
 */
#include "transport/wire/video_packet_codec_error.hpp"

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using E = VideoPacketCodecError;

TEST(VideoPacketCodecError, EveryCaseHasItsFixedText) {
  // The rows also pin number formatting: a type byte prints as two lower-case hex digits, and
  // 4294967295 and 4294967296 must print without turning negative or wrapping at 32 bits.
  const std::pair<E, const char*> cases[] = {
      {E::invalidMaxPayloadBytes(-3), "invalid max payload bytes: -3"},
      {E::tooManyChunks(65536), "too many chunks for UInt16 wire header: 65536"},
      {E::packetTooSmall(24), "video packet too small: 24 bytes"},
      {E::missingTypeByte(0x02), "expected video type byte 0x01, got 0x02"},
      {E::missingTypeByte(0xAB), "expected video type byte 0x01, got 0xab"},
      {E::invalidTotalChunks(0), "invalid total chunk count: 0"},
      {E::invalidChunkIndex(3, 3), "invalid chunk index 3 for 3 chunks"},
      {E::inconsistentFrameHeader(4294967295u), "inconsistent packet header for frame 4294967295"},
      {E::totalSizeMismatch(0, 12), "reassembled frame size mismatch: expected 0, got 12"},
      {E::emptyPayload(), "video payload is empty"},
      {E::frameTooLarge(4294967296), "frame too large for UInt32 wire header: 4294967296 bytes"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

}  // namespace
}  // namespace qel::transport
