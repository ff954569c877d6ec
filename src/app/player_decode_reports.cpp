#include "app/player_decode_reports.hpp"

#include <string>
#include <utility>

#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "core/qel_bench_trace_sink.hpp"
#include "platform/runtime/log.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {

void PlayerDecodeReports::sendKeyframeRequest(const std::string& reason) {
  auto& state = model_.mainState();
  if (state.requestKeyframeForDecodeRecovery) state.requestKeyframeForDecodeRecovery();
  if (state.benchTraceSink)
    state.benchTraceSink->record("keyframe_requested", {{"reason", reason}, {"path", "decode_recovery"}});
}

void PlayerDecodeReports::evaluateUndecodableStream(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                    codecs::DecoderCodec codec, bool sessionCreationFailed) {
  if (codec != codecs::DecoderCodec::av1 || !sessionCreationFailed) {
    reportUndecodableChroma(generation, attempt);
    return;
  }
  if (!model_.isCurrentPipelineAttempt(generation, attempt)) return;
  const auto advertised =
      model_.videoRoad().state().with([](PlayerVideoState& video) { return video.playbackVideoCodec.advertised; });
  if (advertised == codecs::DecoderCodec::av1) reportAV1Unsupported();
}

void PlayerDecodeReports::reportAV1Unsupported() {
  auto& published = model_.published();
  auto& notice = published.undecodableStreamMessage;
  const std::string text(transport::NativePlaybackVideoCodec::unsupportedAV1Message);
  if (notice.value() == text) return;
  notice.set(text);
  if (!model_.session().state().room || !model_.publishCodecCapabilities) return;
  const auto roomType = published.roomType.value();
  const std::int64_t bitDepth = published.streamBitDepth.value().value_or(8);
  launchIsolatedTask(*model_.runtime().mainLoop,
                     [weakSelf = model_.weak_from_this(), roomType, bitDepth]() -> asio::awaitable<void> {
                       const auto self = weakSelf.lock();
                       if (!self || !self->publishCodecCapabilities) co_return;
                       try {
                         auto publication = self->publishCodecCapabilities(roomType, bitDepth);
                         co_await std::move(publication);
                       } catch (const std::exception&) {
                         // The room learns the capabilities with the next announcement.
                       }
                     });
}

void PlayerDecodeReports::reportUndecodableChroma(std::uint64_t generation,
                                                  const std::optional<platform::Uuid>& attempt) {
  if (!model_.isCurrentPipelineAttempt(generation, attempt)) return;
  auto& state = model_.published();
  if (state.isPlaying.value() || state.undecodableStreamMessage.value()) return;
  std::string description;
  const auto append = [&](const std::string& item) {
    if (!description.empty()) description += ' ';
    description += item;
  };
  if (const auto& name = state.streamCodecName.value()) append(*name);
  if (const auto& chroma = state.streamChroma.value()) append(*chroma);
  if (const auto depth = state.streamBitDepth.value()) append(std::to_string(*depth) + "-bit");
  if (description.empty()) description = "this stream";
  state.undecodableStreamMessage.set("This device can't decode " + description +
                                     ". Ask the host to set Chroma to 4:2:0 in QEL Streamer, then rejoin.");
}

void PlayerDecodeReports::reportDecodeError(const std::optional<platform::Uuid>& attempt,
                                            const std::string& description) {
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  auto& published = model_.published();
  auto stats = published.playbackStats.value();
  stats.lastError = description;
  published.playbackStats.set(std::move(stats));
  platform::logger("qel.app.playback")->error("{}", description);
}

}  // namespace qel::app
