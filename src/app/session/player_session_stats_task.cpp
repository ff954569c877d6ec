// The statistics task: ten times a second, on the main loop, it samples the
// playback machinery through its locks and snapshots and publishes what the
// window shows: whether video plays, the audio meters, the timecode's
// expiry and, once a second, the playback diagnostics and the picture
// watchdog's sample (a stalled picture asks for a keyframe, then reconnects
// to the relay). A run belongs to one pipeline: it ends when cancelled,
// when the session's owner is gone, or on its first step after a new
// pipeline started (which starts its own run). The session gathers the
// step; its host applies it to the published state.
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/guarded.hpp"
#include "app/base/player_playback_diagnostics.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "app/session/player_stats_sample.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/video_road/player_video_state.hpp"
#include "core/diagnostic_report.hpp"
#include "core/session_diagnostics.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/player_video_decoder.hpp"
#include "media/receiver_audio_meter.hpp"
#include "media/video_presenter.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {

namespace {

constexpr auto kStatsInterval = std::chrono::milliseconds(100);
// A frame presented within the last 2 s counts as playing.
constexpr std::uint64_t kPresentingWindowNs = 2'000'000'001;
constexpr std::int64_t kStatsTicksPerSecond = 10;

std::uint64_t statsUptimeNs(const platform::Clocks& clocks) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks.monotonicNow().time_since_epoch()).count());
}

asio::awaitable<bool> statsTaskCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

double statsUptimeSeconds(const platform::Clocks& clocks) {
  return std::chrono::duration<double>(clocks.monotonicNow().time_since_epoch()).count();
}

ReceiverStatistics relayReceiverStatistics(const transport::QUICRelayReceiver& receiver) {
  return {.throughputMbps = receiver.throughputMbps(),
          .carrierLabel = receiver.transportCarrier(),
          .pathMetrics = receiver.receiverPathMetrics(),
          .trace = receiver.nativeReceiverTraceSnapshot()};
}

std::map<std::string, std::uint64_t> labelledReconnectReasons(const transport::QUICRelayReceiver& receiver) {
  std::map<transport::ProgrammeReconnectReason, std::uint64_t> counts;
  for (const auto& [reason, count] : receiver.reconnectReasons()) counts[reason] = count < 0 ? 0 : count;
  std::map<std::string, std::uint64_t> labelled;
  for (const auto& [label, count] : reconnectReasonLabel(counts)) labelled[label] = saturatingAdd(labelled[label], count);
  return labelled;
}

// The playback statistics as one public log line.
void logStatisticsSummary(const PlayerPlaybackDiagnostics& stats) {
  const auto lines = stats.summaryText();
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += " | ";
    text += line;
  }
  platform::logger("qel.app.playback")->info("{}", text);
}

asio::awaitable<void> runStatsLoop(std::weak_ptr<PlayerSession> weakSelf, platform::RunLoop& loop,
                                   std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  std::int64_t tick = 0;
  std::int64_t second = 0;
  for (;;) {
    if (co_await statsTaskCancelled()) co_return;
    try {
      auto wait = platform::sleepFor(loop, kStatsInterval);
      co_await std::move(wait);
    } catch (const std::system_error&) {
      // Cancelled while asleep: the step still runs once, then the loop ends.
    }
    auto step = PlayerSession::runStatsStep(weakSelf, generation, attempt, tick, second);
    if (!co_await std::move(step)) co_return;
  }
}

}  // namespace

bool isPresentingAt(std::uint64_t lastPresentedAtNs, std::uint64_t nowNs) {
  if (lastPresentedAtNs == 0) return false;
  if (lastPresentedAtNs >= nowNs) return true;
  return nowNs - lastPresentedAtNs < kPresentingWindowNs;
}

StatsSecondSample sampleStatsTransport(PlayerSession& owner) {
  StatsSecondSample sample;
  const auto& session = owner.state();
  if (const auto& relay = session.quicRelayReceiver) {
    sample.transport = relayTransportSample(relayReceiverStatistics(*relay));
    sample.reconnectReasons = labelledReconnectReasons(*relay);
  } else if (const auto& colour = session.colourStreamReceiver) {
    // The stall rule first, so that the route read below is the one that
    // results from it.
    colour->checkDirectVideoStall();
    const ReceiverStatistics statistics{.throughputMbps = colour->throughputMbps(),
                                        .carrierLabel = colour->activeTransportLabel(),
                                        .pathMetrics = colour->receiverPathMetrics(),
                                        .trace = colour->nativeReceiverTraceSnapshot()};
    sample.transport = modeTransportSample(StatsReceiverKind::colour, colour->mode(), statistics);
    const auto traced = sample.transport.trace ? sample.transport.trace->keyframeRequestsSent : 0;
    sample.colourKeyframeRequests = saturatingAdd(traced, colour->directKeyframeRequestCount());
  }
  return sample;
}

