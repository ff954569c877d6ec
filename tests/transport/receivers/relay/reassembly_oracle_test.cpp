// The receiver's reassembly buffer against the wire format's reference
// reassembler: fed the same chunk records, in the same order, both must
// complete the same frames at the same chunk, with the same bytes and the
// same header fields.
//
// The cases keep to what both define alike. Their other rules differ, so
// the table has: one stream (the reference keys frames by stream and
// frame number, the buffer by frame number alone); no time passing (the
// reference ages frames on every insertion, the buffer only when a new
// frame begins); few frames and bytes, far below either's limits; repeated
// chunks that repeat their bytes (the buffer drops a frame whose chunk comes
// again with other bytes, the reference keeps the first one).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_clocks.hpp"
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"
#include "transport/support/video_chunk_fields.hpp"
#include "transport/wire/video_packet_reassembler.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using chunktest::ChunkFields;
using chunktest::chunkPacket;

// The chunks of frame `frameId`, `totalSize` bytes cut into pieces of
// `chunkBytes` (the last one shorter when they do not divide), in index
// order. The frame's bytes depend on its number, so two frames never match.
std::vector<ChunkFields> oracleFrame(std::uint32_t frameId, std::uint32_t totalSize, std::uint32_t chunkBytes,
                                     bool keyFrame = false) {
  const auto totalChunks = static_cast<std::uint16_t>((totalSize + chunkBytes - 1) / chunkBytes);
  std::vector<ChunkFields> chunks;
  for (std::uint16_t index = 0; index < totalChunks; ++index) {
    const std::uint32_t offset = index * chunkBytes;
    std::vector<std::uint8_t> payload(std::min(chunkBytes, totalSize - offset));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(frameId * 37 + offset + i);
    chunks.push_back({.frameId = frameId,
                      .chunkIndex = index,
                      .totalChunks = totalChunks,
                      .isKeyFrame = keyFrame,
                      .timestampUs = 90'000ull * frameId,
                      .totalSize = totalSize,
                      .payload = std::move(payload)});
  }
  return chunks;
}

std::vector<ChunkFields> joined(std::initializer_list<std::vector<ChunkFields>> parts) {
  std::vector<ChunkFields> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<ChunkFields> shuffled(std::vector<ChunkFields> chunks, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::shuffle(chunks.begin(), chunks.end(), random);
  return chunks;
}

// Chunk by chunk: a, then b, then the rest of the longer one.
std::vector<ChunkFields> interleaved(const std::vector<ChunkFields>& a, const std::vector<ChunkFields>& b) {
  std::vector<ChunkFields> all;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) all.push_back(a[i]);
    if (i < b.size()) all.push_back(b[i]);
  }
  return all;
}

std::vector<ChunkFields> without(std::vector<ChunkFields> chunks, std::size_t position) {
  chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(position));
  return chunks;
}

// Every chunk twice in a row, and the first one again at the end, after its
// frame completed.
std::vector<ChunkFields> repeated(const std::vector<ChunkFields>& chunks) {
  std::vector<ChunkFields> all;
  for (const auto& chunk : chunks) all.insert(all.end(), {chunk, chunk});
  all.push_back(chunks.front());
  return all;
}

struct OracleCase {
  const char* name;
  std::vector<ChunkFields> chunks;
  std::vector<std::uint32_t> completedFrames;  // ascending
};

TEST(ReassemblyOracle, TheBufferCompletesWhatTheReferenceCompletes) {
  const auto five = oracleFrame(1, 5000, 1000, true);
  const auto uneven = oracleFrame(2, 2500, 1000);
  const auto seven = oracleFrame(3, 7001, 1000);
  const OracleCase cases[] = {
      {"in order", five, {1}},
      {"a frame of one chunk", oracleFrame(4, 700, 1000, true), {4}},
      {"a short last chunk", uneven, {2}},
      {"last chunk first", joined({{uneven.back()}, without(uneven, uneven.size() - 1)}), {2}},
      {"shuffled", shuffled(seven, 7), {3}},
      {"two frames shuffled together", shuffled(joined({five, seven}), 11), {1, 3}},
      {"every chunk twice", repeated(five), {1}},
      {"a chunk missing", joined({without(seven, 3), uneven}), {2}},
      {"two frames interleaved", interleaved(five, seven), {1, 3}},
      {"two frames interleaved, the later one done first", interleaved(seven, uneven), {2, 3}},
      {"three frames, one of them incomplete", joined({without(five, 0), interleaved(uneven, seven)}), {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClocks clocks;
    VideoPacketReassembler reference(8, 3.0, clocks);
    QUICRelayVideoReassemblyBuffer buffer;
    const auto now = clocks.monotonicNow();
    std::vector<std::uint32_t> completed;
    for (std::size_t position = 0; position < c.chunks.size(); ++position) {
      SCOPED_TRACE(position);
      const auto record = chunkPacket(c.chunks[position]);
      const auto expected = reference.ingest(record, VideoPacketParseMode::withTypeByte);
      ASSERT_TRUE(expected) << expected.error().description();
      const auto chunk = parseRelayVideoChunk(record, buffer.limits());
      ASSERT_TRUE(chunk) << chunk.error().description();
      const auto outcome = buffer.insert(*chunk, now, 3s);
      ASSERT_NE(outcome.disposition, QUICRelayVideoReassemblyDisposition::rejected) << outcome.error->description();
      EXPECT_EQ(outcome.droppedFrameIDs, std::vector<std::uint32_t>{});
      ASSERT_EQ(outcome.frame.has_value(), expected->has_value());
      if (!outcome.frame) continue;
      const auto& frame = **expected;
      EXPECT_EQ(outcome.frame->frameId, frame.frameId);
      EXPECT_EQ(outcome.frame->data, frame.data);
      EXPECT_EQ(outcome.frame->timestamp, frame.timestampUs);
      EXPECT_EQ(outcome.frame->isKeyFrame, frame.isKeyFrame);
      completed.push_back(frame.frameId);
    }
    std::ranges::sort(completed);
    EXPECT_EQ(completed, c.completedFrames);
  }
}

}  // namespace
}  // namespace qel::transport
