/*
 * Gathers the chunks of relay video frames, in whatever order they arrive, and hands each frame
 * out as one run of bytes when its last missing chunk is in. Both insert methods check the chunk,
 * find its frame, let makeRoom evict others, store the payload and finish in completeIfReady,
 * which takes the frame out and assembles it. The totals aggregatePartialBytes_ and reservedBytes_
 * must change together with partialFrames_, so a frame may only leave through code that also
 * lowers them. Removing or adding a frame moves others within the vector, so a frame pointer must
 * be looked up again after makeRoom.
 */
#include "transport/receivers/relay/quic_relay_video_reassembly_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/receivers/relay/relay_frame_id_order.hpp"

namespace qel::transport {
namespace {

using Disposition = QUICRelayVideoReassemblyDisposition;
using Error = QUICRelayVideoReassemblyError;
using Outcome = QUICRelayVideoReassemblyOutcome;

// How far ahead of the bytes it holds the buffer of a frame that got no
// reservation may grow (never past the declared frame size).
constexpr std::size_t growthFactor = 2;

Outcome rejected(Error error, std::vector<std::uint32_t> dropped = {}) {
  return {.disposition = Disposition::rejected,
          .error = error,
          .frame = std::nullopt,
          .droppedFrameIDs = std::move(dropped)};
}

Outcome withDisposition(Disposition disposition, std::vector<std::uint32_t> dropped = {}) {
  return {
      .disposition = disposition, .error = std::nullopt, .frame = std::nullopt, .droppedFrameIDs = std::move(dropped)};
}

Outcome completed(QUICRelayReassembledVideoFrame frame, std::vector<std::uint32_t> dropped = {}) {
  return {.disposition = Disposition::completed,
          .error = std::nullopt,
          .frame = std::move(frame),
          .droppedFrameIDs = std::move(dropped)};
}

// The parser's rules for a chunk (beyond the record's own length and type),
// so that a chunk built by hand cannot break the buffer's invariants.
std::optional<Error> checkChunk(const QUICRelayVideoChunk& chunk, const QUICRelayVideoReassemblyLimits& limits) {
  const auto& header = chunk.header;
  const auto payloadBytes = static_cast<std::int64_t>(chunk.payload.size());
  if (header.totalChunks < 1) return Error::invalidTotalChunks(header.totalChunks);
  if (header.totalChunks > limits.maxChunkCount) return Error::tooManyChunks(header.totalChunks, limits.maxChunkCount);
  if (chunk.chunkIndex < 0 || chunk.chunkIndex >= header.totalChunks) {
    return Error::invalidChunkIndex(chunk.chunkIndex, header.totalChunks);
  }
  if (header.totalSize < 1) return Error::invalidTotalSize(header.totalSize);
  if (header.totalSize > limits.maxFrameBytes) return Error::frameTooLarge(header.totalSize, limits.maxFrameBytes);
  if (payloadBytes < 1) return Error::emptyPayload();
  // A single chunk is the whole frame, so its size must match exactly. It is not held to
  // maxChunkPayloadBytes; only maxFrameBytes bounds it, through totalSize.
  if (header.totalChunks == 1) {
    if (payloadBytes != header.totalSize) return Error::impossibleChunkLayout(header.totalSize, 1, payloadBytes);
    return std::nullopt;
  }
  if (payloadBytes > limits.maxChunkPayloadBytes) {
    return Error::payloadTooLarge(payloadBytes, limits.maxChunkPayloadBytes);
  }
  // Every other chunk needs at least one byte, and full chunks must be able to reach the declared
  // size. For 10 bytes in 4 chunks a payload may be at most 7; with a payload limit of 2, four
  // chunks carry only 8 bytes and the layout is refused.
  if (header.totalSize < header.totalChunks || payloadBytes > header.totalSize - header.totalChunks + 1 ||
      limits.maxChunkPayloadBytes * header.totalChunks < header.totalSize) {
    return Error::impossibleChunkLayout(header.totalSize, header.totalChunks, payloadBytes);
  }
  return std::nullopt;
}

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

// ---- PartialFrame

const QUICRelayVideoReassemblyBuffer::Piece* QUICRelayVideoReassemblyBuffer::PartialFrame::piece(
    std::int64_t chunkIndex) const {
  // An index out of range counts as missing, which lets storedChunk pass on its caller's index
  // unchecked.
  if (chunkIndex < 0 || static_cast<std::size_t>(chunkIndex) >= pieceOf.size()) return nullptr;
  const std::uint32_t position = pieceOf[static_cast<std::size_t>(chunkIndex)];
  return position == 0 ? nullptr : &pieces[position - 1];
}

// The caller must have checked that the index is in range and still missing, and must itself add
// the payload to aggregatePartialBytes_ (and to networkPayloadBytes for a network chunk). The
// payload must not point into `bytes`, which may be reallocated here.
void QUICRelayVideoReassemblyBuffer::PartialFrame::store(std::int64_t chunkIndex, std::span<const std::uint8_t> payload,
                                                         bool allowsTrailingPadding) {
  const std::size_t needed = bytes.size() + payload.size();
  if (needed > bytes.capacity()) {
    // Only a frame without a reservation, or a rebuilt last chunk longer
    // than the frame still needs, gets here.
    const auto declared = static_cast<std::size_t>(header.totalSize);
    // With 30 bytes held and 20 arriving, 50 are needed: a declared size of 1000 gives room for
    // 100, a declared size of 80 gives 80. If a rebuilt chunk needs 85 of a declared 80, the outer
    // max gives 85.
    bytes.reserve(std::max(needed, std::min(growthFactor * needed, declared)));
  }
  // The offset is the buffer's size before the payload is appended, so this must come before the
  // insert below. Reading pieces.size() after the push gives the position plus one that pieceOf
  // expects.
  pieces.push_back({.offset = bytes.size(), .length = payload.size(), .allowsTrailingPadding = allowsTrailingPadding});
  pieceOf[static_cast<std::size_t>(chunkIndex)] = static_cast<std::uint32_t>(pieces.size());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  storedBytes += static_cast<std::int64_t>(payload.size());
}

// ---- Buffer

QUICRelayVideoReassemblyBuffer::QUICRelayVideoReassemblyBuffer(const QUICRelayVideoReassemblyLimits& limits)
    : limits_(limits.clamped()) {}

QUICRelayVideoReassemblyOutcome QUICRelayVideoReassemblyBuffer::insert(const QUICRelayVideoChunk& chunk, TimePoint now,
                                                                       platform::Duration partialFrameTimeout) {
  if (const auto error = checkChunk(chunk, limits_)) return rejected(*error);
  const std::uint32_t id = chunk.header.frameId;
  const auto n = static_cast<std::int64_t>(chunk.payload.size());

  std::vector<std::uint32_t> dropped;
  PartialFrame* frame = find(id);
  // Expiry runs only when no frame was found, so it cannot leave `frame` pointing at a removed
  // entry.
  if (frame == nullptr && chunk.header.totalChunks >= 2) dropped = expirePartialFrames(now, partialFrameTimeout);

  if (frame != nullptr) {
    // Works from the id, not from `frame`, because a failed makeRoom may already have moved the
    // entry. The own id goes last, after the expired and evicted ones.
    auto dropOwn = [&](Error error) {
      removePartialFrame(id);
      dropped.push_back(id);
      return rejected(error, std::move(dropped));
    };
    // checkChunk tested the index against this chunk's own header. Only because the two headers
    // are equal does the index also fit the held frame's pieceOf.
    if (frame->header != chunk.header) return dropOwn(Error::inconsistentFrameHeader(id));
    if (const Piece* held = frame->piece(chunk.chunkIndex)) {
      if (sameBytes(std::span(frame->bytes).subspan(held->offset, held->length), chunk.payload)) {
        return withDisposition(Disposition::duplicate, std::move(dropped));
      }
      return dropOwn(Error::conflictingChunkPayload(id, chunk.chunkIndex));
    }
    // Network bytes are counted apart from rebuilt ones, since padding in a rebuilt chunk would
    // otherwise use up the room of real chunks. With totalSize 100 and 70 network bytes held, a
    // chunk of 40 exceeds the 30 left and the frame is dropped.
    if (frame->header.totalSize - frame->networkPayloadBytes < n || perFrameByteLimit() - frame->storedBytes < n) {
      return dropOwn(Error::partialFrameBytesExceeded(id));
    }
    // Passing the id keeps this frame from being evicted for its own chunk. When this fails, the
    // other frames have been evicted already and are still reported in `dropped`.
    if (!makeRoom(n, false, id, dropped)) return dropOwn(Error::aggregatePartialBytesExceeded());
    frame = find(id);  // making room may have moved it
    frame->store(chunk.chunkIndex, chunk.payload, false);
    frame->networkPayloadBytes += n;
    aggregatePartialBytes_ += n;
    return completeIfReady(id, std::move(dropped));
  }

  // Reached only when the id is not held: held frames have at least two chunks, so a one-chunk
  // header for a held id has already failed the header comparison. The frame takes no room and
  // evicts nothing.
  if (chunk.header.totalChunks == 1) {
    return completed({.frameId = id,
                      .data = {chunk.payload.begin(), chunk.payload.end()},
                      .timestamp = chunk.header.timestamp,
                      .isKeyFrame = chunk.header.isKeyFrame()});
  }

  // The frame's own id is not listed when it cannot start: it was never held.
  if (!makeRoom(n, true, std::nullopt, dropped)) {
    return rejected(Error::aggregatePartialBytesExceeded(), std::move(dropped));
  }
  // Room is made before the frame is added; otherwise the new frame could be picked as a victim
  // itself. Adding at the end keeps the vector in creation order.
  PartialFrame& created = partialFrames_.emplace_back();
  created.header = chunk.header;
  created.createdAt = now;
  created.pieceOf.assign(static_cast<std::size_t>(chunk.header.totalChunks), 0);
  // The whole frame at once, so that its chunks are copied once, while the
  // reservations of all partial frames stay within the aggregate cap: a
  // peer that declares large frames and sends little of them uses up that
  // allowance, after which frames grow with the bytes that arrive.
  if (chunk.header.totalSize <= limits_.maxAggregatePartialBytes - reservedBytes_) {
    created.bytes.reserve(static_cast<std::size_t>(chunk.header.totalSize));
    created.reservedBytes = chunk.header.totalSize;
    reservedBytes_ += created.reservedBytes;
  }
  created.store(chunk.chunkIndex, chunk.payload, false);
  created.networkPayloadBytes = n;
  aggregatePartialBytes_ += n;
  // No completion check is needed, because a frame that gets here has at least two chunks and
  // holds one.
  return withDisposition(Disposition::stored, std::move(dropped));
}

// A bad index or payload size refuses only the chunk and leaves the frame held, while running into
// a byte limit drops the frame as well.
QUICRelayVideoReassemblyOutcome QUICRelayVideoReassemblyBuffer::insertRecoveredChunk(
    std::uint32_t frameId, std::int64_t chunkIndex, std::span<const std::uint8_t> payload) {
  PartialFrame* frame = find(frameId);
  if (frame == nullptr) return withDisposition(Disposition::ignored);
  const std::int64_t totalChunks = frame->header.totalChunks;
  const auto n = static_cast<std::int64_t>(payload.size());
  if (chunkIndex < 0 || chunkIndex >= totalChunks) return rejected(Error::invalidChunkIndex(chunkIndex, totalChunks));
  if (n == 0) return rejected(Error::emptyPayload());
  if (n > limits_.maxChunkPayloadBytes) return rejected(Error::payloadTooLarge(n, limits_.maxChunkPayloadBytes));
  if (frame->piece(chunkIndex) != nullptr) return withDisposition(Disposition::duplicate);

  std::vector<std::uint32_t> dropped;
  if (perFrameByteLimit() - frame->storedBytes < n) {
    removePartialFrame(frameId);
    return rejected(Error::partialFrameBytesExceeded(frameId), {frameId});
  }
  if (!makeRoom(n, false, frameId, dropped)) {
    removePartialFrame(frameId);
    dropped.push_back(frameId);
    return rejected(Error::aggregatePartialBytesExceeded(), std::move(dropped));
  }
  frame = find(frameId);
  // Only the last chunk may be longer than its share, since assemble can cut bytes only at the
  // frame's end. networkPayloadBytes stays unchanged, so rebuilt bytes do not count against the
  // totalSize check in insert.
  frame->store(chunkIndex, payload, chunkIndex == totalChunks - 1);
  aggregatePartialBytes_ += n;
  return completeIfReady(frameId, std::move(dropped));
}

std::optional<std::span<const std::uint8_t>> QUICRelayVideoReassemblyBuffer::storedChunk(
    std::uint32_t frameId, std::int64_t chunkIndex) const {
  const PartialFrame* frame = find(frameId);
  if (frame == nullptr) return std::nullopt;
  const Piece* held = frame->piece(chunkIndex);
  if (held == nullptr) return std::nullopt;
  return std::span(frame->bytes).subspan(held->offset, held->length);
}

std::optional<std::int64_t> QUICRelayVideoReassemblyBuffer::partialFrameTotalChunks(std::uint32_t frameId) const {
  const PartialFrame* frame = find(frameId);
  if (frame == nullptr) return std::nullopt;
  return frame->header.totalChunks;
}

std::vector<std::int64_t> QUICRelayVideoReassemblyBuffer::storedChunkIndices(std::uint32_t frameId) const {
  std::vector<std::int64_t> indices;
  if (const PartialFrame* frame = find(frameId)) {
    indices.reserve(frame->pieces.size());
    // Walking pieceOf gives ascending indices, which `pieces` would not. If chunk 2 arrives before
    // chunk 0 in a frame of three, pieceOf is {2, 0, 1} and the result is 0, 2.
    for (std::size_t index = 0; index < frame->pieceOf.size(); ++index) {
      if (frame->pieceOf[index] != 0) indices.push_back(static_cast<std::int64_t>(index));
    }
  }
  return indices;
}

bool QUICRelayVideoReassemblyBuffer::hasPartialKeyframe(std::uint32_t before) const {
  return std::ranges::any_of(partialFrames_, [&](const PartialFrame& frame) {
    return frame.header.isKeyFrame() && relayFrameIdPrecedes(frame.header.frameId, before);
  });
}

void QUICRelayVideoReassemblyBuffer::removePartialFrames(std::uint32_t through) {
  // The predicate also lowers the totals. That works because erase_if calls it exactly once for
  // each frame.
  std::erase_if(partialFrames_, [&](const PartialFrame& frame) {
    if (!relayFrameIdAtOrBefore(frame.header.frameId, through)) return false;
    aggregatePartialBytes_ -= frame.storedBytes;
    reservedBytes_ -= frame.reservedBytes;
    return true;
  });
}

void QUICRelayVideoReassemblyBuffer::removeAll() {
  partialFrames_.clear();
  aggregatePartialBytes_ = 0;
  reservedBytes_ = 0;
}

std::vector<std::uint32_t> QUICRelayVideoReassemblyBuffer::partialFrameIDs() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(partialFrames_.size());
  for (const PartialFrame& frame : partialFrames_) ids.push_back(frame.header.frameId);
  return ids;
}

std::optional<QUICRelayVideoReassemblyBuffer::PartialFrameInfo> QUICRelayVideoReassemblyBuffer::partialFrame(
    std::uint32_t frameId) const {
  const PartialFrame* frame = find(frameId);
  if (frame == nullptr) return std::nullopt;
  return PartialFrameInfo{.header = frame->header,
                          .createdAt = frame->createdAt,
                          .chunkCount = static_cast<std::int64_t>(frame->pieces.size()),
                          .storedBytes = frame->storedBytes,
                          .networkPayloadBytes = frame->networkPayloadBytes,
                          .reservedBytes = frame->reservedBytes};
}

// ---- Steps

QUICRelayVideoReassemblyBuffer::PartialFrame* QUICRelayVideoReassemblyBuffer::find(std::uint32_t frameId) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is valid because this object is not const here.
  return const_cast<PartialFrame*>(std::as_const(*this).find(frameId));
}

