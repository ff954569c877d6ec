/*
 * Turns the chunk payloads of one frame into parity packets in two independent ways. xorPackets
 * cuts the list into runs of consecutive chunks and has xorPacket fold each run into one packet,
 * while reedSolomonPackets gets symbols for the whole frame from reedSolomonParity and wraps each
 * in a packet of its own. In both, the longest chunk sets the parity length. Input that cannot be
 * protected yields an empty result instead of an error, and sizes are checked before they are
 * narrowed to the 16-bit packet fields.
 */
#include "transport/wire/video_fec_parity_builder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport/wire/video_fec_packet.hpp"

namespace qel::transport {

namespace {

constexpr std::size_t maxCodeSymbols = 255;
constexpr std::size_t maxFieldValue = std::numeric_limits<std::uint16_t>::max();

std::size_t longestChunk(ChunkPayloads chunks) {
  std::size_t longest = 0;
  for (const auto chunk : chunks) longest = std::max(longest, chunk.size());
  return longest;
}

// ceil(k × ratio) in single precision, at least 1; nothing when the code
// would need more than 255 symbols anyway, or for a NaN ratio.
std::optional<std::size_t> parityCountFor(std::size_t dataCount, float parityRatio) {
  // 10 chunks at 0.25 want 2.5, so 3 symbols; a zero or negative ratio still ends up as 1 below.
  const float wanted = std::ceil(static_cast<float>(dataCount) * parityRatio);
  // Has to precede the comparisons: NaN is false in both of them and would reach the integer cast,
  // which is undefined for it. The upper bound does the same for infinity.
  if (std::isnan(wanted)) return std::nullopt;
  if (wanted < 1.0F) return 1;
  if (wanted > static_cast<float>(maxCodeSymbols)) return std::nullopt;
  return static_cast<std::size_t>(wanted);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> VideoFECParityBuilder::xorPackets(std::uint32_t frameId, ChunkPayloads chunks,
                                                                         std::int64_t groupSize) {
  // A group larger than the frame is the whole frame.
  std::size_t group = 2;
  if (groupSize >= 3) {
    group = static_cast<std::uint64_t>(groupSize) >= chunks.size() ? std::max<std::size_t>(chunks.size(), 1)
                                                                   : static_cast<std::size_t>(groupSize);
  }
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t start = 0; start < chunks.size(); start += group) {
    const std::size_t count = std::min(group, chunks.size() - start);
    // Only the last group can be short: 5 chunks in groups of 2 start at 0, 2 and 4, and the lone
    // chunk 4 gets no parity.
    if (count < 2) continue;
    // A group that xorPacket refuses still adds an entry, an empty one.
    packets.push_back(xorPacket(frameId, static_cast<std::int64_t>(start), chunks.subspan(start, count)));
  }
  return packets;
}

std::vector<std::uint8_t> VideoFECParityBuilder::xorPacket(std::uint32_t frameId, std::int64_t startChunkIndex,
                                                           ChunkPayloads chunks) {
  const std::size_t longest = longestChunk(chunks);
  if (chunks.empty() || longest == 0) return {};
  if (chunks.size() > 255 || longest > maxFieldValue || startChunkIndex < 0 ||
      startChunkIndex > static_cast<std::int64_t>(maxFieldValue)) {
    return {};
  }

  // Starting from zeros as long as the longest chunk makes shorter chunks count as zero-padded.
  // Chunks {1,2,3} and {4} give payload {5,2,3}, and the lengths 3 and 1 travel along because the
  // XOR alone no longer shows where a chunk ended.
  std::vector<std::uint8_t> payload(longest, 0);
  std::vector<std::uint16_t> lengths;
  lengths.reserve(chunks.size());
  for (const auto chunk : chunks) {
    for (std::size_t b = 0; b < chunk.size(); ++b) payload[b] ^= chunk[b];
    lengths.push_back(static_cast<std::uint16_t>(chunk.size()));
  }
  return writeVideoFECXORPacket(frameId, static_cast<std::uint16_t>(startChunkIndex), lengths, payload);
}

std::vector<std::vector<std::uint8_t>> VideoFECParityBuilder::reedSolomonPackets(std::uint32_t frameId,
                                                                                 ChunkPayloads chunks,
                                                                                 float parityRatio) {
  const auto parity = reedSolomonParity(chunks, parityRatio);
  // reedSolomonParity sets no upper limit on the symbol size; the limit comes from the 16-bit
  // packet field, so it is applied here.
  if (!parity || parity->symbolSize > maxFieldValue) return {};

  // Data and parity symbols together number at most 255 by now, so neither cast loses bits and the
  // 16-bit loop index cannot wrap.
  const auto dataCount = static_cast<std::uint16_t>(chunks.size());
  const auto parityCount = static_cast<std::uint16_t>(parity->paritySymbols.size());
  std::vector<std::vector<std::uint8_t>> packets;
  packets.reserve(parityCount);
  for (std::uint16_t i = 0; i < parityCount; ++i) {
    packets.push_back(writeVideoFECRSPacket(frameId, i, dataCount, parityCount,
                                            static_cast<std::uint16_t>(parity->symbolSize), parity->paritySymbols[i]));
  }
  return packets;
}

std::optional<VideoFECParityBuilder::RSParity> VideoFECParityBuilder::reedSolomonParity(ChunkPayloads chunks,
                                                                                        float parityRatio) {
  const std::size_t dataCount = chunks.size();
  if (dataCount < 2) return std::nullopt;
  const auto parityCount = parityCountFor(dataCount, parityRatio);
  if (!parityCount) return std::nullopt;
  const std::size_t symbolSize = longestChunk(chunks);
  if (symbolSize == 0) return std::nullopt;
  // 200 chunks at 0.25 need 50 more and pass with 250; 220 need 55 more and are refused at 275.
  if (dataCount + *parityCount > maxCodeSymbols) return std::nullopt;

  // The matrix is dereferenced without a test of its own, so the checks on both counts must stay
  // ahead of this call.
  const auto codingMatrix = buildRSCodingMatrix(dataCount, *parityCount);
  return RSParity{.symbolSize = symbolSize,
                  .paritySymbols = encodeRSParity(chunks, symbolSize, dataCount, *parityCount, *codingMatrix)};
}

}  // namespace qel::transport
