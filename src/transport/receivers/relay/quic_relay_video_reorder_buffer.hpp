// Completed relay video frames that cannot be delivered yet: an earlier
// frame is still missing, or the receiver waits for a key frame that is
// still being reassembled. The receiver parks them here, drains them in
// frame-id order after each in-order delivery, and gives up on the gap when
// the oldest has waited past the deadline this buffer computes.
//
// Bounded by count and bytes; a frame that does not fit is refused and the
// buffer stays as it was. The buffer has no clock or timer: the caller
// passes the arrival time and arms the gap timer itself.
//
// Threads: a plain value; the relay receiver uses it on its network queue
// only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "transport/receivers/relay/quic_relay_reassembled_video_frame.hpp"

namespace qel::transport {

class QUICRelayVideoReorderBuffer {
 public:
  using TimePoint = platform::MonotonicClock::time_point;

  struct Entry {
    QUICRelayReassembledVideoFrame frame;
    bool recoveredByFEC = false;  // completed by a chunk FEC rebuilt; counted on delivery
    TimePoint arrivedAt;          // when it was parked

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The relay receiver's values.
  static constexpr std::size_t defaultMaxFrames = 16;
  static constexpr std::size_t defaultMaxBytes = 16777216;
  static constexpr platform::Duration defaultTimeout = std::chrono::milliseconds(50);

  // A negative timeout counts as zero.
  explicit QUICRelayVideoReorderBuffer(std::size_t maxFrames = defaultMaxFrames, std::size_t maxBytes = defaultMaxBytes,
                                       platform::Duration timeout = defaultTimeout);

  // Parks `frame` and returns true; when its id is parked already, returns
  // true and keeps the parked one (`frame` is left alone). Returns false,
  // changing nothing and leaving `frame` alone, when the frame would pass
  // maxFrames or maxBytes.
  bool insert(QUICRelayReassembledVideoFrame&& frame, bool recoveredByFEC, TimePoint arrivedAt);

  // The parked entry of `frameId`, removed.
  std::optional<Entry> takeFrame(std::uint32_t frameId);
  bool contains(std::uint32_t frameId) const;
  // Drops every entry at or before `frameId` (serial order).
  void removeFrames(std::uint32_t through);
  void removeAll();

  // The earliest arrival among the entries.
  std::optional<TimePoint> earliestArrival() const;
  // When the receiver gives up on the gap: the earliest arrival plus the
  // longer of this buffer's timeout and `minimumWait` (the partial-frame
  // timeout during a key-frame wait, else zero). Nothing when empty.
  std::optional<TimePoint> gapDeadline(platform::Duration minimumWait) const;

  std::size_t count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t storedBytes() const { return storedBytes_; }
  std::size_t maxFrames() const { return maxFrames_; }
  std::size_t maxBytes() const { return maxBytes_; }
  platform::Duration timeout() const { return timeout_; }

 private:
  std::vector<Entry>::iterator find(std::uint32_t frameId);

  std::size_t maxFrames_;
  std::size_t maxBytes_;
  platform::Duration timeout_;
  std::vector<Entry> entries_;  // at most maxFrames_, one per frame id
  std::size_t storedBytes_ = 0;
};

}  // namespace qel::transport