// The picture watchdog's sample, taken under the video lock; what it asks
// for is done after the lock is released: a keyframe through the decoder
// recovery's request, a reconnect through the relay receiver's stall check
// (which looks again, on its own loop, that nothing moved).
void PlayerSession::samplePictureWatchdog(std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  const auto receiver = state().quicRelayReceiver;
  if (!receiver || !isActiveConnectionAttempt(attempt) || !host_.isCurrentPipelineAttempt(generation, attempt)) return;
  const auto traffic = receiver->programmeRelayTraffic();
  const auto counters = links_.video.diagnostics();
  const std::uint64_t decoded = counters ? counters->framesDecoded.load(std::memory_order_relaxed) : 0;
  const double now = statsUptimeSeconds(*links_.runtime.clocks);
  const auto presented = links_.video.presenter().counters().playoutPresentedFrames;
  const auto orders =
      links_.video.state().with([&](PlayerVideoState& video) -> std::optional<PlayerPictureWatchdog::Orders> {
        if (video.pipelineGeneration != generation) return std::nullopt;
        return video.pictureWatchdog.sample(presented, decoded, traffic, now);
      });
  if (!orders) return;
  const auto log = platform::logger("qel.app.playback");
  if (orders->requestKeyframe) {
    log->info("Picture stalled: asking the sender for a keyframe");
    links_.video.sendDecodeRecoveryKeyframeRequest("picture_stall");
  }
  if (const auto& reconnect = orders->reconnect) {
    log->warn("Picture watchdog: {}, checking the relay connection", platform::toWire(reconnect->reason));
    receiver->checkProgrammeTraffic(reconnect->reason, reconnect->baseline, false);
  }
}

void PlayerSession::startStatsTask(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  auto operation = [weakSelf = self_, loop = links_.runtime.mainLoop, generation, attempt]() {
    return runStatsLoop(weakSelf, *loop, generation, attempt);
  };
  // An earlier run is let go, not cancelled: it ends on its next step.
  state().statsTask = launchIsolatedTask(*links_.runtime.mainLoop, std::move(operation));
}

asio::awaitable<bool> PlayerSession::runStatsStep(std::weak_ptr<PlayerSession> weakSelf, std::uint64_t generation,
                                                  std::optional<platform::Uuid> attempt, std::int64_t& tick,
                                                  std::int64_t& second) {
  auto self = weakSelf.lock();
  if (!self) co_return false;
  const auto* clocks = self->links_.runtime.clocks;
  auto& road = self->links_.video;
  // A new pipeline starts its own run.
  if (road.state().with([](const PlayerVideoState& video) { return video.pipelineGeneration; }) != generation)
    co_return false;
  ++tick;

  StatsStepResult step;
  // The presenter's stamp is read before the clock, and both come from the
  // runtime's clocks, so no stamp is later than this now.
  const auto lastPresentedAtNs = road.presenter().lastPresentedAtNs(generation, attempt);
  step.presenting = isPresentingAt(lastPresentedAtNs, statsUptimeNs(*clocks));

  // Read by the audio road outside its lock: the meter takes its own.
  if (auto reading = self->links_.audio.readMeter())
    step.meter = StatsMeterReading{.levels = std::move(reading->levels),
                                   .truePeaks = std::move(reading->truePeaks),
                                   .lufsM = reading->lufsM,
                                   .lufsS = reading->lufsS,
                                   .phase = reading->phase,
                                   .revision = reading->revision,
                                   .sequence = reading->sequence};

  const bool onceASecond = tick % kStatsTicksPerSecond == 0;
  if (onceASecond) {
    const auto diagnostics = road.diagnostics();
    const auto rendered = self->host_.presentedFrameTotal();
    auto sample = sampleStatsTransport(*self);
    // The receiver's counters restart with its connections; the totals shown
    // do not go down.
    if (sample.transport.trace)
      sample.transport.trace = self->state().receiverTraceTotals.totals(*sample.transport.trace);
    self->samplePictureWatchdog(generation, attempt);
    if (diagnostics) {
      diagnostics->framesRendered.store(rendered, std::memory_order_relaxed);
      diagnostics->currentBitrateKbps.store(sample.transport.bitrateKbps(), std::memory_order_relaxed);
      diagnostics->transportMode.store(sample.transport.modeCode(), std::memory_order_relaxed);
      sample.report = std::make_shared<const core::DiagnosticReport>(
          core::makeDiagnosticReport(*diagnostics, sample.transport.pathMetrics, clocks->wallNow()));
    }
    // A decoder in recovery, or a queue waiting for a keyframe, is not asked:
    // its session is about to be replaced. One of an older pipeline still is.
    const bool queueWaits = road.decodeQueue()->snapshot().waitingForKeyframe;
    auto [decoder, ask] = road.state().with([&](const PlayerVideoState& video) {
      const bool busy = video.pipelineGeneration == generation && (video.decodeRecovery.waitingForKeyframe || queueWaits);
      return std::pair{video.decoder, !busy};
    });
    if (decoder && ask) {
      self.reset();  // the query runs on the decoder's queue; nothing is held across it
      try {
        auto query = decoder->runtimeDiagnostics();
        sample.decoder = co_await std::move(query);
        sample.decoderAsked = true;
      } catch (const std::exception&) {
        // Cancelled while asking: the step goes on without the decoder's view.
      }
      decoder.reset();
      self = weakSelf.lock();
      if (!self) co_return false;
    }
    step.second = std::move(sample);
  }

  self->host_.applyStatsStep(generation, attempt, step);

  if (onceASecond) {
    const bool first = second == 0;
    ++second;
    if (first || second % 10 == 0) logStatisticsSummary(self->host_.published().playbackStats.value());
  }
  co_return true;
}

}  // namespace qel::app
