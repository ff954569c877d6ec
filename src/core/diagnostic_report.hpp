// A snapshot of one media session's diagnostics: the 45 values the player's
// statistics and the bench trace show, coded as JSON with one member per
// field under the field's own name. Optional members are left out while
// absent.
//
//   const auto report = makeDiagnosticReport(*diagnostics, receiver.receiverPathMetrics());
//   const std::string json = report.toJsonText();
//
// Threads: plain values; makeDiagnosticReport reads the counters from any
// thread (each once, relaxed).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/receiver_path_metrics.hpp"
#include "platform/data/json.hpp"

namespace qel::core {

class SessionDiagnostics;

// The unsigned 64-bit members of the report that copy a counter of the same
// name, in the report's order (the others are listed in the struct).
#define QEL_DIAGNOSTIC_REPORT_SEND_COUNTERS(X)                                                                  \
  X(framesCaptured)                                                                                             \
  X(captureDrops) X(captureErrors) X(framesEncoded) X(encodeDrops) X(encodeBytesTotal) X(keyframesSent)       \
      X(videoFramesSent) X(videoBytesSent) X(slotDrops) X(preEncodeBackpressureDrops) X(preEncodeFrameSlotDrops) \
          X(preEncodeSendLoopDrops) X(preEncodeSenderDrops) X(audioFramesSent) X(audioBytesSent)                 \
              X(currentBitrateKbps) X(encoderTargetBitrateKbps) X(encodedVideoBitrateKbps)                       \
                  X(videoProtectionBitrateKbps) X(videoRetransmitBitrateKbps)
#define QEL_DIAGNOSTIC_REPORT_RECEIVE_COUNTERS(X) \
  X(framesDecoded) X(decodeErrors) X(framesRendered) X(lateFrames)

struct DiagnosticReport {
  double sessionDurationSeconds = 0;
#define QEL_DIAGNOSTIC_REPORT_FIELD(name) std::uint64_t name = 0;
  QEL_DIAGNOSTIC_REPORT_SEND_COUNTERS(QEL_DIAGNOSTIC_REPORT_FIELD)
  std::uint32_t wireOverheadPct = 0;
  std::uint32_t keyframeIntervalFrames = 0;
  std::uint32_t gopDurationMs = 0;
  std::uint8_t transportMode = 0;  // 0 none, 1 direct QUIC, 2 QUIC relay
  std::optional<std::uint32_t> transportPendingSends;
  std::optional<std::uint64_t> transportBackpressureDrops;
  std::optional<std::uint32_t> transportNextVideoFrameId;
  std::optional<std::uint32_t> transportLastVideoFrameIdSent;
  std::optional<std::uint32_t> transportLastKeyframeFrameIdSent;
  std::optional<ReceiverPathMetrics> receiverPath;
  std::uint32_t rttMs = 0;
  std::uint32_t packetLossPct = 0;
  QEL_DIAGNOSTIC_REPORT_RECEIVE_COUNTERS(QEL_DIAGNOSTIC_REPORT_FIELD)
#undef QEL_DIAGNOSTIC_REPORT_FIELD
  double avgCaptureMs = 0;
  double avgEncodeMs = 0;
  double avgSendMs = 0;
  double peakEncodeMs = 0;
  std::uint64_t peakFrameBytes = 0;
  double intervalFps = 0;
  double intervalBitrateMbps = 0;

  platform::Json toJson() const;
  // Compact JSON text.
  std::string toJsonText() const;
  // Every non-optional member required with its exact type.
  static platform::JsonResult<DiagnosticReport> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const DiagnosticReport&, const DiagnosticReport&) = default;
};

// The report of `diagnostics` at `now`, by default the diagnostics' own wall
// clock (the duration runs from the session's start time; the averages over
// the whole session divide by at least 1 ms).
DiagnosticReport makeDiagnosticReport(const SessionDiagnostics& diagnostics,
                                      std::optional<ReceiverPathMetrics> receiverPath,
                                      std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

}  // namespace qel::core
