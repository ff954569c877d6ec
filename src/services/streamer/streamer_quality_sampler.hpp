// One quality window per call from a sending session's cumulative counters:
// what changed since the previous call, divided by the time between them
// (at least 1 ms, so two calls in one millisecond never divide by zero).
//
//   StreamerQualitySampler sampler(diagnostics, StreamerQualitySampler::readerOf(sender), 25, std::nullopt);
//   ...
//   if (auto window = sampler.sample(config, sourceFps, viewers, streamerAppVersion())) upload(*window);
//
// Counters come from the session's diagnostics (plain atomic loads) and the
// sender's statistics snapshot (one per reading). A counter that went down
// (a reset) counts 0, never negative. A window that spans a change of the
// encoder's or the source's frame rate would mix two rates, so it is dropped
// and a fresh one starts. The peak encode time is taken from the diagnostics
// and reset in one exchange, so each window's peak is its own.
//
// Windows are measured on the diagnostics' monotonic clock; when to sample
// is the caller's choice (nextSampleDate gives the usual wall-clock grid).
//
// Threads: a plain value owned by one caller; sample() must not run on two
// threads at once. The counters it reads are shared with the encoding and
// sending threads without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/session_diagnostics.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/runtime/clocks.hpp"
#include "services/streamer_quality.hpp"
#include "transport/sender/transport_stats_snapshot.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services {

class StreamerQualitySampler {
 public:
  // Cumulative since the session started.
  struct Counters {
    std::uint64_t captured = 0;
    std::uint64_t encoded = 0;
    std::uint64_t encoderDrops = 0;
    std::uint64_t backpressureSkips = 0;
    std::uint64_t encodeUs = 0;
    std::uint64_t encodedBytes = 0;
    std::uint64_t txBytes = 0;
    std::uint64_t retransmitBytes = 0;
    std::uint64_t protectionBytes = 0;
    std::uint64_t naks = 0;
    std::uint64_t relayReconnects = 0;

    friend bool operator==(const Counters&, const Counters&) = default;
  };

  // The sender's side of one reading: its statistics snapshot and its
  // transport's relay reconnects.
  struct SenderReading {
    transport::TransportStatsSnapshot stats;
    std::uint64_t relayReconnects = 0;
  };
  using SenderReader = std::function<SenderReading()>;

  // Reads `sender`'s transportStats and its transport's relayReconnects.
  static SenderReader readerOf(std::shared_ptr<transport::HybridStreamSender> sender);

  // Takes the first reading now; the first window starts here, and its peak
  // too. A source rate counts only when it is finite and above 0.
  StreamerQualitySampler(std::shared_ptr<core::SessionDiagnostics> diagnostics, SenderReader readSender,
                         double targetFps, std::optional<double> sourceFps);

  // The window since the previous call (or creation), or none when the
  // frame rates changed since then (`config.frameRate` as the target). The
  // signal describes `config`, the sender's carrier, this system and
  // `appVersion`; "source_fps" is left out without a usable source rate.
  std::optional<StreamerQualityWindow> sample(const core::VideoEncoderConfig& config, std::optional<double> sourceFps,
                                              std::int64_t viewers, std::optional<std::string> appVersion);

  // The first instant strictly after `after` whose seconds since the epoch
  // are 5 more than a multiple of 10 (…:05, …:15, …:25).
  static platform::WallClock::time_point nextSampleDate(platform::WallClock::time_point after);

 private:
  struct FrameRates {
    double target = 0;
    std::optional<double> source;
  };

  std::pair<Counters, std::string> readCounters() const;

  std::shared_ptr<core::SessionDiagnostics> diagnostics_;
  SenderReader readSender_;
  Counters previous_;
  platform::MonotonicClock::time_point previousAt_;
  FrameRates frameRates_;
  bool frameRatesChanged_ = false;
};

}  // namespace qel::services
