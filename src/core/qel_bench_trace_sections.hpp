// The four metric sections a diagnostic sample of the bench trace derives
// from its DiagnosticReport (and, for transport, from the sample's text
// fields). Their key spellings are part of the trace format and differ by
// section: streamer and player snake_case, latency camelCase, transport
// both. Some labels are historical and kept because trace readers depend on
// them: `p95_encode_ms` is the interval's peak, the player's
// `frames_dropped` its late frames, `ageMs` the round trip.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::core {

struct DiagnosticReport;

// "quic_p2p" and "quic_relay" for their spellings ("p2p", "QUIC P2P",
// "quicRelay", "quic_relay_v2" …); any other text lower-cased with "-" and
// spaces as "_"; none for none or a blank text.
std::optional<std::string> normalizedBenchTransportMode(std::optional<std::string_view> mode);

// Role streamer only.
struct QELBenchStreamerMetrics {
  explicit QELBenchStreamerMetrics(const DiagnosticReport& report);
  platform::Json toJson() const;

  double capture_fps, encode_fps;
  std::uint64_t bitrate_kbps;
  double avg_capture_ms, avg_encode_ms, avg_send_ms, p95_encode_ms;
  std::uint64_t peak_frame_bytes, frames_captured, frames_encoded, frames_sent, frames_dropped, capture_drops,
      encode_drops, slot_drops, pre_encode_backpressure_drops, pre_encode_frame_slot_drops, pre_encode_send_loop_drops,
      pre_encode_sender_drops, keyframes_sent, target_bitrate_kbps, encoded_bitrate_kbps, protection_bitrate_kbps,
      retransmit_bitrate_kbps;
  double wire_overhead_percent;
  std::uint32_t keyframe_interval_frames, gop_duration_ms, transport_pending_sends;
  std::uint64_t transport_backpressure_drops;
  std::optional<std::uint32_t> next_video_frame_id, last_video_frame_id_sent, last_keyframe_frame_id_sent;
};

// Role player only.
struct QELBenchPlayerMetrics {
  explicit QELBenchPlayerMetrics(const DiagnosticReport& report);
  platform::Json toJson() const;

  double decode_fps, render_fps;
  std::uint64_t decode_errors, frames_dropped, freeze_count;
};

struct QELBenchTransportMetrics {
  using Fields = std::map<std::string, std::string>;
  QELBenchTransportMetrics(const DiagnosticReport& report, const Fields& fields);
  platform::Json toJson() const;

  std::string mode;
  std::string transportCarrier;
  bool p2p;
  std::uint32_t rttMs;
  double packet_loss_percent;
  std::uint64_t bitrate_kbps;
  std::uint32_t pending_sends;
  std::uint64_t backpressure_drops;
};

struct QELBenchLatencyMetrics {
  explicit QELBenchLatencyMetrics(const DiagnosticReport& report);
  platform::Json toJson() const;

  std::uint32_t ageMs, ageP99Ms;
};

}  // namespace qel::core