const QUICRelayVideoReassemblyBuffer::PartialFrame* QUICRelayVideoReassemblyBuffer::find(std::uint32_t frameId) const {
  // Newest first: chunks mostly belong to the frame that began last.
  for (auto frame = partialFrames_.rbegin(); frame != partialFrames_.rend(); ++frame) {
    // At most one frame can match, since insert creates a frame only after this search has failed.
    // The pointer holds until partialFrames_ next changes.
    if (frame->header.frameId == frameId) return &*frame;
  }
  return nullptr;
}

std::vector<std::uint32_t> QUICRelayVideoReassemblyBuffer::expirePartialFrames(TimePoint now,
                                                                               platform::Duration timeout) {
  // Oldest first; among equal ages, in creation order (the order held).
  struct Expired {
    TimePoint createdAt;
    std::size_t position = 0;
    std::uint32_t frameId = 0;
  };
  // Ids are collected before anything is removed, because each removal shifts the later frames
  // down and would upset this walk by position.
  std::vector<Expired> expired;
  for (std::size_t position = 0; position < partialFrames_.size(); ++position) {
    const PartialFrame& frame = partialFrames_[position];
    if (now - frame.createdAt > timeout) expired.push_back({frame.createdAt, position, frame.header.frameId});
  }
  if (expired.empty()) return {};
  // The sort is not stable, so the position decides between equal times. Creation times 5, 3, 5 at
  // positions 0, 1, 2 come out as positions 1, 0, 2.
  std::ranges::sort(expired, [](const Expired& a, const Expired& b) {
    return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.position < b.position;
  });
  std::vector<std::uint32_t> ids;
  ids.reserve(expired.size());
  for (const Expired& frame : expired) ids.push_back(frame.frameId);
  for (std::uint32_t id : ids) removePartialFrame(id);
  return ids;
}

