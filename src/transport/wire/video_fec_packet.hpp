// The two video FEC packet layouts, the wire contract between the sender's
// parity builder and every receiver. Big-endian throughout:
//
//   type 0x03 (optional for readers), scheme (0x00 XOR, 0x01 Reed-Solomon), then
//   XOR:           frameId u32, startChunkIdx u16, chunkCount u8 (n),
//                  n × chunk length u16, XOR of the n payloads (rest)
//   Reed-Solomon:  frameId u32, parityIndex u16, k u16, p u16, symbolSize u16,
//                  parity symbol (rest)
//
// Readers also take a packet without the type byte, and a scheme byte other
// than 0x00 and 0x01 marks an XOR packet without scheme byte, whose body
// starts at that byte. Older senders wrote such packets; an XOR body whose
// frameId's top byte is 0x00, 0x01 or 0x03 is therefore misread, as it always
// has been.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace qel::transport {

inline constexpr std::uint8_t videoFECPacketType = 0x03;
inline constexpr std::uint8_t videoFECSchemeXOR = 0x00;
inline constexpr std::uint8_t videoFECSchemeReedSolomon = 0x01;

// Receivers repair groups of at most this many chunks.
inline constexpr std::size_t videoFECMaxXORGroupChunks = 20;

// A parsed XOR packet; the payload borrows the packet's bytes.
struct VideoFECXORPacket {
  std::uint32_t frameId = 0;
  std::uint16_t startChunkIdx = 0;
  std::vector<std::uint16_t> chunkLengths;  // 1 … 20 entries
  std::span<const std::uint8_t> xorPayload;
};

// A parsed Reed-Solomon packet; the symbol borrows the packet's bytes and may
// be shorter or longer than symbolSize.
struct VideoFECRSPacket {
  std::uint32_t frameId = 0;
  std::uint16_t parityIndex = 0;
  std::uint16_t k = 0;           // 1 … 254
  std::uint16_t p = 0;           // 1 … 255 − k
  std::uint16_t symbolSize = 0;  // at least 1
  std::span<const std::uint8_t> symbol;
};

using VideoFECPacket = std::variant<VideoFECXORPacket, VideoFECRSPacket>;

// Nothing for a packet too short for its fields, an XOR chunk count outside
// 1 … 20, or a Reed-Solomon packet with k = 0, p = 0, k + p > 255 or
// symbolSize = 0.
std::optional<VideoFECPacket> parseVideoFECPacket(std::span<const std::uint8_t> packet);

// Full packets with type and scheme bytes. The XOR packet's count byte holds
// at most 255 lengths; the parity builder never passes more.
std::vector<std::uint8_t> writeVideoFECXORPacket(std::uint32_t frameId, std::uint16_t startChunkIdx,
                                                 std::span<const std::uint16_t> chunkLengths,
                                                 std::span<const std::uint8_t> xorPayload);
std::vector<std::uint8_t> writeVideoFECRSPacket(std::uint32_t frameId, std::uint16_t parityIndex, std::uint16_t k,
                                                std::uint16_t p, std::uint16_t symbolSize,
                                                std::span<const std::uint8_t> symbol);

}  // namespace qel::transport
