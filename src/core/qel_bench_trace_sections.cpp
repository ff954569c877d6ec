/*
 * Builds the sections of a bench trace line from a DiagnosticReport and turns each into JSON. The
 * constructors do the mapping, filling gaps and converting units, and toJson then writes the
 * stored values without further calculation. The transport section also takes text fields, which
 * come before the report's numeric code when the mode is chosen. The sections share no state and
 * can be built in any order.
 */
#include "core/qel_bench_trace_sections.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/diagnostic_report.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

namespace {

// The sum saturates: a trace line must never show a wrapped-around count.
std::uint64_t saturatingSum(std::initializer_list<std::uint64_t> values) {
  // The test subtracts from the maximum, which cannot wrap, instead of adding first. With sum at
  // max - 5, a value of 10 exceeds the remaining 5 and gives max. From then on nothing remains, so
  // the sum stays at max.
  std::uint64_t sum = 0;
  for (const auto value : values)
    sum = value > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                  : sum + value;
  return sum;
}

// The value of the first of `keys` present in `fields`, blank or not.
const std::string* firstPresent(const QELBenchTransportMetrics::Fields& fields,
                                std::initializer_list<std::string_view> keys) {
  // The order of the keys given sets the priority, not the order in the map. The pointer refers
  // into the map and lasts only as long as that entry does.
  for (const auto key : keys) {
    if (const auto found = fields.find(std::string(key)); found != fields.end()) return &found->second;
  }
  return nullptr;
}

// Full lower-casing in the root locale; ASCII, the common case, by hand.
std::string lowercased(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
  // cast.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string lowered(text);
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lowered;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  // toUTF8String appends, so the target starts out empty. Lower-casing can change the byte length,
  // which rules out working in place.
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

// The report gives percentages in hundredths, so 250 becomes 2.5.
double hundredths(std::uint32_t value) { return static_cast<double>(value) / 100.0; }

}  // namespace

std::optional<std::string> normalizedBenchTransportMode(std::optional<std::string_view> mode) {
  if (!mode) return std::nullopt;
  // Trimming comes before the replacements below, or outer spaces would turn into underscores and
  // defeat the matching.
  const auto trimmed = trimmingWhitespaceAndNewlines(*mode);
  if (trimmed.empty()) return std::nullopt;
  // Case and separators are evened out so that one spelling covers many: "QUIC-Relay-V2" becomes
  // "quic_relay_v2" and ends as "quic_relay".
  auto text = lowercased(trimmed);
  std::ranges::replace(text, '-', '_');
  std::ranges::replace(text, ' ', '_');
  if (text == "p2p" || text == "quicp2p" || text == "quic_p2p") return "quic_p2p";
  static constexpr std::array<std::string_view, 6> relaySpellings{"relay",         "quicrelay",     "quic_relay",
                                                                  "quic_relay_v1", "quic_relay_v2", "quic_relay_v3"};
  if (std::ranges::find(relaySpellings, text) != relaySpellings.end()) return "quic_relay";
  // An unrecognised mode is kept in its evened-out form, so "Web RTC" comes back as "web_rtc" and
  // not as nothing.
  return text;
}

// One report supplies one interval rate, so capture_fps and encode_fps are equal. frames_dropped
// adds four causes: 2 capture, 1 encode, 0 slot and 3 backpressure drops give 6. The frame slot,
// send loop and sender drops are copied but not added to it. Missing transport counts become 0,
// while the frame ids stay optional. The initialisers run in the order the members are declared,
// whatever the order here.
QELBenchStreamerMetrics::QELBenchStreamerMetrics(const DiagnosticReport& report)
    : capture_fps(report.intervalFps),
      encode_fps(report.intervalFps),
      bitrate_kbps(report.currentBitrateKbps),
      avg_capture_ms(report.avgCaptureMs),
      avg_encode_ms(report.avgEncodeMs),
      avg_send_ms(report.avgSendMs),
      p95_encode_ms(report.peakEncodeMs),
      peak_frame_bytes(report.peakFrameBytes),
      frames_captured(report.framesCaptured),
      frames_encoded(report.framesEncoded),
      frames_sent(report.videoFramesSent),
      frames_dropped(saturatingSum(
          {report.captureDrops, report.encodeDrops, report.slotDrops, report.preEncodeBackpressureDrops})),
      capture_drops(report.captureDrops),
      encode_drops(report.encodeDrops),
      slot_drops(report.slotDrops),
      pre_encode_backpressure_drops(report.preEncodeBackpressureDrops),
      pre_encode_frame_slot_drops(report.preEncodeFrameSlotDrops),
      pre_encode_send_loop_drops(report.preEncodeSendLoopDrops),
      pre_encode_sender_drops(report.preEncodeSenderDrops),
      keyframes_sent(report.keyframesSent),
      target_bitrate_kbps(report.encoderTargetBitrateKbps),
      encoded_bitrate_kbps(report.encodedVideoBitrateKbps),
      protection_bitrate_kbps(report.videoProtectionBitrateKbps),
      retransmit_bitrate_kbps(report.videoRetransmitBitrateKbps),
      wire_overhead_percent(hundredths(report.wireOverheadPct)),
      keyframe_interval_frames(report.keyframeIntervalFrames),
      gop_duration_ms(report.gopDurationMs),
      transport_pending_sends(report.transportPendingSends.value_or(0)),
      transport_backpressure_drops(report.transportBackpressureDrops.value_or(0)),
      next_video_frame_id(report.transportNextVideoFrameId),
      last_video_frame_id_sent(report.transportLastVideoFrameIdSent),
      last_keyframe_frame_id_sent(report.transportLastKeyframeFrameIdSent) {}

platform::Json QELBenchStreamerMetrics::toJson() const {
  auto object = platform::Json::object();
  object["capture_fps"] = capture_fps;
  object["encode_fps"] = encode_fps;
  object["bitrate_kbps"] = bitrate_kbps;
  object["avg_capture_ms"] = avg_capture_ms;
  object["avg_encode_ms"] = avg_encode_ms;
  object["avg_send_ms"] = avg_send_ms;
  object["p95_encode_ms"] = p95_encode_ms;
  object["peak_frame_bytes"] = peak_frame_bytes;
  object["frames_captured"] = frames_captured;
  object["frames_encoded"] = frames_encoded;
  object["frames_sent"] = frames_sent;
  object["frames_dropped"] = frames_dropped;
  object["capture_drops"] = capture_drops;
  object["encode_drops"] = encode_drops;
  object["slot_drops"] = slot_drops;
  object["pre_encode_backpressure_drops"] = pre_encode_backpressure_drops;
  object["pre_encode_frame_slot_drops"] = pre_encode_frame_slot_drops;
  object["pre_encode_send_loop_drops"] = pre_encode_send_loop_drops;
  object["pre_encode_sender_drops"] = pre_encode_sender_drops;
  object["keyframes_sent"] = keyframes_sent;
  object["target_bitrate_kbps"] = target_bitrate_kbps;
  object["encoded_bitrate_kbps"] = encoded_bitrate_kbps;
  object["protection_bitrate_kbps"] = protection_bitrate_kbps;
  object["retransmit_bitrate_kbps"] = retransmit_bitrate_kbps;
  object["wire_overhead_percent"] = wire_overhead_percent;
  object["keyframe_interval_frames"] = keyframe_interval_frames;
  object["gop_duration_ms"] = gop_duration_ms;
  object["transport_pending_sends"] = transport_pending_sends;
  object["transport_backpressure_drops"] = transport_backpressure_drops;
  // An absent id is left out, so it can be told from a real id of 0. The transport counts above
  // lost that difference in the constructor.
  platform::putOptionalJsonMember(object, "next_video_frame_id", next_video_frame_id);
  platform::putOptionalJsonMember(object, "last_video_frame_id_sent", last_video_frame_id_sent);
  platform::putOptionalJsonMember(object, "last_keyframe_frame_id_sent", last_keyframe_frame_id_sent);
  return object;
}

// Both rates come from the same interval figure, and late frames are what counts as dropped. The
// report is not consulted for freeze_count, which starts at 0.
QELBenchPlayerMetrics::QELBenchPlayerMetrics(const DiagnosticReport& report)
    : decode_fps(report.intervalFps),
      render_fps(report.intervalFps),
      decode_errors(report.decodeErrors),
      frames_dropped(report.lateFrames),
      freeze_count(0) {}

platform::Json QELBenchPlayerMetrics::toJson() const {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object; one
  // element of another shape would turn the whole into an array.
  return platform::Json{{"decode_fps", decode_fps},
                        {"render_fps", render_fps},
                        {"decode_errors", decode_errors},
                        {"frames_dropped", frames_dropped},
                        {"freeze_count", freeze_count}};
}

QELBenchTransportMetrics::QELBenchTransportMetrics(const DiagnosticReport& report, const Fields& fields)
    : rttMs(report.rttMs),
      packet_loss_percent(hundredths(report.packetLossPct)),
      bitrate_kbps(report.currentBitrateKbps),
      pending_sends(report.transportPendingSends.value_or(0)),
      backpressure_drops(report.transportBackpressureDrops.value_or(0)) {
  // The first mode key present decides, even when its text is blank; a
  // blank or missing mode falls back to the report's code.
  const auto* modeField = firstPresent(fields, {"transportMode", "transport_mode", "transportTier", "transport_tier"});
  // With transportMode " " and transport_tier "p2p", the blank text is picked and normalises to
  // nothing, so the tier is not tried and the report's code decides.
  auto normalized =
      normalizedBenchTransportMode(modeField ? std::optional<std::string_view>(*modeField) : std::nullopt);
  if (!normalized) {
    // Code 1 is direct, 2 is relay, and every other code gives "unknown", so mode is never empty.
    normalized = report.transportMode == 1 ? "quic_p2p" : report.transportMode == 2 ? "quic_relay" : "unknown";
  }
  mode = std::move(*normalized);
  const auto* carrierField = firstPresent(fields, {"transportCarrier", "transport_carrier", "carrier"});
  const auto carrier = carrierField ? trimmingWhitespaceAndNewlines(*carrierField) : std::string_view{};
  // The fallback copies mode, so mode must be settled before this. A carrier given in the fields
  // is only trimmed and keeps its case and separators, unlike a mode. The copy also frees the
  // result from the fields' storage.
  transportCarrier = carrier.empty() ? mode : std::string(carrier);
  // Two independent sources: a relay mode in the fields does not undo a
  // direct code in the report.
  p2p = mode == "quic_p2p" || report.transportMode == 1;
}

platform::Json QELBenchTransportMetrics::toJson() const {
  return platform::Json{{"mode", mode},
                        {"transportCarrier", transportCarrier},
                        {"p2p", p2p},
                        {"rttMs", rttMs},
                        {"packet_loss_percent", packet_loss_percent},
                        {"bitrate_kbps", bitrate_kbps},
                        {"pending_sends", pending_sends},
                        {"backpressure_drops", backpressure_drops}};
}

// Both ages are taken from rttMs, so they are equal in a section built here.
QELBenchLatencyMetrics::QELBenchLatencyMetrics(const DiagnosticReport& report)
    : ageMs(report.rttMs), ageP99Ms(report.rttMs) {}

platform::Json QELBenchLatencyMetrics::toJson() const {
  return platform::Json{{"ageMs", ageMs}, {"ageP99Ms", ageP99Ms}};
}

}  // namespace qel::core