// Evicts the oldest frames until `bytes` more fit, and for a new frame until a slot is free too.
// Evictions made before a false return are not undone, so callers must report `dropped` either
// way.
bool QUICRelayVideoReassemblyBuffer::makeRoom(std::int64_t bytes, bool creatingFrame,
                                              std::optional<std::uint32_t> keeping,
                                              std::vector<std::uint32_t>& dropped) {
  // A payload larger than the whole cap is refused before any frame is sacrificed for it. This
  // also keeps the subtraction in the loop below from going negative.
  if (limits_.maxAggregatePartialBytes < bytes) return false;
  auto evictOne = [&] {
    const auto victim = oldestPartialFrameID(keeping);
    if (!victim) return false;
    removePartialFrame(*victim);
    dropped.push_back(*victim);
    return true;
  };
  if (creatingFrame) {
    while (static_cast<std::int64_t>(partialFrames_.size()) >= limits_.maxPartialFrames) {
      if (!evictOne()) return false;
    }
  }
  // With a cap of 100, 90 bytes held and 25 arriving, 90 is above 75; evicting a frame of 20
  // leaves 70, and the chunk fits.
  while (aggregatePartialBytes_ > limits_.maxAggregatePartialBytes - bytes) {
    if (!evictOne()) return false;
  }
  return true;
}

