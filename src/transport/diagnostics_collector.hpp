// Figures about one hybrid transport connection: when its quality monitoring
// last started, the path's round trip and loss, and the bytes moved over the
// direct path and the relay together. The transport makes one and hands it to
// its quality monitor, which writes it; senders and receivers only pass it on.
//
// The parts are shared, not copied: every holder sees the same values.
//
// Threads: the quality monitor writes on the main loop; every field may be
// read from any thread (atomics; the connection time under its own mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/clocks.hpp"

namespace qel::transport {

class DiagnosticsCollector {
 public:
  class SessionInfo {
   public:
    // When quality monitoring of the connection last started (wall clock).
    std::optional<platform::WallClock::time_point> connectionTime() const;
    void setConnectionTime(std::optional<platform::WallClock::time_point> time);

   private:
    mutable std::mutex mutex_;
    std::optional<platform::WallClock::time_point> connectionTime_;  // guarded by mutex_
  };

  struct TransportInfo {
    std::atomic<double> rttMs{0};
    std::atomic<double> packetLossPercent{0};
  };

  struct ThroughputInfo {
    std::atomic<std::uint64_t> bytesTransferred{0};

    // Raises the count to `total` when that is larger; it never decreases.
    void raiseTo(std::uint64_t total);
  };

  struct DiagnosticsSnapshot {
    const std::shared_ptr<SessionInfo> session = std::make_shared<SessionInfo>();
    const std::shared_ptr<TransportInfo> transport = std::make_shared<TransportInfo>();
    const std::shared_ptr<ThroughputInfo> throughput = std::make_shared<ThroughputInfo>();
  };

  const DiagnosticsSnapshot& diagnostics() const { return diagnostics_; }

  void addBytesTransferred(std::uint64_t count);

 private:
  DiagnosticsSnapshot diagnostics_;
};

}  // namespace qel::transport
