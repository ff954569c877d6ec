/*
 * Checks how a queued frame is given its media kind from its leading bytes, with the caller's
 * queue class as a fallback. The first test runs a table of short frames through classify_frame,
 * and the second checks the identity fields read from a well-formed video chunk.
 */
#include "relay_queue/queued_media_kind.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "native_transport_core/relay_queue_test_support.hpp"

namespace qel::native::transport_core {
namespace {

using K = QueuedMediaKind;

TEST(QueuedMediaKindTest, RecordTypeDecidesAndClassOnlyFillsIn) {
  using Bytes = std::vector<std::uint8_t>;
  // A recognised record type beats the class: 0x02 with class 6 is still audio. The class counts
  // when the type is unknown, the frame is empty, or a 0x08 record is too short or lacks its
  // marks.
  const struct {
    const char* name;
    Bytes frame;
    std::uint8_t queueClass;
    K expected;
  } cases[] = {
      {"bad video header", Bytes{0x01, 0x00}, 2, K::videoUndecoded},
      {"audio ignores class", Bytes{0x02}, 6, K::audio},
      {"fec", Bytes{0x03, 1}, 0, K::fecParity},
      {"one-byte sideband", Bytes{0x04}, 3, K::other},
      {"metadata", Bytes{0x04, 1}, 0, K::streamMetadata},
      {"colour", Bytes{0x04, 2, '{'}, 0, K::colorMetadata},
      {"timecode", Bytes{0x04, 3}, 0, K::timecode},
      {"sideband subtype 0", Bytes{0x04, 0}, 3, K::other},
      {"sideband subtype 4", Bytes{0x04, 4}, 3, K::other},
      {"control", Bytes{0x06, 0x0A, 0}, 0, K::control},
      {"nak", Bytes{0x07, 0, 0, 0, 1}, 0, K::control},
      {"timed audio", Bytes{0x08, 0x01, 0x00, 0xFF}, 0, K::timedAudio},
      {"0x08 without marks uses class", Bytes{0x08, 0x02, 0x00, 0xFF}, 2, K::audio},
      {"short 0x08 uses class", Bytes{0x08, 0x01, 0x00}, 9, K::other},
      {"empty uses class video", Bytes{}, 1, K::videoUndecoded},
      {"0x00 uses class metadata", Bytes{0x00}, 3, K::streamMetadata},
      {"0x05 uses class colour", Bytes{0x05}, 4, K::colorMetadata},
      {"0x09 uses class timecode", Bytes{0x09}, 5, K::timecode},
      {"0xFF uses class control", Bytes{0xFF}, 6, K::control},
      {"class 0", Bytes{0x05}, 0, K::other},
      {"class 7", Bytes{0x05}, 7, K::other},
  };
  for (const auto& c : cases) {
    const auto classified = classify_frame(c.frame, c.queueClass);
    EXPECT_EQ(classified.kind, c.expected) << c.name;
    // Video whose header can't be read is treated as a complete delta picture: chunk 0 of 1, not a
    // keyframe.
    if (c.expected == K::videoUndecoded) {
      EXPECT_EQ(classified.chunk_index, 0) << c.name;
      EXPECT_EQ(classified.total_chunks, 1) << c.name;
      EXPECT_FALSE(classified.keyframe) << c.name;
    }
  }
}

TEST(QueuedMediaKindTest, VideoChunkCarriesItsIdentity) {
  // Class 0 would give the kind "other", so a videoChunk result proves that the bytes decided.
  const auto frame = testing::videoChunk(77, 2, 3, true, 10, 4);
  const auto classified = classify_frame(*frame, 0);
  EXPECT_EQ(classified, (ClassifiedFrame{K::videoChunk, 77, 4, 2, 3, true}));
}

}  // namespace
}  // namespace qel::native::transport_core
