// The main-loop half of each statistics step: the presenting flag, the
// undecodable-stream notice, the timecode expiry and the audio meters every
// tick; once a second the diagnostic report, the playback diagnostics
// rebuilt from their sources, the bench sample, the tier label and the
// output statistics.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "app/automation/player_automation.hpp"
#include "app/base/is_current_revision.hpp"
#include "app/player_statistics_step.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/video_road/player_video_road.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "core/diagnostic_report.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "media/display_link_provider.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {

namespace {

// Copies a finished measuring step into the published state, provided it still belongs to the
// running attempt and pipeline. applyStatsStep does the work of each tick and calls
// applyStatistics just when the step carries a second's sample with a report. applyStatistics
// gathers counters from the decode queue, the playout buffer, the presenter and the receiver's
// trace into one statistics value. That same value goes to the published state and to the bench
// trace, so the two agree.
constexpr std::string_view kSignalSeparator = " \u00B7 ";

// The receiver's counters under the trace's names, one to one.
core::QELBenchReceiverMetrics benchReceiverMetrics(const transport::NativeReceiverTraceSnapshot& trace) {
  // Designated initialisers have to follow the order in which the struct declares its fields, so a
  // new counter goes in at its declared place.
  return {.partial_frames = trace.partialFrames,
          .stale_video_frames_dropped = trace.stalePartialFramesDropped,
          .keyframe_requests_sent = trace.keyframeRequestsSent,
          .receiver_keyframe_waits = trace.receiverKeyframeWaits,
          .receiver_keyframe_wait_frames = trace.receiverKeyframeWaitFrames,
          .receiver_keyframe_recoveries = trace.receiverKeyframeRecoveries,
          .frames_dropped_waiting_for_keyframe = trace.framesDroppedWaitingForKeyframe,
          .waiting_for_keyframe = trace.waitingForKeyframe,
          .fec_parity_received = trace.videoFECParityPacketsReceived,
          .fec_chunks_recovered = trace.videoFECRecoveredChunks,
          .fec_frames_recovered = trace.videoFECRecoveredFrames,
          .reordered_video_frames = trace.videoFramesReordered,
          .video_reorder_timeouts = trace.videoReorderTimeouts,
          .pending_reordered_frames = trace.pendingReorderedFrames};
}

// Joins what is known and leaves out the rest. An editorial room without a tier label, at
// "1920x1080", "25" and "HEVC", reads "editorial · 1920x1080 · 25 · HEVC".
std::string playbackSignalLine(const PlayerPublishedState& state, const std::optional<std::string>& tierLabel) {
  std::vector<std::string> items;
  if (const auto type = state.roomType.value())
    items.emplace_back(*type == core::SessionType::colour ? "colour" : "editorial");
  // Pointers to the optionals, so absent items are passed over and no string is copied until it is
  // needed.
  for (const auto* item : {&tierLabel, &state.streamResolution.value(), &state.streamFPS.value(),
                           &state.streamCodecName.value()}) {
    if (*item) items.push_back(**item);
  }
  std::string line;
  for (const auto& item : items) {
    if (!line.empty()) line += kSignalSeparator;
    line += item;
  }
  return line;
}

}  // namespace

// The measurements were taken earlier, so the whole step is refused if the session's attempt or
// the pipeline has changed since; otherwise old figures would appear under a new join.
void applyStatsStep(PlayerViewModel& model, std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                    const StatsStepResult& step) {
  if (!model.session().isActiveConnectionAttempt(attempt) || !model.isCurrentPipelineAttempt(generation, attempt)) return;
  auto& state = model.published();
  auto& main = model.mainState();
  // Written on a change rather than on each tick.
  if (state.isPlaying.value() != step.presenting) state.isPlaying.set(step.presenting);

  // Pictures on screen disprove a notice that the stream cannot be decoded,
  // except the AV1 one: only the decoder saying it decodes AV1 clears it.
  if (step.presenting && state.undecodableStreamMessage.value()) {
    // The notice is recognised by its text, so it has to stay the very constant that
    // reportAV1Unsupported sets.
    const bool isAV1Notice =
        *state.undecodableStreamMessage.value() == transport::NativePlaybackVideoCodec::unsupportedAV1Message;
    // The decoder's answer comes with a second's sample. On the ticks between, an AV1 notice stays
    // up even while pictures show.
    const bool decodesAV1 = step.second && step.second->decoder && step.second->decoder->codec == codecs::DecoderCodec::av1;
    if (!isAV1Notice || decodesAV1) state.undecodableStreamMessage.set(std::nullopt);
  }

  // The deadline is read against the continuous clock, so whoever sets timecodeExpiry has to take
  // it from the same clock.
  if (main.timecodeExpiry && model.runtime().clocks->continuousNow() >= *main.timecodeExpiry)
    state.currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));  // its observer clears the expiry

  if (step.meter) {
    const auto& meter = *step.meter;
    // The meter reading carries its own revision: one measured before the audio pipeline or its
    // configuration changed is dropped, though the rest of the step is good.
    const bool current = isCurrentRevision(meter.revision, generation, attempt, model.audioRoad().state(),
                                           &PlayerAudioState::audioPipelineGeneration,
                                           &PlayerAudioState::audioPipelineAttemptID,
                                           &PlayerAudioState::audioConfigurationRevision);
    // The gate is asked after the revision check, so a stale reading does not reach it. The five
    // meter values are published together or not at all.
    if (current && main.audioMeterPublicationGate.admit({meter.revision, meter.sequence})) {
      state.audioLevels.set(meter.levels);
      state.audioTruePeaks.set(meter.truePeaks);
      state.lufsM.set(meter.lufsM);
      state.lufsS.set(meter.lufsS);
      state.phaseCorrelation.set(meter.phase);
    }
  }

  if (step.second && step.second->report) applyStatistics(model, *step.second);
}

