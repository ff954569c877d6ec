// Chunks lost on the way come back through the FEC decoder and complete their
// frame in the reassembler as if they had arrived.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/runtime/manual_clocks.hpp"
#include "transport/wire/video_fec_decoder.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_packet_chunk.hpp"
#include "transport/wire/video_packet_reassembler.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Scheme { reedSolomon, exclusiveOr };

struct Case {
  const char* name;
  Scheme scheme;
  // Indices of the chunks withheld from both the reassembler and the decoder's provider.
  std::set<std::int64_t> lost;
};

TEST(VideoFECRoundTripTest, RebuiltChunksCompleteTheFrame) {
  // 5000 bytes make five chunks. A ratio of 0.4 gives two symbols, just enough for two losses. XOR
  // groups of three are 0 to 2 and 3 to 4, so losing 1 and 4 leaves one gap in each.
  const std::vector<Case> cases = {
      {"Reed-Solomon, two inner chunks", Scheme::reedSolomon, {1, 3}},
      {"Reed-Solomon, the first chunk", Scheme::reedSolomon, {0}},
      {"XOR, one chunk in each group", Scheme::exclusiveOr, {1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes frame(5000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const auto packets = VideoPacketizer::packetize(frame, 42, true, 1, 123456, 1200);
    ASSERT_TRUE(packets.has_value());

    std::vector<VideoPacketChunk> chunks;
    std::vector<std::span<const std::uint8_t>> payloads;
    for (const auto& packet : *packets)
      chunks.push_back(*VideoPacketChunk::parse(packet, VideoPacketParseMode::withTypeByte));
    // The spans borrow from the chunks, so they are taken after the vector has stopped growing.
    for (const auto& chunk : chunks) payloads.emplace_back(chunk.payload);
    const auto parity = c.scheme == Scheme::reedSolomon ? VideoFECParityBuilder::reedSolomonPackets(42, payloads, 0.4F)
                                                        : VideoFECParityBuilder::xorPackets(42, payloads, 3);

    platform::ManualClocks clocks;
    VideoPacketReassembler reassembler(8, 1.0, clocks);
    std::map<std::int64_t, Bytes> held;
    std::optional<ReassembledVideoFrame> completed;
    for (const auto& chunk : chunks) {
      if (c.lost.contains(chunk.chunkIndex)) continue;
      held[chunk.chunkIndex] = chunk.payload;
      ASSERT_TRUE(reassembler.insert(chunk).has_value());
    }

    VideoFECDecoder decoder(clocks);
    // Reads held by reference, so chunks rebuilt from one parity packet are visible when the next
    // is processed.
    const auto chunkProvider = [&](std::uint32_t, std::int64_t index) -> std::optional<std::span<const std::uint8_t>> {
      const auto found = held.find(index);
      if (found == held.end()) return std::nullopt;
      return std::span<const std::uint8_t>(found->second);
    };
    const auto totalChunksProvider = [&](std::uint32_t) -> std::optional<std::int64_t> {
      return static_cast<std::int64_t>(chunks.size());
    };
    for (const auto& packet : parity) {
      for (auto& rebuilt : decoder.processFECPacket(packet, chunkProvider, totalChunksProvider)) {
        // The header of any chunk of the frame, with the rebuilt payload.
        VideoPacketChunk chunk = chunks.front();
        // The index has to be replaced because the copied header still names chunk 0; the other
        // header fields are shared across the frame.
        chunk.chunkIndex = rebuilt.chunkIndex;
        chunk.payload = rebuilt.payload;
        // Without this, the case that lost chunk 0 would rebuild it again from the second symbol,
        // 4 held + 1 = 5, and the final count would be 2 instead of 1.
        held[rebuilt.chunkIndex] = rebuilt.payload;
        const auto result = reassembler.insert(chunk);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        // The result wraps an optional that is filled when the insert completes the frame, hence
        // the double dereference.
        if (*result) completed = **result;
      }
    }
    ASSERT_TRUE(completed.has_value());
    // In the Reed-Solomon cases the short last chunk arrives normally, so no padded payload enters
    // the frame. XOR rebuilds chunk 4 at its true length.
    EXPECT_EQ(completed->data, frame);
    EXPECT_EQ(completed->frameId, 42U);
    // The two schemes count separately, so the sum works for either case and also shows that no
    // chunk was rebuilt twice.
    EXPECT_EQ(decoder.recoveredCount() + decoder.rsRecoveredCount(), c.lost.size());
  }
}

}  // namespace
}  // namespace qel::transport
