/*
 * Turns running totals into figures for one stretch of time by subtracting the previous reading
 * from the current one. The constructor stores the first reading as the baseline. Each sample()
 * then reads the diagnostics and the sender again, builds the window from the differences and
 * makes the new reading the next baseline, even when it returns no window. The separate grid
 * function uses none of this state and only works out when a caller may want to sample next.
 */
#include "services/streamer/streamer_quality_sampler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "platform/data/wire_enum.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services {

namespace streamer_quality_sampler {

// Refusing NaN matters beyond the metric itself: NaN differs from itself, so a stored NaN rate
// would look like a rate change on each call and no window would ever come out.
std::optional<double> usableSourceRate(std::optional<double> rate) {
  if (rate && std::isfinite(*rate) && *rate > 0) return rate;
  return std::nullopt;
}

// Counters only grow; one that went down was reset and counts nothing.
double delta(std::uint64_t now, std::uint64_t before) { return now >= before ? static_cast<double>(now - before) : 0; }

}  // namespace streamer_quality_sampler

using streamer_quality_sampler::delta;
using streamer_quality_sampler::usableSourceRate;

// The returned closure owns a share of the sender, so the sender lives at least as long as the
// sampler that holds the closure.
StreamerQualitySampler::SenderReader StreamerQualitySampler::readerOf(
    std::shared_ptr<transport::HybridStreamSender> sender) {
  return [sender = std::move(sender)] {
    // The count is signed here and unsigned in the reading. Without the clamp, -1 would turn into
    // 18446744073709551615 and the next difference would be nonsense.
    const std::int64_t reconnects = sender->transport()->relayReconnects();
    return SenderReading{sender->transportStats(), static_cast<std::uint64_t>(std::max<std::int64_t>(reconnects, 0))};
  };
}

// The initialisers depend on the order in which the members are declared: readCounters() uses
// diagnostics_ and readSender_, so both must stay declared before previous_.
StreamerQualitySampler::StreamerQualitySampler(std::shared_ptr<core::SessionDiagnostics> diagnostics,
                                               SenderReader readSender, double targetFps,
                                               std::optional<double> sourceFps)
    : diagnostics_(std::move(diagnostics)),
      readSender_(std::move(readSender)),
      previous_(readCounters().first),
      previousAt_(diagnostics_->clocks().monotonicNow()),
      frameRates_{targetFps, usableSourceRate(sourceFps)} {
  // Discards any peak recorded before the baseline, which would otherwise show up in the first
  // window.
  diagnostics_->qualityPeakEncodeUs.exchange(0, std::memory_order_relaxed);
}

// The relaxed loads are independent of each other, so a frame finishing during the reading may be
// counted now and its bytes only in the next window. Nothing is lost, because the next difference
// picks it up.
std::pair<StreamerQualitySampler::Counters, std::string> StreamerQualitySampler::readCounters() const {
  const auto load = [](const core::SessionDiagnostics::Counter& counter) {
    return counter.load(std::memory_order_relaxed);
  };
  SenderReading sender = readSender_();
  const core::SessionDiagnostics& d = *diagnostics_;
  Counters counters{
      .captured = load(d.framesCaptured),
      .encoded = load(d.framesEncoded),
      .encoderDrops = load(d.encodeDrops),
      .backpressureSkips = load(d.preEncodeBackpressureDrops),
      .encodeUs = load(d.encodeUsTotal),
      .encodedBytes = load(d.encodeBytesTotal),
      .txBytes = sender.stats.bytesSent,
      .retransmitBytes = sender.stats.videoRetransmitBytesSent,
      .protectionBytes = sender.stats.videoProtectionBytesSent,
      .naks = sender.stats.videoNAKsReceived,
      .relayReconnects = sender.relayReconnects,
  };
  // The carrier is a label, not a total, so it travels beside the counters and takes no part in
  // the subtraction.
  return {counters, std::move(sender.stats.transportCarrier)};
}

