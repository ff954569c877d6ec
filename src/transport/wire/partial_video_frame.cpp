#include "transport/wire/partial_video_frame.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qel::transport {
namespace {

constexpr std::size_t bitsPerWord = 64;

// The most bytes a frame may hold: its totalSize, read as a byte count.
std::size_t byteLimit(std::int64_t totalSize) { return totalSize > 0 ? static_cast<std::size_t>(totalSize) : 0; }

}  // namespace

PartialVideoFrame::PartialVideoFrame(const VideoPacketChunkView& first, platform::MonotonicClock::time_point createdAt)
    : frameId(first.frameId),
      totalChunks(first.totalChunks),
      totalSize(first.totalSize),
      isKeyFrame(first.isKeyFrame),
      timestampUs(first.timestampUs),
      streamId(first.streamId),
      createdAt(createdAt),
      held_((static_cast<std::size_t>(first.totalChunks) + bitsPerWord - 1) / bitsPerWord, 0) {}

bool PartialVideoFrame::matches(const VideoPacketChunkView& chunk) const {
  return chunk.totalChunks == totalChunks && chunk.totalSize == totalSize && chunk.timestampUs == timestampUs &&
         chunk.streamId == streamId && chunk.isKeyFrame == isKeyFrame;
}

bool PartialVideoFrame::holds(std::int64_t chunkIndex) const {
  const auto index = static_cast<std::size_t>(chunkIndex);
  return (held_[index / bitsPerWord] >> (index % bitsPerWord) & 1) != 0;
}

std::optional<std::span<const std::uint8_t>> PartialVideoFrame::chunk(std::int64_t chunkIndex) const {
  if (chunkIndex < 0 || chunkIndex >= totalChunks || !holds(chunkIndex)) return std::nullopt;
  if (inPlace_) {
    // The last chunk lies furthest: it ends where the buffer does.
    const std::size_t offset = static_cast<std::size_t>(chunkIndex) * placeLength_;
    const std::size_t length = chunkIndex == totalChunks - 1 ? bytes_.size() - offset : placeLength_;
    return std::span<const std::uint8_t>(bytes_).subspan(offset, length);
  }
  const auto at = std::ranges::lower_bound(pieces_, chunkIndex, {}, &Piece::chunkIndex);
  if (at == pieces_.end() || at->chunkIndex != chunkIndex) return std::nullopt;
  return std::span<const std::uint8_t>(bytes_).subspan(at->offset, at->length);
}

std::expected<void, VideoPacketCodecError> PartialVideoFrame::store(std::int64_t chunkIndex,
                                                                    std::span<const std::uint8_t> payload) {
  const std::size_t limit = byteLimit(totalSize);
  const bool isLast = chunkIndex == totalChunks - 1;
  std::span<const std::uint8_t> kept = payload;
  if (!isLast) {
    if (payload.size() > limit - earlierChunkBytes_) {
      // Both are real byte counts, far below the int64 range.
      return std::unexpected(VideoPacketCodecError::totalSizeMismatch(
          totalSize, static_cast<std::int64_t>(earlierChunkBytes_ + payload.size())));
    }
    earlierChunkBytes_ += payload.size();
  } else {
    // Only bytes that can still be part of the frame are kept: the room left
    // once every earlier chunk is here, else at most the whole frame.
    const bool restHeld = storedChunks_ == static_cast<std::size_t>(totalChunks - 1);
    kept = payload.first(std::min(payload.size(), restHeld ? limit - earlierChunkBytes_ : limit));
  }

  const auto index = static_cast<std::size_t>(chunkIndex);
  if (!inPlace_ || !storeInPlace(index, kept, isLast)) storeInArrivalOrder(chunkIndex, kept);
  payloadBytes_ += payload.size();
  keptBytes_ += kept.size();
  held_[index / bitsPerWord] |= std::uint64_t{1} << (index % bitsPerWord);
  arrivedInIndexOrder_ = arrivedInIndexOrder_ && index == storedChunks_;
  ++storedChunks_;
  return {};
}