std::optional<std::uint32_t> QUICRelayVideoReassemblyBuffer::oldestPartialFrameID(
    std::optional<std::uint32_t> excluding) const {
  const PartialFrame* oldest = nullptr;
  for (const PartialFrame& frame : partialFrames_) {
    if (excluding && frame.header.frameId == *excluding) continue;
    // The strict comparison keeps the first of several equally old frames, which is the one
    // created first. All frames are scanned because createdAt comes from the caller and nothing
    // here forces it to rise.
    if (oldest == nullptr || frame.createdAt < oldest->createdAt) oldest = &frame;
  }
  if (oldest == nullptr) return std::nullopt;
  return oldest->header.frameId;
}

QUICRelayVideoReassemblyOutcome QUICRelayVideoReassemblyBuffer::completeIfReady(std::uint32_t frameId,
                                                                                std::vector<std::uint32_t> dropped) {
  const PartialFrame* held = find(frameId);
  // Counting is enough to know that no chunk is missing, since store is called only for an index
  // not yet held.
  if (held == nullptr || static_cast<std::int64_t>(held->pieces.size()) < held->header.totalChunks) {
    return withDisposition(Disposition::stored, std::move(dropped));
  }
  // The frame leaves the buffer before it is assembled, so the totals are right even if assembly
  // fails, and assemble is free to take its bytes.
  PartialFrame frame = std::move(*removePartialFrame(frameId));
  auto data = assemble(frame);
  if (!data) {
    dropped.push_back(frameId);
    return rejected(Error::assembledSizeMismatch(frameId, frame.header.totalSize, frame.storedBytes),
                    std::move(dropped));
  }
  return completed({.frameId = frameId,
                    .data = std::move(*data),
                    .timestamp = frame.header.timestamp,
                    .isKeyFrame = frame.header.isKeyFrame()},
                   std::move(dropped));
}

