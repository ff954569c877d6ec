#include "publisher.hpp"

#include <fmt/format.h>

#include "programme_loop_session.hpp"
#include "programme_session.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "source_session.hpp"

namespace qel::publish {

using namespace std::chrono_literals;

std::string statusLine(const PublishStatus& s) {
  return fmt::format("frames {} sent {} | {:.2f} Mb/s | keyframes {} (requests {}) | drops {} | audio {}",
                     s.framesEncoded, s.sent.videoFramesSent, s.bitrateMbps, s.sent.keyframesSent, s.keyframeRequests,
                     s.sent.droppedFrames, s.sent.audioPacketsSent);
}

transport::Environment backendEnvironment(PublishBackend backend) {
  transport::Environment environment = transport::processEnvironment();
  switch (backend) {
    case PublishBackend::core: environment["QEL_NATIVE_TRANSPORT_ENGINE"] = "both"; break;
    case PublishBackend::library:
      environment["QEL_NATIVE_TRANSPORT_ENGINE"] = "receiver";
      environment["QEL_NATIVE_RELAY_LIBRARY"] = "1";
      break;
    case PublishBackend::platform:
      environment["QEL_NATIVE_TRANSPORT_ENGINE"] = "receiver";
      environment["QEL_NATIVE_RELAY_LIBRARY"] = "0";
      break;
  }
  return environment;
}

Publisher::Publisher(PublishOptions options, PublisherHooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)), clock_(options_.rate) {}

Publisher::~Publisher() = default;

std::expected<std::unique_ptr<Publisher>, PublishError> Publisher::create(PublishOptions options,
                                                                          PublisherHooks hooks) {
  if (const auto problem = validate(options)) return std::unexpected(PublishError{2, *problem});
  std::unique_ptr<Publisher> publisher(new Publisher(std::move(options), std::move(hooks)));
  const PublishOptions& o = publisher->options_;
  if (!publisher->onLoopRoad() && o.loopSeconds > 0)
    return std::unexpected(
        PublishError{2, fmt::format("a {} programme is sent without a loop", chromaSubsamplingName(o.chroma))});
  return publisher;
}

void Publisher::stop() { stopping_ = true; }

PublishStatus Publisher::status() const {
  PublishStatus status;
  std::shared_ptr<ProgrammeRoad> session;
  {
    const std::lock_guard lock(mutex_);
    session = session_;
    status.bitrateMbps = lastBitrateMbps_;
  }
  if (!session) return status;
  status.framesEncoded = session->framesEncoded();
  status.sent.videoFramesSent = session->framesSent();
  status.sent.keyframesSent = session->keyframesSent();
  status.sent.droppedFrames = status.framesEncoded - status.sent.videoFramesSent;
  status.sent.audioPacketsSent = session->audioPacketsSent();
  status.sent.bytesSent = session->bytesSent();
  status.keyframeRequests = session->keyframeRequests();
  return status;
}

std::optional<std::uint64_t> Publisher::lastKeyframeRequestFrame() const {
  const std::lock_guard lock(mutex_);
  return session_ ? session_->lastKeyframeRequestFrame() : std::nullopt;
}

std::optional<transport::StreamMetadata> Publisher::description() const {
  const std::lock_guard lock(mutex_);
  return session_ ? session_->description() : std::nullopt;
}

bool Publisher::onLoopRoad() const {
  return options_.source.kind == PublishSourceKind::programme && ProgrammeLoopSession::takes(options_);
}

std::expected<void, PublishError> Publisher::run() {
  ProgrammeSessionEvents events{.onEvent = hooks_.onEvent, .onSecond = {}, .onStatistics = hooks_.onStatistics};
  events.onSecond = [this](std::uint64_t encoded, std::uint64_t sent) {
    const std::lock_guard lock(mutex_);
    secondCounts_ = {encoded, sent};
  };
  std::expected<std::shared_ptr<ProgrammeRoad>, ProgrammeSessionError> started;
  if (options_.source.kind != PublishSourceKind::programme) {
    started = SourceSession::start(options_, hooks_.room.lock(), std::move(events));
  } else if (onLoopRoad()) {
    started = ProgrammeLoopSession::start(options_, hooks_.room.lock(), std::move(events));
  } else {
    started = ProgrammeSession::start(options_, hooks_.room.lock(), std::move(events));
  }
  if (!started) return std::unexpected(PublishError{started.error().exitStatus, started.error().message});
  std::shared_ptr<ProgrammeRoad> session = std::move(*started);
  {
    const std::lock_guard lock(mutex_);
    session_ = session;
  }
  if (hooks_.onStreamStarted) hooks_.onStreamStarted();
  std::optional<services::streamer::StreamerServiceTasks> serviceTasks;
  if (auto service = hooks_.service.lock()) serviceTasks.emplace(std::move(service), session->serviceFeeds());
  // A status line for every second of the programme sent.
  const auto perSecond = static_cast<std::uint64_t>(options_.rate.framesPerFlash());
  std::uint64_t reported = 0;
  std::uint64_t lastBytes = 0;
  // `counts`: the pictures encoded and sent at the end of a second.
  const auto report = [&](std::pair<std::uint64_t, std::uint64_t> counts) {
    const std::uint64_t seconds = counts.first / perSecond;
    if (seconds <= reported) return;
    const std::uint64_t bytes = session->bytesSent();
    {
      const std::lock_guard lock(mutex_);
      lastBitrateMbps_ = static_cast<double>(bytes - lastBytes) * 8 / static_cast<double>(seconds - reported) / 1e6;
    }
    lastBytes = bytes;
    reported = seconds;
    if (!hooks_.onStatus) return;
    auto line = status();
    line.framesEncoded = counts.first;
    line.sent.videoFramesSent = counts.second;
    line.sent.droppedFrames = counts.first - counts.second;
    hooks_.onStatus(line);
  };
  while (!stopping_) {
    const bool through = session->waitUntilSent(100ms) && options_.durationSeconds.has_value();
    std::pair<std::uint64_t, std::uint64_t> counts{session->framesEncoded(), session->framesSent()};
    if (!onLoopRoad()) {
      // The programme session tells the counts at the end of each second.
      const std::lock_guard lock(mutex_);
      counts = secondCounts_;
    }
    // The second's own counts: the pictures after it may be on their way.
    report(counts);
    if (through || session->end()) break;
  }
  // The service's tasks read the stream: they end first.
  serviceTasks.reset();
  // At the end of its duration a loop's stream stays up until the publisher
  // goes, so what the relay leg still holds reaches the viewers; a stop
  // ends it at once.
  if (!onLoopRoad() || stopping_) session->stop();
  // Every picture is through: the last second counts them all.
  report({session->framesEncoded(), session->framesSent()});
  // A source that was lost ends the program with its line (one that
  // finished, once what was sent has left).
  if (const auto end = session->end(); end && end->status != 0)
    return std::unexpected(PublishError{end->status, end->message});
  return {};
}

}  // namespace qel::publish
