// The receiver side of the video FEC: turns FEC packets, together with the
// chunks already received, into the chunks that were lost.
//
// XOR packets repair one missing chunk of their group at once or never; they
// leave no state. Reed-Solomon parity is held per frame until the frame
// recovers, turns out complete, or ages out (2 s), and each stored chunk of an
// incomplete frame may retry it (attemptRSRecovery).
//
// Held parity is bounded: a symbol is kept only for a parity index below the
// frame's p and only up to the frame's symbol size (decoding reads nothing
// else), and all frames together hold at most maxStoredParitySymbols symbols
// and maxStoredParityBytes bytes. A symbol that would pass either bound first
// evicts whole frames, oldest first, even when they are younger than 2 s: a
// peer sending parity for frames that never complete cannot make the decoder
// grow without limit inside the age window.
//
// The owner answers two lookups synchronously inside each call: a chunk's
// stored payload by (frame id, chunk index), and a frame's chunk count by
// frame id. A payload span must stay valid until the call returns.
//
// Threads: no lock; the owner calls it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "transport/wire/video_fec_packet.hpp"

namespace qel::transport {

class VideoFECDecoder {
 public:
  struct RecoveredChunk {
    std::uint32_t frameId = 0;
    std::int64_t chunkIndex = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const RecoveredChunk&) const = default;
  };

  // The Reed-Solomon parity received so far for one frame; k, p and the
  // symbol size are those of the frame's first parity packet.
  struct RSFrameState {
    std::uint32_t frameId = 0;
    std::int64_t k = 0;
    std::int64_t p = 0;
    std::int64_t symbolSize = 0;
    std::map<std::int64_t, std::vector<std::uint8_t>> paritySymbols;
    platform::MonotonicClock::time_point createdAt;

    bool operator==(const RSFrameState&) const = default;
  };

  using ChunkProvider =
      std::function<std::optional<std::span<const std::uint8_t>>(std::uint32_t frameId, std::int64_t chunkIndex)>;
  using TotalChunksProvider = std::function<std::optional<std::int64_t>(std::uint32_t frameId)>;

  // More pending frames than this make every Reed-Solomon packet sweep.
  static constexpr std::size_t maxPending = 50;
  static constexpr double maxAgeSeconds = 2.0;
  static constexpr std::size_t maxStoredParitySymbols = 4096;
  static constexpr std::size_t maxStoredParityBytes = 32 * 1024 * 1024;

  // Ages are read from the monotonic clock of `clocks`, which must outlive
  // the decoder.
  explicit VideoFECDecoder(const platform::Clocks& clocks = platform::SystemClocks::instance());

  // One FEC packet, with or without its leading 0x03. Returns the chunks it
  // rebuilds now: none for a malformed packet, at most one for XOR.
  std::vector<RecoveredChunk> processFECPacket(std::span<const std::uint8_t> packet, const ChunkProvider& chunkProvider,
                                               const TotalChunksProvider& totalChunksProvider);

  // After the owner stored a chunk that leaves its frame incomplete: the
  // chunks the frame's pending parity rebuilds now, if its k is totalChunks.
  std::vector<RecoveredChunk> attemptRSRecovery(std::uint32_t frameId, std::int64_t totalChunks,
                                                const ChunkProvider& chunkProvider);

  // Chunks rebuilt from XOR and from Reed-Solomon parity.
  std::uint64_t recoveredCount() const { return recoveredCount_; }
  std::uint64_t rsRecoveredCount() const { return rsRecoveredCount_; }

  // The pending parity of a frame, if any.
  const RSFrameState* rsFrame(std::uint32_t frameId) const;
  std::size_t pendingRSFrameCount() const { return rsFrames_.size(); }
  std::size_t storedParitySymbolCount() const { return storedSymbols_; }
  std::size_t storedParityBytes() const { return storedBytes_; }

 private:
  using FrameTable = std::unordered_map<std::uint32_t, RSFrameState>;

  std::vector<RecoveredChunk> processXORPacket(const VideoFECXORPacket& packet, const ChunkProvider& chunkProvider);
  std::vector<RecoveredChunk> processRSPacket(const VideoFECRSPacket& packet, const ChunkProvider& chunkProvider,
                                              const TotalChunksProvider& totalChunksProvider);
  // False when the symbol was not kept.
  bool storeParity(RSFrameState& state, std::int64_t parityIndex, std::span<const std::uint8_t> symbol);
  bool makeRoom(std::uint32_t keptFrameId, std::size_t symbols, std::size_t bytes);
  // The frame's own state when the sweep removed it (the packet that ran
  // the sweep still gets its recovery attempt), else nothing.
  std::optional<RSFrameState> runAgeSweep(platform::MonotonicClock::time_point now, std::uint32_t currentFrameId);
  // Recovery of the frame of `state`, which the table may or may not still
  // hold.
  std::vector<RecoveredChunk> recoverFrame(const RSFrameState& state, const ChunkProvider& chunkProvider);
  // Moves the frame's state out (the entry stays, emptied) and takes its
  // symbols off the totals.
  RSFrameState takeFrame(FrameTable::iterator frame);
  FrameTable::iterator eraseFrame(FrameTable::iterator frame);
  void forgetFrame(std::uint32_t frameId);

  const platform::Clocks& clocks_;
  FrameTable rsFrames_;
  std::uint64_t recoveredCount_ = 0;
  std::uint64_t rsRecoveredCount_ = 0;
  // Nothing until the first sweep: the first Reed-Solomon packet always sweeps.
  std::optional<platform::MonotonicClock::time_point> lastAgeSweep_;
  // Totals over every symbol held in rsFrames_.
  std::size_t storedSymbols_ = 0;
  std::size_t storedBytes_ = 0;
};

// The first `length` bytes of `data`: nothing when length < 1 or the data is
// shorter. Owners cut every joined frame to its totalSize with it, which also
// drops the zero padding of a Reed-Solomon-rebuilt last chunk.
std::optional<std::vector<std::uint8_t>> copyDataPrefix(std::vector<std::uint8_t> data, std::int64_t length);

}  // namespace qel::transport
