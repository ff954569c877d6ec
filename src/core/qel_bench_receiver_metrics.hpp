// The viewer's reassembly, keyframe and FEC counters, as the bench trace's
// "receiver" section records them. The keys are the field names
// (snake_case); the first eleven are required, the last three present only
// when they have a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct QELBenchReceiverMetrics {
  std::int64_t partial_frames = 0;               // held incomplete in reassembly now
  std::uint64_t stale_video_frames_dropped = 0;  // arrived too late
  std::uint64_t keyframe_requests_sent = 0;
  std::uint64_t receiver_keyframe_waits = 0;        // waits for a keyframe begun
  std::uint64_t receiver_keyframe_wait_frames = 0;  // frames counted while waiting
  std::uint64_t receiver_keyframe_recoveries = 0;   // waits ended by a keyframe
  std::uint64_t frames_dropped_waiting_for_keyframe = 0;
  bool waiting_for_keyframe = false;
  std::uint64_t fec_parity_received = 0;
  std::uint64_t fec_chunks_recovered = 0;
  std::uint64_t fec_frames_recovered = 0;
  std::optional<std::uint64_t> reordered_video_frames;
  std::optional<std::uint64_t> video_reorder_timeouts;
  std::optional<std::int64_t> pending_reordered_frames;  // held in the reorder buffer now

  platform::Json toJson() const;
  static platform::JsonResult<QELBenchReceiverMetrics> fromJson(const platform::Json& value,
                                                                std::string_view path = {});

  friend bool operator==(const QELBenchReceiverMetrics&, const QELBenchReceiverMetrics&) = default;
};

}  // namespace qel::core
