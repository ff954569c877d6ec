// The counters one media session keeps while it runs, shared by every thread
// of that session without locks: each counter is an independent atomic used
// with relaxed ordering, never replaced, only changed.
//
// Here it holds the counters and the session's start times;
// makeDiagnosticReport (diagnostic_report.hpp) builds the report from them.
// The record operations and the interval snapshot arrive later. The player increments reconnectAttempts per colour reconnect and
// stores the received throughput in currentBitrateKbps.
//
// Threads: every counter from any thread; intervalStart only under
// intervalLock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace qel::core {

class SessionDiagnostics {
 public:
  using Counter = std::atomic<std::uint64_t>;
  using Counter32 = std::atomic<std::uint32_t>;
  // The frame-id counters start at this "no value" mark.
  static constexpr std::uint32_t noFrameId = 0xFFFFFFFF;

  explicit SessionDiagnostics(std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now())
      : intervalStart_(startTime), sessionStartTime_(startTime) {}
  SessionDiagnostics(const SessionDiagnostics&) = delete;
  SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;

  Counter framesCaptured{0};
  Counter captureDrops{0};
  Counter captureErrors{0};
  Counter framesEncoded{0};
  Counter encodeDrops{0};
  Counter encodeBytesTotal{0};
  Counter keyframesSent{0};
  Counter videoFramesSent{0};
  Counter videoBytesSent{0};
  Counter slotDrops{0};
  Counter preEncodeBackpressureDrops{0};
  Counter preEncodeFrameSlotDrops{0};
  Counter preEncodeSendLoopDrops{0};
  Counter preEncodeSenderDrops{0};
  Counter audioFramesSent{0};
  Counter audioBytesSent{0};
  Counter currentBitrateKbps{0};  // player: received throughput, stored once a second
  Counter encoderTargetBitrateKbps{0};
  Counter encodedVideoBitrateKbps{0};
  Counter videoProtectionBitrateKbps{0};
  Counter videoRetransmitBitrateKbps{0};
  Counter32 wireOverheadPct{0};
  Counter32 keyframeIntervalFrames{0};
  Counter32 gopDurationMs{0};
  std::atomic<std::uint8_t> transportMode{0};  // 0 none, 1 direct QUIC, 2 QUIC relay
  Counter32 transportPendingSends{0};
  Counter transportBackpressureDrops{0};
  Counter32 transportNextVideoFrameId{noFrameId};
  Counter32 transportLastVideoFrameIdSent{noFrameId};
  Counter32 transportLastKeyframeFrameIdSent{noFrameId};
  Counter32 rttMs{0};
  Counter32 packetLossPct{0};
  Counter reconnectAttempts{0};  // player: +1 per reconnection
  Counter framesDecoded{0};
  Counter decodeErrors{0};
  Counter framesRendered{0};
  Counter lateFrames{0};
  Counter captureUsTotal{0};
  Counter encodeUsTotal{0};
  Counter sendUsTotal{0};
  Counter peakEncodeUs{0};
  Counter qualityPeakEncodeUs{0};
  Counter peakFrameBytes{0};
  Counter intervalFramesSent{0};
  Counter intervalSentBytes{0};
  Counter intervalCaptureUs{0};
  Counter intervalEncodeUs{0};
  Counter intervalSendUs{0};
  Counter intervalKeyframes{0};
  Counter intervalDrops{0};
  Counter intervalEncodeDrops{0};

  std::chrono::system_clock::time_point intervalStart() const {
    const std::lock_guard lock(intervalLock_);
    return intervalStart_;
  }
  std::chrono::system_clock::time_point sessionStartTime() const { return sessionStartTime_; }

 private:
  mutable std::mutex intervalLock_;
  std::chrono::system_clock::time_point intervalStart_;  // guarded by intervalLock_
  const std::chrono::system_clock::time_point sessionStartTime_;
};

}  // namespace qel::core
