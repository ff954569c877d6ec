// The counters one media session keeps while it runs, shared by every thread
// of that session without locks: each counter is an independent atomic used
// with relaxed ordering, never replaced, only changed. A report or snapshot
// reads them one by one and is not a consistent cut.
//
//   auto diagnostics = std::make_shared<SessionDiagnostics>(clocks);
//   diagnostics->recordEncode(durationUs, frame.size(), frame.isKeyframe);  // encoder callback
//   const auto interval = diagnostics->takeIntervalSnapshot();              // every 5 s
//
// The counters are grouped by the thread that writes them (capture, encoder
// callback, send, audio, player), each group on its own cache line, so the
// per-frame records of one thread do not keep evicting another's line.
//
// The sending side's send loop reports through transport's SendDiagnostics
// interface, which core cannot see: a two-line wrapper there forwards its
// recordSend to the one below, which takes the same arguments.
//
// Threads: every record operation and counter from any thread; intervalStart
// only under intervalLock_. The per-frame records take no lock, allocate
// nothing and read no clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/interval_snapshot.hpp"
#include "core/session_report.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::core {

class SessionDiagnostics {
 public:
  using Counter = std::atomic<std::uint64_t>;
  using Counter32 = std::atomic<std::uint32_t>;
  // The frame-id counters start at this "no value" mark.
  static constexpr std::uint32_t noFrameId = 0xFFFFFFFF;
  // One cache line of the machines we run on.
  static constexpr std::size_t kCacheLine = 64;

  // Reads the wall clock once: the session and its first interval start
  // there. `clocks` outlives the instance.
  explicit SessionDiagnostics(const platform::Clocks& clocks = platform::SystemClocks::instance());
  SessionDiagnostics(const SessionDiagnostics&) = delete;
  SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;

  // Capture thread: the source's frames and the drops before encoding.
  alignas(kCacheLine) Counter framesCaptured{0};
  Counter captureDrops{0};
  Counter captureErrors{0};
  Counter captureUsTotal{0};
  Counter intervalCaptureUs{0};
  Counter preEncodeBackpressureDrops{0};
  Counter preEncodeFrameSlotDrops{0};
  Counter preEncodeSendLoopDrops{0};

  // Encoder callback: encoded frames, their sizes and durations.
  alignas(kCacheLine) Counter framesEncoded{0};
  Counter encodeDrops{0};
  Counter encodeBytesTotal{0};
  Counter keyframesSent{0};
  Counter encodeUsTotal{0};
  Counter peakEncodeUs{0};
  Counter qualityPeakEncodeUs{0};
  Counter peakFrameBytes{0};
  alignas(kCacheLine) Counter intervalEncodeUs{0};
  Counter intervalKeyframes{0};
  Counter intervalEncodeDrops{0};
  Counter slotDrops{0};  // player: decoded frames its decode path discards
  Counter intervalDrops{0};
  Counter preEncodeSenderDrops{0};

  // Send thread.
  alignas(kCacheLine) Counter videoFramesSent{0};
  Counter videoBytesSent{0};
  Counter sendUsTotal{0};
  Counter intervalFramesSent{0};
  Counter intervalSentBytes{0};
  Counter intervalSendUs{0};

  // Audio thread.
  alignas(kCacheLine) Counter audioFramesSent{0};
  Counter audioBytesSent{0};

  // Player: decode path and the statistics task.
  alignas(kCacheLine) Counter framesDecoded{0};
  Counter decodeErrors{0};
  Counter framesRendered{0};
  Counter lateFrames{0};
  Counter reconnectAttempts{0};                // player: +1 per reconnection; sender: +1 per escalation
  Counter currentBitrateKbps{0};               // player: received throughput, stored once a second
  std::atomic<std::uint8_t> transportMode{0};  // 0 none, 1 direct QUIC, 2 QUIC relay

  // Written by nothing today; kept so every report carries them.
  alignas(kCacheLine) Counter encoderTargetBitrateKbps{0};
  Counter encodedVideoBitrateKbps{0};
  Counter videoProtectionBitrateKbps{0};
  Counter videoRetransmitBitrateKbps{0};
  Counter transportBackpressureDrops{0};
  Counter32 wireOverheadPct{0};
  Counter32 keyframeIntervalFrames{0};
  Counter32 gopDurationMs{0};
  Counter32 transportPendingSends{0};
  Counter32 transportNextVideoFrameId{noFrameId};
  Counter32 transportLastVideoFrameIdSent{noFrameId};
  Counter32 transportLastKeyframeFrameIdSent{noFrameId};
  Counter32 rttMs{0};
  Counter32 packetLossPct{0};

  // One frame delivered by the video source, `durationUs` after it was asked.
  void recordCapture(std::uint64_t durationUs);
  // A capture attempt that gave no frame.
  void recordCaptureError();
  // One frame from the encoder; raises the peaks (never lowers them).
  void recordEncode(std::uint64_t durationUs, std::uint64_t bytes, bool isKeyframe);
  // The encoder's drop notification.
  void recordEncodeDrop();
  // One video frame handed to the transport.
  void recordSend(std::uint64_t durationUs, std::uint64_t bytes);
  // A captured frame dropped before encoding; the flags name the stages that
  // were backed up (any combination, none included).
  void recordPreEncodeDrop(bool frameSlot, bool sendLoop, bool sender);
  // An encoded frame displaced from the latest-frame slot before it was sent.
  void recordSlotDrop();

  // Closes the current interval and starts the next at the same instant;
  // clears the interval accumulators and peakEncodeUs.
  IntervalSnapshot takeIntervalSnapshot();
  SessionReport makeSessionReport() const;
  // Writes the session report as "qel-session-<seconds>.json" into the
  // temporary directory ($TMPDIR, else the system's), or "-2", "-3" … before
  // ".json" when that name is taken: never over an existing file or through
  // a link planted at the name. Mode 0600. The folder keeps this user's
  // newest kKeptSessionReports reports; older ones are removed. The path
  // written, or why not.
  std::expected<std::filesystem::path, std::error_code> writeSessionReport() const;
  // The same into `directory`.
  std::expected<std::filesystem::path, std::error_code> writeSessionReport(
      const std::filesystem::path& directory) const;

  // Zeroes the session totals; the frame-id trackers, reconnectAttempts, the
  // interval accumulators and both times keep their values.
  void reset();

  platform::WallClock::time_point intervalStart() const {
    const std::lock_guard lock(intervalLock_);
    return intervalStart_;
  }
  platform::WallClock::time_point sessionStartTime() const { return sessionStartTime_; }
  const platform::Clocks& clocks() const { return clocks_; }

 private:
  const platform::Clocks& clocks_;
  mutable std::mutex intervalLock_;
  platform::WallClock::time_point intervalStart_;  // guarded by intervalLock_
  const platform::WallClock::time_point sessionStartTime_;
};

}  // namespace qel::core
