/*
 * Converts the receiver counters to and from JSON, with one macro list driving both directions so
 * that keys and fields cannot drift apart. Members that are not plain unsigned counters are
 * handled by hand beside the list.
 */
#include "core/qel_bench_receiver_metrics.hpp"

#include <nlohmann/json.hpp>

#include "platform/data/json_object_reader.hpp"

namespace qel::core {

// Holds the required uint64 counters. A new one needs its field in the struct and an entry here,
// and is then both written and demanded on reading, so JSON recorded without it no longer decodes.
#define QEL_BENCH_RECEIVER_COUNTERS(X)                                                        \
  X(stale_video_frames_dropped)                                                               \
  X(keyframe_requests_sent)                                                                   \
  X(receiver_keyframe_waits) X(receiver_keyframe_wait_frames) X(receiver_keyframe_recoveries) \
      X(frames_dropped_waiting_for_keyframe) X(fec_parity_received) X(fec_chunks_recovered) X(fec_frames_recovered)

platform::Json QELBenchReceiverMetrics::toJson() const {
  auto object = platform::Json::object();
  object["partial_frames"] = partial_frames;
// The name serves as key and field alike: fec_parity_received becomes
// object["fec_parity_received"] = fec_parity_received. Renaming a field therefore changes the
// JSON.
#define QEL_PUT(name) object[#name] = name;
  QEL_BENCH_RECEIVER_COUNTERS(QEL_PUT)
#undef QEL_PUT
  object["waiting_for_keyframe"] = waiting_for_keyframe;
  platform::putOptionalJsonMember(object, "reordered_video_frames", reordered_video_frames);
  platform::putOptionalJsonMember(object, "video_reorder_timeouts", video_reorder_timeouts);
  platform::putOptionalJsonMember(object, "pending_reordered_frames", pending_reordered_frames);
  return object;
}

platform::JsonResult<QELBenchReceiverMetrics> QELBenchReceiverMetrics::fromJson(const platform::Json& value,
                                                                                std::string_view path) {
  QELBenchReceiverMetrics metrics;
  platform::JsonObjectReader reader(value, path);
  reader.required("partial_frames", platform::jsonInteger<std::int64_t>, metrics.partial_frames);
#define QEL_READ(name) reader.required(#name, platform::jsonInteger<std::uint64_t>, metrics.name);
  QEL_BENCH_RECEIVER_COUNTERS(QEL_READ)
#undef QEL_READ
  reader.required("waiting_for_keyframe", platform::jsonBool, metrics.waiting_for_keyframe);
  // Absence is accepted here, whereas a missing counter from the list above fails the read.
  reader.optional("reordered_video_frames", platform::jsonInteger<std::uint64_t>, metrics.reordered_video_frames);
  reader.optional("video_reorder_timeouts", platform::jsonInteger<std::uint64_t>, metrics.video_reorder_timeouts);
  reader.optional("pending_reordered_frames", platform::jsonInteger<std::int64_t>, metrics.pending_reordered_frames);
  return reader.finish(std::move(metrics));
}

}  // namespace qel::core
