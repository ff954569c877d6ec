// The audio parity record (type 0x03): the byte-wise XOR of a group of
// consecutive transport audio payloads, from which a receiver that holds
// all but one of them rebuilds the missing one.
//
//   0       u8      type 0x03
//   1       u32     sequence number of the group's first frame
//   5       u8      n, frames in the group (1...255)
//   6       2n      each frame's payload length, u16, in group order
//   6 + 2n  M       XOR of the n payloads, each padded with zeros to the
//                   longest, M
//
// All integers big-endian. Frames of a group have consecutive sequence
// numbers, starting at the first.
//
// Threads: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qel::transport {

struct AudioParityRecord {
  static constexpr std::uint8_t recordType = 0x03;
  static constexpr std::size_t headerSize = 6;

  std::uint32_t firstSequence = 0;
  std::vector<std::uint16_t> lengths;  // one per frame, in group order
  std::span<const std::uint8_t> parity;  // borrowed from the bytes read

  // The record for `payloads`: nothing when there are none or more than
  // 255, when a payload does not fit 16 bits, or when every payload is
  // empty (there is nothing to protect).
  static std::optional<std::vector<std::uint8_t>> encode(std::uint32_t firstSequence,
                                                          std::span<const std::span<const std::uint8_t>> payloads);

  // The record in `bytes`: nothing unless it has the type byte, at least
  // one frame, every length and at least one parity byte.
  static std::optional<AudioParityRecord> read(std::span<const std::uint8_t> bytes);

  // The payload of the frame at `index` rebuilt from the parity and the
  // group's other payloads (`others[index]` is ignored); nothing when the
  // index is outside the group or its length is 0 or longer than the
  // parity.
  std::optional<std::vector<std::uint8_t>> rebuild(std::size_t index,
                                                   std::span<const std::span<const std::uint8_t>> others) const;
};

}  // namespace qel::transport
