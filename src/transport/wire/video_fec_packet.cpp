/*
 * Converts video FEC packets between bytes and parsed form. The parser first settles where the
 * body starts, then reads the fields in wire order and refuses a body that ends early or breaks a
 * limit. The writers store the same fields in the same order, so a change to one side must be made
 * to the other.
 */
#include "transport/wire/video_fec_packet.hpp"

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"

namespace qel::transport {

namespace {

std::optional<VideoFECPacket> parseXORBody(platform::ByteReader body) {
  const auto frameId = body.readU32();
  const auto startChunkIdx = body.readU16();
  const auto chunkCount = body.readU8();
  if (!frameId || !startChunkIdx || !chunkCount) return std::nullopt;
  // Checked before the reserve and the loop, so the count byte can ask for at most 20 lengths.
  if (*chunkCount < 1 || *chunkCount > videoFECMaxXORGroupChunks) return std::nullopt;

  VideoFECXORPacket packet{.frameId = *frameId, .startChunkIdx = *startChunkIdx, .chunkLengths = {}, .xorPayload = {}};
  packet.chunkLengths.reserve(*chunkCount);
  for (unsigned i = 0; i < *chunkCount; ++i) {
    const auto length = body.readU16();
    if (!length) return std::nullopt;
    packet.chunkLengths.push_back(*length);
  }
  // The parity's size is not compared with the lengths here; the decoder does that for the one
  // chunk it rebuilds.
  packet.xorPayload = body.readRemaining();
  return packet;
}

std::optional<VideoFECPacket> parseRSBody(platform::ByteReader body) {
  const auto frameId = body.readU32();
  const auto parityIndex = body.readU16();
  const auto k = body.readU16();
  const auto p = body.readU16();
  const auto symbolSize = body.readU16();
  if (!frameId || !parityIndex || !k || !p || !symbolSize) return std::nullopt;
  // The sum is taken as int, so large values cannot wrap: k = 200 with p = 55 passes, while p = 56
  // is refused.
  if (*k == 0 || *p == 0 || *k + *p > 255 || *symbolSize == 0) return std::nullopt;
  return VideoFECRSPacket{.frameId = *frameId,
                          .parityIndex = *parityIndex,
                          .k = *k,
                          .p = *p,
                          .symbolSize = *symbolSize,
                          .symbol = body.readRemaining()};
}

}  // namespace

std::optional<VideoFECPacket> parseVideoFECPacket(std::span<const std::uint8_t> packet) {
  if (packet.size() < 2) return std::nullopt;
  const std::size_t schemeOffset = packet[0] == videoFECPacketType ? 1 : 0;
  const std::uint8_t scheme = packet[schemeOffset];
  if (scheme == videoFECSchemeReedSolomon) return parseRSBody(platform::ByteReader(packet.subspan(schemeOffset + 1)));
  if (scheme == videoFECSchemeXOR) return parseXORBody(platform::ByteReader(packet.subspan(schemeOffset + 1)));
  // The byte was no known scheme, so it stays in the body: in a packet starting 03 05, the 05 is
  // already the top byte of frameId.
  return parseXORBody(platform::ByteReader(packet.subspan(schemeOffset)));
}

std::vector<std::uint8_t> writeVideoFECXORPacket(std::uint32_t frameId, std::uint16_t startChunkIdx,
                                                 std::span<const std::uint16_t> chunkLengths,
                                                 std::span<const std::uint8_t> xorPayload) {
  platform::ByteWriter writer;
  // The 9 fixed bytes are type 1, scheme 1, frameId 4, startChunkIdx 2 and count 1; three lengths
  // and 1200 parity bytes make 1215.
  writer.reserve(9 + 2 * chunkLengths.size() + xorPayload.size());
  writer.writeU8(videoFECPacketType);
  writer.writeU8(videoFECSchemeXOR);
  writer.writeU32(frameId);
  writer.writeU16(startChunkIdx);
  writer.writeU8(static_cast<std::uint8_t>(chunkLengths.size()));
  for (const std::uint16_t length : chunkLengths) writer.writeU16(length);
  writer.writeBytes(xorPayload);
  return writer.take();
}

std::vector<std::uint8_t> writeVideoFECRSPacket(std::uint32_t frameId, std::uint16_t parityIndex, std::uint16_t k,
                                                std::uint16_t p, std::uint16_t symbolSize,
                                                std::span<const std::uint8_t> symbol) {
  platform::ByteWriter writer;
  // The fixed part is type and scheme at 1 byte each, frameId at 4 and four u16 fields at 8,
  // together 14.
  writer.reserve(14 + symbol.size());
  writer.writeU8(videoFECPacketType);
  writer.writeU8(videoFECSchemeReedSolomon);
  writer.writeU32(frameId);
  writer.writeU16(parityIndex);
  writer.writeU16(k);
  writer.writeU16(p);
  writer.writeU16(symbolSize);
  writer.writeBytes(symbol);
  return writer.take();
}

}  // namespace qel::transport