// Needs a sample with a report: it is dereferenced without a test, and applyStatsStep makes sure
// of it.
void applyStatistics(PlayerViewModel& model, const StatsSecondSample& sample) {
  auto& state = model.published();
  auto& main = model.mainState();
  const auto& report = *sample.report;
  state.diagnosticReport.set(sample.report);

  auto& queue = model.videoDecodeQueue();
  const auto queueSnapshot = queue.snapshot();
  const auto queueDrops = queue.dropCounts();
  struct VideoCounts {
    std::uint64_t nextFrameNumber;
    std::shared_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  };
  // Copies the number and the buffer's shared pointer under the lock and reads the buffer
  // afterwards. The pointer keeps the buffer alive even if the pipeline lets go of it meanwhile.
  const auto video = model.videoRoad().state().with([](const PlayerVideoState& v) {
    return VideoCounts{v.nextFrameNumber, v.playoutBuffer};
  });
  const auto presented = model.videoRoad().presenter().counters();
  // Saturating: anything that resets the queue's counters after the join
  // must not turn these into enormous numbers.
  const auto queueDropsSinceJoin = saturatingSubtract(queueDrops.pressure, main.queueDropsAtJoin.queue);
  // With 40 such drops at the join, 55 now gives 15; a counter reset to 3 gives 0.
  const auto keyframeWaitDropsSinceJoin = saturatingSubtract(queueDrops.keyframeWait, main.queueDropsAtJoin.keyframeWait);
  const auto playout = video.playoutBuffer ? video.playoutBuffer->counters() : media::VideoPlayoutBuffer::Counters{};
  const auto& trace = sample.transport.trace;

  // Starts from the published value, so what is not rewritten here survives, such as the last
  // error set by reportDecodeError.
  auto stats = state.playbackStats.value();
  stats.received = video.nextFrameNumber;
  stats.decoded = report.framesDecoded;
  stats.rendered = report.framesRendered;
  stats.drops.incompleteRelay = trace ? trace->stalePartialFramesDropped : 0;
  // One figure from three places that lose frames while waiting: the receiver, the report's slot
  // drops and the decode queue. Counts of 5, 2 and 3 show as 10.
  stats.drops.keyframeWait = saturatingAdd(saturatingAdd(trace ? trace->framesDroppedWaitingForKeyframe : 0,
                                                         report.slotDrops),
                                           keyframeWaitDropsSinceJoin);
  stats.drops.decodeQueue = queueDropsSinceJoin;
  stats.drops.decodeError = report.decodeErrors;
  stats.drops.playoutLate = playout.late;
  stats.drops.playoutEvicted = playout.evicted;
  // A colour receiver's own count wins; without it the trace's is used, and without a trace zero.
  stats.keyframeRequests = sample.colourKeyframeRequests ? *sample.colourKeyframeRequests
                                                         : (trace ? trace->keyframeRequestsSent : 0);
  // A sample without reasons leaves the earlier ones standing.
  if (sample.reconnectReasons) stats.reconnectReasons = *sample.reconnectReasons;
  // A second in which the decoder was not asked clears the field rather than repeating an old
  // answer.
  stats.decodedVideo = sample.decoderAsked ? sample.decoder : std::nullopt;
  const auto& link = main.displayLink;
  stats.displayHz = displayRefreshHz(presented.displayLinkTicks, link ? std::optional(link->refreshRate()) : std::nullopt);
  stats.signal = playbackSignalLine(state, sample.transport.tierLabel);
  state.playbackStats.set(stats);

  if (main.benchTraceSink) {
    // The trace gets the queue's pressure drops and keyframe waits as one sum, 4 and 3 as 7, while
    // the statistics above keep them under separate headings.
    const auto fields = benchDiagnosticFields({
        .connectionState = state.connectionState.value().description(),
        .transport = sample.transport,
        .stats = &stats,
        .displayLinkTicks = presented.displayLinkTicks,
        .playoutPresentedFrames = presented.playoutPresentedFrames,
        .playoutBufferDepth = video.playoutBuffer ? video.playoutBuffer->bufferedFrameCount() : 0,
        .decodeQueueDepth = queueSnapshot.pendingFrames,
        .decodeQueueDropsSinceJoin = saturatingAdd(queueDropsSinceJoin, keyframeWaitDropsSinceJoin),
        .decodeQueueRecoveries = queueSnapshot.pressureRecoveries,
        .lastEnqueuedPTSUs = presented.lastEnqueuedPTSUs,
    });
    // Left empty without a trace, so that missing counters are not recorded as zeros.
    const auto receiver = trace ? std::optional(benchReceiverMetrics(*trace)) : std::nullopt;
    main.benchTraceSink->recordDiagnostic(report, model.automation().benchSelectedMedia(), fields, receiver);
  }

  // The visible label also takes in the relay place noted at the join; the signal line above uses
  // the bare tier label.
  state.transportTierLabel.set(displayedTierLabel(sample.transport.tierLabel, main.relayPlace));
  model.outputs().refreshDeckLinkOutputStats();
  model.outputs().refreshOutputTestStats();
  model.outputs().refreshNDIConnectionCount();
}

}  // namespace qel::app
