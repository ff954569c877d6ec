/*
 * Checks how OpusHead bytes are parsed into a descriptor and how the channel order tables
 * rearrange interleaved samples. One helper builds the headers, and the tests shorten, damage or
 * extend them to reach a given result. No audio is coded here, so a failure points to the header
 * or ordering rules themselves.
 */
#include "codecs/opus_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::codecs {
namespace {

// An identification header: the fixed 19 bytes, then for families other
// than 0 the stream counts and `mapping`.
std::vector<std::uint8_t> headBytesForTest(std::uint8_t channels, std::uint8_t family, std::uint8_t streams = 0,
                                           std::uint8_t coupled = 0, std::vector<std::uint8_t> mapping = {}) {
  // Nothing checks the arguments, so the helper can also build headers that contradict themselves.
  // Multi-byte fields have the low byte first: 0x38, 0x01 is 0x0138, or 312.
  std::vector<std::uint8_t> head{'O',   'p',  'u',  's',  'H', 'e', 'a', 'd', 1, channels, 0x38, 0x01,  // pre-skip 312
                                 0x80,  0xBB, 0x00, 0x00,                                               // 48000 Hz
                                 0x00,  0x01,                                                           // gain 256
                                 family};
  if (family != 0) {
    head.push_back(streams);
    head.push_back(coupled);
    head.insert(head.end(), mapping.begin(), mapping.end());
  }
  return head;
}

TEST(OpusHead, RefusalsCarryTheirTexts) {
  auto badMagic = headBytesForTest(2, 0);
  badMagic[0] = 'o';
  auto noChannels = headBytesForTest(2, 0);
  noChannels[9] = 0;
  auto tooManyStreams = headBytesForTest(1, 1, 200, 60, {0});
  auto eighteenBytes = headBytesForTest(2, 0);
  eighteenBytes.pop_back();
  // Each entry breaks one rule: 18 bytes are one too few, family 0 stops at two channels, and six
  // channels need six mapping entries. Coupled streams cannot outnumber streams, and there must be
  // at least one stream. In the last case 200 + 60 gives 260 coded channels, more than a one-byte
  // mapping entry can address.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, "Invalid OpusHead descriptor"},
      {eighteenBytes, "Invalid OpusHead descriptor"},
      {badMagic, "Invalid OpusHead descriptor"},
      {noChannels, "OpusHead has no channels"},
      {headBytesForTest(3, 0), "OpusHead family 0 supports mono/stereo only"},
      {headBytesForTest(6, 1, 4, 2, {0, 4, 1, 2, 3}), "OpusHead mapping table is truncated"},
      {headBytesForTest(2, 1, 2, 3, {0, 1}), "OpusHead stream counts are invalid"},
      {headBytesForTest(2, 1, 0, 0, {0, 1}), "OpusHead stream counts are invalid"},
      {tooManyStreams, "OpusHead coded channel count is invalid"},
  };
  for (const auto& [bytes, text] : cases) {
    const auto head = parseOpusHead(bytes);
    ASSERT_FALSE(head.has_value()) << text;
    EXPECT_EQ(head.error(), core::AudioEncodingError::initializationFailed(text));
  }
}

TEST(OpusHead, FamilyZeroIsCompleteInNineteenBytes) {
  const auto bytes = headBytesForTest(2, 0);
  ASSERT_EQ(bytes.size(), 19u);
  const auto head = parseOpusHead(bytes);
  ASSERT_TRUE(head.has_value());
  // Family 0 stores no stream counts or mapping, so the parser fills them in: one coupled stream
  // with mapping 0, 1 for stereo, and one uncoupled stream for mono.
  EXPECT_EQ(*head, (OpusHeadDescriptor{2, 312, 48000, 256, 0, 1, 1, {0, 1}}));

  auto mono = headBytesForTest(1, 0);
  mono.push_back(0xEE);  // bytes after the header are not read
  EXPECT_EQ(parseOpusHead(mono)->channelMapping, std::vector<std::uint8_t>{0});
  EXPECT_EQ(parseOpusHead(mono)->coupledStreamCount, 0);
}

TEST(OpusHead, SurroundHeaderNeedsItsWholeMappingTable) {
  auto bytes = headBytesForTest(6, 1, 4, 2, {0, 4, 1, 2, 3, 5});
  ASSERT_EQ(bytes.size(), 27u);
  // With 26 of the 27 bytes the last mapping entry is missing. The header is refused as a whole,
  // not returned with a partial table.
  EXPECT_FALSE(parseOpusHead(std::span(bytes).first(26)).has_value());
  const auto head = parseOpusHead(bytes);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->streamCount, 4);
  EXPECT_EQ(head->coupledStreamCount, 2);
  EXPECT_EQ(head->channelMapping, (std::vector<std::uint8_t>{0, 4, 1, 2, 3, 5}));
  EXPECT_EQ(head->outputGain, 256);
}

TEST(OpusHead, DecodeAndEncodeOrdersAreInverses) {
  for (std::int64_t channels = 3; channels <= 8; ++channels) {
    const auto decode = opusDecodeChannelOrder(channels);
    const auto encode = opusEncodeChannelOrder(channels);
    ASSERT_EQ(decode.size(), static_cast<std::size_t>(channels));
    // Applying one table after the other must lead back to the same channel, or audio that is
    // encoded and decoded would come out with its speakers swapped.
    for (std::size_t i = 0; i < decode.size(); ++i) EXPECT_EQ(encode[decode[i]], i) << channels << " channels";
  }
  // Outside three to eight channels there is no table. Stereo has the same order on both sides and
  // needs none.
  EXPECT_TRUE(opusDecodeChannelOrder(2).empty());
  EXPECT_TRUE(opusDecodeChannelOrder(9).empty());

  // 5.1 from Vorbis order (L, C, R, Ls, Rs, LFE) to L, R, C, LFE, Ls, Rs.
  std::vector<float> frame{1, 3, 2, 5, 6, 4};
  // The LFE, last in Vorbis order, moves to the fourth place, and the centre changes places with
  // the right channel.
  reorderOpusChannels(frame, opusDecodeChannelOrder(6));
  EXPECT_EQ(frame, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  std::vector<float> ragged{1, 2, 3, 4, 5, 6, 7};  // not whole frames: untouched
  // Seven samples are one frame of six and a stray one. The call leaves even the complete frame as
  // it is.
  reorderOpusChannels(ragged, opusDecodeChannelOrder(6));
  EXPECT_EQ(ragged, (std::vector<float>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(OpusHead, MissingHeadDescription) {
  EXPECT_EQ(MissingOpusHead{9}.description(), "An OpusHead is required to decode 9 channels");
}

}  // namespace
}  // namespace qel::codecs