bool PartialVideoFrame::storeInPlace(std::size_t index, std::span<const std::uint8_t> kept, bool isLast) {
  // The first chunk before the last to come sets the length of them all.
  if (placeLength_ == 0 && !isLast) placeLength_ = kept.size();
  // Below 65535 * 2^32: an index times a length inside totalSize.
  const std::size_t offset = index * placeLength_;
  const std::size_t end = offset + kept.size();
  const std::size_t size = std::max(bytes_.size(), end);
  const std::size_t held = keptBytes_ + kept.size();
  const bool fits = placeLength_ > 0 && (isLast || kept.size() == placeLength_) && end <= byteLimit(totalSize) &&
                    size <= growthLimit * held;
  if (!fits) {
    leavePlaces();
    return false;
  }
  reserveFor(size, held);
  // Skipping ahead leaves zero bytes for the chunks passed over.
  if (bytes_.size() < offset) bytes_.resize(offset);
  const std::size_t inside = std::min(kept.size(), bytes_.size() - offset);
  std::copy_n(kept.begin(), inside, bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  bytes_.insert(bytes_.end(), kept.begin() + static_cast<std::ptrdiff_t>(inside), kept.end());
  return true;
}

void PartialVideoFrame::storeInArrivalOrder(std::int64_t chunkIndex, std::span<const std::uint8_t> kept) {
  reserveFor(bytes_.size() + kept.size(), keptBytes_ + kept.size());
  const Piece piece{bytes_.size(), kept.size(), chunkIndex};
  if (pieces_.empty() || pieces_.back().chunkIndex < chunkIndex) {
    pieces_.push_back(piece);
  } else {
    const auto at = std::ranges::lower_bound(pieces_, chunkIndex, {}, &Piece::chunkIndex);
    pieces_.insert(at, piece);
  }
  bytes_.insert(bytes_.end(), kept.begin(), kept.end());
}

void PartialVideoFrame::leavePlaces() {
  inPlace_ = false;
  pieces_.reserve(storedChunks_);
  for (std::size_t word = 0; word < held_.size(); ++word) {
    for (std::uint64_t bits = held_[word]; bits != 0; bits &= bits - 1) {
      const std::size_t index = word * bitsPerWord + static_cast<std::size_t>(std::countr_zero(bits));
      const std::size_t offset = index * placeLength_;
      const bool isLast = index == static_cast<std::size_t>(totalChunks - 1);
      pieces_.push_back(Piece{offset, isLast ? bytes_.size() - offset : placeLength_, static_cast<std::int64_t>(index)});
    }
  }
}

void PartialVideoFrame::reserveFor(std::size_t needed, std::size_t held) {
  // Reserving well ahead keeps the copies on growth to a few per cent of the
  // frame; the factor keeps a forged totalSize from buying memory. The
  // whole frame is reserved as soon as the factor allows, even before the
  // current reservation is full, so the bytes moved on the way stay small.
  const std::size_t limit = byteLimit(totalSize);
  std::size_t wanted = bytes_.capacity();
  if (wanted < limit && held > limit / growthLimit) {
    wanted = limit;
  } else if (needed > wanted) {
    wanted = std::min(limit, held * growthLimit);
  }
  // Past the limit only when a last chunk arrives early: exactly what it needs.
  bytes_.reserve(std::max(wanted, needed));
}

std::expected<std::vector<std::uint8_t>, VideoPacketCodecError> PartialVideoFrame::takeFrame() {
  // A last chunk was cut only where the payloads reached past totalSize, so
  // a shortfall shows in the uncut count as well.
  const std::size_t limit = byteLimit(totalSize);
  if (totalSize < 1 || payloadBytes_ < limit) {
    return std::unexpected(
        VideoPacketCodecError::totalSizeMismatch(totalSize, static_cast<std::int64_t>(payloadBytes_)));
  }
  if (inPlace_ || arrivedInIndexOrder_) {
    // Every chunk at its place, or all in order: the last chunk was cut to
    // the room left and bytes_ is the frame.
    return std::move(bytes_);
  }

  // Appended piece by piece: every byte is written once, never zeroed first.
  std::vector<std::uint8_t> frame;
  frame.reserve(limit);
  for (const Piece& piece : pieces_) {
    const std::size_t length = std::min(piece.length, limit - frame.size());
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(piece.offset);
    frame.insert(frame.end(), from, from + static_cast<std::ptrdiff_t>(length));
  }
  frame.resize(limit);  // never grows it: the pieces kept reach totalSize
  return frame;
}

}  // namespace qel::transport
