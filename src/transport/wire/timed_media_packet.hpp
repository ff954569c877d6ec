// Timed media packets: one audio frame (type 0x08) or one whole video frame
// (type 0x09) with its duration and the four epochs that tie it to a stream
// generation, a media epoch, a clock epoch and a metadata epoch.
//
// Common header (big-endian):
//   0  u8   type            5  u32 streamGeneration, non-zero
//   1  u8   version 0x01    9  u32 mediaEpoch, non-zero
//   2  u8   flags 0 or 1    13 u32 clockEpoch, non-zero
//   3  u8   streamId        17 u32 metadataEpoch, non-zero
//   4  u8   reserved 0x00
// Audio, from 21: u32 sequenceNumber, u64 timestampUs, u32 durationUs
//   (non-zero), u32 payload length n; with flags 0 the payload follows at 41;
//   with flags 1 (a previous frame follows) u32 previousSequenceNumber and
//   u32 previous length m come first, then payload and previous payload.
// Video, from 21: u32 frameId, u16 0x0000, u16 0x0001, u64 timestampUs,
//   u32 durationUs (non-zero), u32 payload length n, payload at 45; flags 1
//   marks a keyframe.
// Every length is 1..64 MiB and the packet ends exactly after its payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::transport {

struct TimedMediaEpochs {
  std::uint32_t streamGeneration = 0;
  std::uint32_t mediaEpoch = 0;
  std::uint32_t clockEpoch = 0;
  std::uint32_t metadataEpoch = 0;

  friend bool operator==(const TimedMediaEpochs&, const TimedMediaEpochs&) = default;
};

struct TimedAudioPacket {
  std::uint8_t streamId = 0;
  TimedMediaEpochs epochs{};
  std::uint32_t sequenceNumber = 0;
  std::uint64_t timestampUs = 0;
  std::uint32_t durationUs = 0;
  std::vector<std::uint8_t> payload{};
  // Both present (flags 0x01) or both absent.
  std::optional<std::uint32_t> previousSequenceNumber{};
  std::optional<std::vector<std::uint8_t>> previousPayload{};

  friend bool operator==(const TimedAudioPacket&, const TimedAudioPacket&) = default;
};

struct TimedVideoPacket {
  std::uint8_t streamId = 0;
  TimedMediaEpochs epochs{};
  std::uint32_t frameId = 0;
  std::uint64_t timestampUs = 0;
  std::uint32_t durationUs = 0;
  bool isKeyframe = false;
  std::vector<std::uint8_t> payload{};

  friend bool operator==(const TimedVideoPacket&, const TimedVideoPacket&) = default;
};

}  // namespace qel::transport
