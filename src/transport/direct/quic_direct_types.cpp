/*
 * Counts the bytes held by incoming streams against a fixed budget, and reads the few header bytes
 * the send paths need from video and audio packets. A stream has to be admitted before bytes can
 * be counted for it, and releasing it gives back both its slot and its bytes. The total is summed
 * afresh from the per-stream map for each check, so there is no second counter to keep in step.
 * The packet functions hold no state.
 */
#include <limits>

#include "transport/direct/quic_direct_types.hpp"

namespace qel::transport {

namespace {

constexpr std::size_t kSaturated = std::numeric_limits<std::size_t>::max();

// Compares b with the room left before adding, because a wrapped sum would come out small and pass
// a limit check.
std::size_t saturatingAdd(std::size_t a, std::size_t b) { return b > kSaturated - a ? kSaturated : a + b; }

}  // namespace

bool QUICDirectIncomingStreamBudget::admit(const void* stream) {
  if (bufferedBytesByStream.contains(stream) || bufferedBytesByStream.size() >= maximumStreams) return false;
  bufferedBytesByStream.emplace(stream, 0);
  return true;
}

std::size_t QUICDirectIncomingStreamBudget::bufferedBytes(const void* except) const {
  std::size_t total = 0;
  for (const auto& [stream, bytes] : bufferedBytesByStream) {
    if (stream != except) total = saturatingAdd(total, bytes);
  }
  return total;
}

bool QUICDirectIncomingStreamBudget::addBufferedBytes(std::size_t count, const void* stream) {
  const auto entry = bufferedBytesByStream.find(stream);
  if (entry == bufferedBytesByStream.end()) return false;
  const std::size_t total = bufferedBytes();
  // The first test keeps the subtraction from going below zero. With a limit of 100 and 70 bytes
  // held, 30 more pass and 31 fail.
  if (total > maximumBufferedBytes || count > maximumBufferedBytes - total) return false;
  entry->second += count;
  return true;
}

bool QUICDirectIncomingStreamBudget::setBufferedBytes(std::size_t count, const void* stream) {
  const auto entry = bufferedBytesByStream.find(stream);
  if (entry == bufferedBytesByStream.end()) return false;
  // This stream's old count is left out because it is being replaced: with a limit of 100 and 70
  // held, 50 of them here, the new count may reach 80.
  const std::size_t others = bufferedBytes(stream);
  if (others > maximumBufferedBytes || count > maximumBufferedBytes - others) return false;
  entry->second = count;
  return true;
}

void QUICDirectIncomingStreamBudget::release(const void* stream) { bufferedBytesByStream.erase(stream); }

// --- video chunk headers, as the send paths read them ------------------------

std::optional<QUICDirectVideoPacketSummary> peekVideoPacketHeader(std::span<const std::uint8_t> packet) {
  if (packet.size() < 10 || packet[0] != 0x01) return std::nullopt;
  QUICDirectVideoPacketSummary summary;
  summary.frameId = (std::uint32_t{packet[1]} << 24) | (std::uint32_t{packet[2]} << 16) |
                    (std::uint32_t{packet[3]} << 8) | std::uint32_t{packet[4]};
  // High byte first: 0x01 0x02 reads as 258.
  summary.chunkIndex = static_cast<std::uint16_t>((packet[5] << 8) | packet[6]);
  const auto total = static_cast<std::uint16_t>((packet[7] << 8) | packet[8]);
  summary.totalChunks = total == 0 ? 1 : total;
  summary.isKeyFrame = (packet[9] & 0x01) != 0;
  return summary;
}

bool isPFrameVideoPacket(std::span<const std::uint8_t> packet) {
  return packet.size() >= 10 && packet[0] == 0x01 && (packet[9] & 0x01) == 0;
}

bool isDroppableTimedAudioPacket(std::span<const std::uint8_t> packet, int pendingSends, int maxPendingSends) {
  // Integer division rounds the half down, so a limit of 5 allows drops from 2 pending sends on.
  if (pendingSends < maxPendingSends / 2) return false;
  return packet.size() >= 4 && packet[0] == 0x08 && packet[1] == 1 && packet[3] == 255;
}

}  // namespace qel::transport
