/*
 * Binds a running stream to its service session by building hooks from the feeds and handing them
 * to the session's start(). Tokens travel from the session's loop to the transport's main loop;
 * quality windows are pulled by the session, and the hook reads the feeds afresh for each one. The
 * feeds watch the orchestrator weakly but own the sender, so the quality hook keeps the sender
 * alive for as long as the hook exists.
 */
#include "services/streamer/streamer_service_tasks.hpp"

#include <string>
#include <utility>

#include "services/streamer/sending_road.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/streamer_quality_sampler.hpp"
#include "services/streamer_quality.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {

namespace {

// The transport keeps its credentials on its main loop.
std::function<void(const std::string&)> tokenInto(const std::shared_ptr<transport::HybridP2PTransport>& transport) {
  // Neither the hook nor a queued post keeps the transport alive, and a token that arrives after
  // it is gone is dropped. The loop is a raw pointer used before the transport is locked, so it
  // must outlive the hook.
  return [weak = std::weak_ptr(transport), loop = &transport->mainLoop()](const std::string& token) {
    loop->post([weak, token] {
      if (const auto strong = weak.lock()) strong->updateRelayPublisherToken(token);
    });
  };
}

std::function<std::optional<StreamerQualityWindow>()> qualityOf(const StreamerServiceFeeds& feeds) {
  // These first readings seed the sampler and happen on the thread that constructs the tasks;
  // later ones happen inside the hook.
  const auto config = feeds.config();
  const auto sourceFps = feeds.sourceFps ? feeds.sourceFps() : std::nullopt;
  auto sampler = std::make_shared<StreamerQualitySampler>(
      feeds.diagnostics, StreamerQualitySampler::readerOf(feeds.sender), config.frameRate, sourceFps);
  return [sampler, feeds]() -> std::optional<StreamerQualityWindow> {
    const auto viewers = static_cast<std::int64_t>(feeds.sender->viewerParticipants().size());
    return sampler->sample(feeds.config(), feeds.sourceFps ? feeds.sourceFps() : std::nullopt, viewers,
                           streamerAppVersion());
  };
}

}  // namespace

StreamerServiceFeeds serviceFeedsOf(const SendingRoad& road) {
  const auto& orchestrator = road.orchestrator();
  return StreamerServiceFeeds{
      .sender = road.sender(),
      .diagnostics = orchestrator->diagnostics(),
      .config =
          [weak = std::weak_ptr(orchestrator), fallback = road.source().videoConfig] {
            // With the orchestrator gone, or no video pipeline in it, the configuration the source
            // was opened with is reported instead.
            const auto running = weak.lock();
            const auto pipeline = running ? running->videoPipeline() : nullptr;
            return pipeline ? pipeline->encoderConfig() : fallback;
          },
      .sourceFps = [video = road.source().video]() -> std::optional<double> {
        const auto info = video ? video->sourceInfo() : std::nullopt;
        if (!info) return std::nullopt;
        return info->frameRate;
      },
  };
}

StreamerServiceTasks::StreamerServiceTasks(std::shared_ptr<StreamerServiceSession> session, StreamerServiceFeeds feeds)
    : session_(std::move(session)) {
  StreamerServiceSession::Hooks hooks;
  hooks.onRelayPublisherToken = tokenInto(feeds.sender->transport());
  if (feeds.diagnostics) hooks.sampleQuality = qualityOf(feeds);
  session_->start(std::move(hooks));
}

StreamerServiceTasks::~StreamerServiceTasks() { stop(); }

void StreamerServiceTasks::stop() { session_->stop(); }

}  // namespace qel::services::streamer
