// What a viewer on the relay path can tell it lacks from the order records
// arrive in. The relay hands records on in the order the sender sent them,
// and the sender sends a stream's frames in id order from 0 and each
// frame's chunks in index order; so a chunk that arrives past the position
// expected means the chunks in between never left, and a chunk of an
// earlier position is a retransmission. A frame's missing chunks are asked
// for in one request once the frame has ended: the sender keeps a frame's
// chunks for retransmission only once it has sent them all, so a request
// made while the frame is still being paced out would find nothing. A
// frame ends with the first chunk of a later frame, or with a timecode
// record, which a test sends only between frames. A frame never seen at
// all is asked for with the chunk count of the frame after it (the frames
// of a test are of one size).
//
// Threads: a plain value; the test feeds it on the receiver's network loop.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::sender_e2e {

class MissingChunkTracker {
 public:
  struct Request {
    std::uint32_t frameId = 0;
    std::vector<std::uint16_t> chunks;
  };

  // The requests `record` reveals, oldest frame first.
  std::vector<Request> onRecord(std::span<const std::uint8_t> record) {
    std::vector<Request> requests;
    if (record.size() >= 2 && record[0] == kTypedRecord && record[1] == kTimecode) {
      if (count_ > 0) askRest(requests, count_);
      return requests;
    }
    if (record.size() < videoChunkHeaderSize || record[0] != videoChunkTypeByte) return requests;
    const std::uint32_t frame =
        std::uint32_t(record[1]) << 24 | std::uint32_t(record[2]) << 16 | std::uint32_t(record[3]) << 8 | record[4];
    const auto index = std::uint16_t(record[5] << 8 | record[6]);
    const auto count = std::uint16_t(record[7] << 8 | record[8]);
    const auto ahead = std::int32_t(frame - frame_);
    if (ahead < 0 || (ahead == 0 && index < next_)) return requests;  // a retransmission
    while (frame_ != frame) askRest(requests, count_ > 0 ? count_ : count);
    count_ = count;
    for (std::uint32_t missing = next_; missing < index; ++missing) missing_.push_back(std::uint16_t(missing));
    next_ = std::uint16_t(index + 1);
    return requests;
  }

 private:
  static constexpr std::uint8_t kTypedRecord = 0x04;
  static constexpr std::uint8_t kTimecode = 3;

  // The current frame has ended: its chunks from the next expected on are
  // missing too; the frame after it comes next.
  void askRest(std::vector<Request>& requests, std::uint16_t count) {
    for (std::uint32_t missing = next_; missing < count; ++missing) missing_.push_back(std::uint16_t(missing));
    if (!missing_.empty()) requests.push_back({frame_, std::move(missing_)});
    missing_.clear();
    ++frame_;
    next_ = 0;
  }

  std::uint32_t frame_ = 0;             // the frame in progress
  std::uint16_t next_ = 0;              // its next chunk expected
  std::vector<std::uint16_t> missing_;  // its chunks found missing so far
  std::uint16_t count_ = 0;             // chunks per frame, from the last chunk seen (0: none yet)
};

}  // namespace qel::transport::sender_e2e
