/*
 * Parks frames in an unsorted vector and finds them by scanning it, which stays cheap because
 * insert refuses frames beyond maxFrames_. Every path that adds or drops an entry also adjusts
 * storedBytes_, so it equals the summed data sizes and stays within maxBytes_. The gap deadline is
 * worked out from the parked arrival times when asked for.
 */
#include "transport/receivers/relay/quic_relay_video_reorder_buffer.hpp"

#include <algorithm>
#include <utility>

#include "transport/receivers/relay/relay_frame_id_order.hpp"

namespace qel::transport {

QUICRelayVideoReorderBuffer::QUICRelayVideoReorderBuffer(std::size_t maxFrames, std::size_t maxBytes,
                                                         platform::Duration timeout)
    : maxFrames_(maxFrames), maxBytes_(maxBytes), timeout_(std::max(timeout, platform::Duration::zero())) {}

bool QUICRelayVideoReorderBuffer::insert(QUICRelayReassembledVideoFrame&& frame, bool recoveredByFEC,
                                         TimePoint arrivedAt) {
  if (contains(frame.frameId)) return true;
  if (entries_.size() >= maxFrames_) return false;
  const std::size_t size = frame.data.size();
  // Subtracting cannot wrap, as storedBytes_ never exceeds maxBytes_; adding size to storedBytes_
  // could. With 100 bytes left, a frame of 100 fits and one of 101 is refused.
  if (maxBytes_ - storedBytes_ < size) return false;
  storedBytes_ += size;
  entries_.push_back(Entry{.frame = std::move(frame), .recoveredByFEC = recoveredByFEC, .arrivedAt = arrivedAt});
  return true;
}

std::optional<QUICRelayVideoReorderBuffer::Entry> QUICRelayVideoReorderBuffer::takeFrame(std::uint32_t frameId) {
  const auto found = find(frameId);
  if (found == entries_.end()) return std::nullopt;
  Entry taken = std::move(*found);
  entries_.erase(found);
  // Read from taken, since the entry it was moved from is already erased.
  storedBytes_ -= taken.frame.data.size();
  return taken;
}

bool QUICRelayVideoReorderBuffer::contains(std::uint32_t frameId) const {
  return std::ranges::any_of(entries_, [&](const Entry& entry) { return entry.frame.frameId == frameId; });
}

void QUICRelayVideoReorderBuffer::removeFrames(std::uint32_t through) {
  std::erase_if(entries_, [&](const Entry& entry) {
    // Serial order holds across the wrap: through = 1 drops 4294967295 (difference -2) and keeps
    // 2.
    if (!relayFrameIdAtOrBefore(entry.frame.frameId, through)) return false;
    storedBytes_ -= entry.frame.data.size();
    return true;
  });
}

void QUICRelayVideoReorderBuffer::removeAll() {
  entries_.clear();
  storedBytes_ = 0;
}

std::optional<QUICRelayVideoReorderBuffer::TimePoint> QUICRelayVideoReorderBuffer::earliestArrival() const {
  if (entries_.empty()) return std::nullopt;
  return std::ranges::min_element(entries_, {}, &Entry::arrivedAt)->arrivedAt;
}

std::optional<QUICRelayVideoReorderBuffer::TimePoint> QUICRelayVideoReorderBuffer::gapDeadline(
    platform::Duration minimumWait) const {
  const auto earliest = earliestArrival();
  if (!earliest) return std::nullopt;
  // With a 50 ms timeout, a minimumWait of zero gives 50 ms after the earliest arrival, and 200 ms
  // gives 200.
  return platform::saturatingAdd(*earliest, std::max(timeout_, minimumWait));
}

std::vector<QUICRelayVideoReorderBuffer::Entry>::iterator QUICRelayVideoReorderBuffer::find(std::uint32_t frameId) {
  return std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.frame.frameId == frameId; });
}

}  // namespace qel::transport