std::optional<StreamerQualityWindow> StreamerQualitySampler::sample(const core::VideoEncoderConfig& config,
                                                                    std::optional<double> sourceFps,
                                                                    std::int64_t viewers,
                                                                    std::optional<std::string> appVersion) {
  const FrameRates rates{config.frameRate, usableSourceRate(sourceFps)};
  if (rates.target != frameRates_.target || rates.source != frameRates_.source) {
    frameRates_ = rates;
    frameRatesChanged_ = true;
  }
  const auto now = diagnostics_->clocks().monotonicNow();
  auto [current, carrier] = readCounters();
  // Taken even when the window is about to be dropped, so that a peak from the mixed stretch
  // cannot leak into the next window.
  const std::uint64_t peakUs = diagnostics_->qualityPeakEncodeUs.exchange(0, std::memory_order_relaxed);

  std::optional<StreamerQualityWindow> window;
  if (!frameRatesChanged_) {
    // Milliseconds as a fraction. With t = 10000, 250 more frames give 250 * 1000 / 10000 = 25
    // fps.
    const double t = std::max(std::chrono::duration<double, std::milli>(now - previousAt_).count(), 1.0);
    const Counters& before = previous_;
    const double encoded = delta(current.encoded, before.encoded);
    window.emplace();
    auto& metrics = window->metrics;
    metrics["window_ms"] = t;
    metrics["capture_fps"] = delta(current.captured, before.captured) * 1000 / t;
    metrics["encoded_fps"] = encoded * 1000 / t;
    metrics["encoder_drops"] = delta(current.encoderDrops, before.encoderDrops);
    metrics["backpressure_skips"] = delta(current.backpressureSkips, before.backpressureSkips);
    // Bits per millisecond equal kilobits per second, so no further factor is needed: 1250000
    // bytes in 10000 ms give 1000 kbps.
    metrics["encoded_kbps"] = delta(current.encodedBytes, before.encodedBytes) * 8 / t;
    metrics["tx_kbps"] = delta(current.txBytes, before.txBytes) * 8 / t;
    metrics["rtx_kbps"] = delta(current.retransmitBytes, before.retransmitBytes) * 8 / t;
    metrics["protection_kbps"] = delta(current.protectionBytes, before.protectionBytes) * 8 / t;
    metrics["naks_received"] = delta(current.naks, before.naks);
    metrics["relay_reconnects"] = delta(current.relayReconnects, before.relayReconnects);
    // Without an encoded frame the average would divide by zero, so both encode times are left out
    // rather than reported as 0. For 250 frames taking 500000 us in total, the average is 2 ms.
    if (encoded > 0) {
      metrics["encode_avg_ms"] = delta(current.encodeUs, before.encodeUs) / encoded / 1000;
      metrics["encode_max_ms"] = static_cast<double>(peakUs) / 1000;
    }
    metrics["target_fps"] = config.frameRate;
    metrics["target_kbps"] = static_cast<double>(config.bitrate) / 1000;
    metrics["viewers"] = static_cast<double>(viewers);
    if (rates.source) metrics["source_fps"] = *rates.source;
    window->signal = {
        .codec = std::string(platform::toWire(config.codec)),
        .width = config.width,
        .height = config.height,
        .fps = config.frameRate,
        .bitDepth = core::rawValue(config.bitDepth),
        .chroma = std::string(platform::toWire(config.chromaSubsampling)),
        .transfer = std::string(platform::toWire(config.transferFunction)),
        .transport = std::move(carrier),
        .client = std::string(kStreamerQualityClient),
        .appVersion = std::move(appVersion),
    };
  }
  // Runs for dropped windows too: the next window then starts after the rate change and holds a
  // single rate.
  previous_ = current;
  previousAt_ = now;
  frameRatesChanged_ = false;
  return window;
}

platform::WallClock::time_point StreamerQualitySampler::nextSampleDate(platform::WallClock::time_point after) {
  using std::chrono::seconds;
  // Shifting by 5 s turns the :05 grid into plain multiples of 10. From 12 s: 7 floors to step 0,
  // the next step is 10, and shifting back gives 15. From exactly 15 s the result is 25, because
  // one step is always added.
  const auto sinceOffset = after.time_since_epoch() - seconds(5);
  const auto gridSteps = std::chrono::floor<std::chrono::duration<std::int64_t, std::ratio<10>>>(sinceOffset);
  return platform::WallClock::time_point(std::chrono::duration_cast<platform::WallClock::duration>(
      gridSteps + std::chrono::duration<std::int64_t, std::ratio<10>>(1) + seconds(5)));
}

}  // namespace qel::services
