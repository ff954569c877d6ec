/*
 * Rebuilds lost video chunks from parity and the chunks the owner already holds. A parsed packet
 * goes either to an XOR repair that keeps nothing, or into a per-frame table of Reed-Solomon
 * parity, from which recoverFrame tries to rebuild. Entries leave that table when a frame recovers
 * or proves complete, when the age sweep finds them too old, and when makeRoom needs space. The
 * two stored totals must match the table, so an entry is erased only after takeFrame has taken its
 * symbols off them.
 */
#include "transport/wire/video_fec_decoder.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "transport/wire/reed_solomon.hpp"

namespace qel::transport {

namespace {

using std::chrono::duration_cast;

constexpr platform::Duration maxAge =
    duration_cast<platform::Duration>(std::chrono::duration<double>(VideoFECDecoder::maxAgeSeconds));
constexpr platform::Duration sweepInterval = std::chrono::seconds(1);

std::size_t symbolBytes(const VideoFECDecoder::RSFrameState& state) {
  std::size_t bytes = 0;
  for (const auto& [index, symbol] : state.paritySymbols) bytes += symbol.size();
  return bytes;
}

}  // namespace

VideoFECDecoder::VideoFECDecoder(const platform::Clocks& clocks) : clocks_(clocks) {}

std::vector<VideoFECDecoder::RecoveredChunk> VideoFECDecoder::processFECPacket(
    std::span<const std::uint8_t> packet, const ChunkProvider& chunkProvider,
    const TotalChunksProvider& totalChunksProvider) {
  const auto parsed = parseVideoFECPacket(packet);
  if (!parsed) return {};
  if (const auto* xorPacket = std::get_if<VideoFECXORPacket>(&*parsed))
    return processXORPacket(*xorPacket, chunkProvider);
  return processRSPacket(std::get<VideoFECRSPacket>(*parsed), chunkProvider, totalChunksProvider);
}

std::vector<VideoFECDecoder::RecoveredChunk> VideoFECDecoder::processXORPacket(const VideoFECXORPacket& packet,
                                                                               const ChunkProvider& chunkProvider) {
  // Most groups lost nothing: they are told apart without allocating.
  std::optional<std::size_t> missing;
  for (std::size_t i = 0; i < packet.chunkLengths.size(); ++i) {
    if (chunkProvider(packet.frameId, static_cast<std::int64_t>(packet.startChunkIdx + i))) continue;
    // One parity can stand in for one chunk only.
    if (missing) return {};
    missing = i;
  }
  if (!missing) return {};

  // XORing the present payloads into the parity leaves the absent one: payloads 0x05 and 0x03 give
  // parity 0x06, and 0x06 ^ 0x05 is 0x03 again. This needs a copy, since xorPayload borrows the
  // packet's bytes.
  std::vector<std::uint8_t> rebuilt(packet.xorPayload.begin(), packet.xorPayload.end());
  for (std::size_t i = 0; i < packet.chunkLengths.size(); ++i) {
    if (i == *missing) continue;
    const auto payload = chunkProvider(packet.frameId, static_cast<std::int64_t>(packet.startChunkIdx + i));
    if (!payload) return {};
    // A payload shorter than the parity counts as zero-padded, so its absent tail changes nothing;
    // bytes beyond the parity are left out.
    const std::size_t overlap = std::min(payload->size(), rebuilt.size());
    std::uint8_t* const into = rebuilt.data();
    const std::uint8_t* const from = payload->data();
    for (std::size_t b = 0; b < overlap; ++b) into[b] ^= from[b];
  }
  // The parity can be longer than the lost chunk, so the recorded length cuts the result: 1200
  // rebuilt bytes with a length of 700 become 700. A length of 0, or one past the parity, rebuilds
  // nothing.
  const std::size_t length = packet.chunkLengths[*missing];
  if (length < 1 || rebuilt.size() < length) return {};
  rebuilt.resize(length);

  ++recoveredCount_;
  return {RecoveredChunk{.frameId = packet.frameId,
                         .chunkIndex = static_cast<std::int64_t>(packet.startChunkIdx + *missing),
                         .payload = std::move(rebuilt)}};
}

std::vector<VideoFECDecoder::RecoveredChunk> VideoFECDecoder::processRSPacket(
    const VideoFECRSPacket& packet, const ChunkProvider& chunkProvider,
    const TotalChunksProvider& totalChunksProvider) {
  // One clock reading serves both createdAt and the sweep below, so a frame entered here is not
  // swept by its own first packet.
  const auto now = clocks_.monotonicNow();
  auto frame = rsFrames_.find(packet.frameId);
  if (frame == rsFrames_.end()) {
    // A parity index at or past p has nothing to add: no state for it.
    if (packet.parityIndex >= packet.p) return {};
    frame = rsFrames_
                .emplace(packet.frameId, RSFrameState{.frameId = packet.frameId,
                                                      .k = packet.k,
                                                      .p = packet.p,
                                                      .symbolSize = packet.symbolSize,
                                                      .paritySymbols = {},
                                                      .createdAt = now})
                .first;
  }
  // Eviction inside storeParity spares this frame, so the iterator stays valid. An entry left
  // without symbols is removed at once; one that still holds others goes on to a recovery attempt.
  if (!storeParity(frame->second, packet.parityIndex, packet.symbol) && frame->second.paritySymbols.empty()) {
    eraseFrame(frame);
    return {};
  }

  std::optional<RSFrameState> swept = runAgeSweep(now, packet.frameId);

  const auto totalChunks = totalChunksProvider(packet.frameId);
  // Without a matching chunk count the parity waits in the table for a later attempt, unless the
  // sweep has just taken it out.
  if (!totalChunks || *totalChunks != packet.k) return {};
  if (swept) return recoverFrame(*swept, chunkProvider);
  return recoverFrame(rsFrames_.at(packet.frameId), chunkProvider);
}

std::vector<VideoFECDecoder::RecoveredChunk> VideoFECDecoder::attemptRSRecovery(std::uint32_t frameId,
                                                                                std::int64_t totalChunks,
                                                                                const ChunkProvider& chunkProvider) {
  const auto frame = rsFrames_.find(frameId);
  if (frame == rsFrames_.end() || frame->second.k != totalChunks) return {};
  return recoverFrame(frame->second, chunkProvider);
}

const VideoFECDecoder::RSFrameState* VideoFECDecoder::rsFrame(std::uint32_t frameId) const {
  const auto frame = rsFrames_.find(frameId);
  return frame == rsFrames_.end() ? nullptr : &frame->second;
}

bool VideoFECDecoder::storeParity(RSFrameState& state, std::int64_t parityIndex, std::span<const std::uint8_t> symbol) {
  // Decoding ignores indices from p on and bytes past the symbol size.
  if (parityIndex >= state.p) return false;
  symbol = symbol.first(std::min(symbol.size(), static_cast<std::size_t>(state.symbolSize)));

  // A repeated index replaces the earlier symbol.
  if (const auto replaced = state.paritySymbols.find(parityIndex); replaced != state.paritySymbols.end()) {
    // Taken off before makeRoom, or a replacement would count twice: with 4096 symbols held, the
    // count drops to 4095 and the new symbol is within the limit again.
    storedSymbols_ -= 1;
    storedBytes_ -= replaced->second.size();
    state.paritySymbols.erase(replaced);
  }
  if (!makeRoom(state.frameId, 1, symbol.size())) return false;
  state.paritySymbols.emplace(parityIndex, std::vector<std::uint8_t>(symbol.begin(), symbol.end()));
  storedSymbols_ += 1;
  storedBytes_ += symbol.size();
  return true;
}

// Each pass scans for the frame with the earliest createdAt and drops it whole, until the new
// symbol fits. keptFrameId is skipped because storeParity still holds a reference to its state;
// once no other frame is left, the answer is false.
bool VideoFECDecoder::makeRoom(std::uint32_t keptFrameId, std::size_t symbols, std::size_t bytes) {
  const auto fits = [&] {
    return storedSymbols_ + symbols <= maxStoredParitySymbols && storedBytes_ + bytes <= maxStoredParityBytes;
  };
  while (!fits()) {
    auto oldest = rsFrames_.end();
    for (auto frame = rsFrames_.begin(); frame != rsFrames_.end(); ++frame) {
      if (frame->first == keptFrameId) continue;
      if (oldest == rsFrames_.end() || frame->second.createdAt < oldest->second.createdAt) oldest = frame;
    }
    if (oldest == rsFrames_.end()) return false;
    eraseFrame(oldest);
  }
  return true;
}

std::optional<VideoFECDecoder::RSFrameState> VideoFECDecoder::runAgeSweep(platform::MonotonicClock::time_point now,
                                                                          std::uint32_t currentFrameId) {
  // A sweep walks the whole table, so with 50 frames or fewer it waits until a second has passed
  // since the last one; from 51 on it runs for each packet that gets here.
  const bool due = rsFrames_.size() > maxPending || !lastAgeSweep_ || now - *lastAgeSweep_ >= sweepInterval;
  if (!due) return std::nullopt;
  lastAgeSweep_ = now;

  std::optional<RSFrameState> current;
  const auto cutoff = platform::saturatingAdd(now, -maxAge);
  for (auto frame = rsFrames_.begin(); frame != rsFrames_.end();) {
    if (frame->second.createdAt > cutoff) {
      ++frame;
      continue;
    }
    if (frame->first == currentFrameId) {
      // The state is moved out first because eraseFrame would discard it. takeFrame has then
      // already adjusted the totals, so a plain erase follows.
      current = takeFrame(frame);
      frame = rsFrames_.erase(frame);
    } else {
      frame = eraseFrame(frame);
    }
  }
  return current;
}

std::vector<VideoFECDecoder::RecoveredChunk> VideoFECDecoder::recoverFrame(const RSFrameState& state,
                                                                           const ChunkProvider& chunkProvider) {
  const auto k = static_cast<std::size_t>(state.k);
  const auto p = static_cast<std::size_t>(state.p);
  const auto symbolSize = static_cast<std::size_t>(state.symbolSize);
  const std::uint32_t frameId = state.frameId;

  // Slots 0 to k - 1 hold data and k to k + p - 1 parity: with k = 4 and p = 2, parity index 1
  // lands in slot 5.
  std::vector<RSShare> shares(k + p);
  std::size_t presentChunks = 0;
  for (std::size_t j = 0; j < k; ++j) {
    shares[j] = chunkProvider(frameId, static_cast<std::int64_t>(j));
    if (shares[j]) ++presentChunks;
  }
  // With no chunk missing the parity has no further use. `state` may refer into the table, so it
  // must not be read after forgetFrame.
  if (presentChunks == k) {
    forgetFrame(frameId);
    return {};
  }
  // Any k shares will do: for k = 4, three chunks and one parity symbol are enough, while two
  // chunks and one symbol wait for more.
  if (presentChunks + state.paritySymbols.size() < k) return {};

  for (const auto& [index, symbol] : state.paritySymbols) {
    if (index >= 0 && static_cast<std::size_t>(index) < p) shares[k + static_cast<std::size_t>(index)] = symbol;
  }
  const auto codingMatrix = buildRSCodingMatrix(k, p);
  // A failed attempt returns before forgetFrame, so parity still in the table stays for a later
  // try.
  if (!codingMatrix) return {};
  auto rebuilt = recoverMissingRSData(shares, symbolSize, k, p, *codingMatrix);
  if (!rebuilt) return {};

  // `state` may live in the table: everything needed is read before this.
  forgetFrame(frameId);
  std::vector<RecoveredChunk> chunks;
  chunks.reserve(rebuilt->size());
  for (auto& symbol : *rebuilt) {
    ++rsRecoveredCount_;
    chunks.push_back(RecoveredChunk{.frameId = frameId,
                                    .chunkIndex = static_cast<std::int64_t>(symbol.index),
                                    .payload = std::move(symbol.symbol)});
  }
  return chunks;
}

VideoFECDecoder::RSFrameState VideoFECDecoder::takeFrame(FrameTable::iterator frame) {
  // Both totals are adjusted before the move, which empties the symbols they are counted from.
  storedSymbols_ -= frame->second.paritySymbols.size();
  storedBytes_ -= symbolBytes(frame->second);
  return std::move(frame->second);
}

VideoFECDecoder::FrameTable::iterator VideoFECDecoder::eraseFrame(FrameTable::iterator frame) {
  (void)takeFrame(frame);
  return rsFrames_.erase(frame);
}

void VideoFECDecoder::forgetFrame(std::uint32_t frameId) {
  // The frame can be absent here, because a swept state is recovered after its entry is gone.
  if (const auto frame = rsFrames_.find(frameId); frame != rsFrames_.end()) eraseFrame(frame);
}

std::optional<std::vector<std::uint8_t>> copyDataPrefix(std::vector<std::uint8_t> data, std::int64_t length) {
  if (length < 1 || data.size() < static_cast<std::uint64_t>(length)) return std::nullopt;
  // This can only shrink the data: three joined chunks of 1200 bytes with a length of 3000 lose
  // the last 600.
  data.resize(static_cast<std::size_t>(length));
  return data;
}

}  // namespace qel::transport
