/*
 * Builds, parses and applies parity records for groups of audio payloads. Encoding XORs the
 * payloads into one block and stores their lengths beside it; rebuilding XORs the surviving
 * payloads out again and uses the stored length to cut off the padding. A record that was read
 * borrows its parity bytes, so the input must outlive it and any rebuild call.
 */
#include "transport/wire/audio_parity_record.hpp"

#include <algorithm>
#include <limits>

namespace qel::transport {

std::optional<std::vector<std::uint8_t>> AudioParityRecord::encode(
    std::uint32_t firstSequence, std::span<const std::span<const std::uint8_t>> payloads) {
  if (payloads.empty() || payloads.size() > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  std::size_t longest = 0;
  for (const auto payload : payloads) {
    if (payload.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    longest = std::max(longest, payload.size());
  }
  if (longest == 0) return std::nullopt;

  const std::size_t count = payloads.size();
  // The zero fill supplies the padding: a shorter payload simply leaves the tail of the parity
  // alone. Payloads of 3 and 5 bytes give 6 + 4 + 5 = 15 bytes.
  std::vector<std::uint8_t> record(headerSize + 2 * count + longest, 0);
  record[0] = recordType;
  record[1] = static_cast<std::uint8_t>(firstSequence >> 24);
  record[2] = static_cast<std::uint8_t>(firstSequence >> 16);
  record[3] = static_cast<std::uint8_t>(firstSequence >> 8);
  record[4] = static_cast<std::uint8_t>(firstSequence);
  record[5] = static_cast<std::uint8_t>(count);
  std::uint8_t* const parity = record.data() + headerSize + 2 * count;
  for (std::size_t i = 0; i < count; ++i) {
    const auto payload = payloads[i];
    record[headerSize + 2 * i] = static_cast<std::uint8_t>(payload.size() >> 8);
    record[headerSize + 2 * i + 1] = static_cast<std::uint8_t>(payload.size());
    for (std::size_t b = 0; b < payload.size(); ++b) parity[b] ^= payload[b];
  }
  return record;
}

std::optional<AudioParityRecord> AudioParityRecord::read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < headerSize || bytes[0] != recordType) return std::nullopt;
  const std::size_t count = bytes[5];
  // Checked before the lengths are read, so the loop below stays in bounds; a group of 2 needs at
  // least 11 bytes.
  if (count < 1 || bytes.size() <= headerSize + 2 * count) return std::nullopt;
  AudioParityRecord record;
  record.firstSequence = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                         (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
  record.lengths.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    record.lengths.push_back(
        static_cast<std::uint16_t>((bytes[headerSize + 2 * i] << 8) | bytes[headerSize + 2 * i + 1]));
  }
  record.parity = bytes.subspan(headerSize + 2 * count);
  return record;
}

std::optional<std::vector<std::uint8_t>> AudioParityRecord::rebuild(
    std::size_t index, std::span<const std::span<const std::uint8_t>> others) const {
  if (index >= lengths.size()) return std::nullopt;
  const std::size_t length = lengths[index];
  if (length < 1 || length > parity.size()) return std::nullopt;
  std::vector<std::uint8_t> rebuilt(parity.begin(), parity.end());
  // Every other payload must be present at its group position, since XOR cannot reveal that one is
  // absent.
  for (std::size_t i = 0; i < others.size() && i < lengths.size(); ++i) {
    if (i == index) continue;
    const std::size_t span = std::min(others[i].size(), rebuilt.size());
    for (std::size_t b = 0; b < span; ++b) rebuilt[b] ^= others[i][b];
  }
  // Past the frame's own length only its zero padding remains, such as the last 2 bytes of a
  // 3-byte frame under 5 parity bytes.
  rebuilt.resize(length);
  return rebuilt;
}

}  // namespace qel::transport