// May move the bytes out of `frame`, so the caller must not read them afterwards. Returns nothing
// when the chunks do not add up to totalSize.
std::optional<std::vector<std::uint8_t>> QUICRelayVideoReassemblyBuffer::assemble(PartialFrame& frame) const {
  const std::int64_t totalSize = frame.header.totalSize;
  const std::int64_t totalChunks = frame.header.totalChunks;
  if (totalSize < 1 || totalSize > limits_.maxFrameBytes) return std::nullopt;
  if (static_cast<std::int64_t>(frame.pieces.size()) != totalChunks) return std::nullopt;

  // First walk: check that the chunks add up to exactly the frame, and
  // whether they were stored in index order, before a byte is allocated.
  std::int64_t remaining = totalSize;
  std::size_t expectedOffset = 0;
  bool storedInOrder = true;
  for (std::int64_t index = 0; index < totalChunks; ++index) {
    const Piece* piece = frame.piece(index);
    // Nothing left to fill while chunks remain means the sizes are wrong: for a frame of 10,
    // chunks of 6 and 4 leave no byte for a third.
    if (piece == nullptr || remaining < 1) return std::nullopt;
    const auto length = static_cast<std::int64_t>(piece->length);
    const bool last = index == totalChunks - 1;
    if (last && piece->allowsTrailingPadding) {
      // A padded last chunk must cover what is left but may exceed it: with 3 bytes remaining, a
      // length of 8 passes and its last 5 bytes are cut later.
      if (length < remaining) return std::nullopt;
      remaining = 0;
    } else {
      if (length > remaining) return std::nullopt;
      remaining -= length;
    }
    // Lengths 4, 4, 2 arriving in order have offsets 0, 4, 8, equal to the running sum. If chunk 1
    // arrives first, chunk 0 sits at offset 4 instead of 0 and the copy below is needed.
    storedInOrder = storedInOrder && piece->offset == expectedOffset;
    expectedOffset += piece->length;
  }
  if (remaining != 0) return std::nullopt;

  const auto size = static_cast<std::size_t>(totalSize);
  if (storedInOrder) {
    // The buffer already is the frame, followed at most by a rebuilt last
    // chunk's extra bytes.
    std::vector<std::uint8_t> data = std::move(frame.bytes);
    // The walk above proved that at least `size` bytes are present, so this can only cut, never
    // pad with zeros.
    data.resize(size);
    return data;
  }
  std::vector<std::uint8_t> data(size);
  std::size_t written = 0;
  for (std::int64_t index = 0; index < totalChunks; ++index) {
    const Piece& piece = *frame.piece(index);
    // Only the last chunk can be cut here: with size 10 and 7 written, a rebuilt piece of 8 gives
    // 3 bytes.
    const std::size_t take = std::min(piece.length, size - written);
    std::memcpy(data.data() + written, frame.bytes.data() + piece.offset, take);
    written += take;
  }
  return data;
}

std::optional<QUICRelayVideoReassemblyBuffer::PartialFrame> QUICRelayVideoReassemblyBuffer::removePartialFrame(
    std::uint32_t frameId) {
  const auto found =
      std::ranges::find_if(partialFrames_, [&](const PartialFrame& frame) { return frame.header.frameId == frameId; });
  if (found == partialFrames_.end()) return std::nullopt;
  // The frame is moved out before the erase destroys its slot. Erasing in place, rather than
  // swapping with the last entry, keeps the creation order that breaks ties in age.
  PartialFrame removed = std::move(*found);
  partialFrames_.erase(found);
  aggregatePartialBytes_ -= removed.storedBytes;
  reservedBytes_ -= removed.reservedBytes;
  return removed;
}

}  // namespace qel::transport
