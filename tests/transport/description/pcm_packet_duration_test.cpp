/*
 * Checks the conversion of a PCM packet's byte count into a duration in microseconds, through the
 * overload taking plain numbers and the one taking an AudioConfig. A duration is expected where
 * the bytes fill whole sample frames and the result fits its type. Zero, negative, partial,
 * non-PCM and overflowing input is expected to give no value, not a duration of 0.
 */
#include "transport/description/pcm_packet_duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace qel::transport {
namespace {

TEST(PcmPacketDurationTest, WholeSampleFramesOnly) {
  // maxInt - 7 is a multiple of 8, so as a bit depth it still makes whole bytes, and that case has
  // to be refused for its size.
  constexpr auto maxInt = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t sampleRate, channelCount, bitsPerSample;
    std::size_t byteCount;
    std::optional<std::uint64_t> microseconds;
  };
  // At 2 channels of 16 bits a frame is 4 bytes, so 3,840 bytes are 960 frames, and 960 / 48,000 s
  // is 20,000 µs. One byte more leaves a partial frame.
  for (const auto& c : {
           Case{48'000, 2, 16, 3'840, 20'000},
           Case{48'000, 2, 16, 3'841, std::nullopt},
           Case{48'000, 2, 16, 2, std::nullopt},  // less than one frame
           Case{48'000, 2, 16, 4, 21},            // 20.83 µs
           Case{48'000, 2, 24, 5'760, 20'000},
           Case{44'100, 1, 16, 2, 23},  // 22.68 µs
           Case{2, 1, 8, 1, 500'000},   // an exact half-second
           Case{3, 1, 8, 1, 333'333},
           Case{48'000, 2, 16, 0, std::nullopt},
           Case{0, 2, 16, 3'840, std::nullopt},
           Case{-48'000, 2, 16, 3'840, std::nullopt},
           Case{48'000, 0, 16, 3'840, std::nullopt},
           Case{48'000, -2, 16, 3'840, std::nullopt},
           Case{48'000, 2, 12, 3'840, std::nullopt},
           Case{48'000, 2, 4, 3'840, std::nullopt},
           Case{48'000, 2, 0, 3'840, std::nullopt},
           Case{48'000, maxInt, 64, 3'840, std::nullopt},  // frame size overflows
           Case{48'000, 2, maxInt - 7, 3'840, std::nullopt},
       }) {
    EXPECT_EQ(pcmPacketDurationMicroseconds(c.sampleRate, c.channelCount, c.bitsPerSample, c.byteCount), c.microseconds)
        << c.sampleRate << " Hz " << c.channelCount << " ch " << c.bitsPerSample << " bit " << c.byteCount << " B";
  }
}

TEST(PcmPacketDurationTest, OnlyAPcmAudioBlockHasOne) {
  struct Case {
    SMAudioCodec codec;
    std::optional<std::uint64_t> microseconds;
  };
  for (const auto& c : {Case{SMAudioCodec::pcm, 20'000}, Case{SMAudioCodec::aac, std::nullopt},
                        Case{SMAudioCodec::opus, std::nullopt}, Case{SMAudioCodec::none, std::nullopt}}) {
    AudioConfig audio;
    audio.codec = c.codec;
    audio.sampleRate = 48'000;
    audio.channelCount = 2;
    audio.bitsPerSample = 16;
    EXPECT_EQ(pcmPacketDurationMicroseconds(audio, 3'840), c.microseconds) << static_cast<int>(c.codec);
  }
}

TEST(PcmPacketDurationTest, RoundsHalfAwayFromZero) {
  // 1 frame at 400,000 Hz is 2.5 µs; at 2,000,000 Hz it is 0.5 µs.
  EXPECT_EQ(pcmPacketDurationMicroseconds(400'000, 1, 8, 1), 3u);
  EXPECT_EQ(pcmPacketDurationMicroseconds(2'000'000, 1, 8, 1), 1u);
}

TEST(PcmPacketDurationTest, ADurationBeyondSixtyFourBitsIsNothing) {
  // With a 64-bit size_t this makes 2^63 - 1 frames at 1 Hz, and that many seconds times 1,000,000
  // exceeds the result type.
  const auto bytes = std::numeric_limits<std::size_t>::max() - 1;  // even, so whole 16-bit frames
  EXPECT_EQ(pcmPacketDurationMicroseconds(1, 1, 16, bytes), std::nullopt);
}

}  // namespace
}  // namespace qel::transport
