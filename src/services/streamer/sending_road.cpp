#include "services/streamer/sending_road.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "core/session_profile.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/sending_road_room.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/source_format_follower.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "services/streamer/transport_service.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {

using namespace std::chrono_literals;

namespace {

// How long the pipelines and the sender's queue get at the end.
constexpr double kPipelineStopSeconds = 10;
constexpr auto kDrainPatience = 2s;

// A source with no rate of its own is waited for in steps of 1/30 s.
std::chrono::microseconds frameInterval(const core::VideoEncoderConfig& config) {
  const double rate = config.frameRate > 0 ? config.frameRate : 30.0;
  return std::chrono::microseconds(static_cast<std::int64_t>(1e6 / rate));
}

}  // namespace

SendingRoad::SendingRoad(platform::SerialQueue& main, SendingRoadOptions options, SendingRoadEvents events)
    : main_(main), options_(std::move(options)), events_(std::move(events)), link_(main) {}

SendingRoad::~SendingRoad() { stop(); }

std::expected<std::unique_ptr<SendingRoad>, SendingRoadError> SendingRoad::open(
    platform::SerialQueue& main, SendingRoadOptions options, std::shared_ptr<platform::room::Room> room,
    SendingRoadEvents events) {
  std::unique_ptr<SendingRoad> road(new SendingRoad(main, std::move(options), std::move(events)));
  const auto onMode = [raw = road.get()](transport::HybridTransportMode mode, const std::string&) {
    raw->modeChanged(mode);
  };
  if (auto opened = road->link_.open(road->options_.link, std::move(room), onMode); !opened)
    return std::unexpected(opened.error());
  // Before the stream starts, so a viewer's first request is told with its
  // stream.
  main.sync([&] { road->requestOrigins_.tap(*road->sender()->transport()); });
  return road;
}

std::expected<void, SendingRoadError> SendingRoad::start(SendingSource source, SendingRoadStream stream) {
  source_ = std::move(source);
  stream_ = std::move(stream);
  if (auto started = startSession(); !started) return started;
  return startStream();
}

void SendingRoad::connectSource() {
  if (!source_.connect) return;
  source_.connect({
      .lost =
          [this](const std::string& reason) {
            ended({1, fmt::format("{} was lost: {}", source_.description, reason)});
          },
      .ended =
          [this] {
            ended({0, fmt::format("{} ended", source_.description)});
          },
      .formatChanged =
          [this] {
            if (follower_) follower_->formatChanged();
          },
  });
}

std::expected<void, SendingRoadError> SendingRoad::startSession() {
  SessionOrchestrator::Options orchestration;
  orchestration.runLoop = options_.sessionTasks;
  orchestration.audioCodecs = options_.audioCodecs;
  orchestrator_ = SessionOrchestrator::create(core::SessionProfile::forType(options_.link.sessionType), std::nullopt,
                                              options_.allowsOpusExtension, std::move(orchestration));
  orchestrator_->disableAdaptiveBitrate();
  SessionOrchestratorCallbacks callbacks;
  if (source_.formatFollowed) {
    // The pictures of each format the follower moves the encoder to wait
    // for their description.
    follower_ = std::make_unique<SourceFormatFollower>(
        orchestrator_, source_.video, [this](const core::VideoEncoderConfig& next) { expectConfiguration(next); });
    callbacks.onSourceFrame = [follower = follower_.get()](const codecs::PixelBufferRef& picture) {
      follower->pictureSeen(picture);
    };
  }
  // Until the stream starts, what the encoders hand out is held.
  callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) { takePicture(frame); };
  callbacks.onEncodedAudio = [this](const core::EncodedAudio& unit) { takeSound(unit); };
  // A program that packs the raw sound itself sends it the coded sound's way.
  if (stream_.packSound) {
    callbacks.onAudioFrame = [this](std::span<const std::uint8_t> bytes, std::uint64_t timestampUs) {
      takeSound(stream_.packSound(bytes, timestampUs));
    };
  }
  // The session's first description and colour block start the stream.
  callbacks.onMetadataChange = [this](const core::StreamMetadata& summary) {
    const std::lock_guard lock(mediaLock_);
    if (!firstColour_) firstSummary_ = summary;
  };
  callbacks.onStreamMetadataChange = [this](const core::VideoEncoderConfig& config,
                                            const transport::ColorConfig& colour) {
    const std::lock_guard lock(mediaLock_);
    if (firstColour_) return;
    firstColour_.emplace(config, colour);
    firstPublished_.notify_all();
  };
  callbacks.onTransportRetryNeeded = [service = std::weak_ptr(link_.service())] {
    if (const auto strong = service.lock()) strong->retryRelay();
  };
  callbacks.onStatsUpdate = [this](const core::DiagnosticReport& report) {
    followFanout();
    if (!events_.onStatistics) return;
    const auto pipeline = orchestrator_->videoPipeline();
    events_.onStatistics(report, pipeline ? pipeline->encoderConfig() : source_.videoConfig);
  };
  orchestrator_->setCallbacks(std::move(callbacks));
  installBackPressure();
  // Before the source starts: a change it tells from its start on reaches
  // the follower.
  connectSource();
  if (auto started = orchestrator_->start(source_.video, source_.audio, source_.videoConfig, source_.audioSettings);
      !started)
    return std::unexpected(SendingRoadError{1, started.error().description()});
  {
    // The start began the session from "disconnected": the mode the
    // transport reached before is handed to it now, under the lock a newer
    // mode takes, so none is lost and none overtakes it.
    const std::lock_guard lock(modeLock_);
    takingModes_ = true;
    orchestrator_->handleTransportModeChange(lastMode_);
  }
  modesReplayed_ = true;
  followFanout();
  if (auto adapting = adaptBitrate(); !adapting) return adapting;
  if (!options_.limiter) orchestrator_->setAudioLimiterEnabled(false);
  if (stream_.sessionStarted) stream_.sessionStarted();
  return {};
}

void SendingRoad::installBackPressure() {
  const auto interval = frameInterval(source_.videoConfig);
  main_.sync([&] { room_ = SendRoom::watching(link_.sender(), interval / 4); });
  // Until the transport's mode is handed to the session no picture is
  // taken: the keyframe the mode asks for is then the session's first
  // picture, not one more.
  if (source_.live) {
    // A live source loses the picture rather than fall behind.
    orchestrator_->setShouldDropVideoBeforeEncode(
        [room = room_.get(), this] { return !modesReplayed_.load() || !room->hasRoom(); });
    return;
  }
  // The query runs on the capture thread with no pipeline lock held: a
  // source that keeps every picture sleeps there until the sender let a
  // frame go (at most a frame interval, then the pipeline asks again).
  orchestrator_->setShouldDropVideoBeforeEncode([room = room_.get(), interval, this] {
    return !modesReplayed_.load() || !room->waitForRoom(std::chrono::steady_clock::now() + interval, stopped_);
  });
}

void SendingRoad::modeChanged(transport::HybridTransportMode mode) {
  {
    // The transport tells its mode again as it sets a path up for each
    // viewer; only a change is one to the session, whose answer to a change
    // (a keyframe) a joining viewer gets from the sender's own request.
    const std::lock_guard lock(modeLock_);
    const bool changed = mode != lastMode_;
    lastMode_ = mode;
    if (takingModes_ && changed) orchestrator_->handleTransportModeChange(mode);
  }
  followFanout();
}

void SendingRoad::followFanout() {
  std::shared_ptr<SessionOrchestrator> orchestrator;
  {
    const std::lock_guard lock(modeLock_);
    if (!takingModes_) return;
    orchestrator = orchestrator_;
  }
  // Read with no lock of the road held: the sender's locks rank above.
  const auto& sender = link_.sender();
  const auto both = transport::ColourMediaDestinations::direct() | transport::ColourMediaDestinations::relay();
  orchestrator->setRelayFanoutActive(sender->transport()->availableMediaDestinations() == both);
}

void SendingRoad::ended(SendingRoadEnd end) {
  {
    const std::lock_guard lock(endLock_);
    if (end_ || stopping_) return;
    end_ = end;
  }
  endChanged_.notify_all();
  platform::logger("qel.services.sending-road")->info("Sending session ended: {}", end.message);
  if (events_.onEnded) events_.onEnded(end);
}

std::optional<SendingRoadEnd> SendingRoad::waitUntilEnded(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(endLock_);
  endChanged_.wait_for(lock, limit, [this] { return end_.has_value() || stopping_; });
  return end_;
}

std::optional<SendingRoadEnd> SendingRoad::end() const {
  const std::lock_guard lock(endLock_);
  return end_;
}

void SendingRoad::stop() {
  {
    const std::lock_guard lock(endLock_);
    stopping_ = true;
  }
  endChanged_.notify_all();
  if (stopDone_) return;
  stopDone_ = true;
  // No mode reaches the session while it is taken apart.
  if (const auto& service = link_.service()) service->setOnModeChange({});
  {
    const std::lock_guard lock(modeLock_);
    takingModes_ = false;
  }
  stopped_ = true;
  if (room_) room_->wake();
  { const std::lock_guard lock(mediaLock_); }
  passed_.notify_all();
  if (orchestrator_) {
    orchestrator_->stop();
    (void)orchestrator_->waitForStoppedVideoPipelines(kPipelineStopSeconds);
  }
  // Let what the transport still holds reach the relay before leaving.
  link_.drain(kDrainPatience);
  gateQueue_.sync([] {});
  link_.close([this] {
    publishing_ = false;
    bridge_.reset();
    if (const auto& sender = link_.sender()) sender->onKeyframeRequested = nullptr;
  });
}

void SendingRoad::keyframeRequested() {
  ++keyframeRequests_;
  const std::uint64_t frames = framesEncoded_.load();
  // The request reaches the encoder through the session's update channel,
  // with the next picture the pipeline captures. Pictures already inside the
  // encoder (it holds a few on a loaded machine) come out before it.
  const std::uint64_t captured = orchestrator_ ? orchestrator_->diagnostics()->framesCaptured.load() : frames;
  lastRequestFramePlusOne_ = captured + 1;
  keyframeToAnnounce_ = true;
  if (orchestrator_) orchestrator_->requestKeyframe();
  if (events_.onEvent) events_.onEvent(requestOrigins_.line(frames));
}

std::optional<std::uint64_t> SendingRoad::lastKeyframeRequestFrame() const {
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

std::uint64_t SendingRoad::bytesSent() const { return sender() ? sender()->bytesSent() : 0; }

void SendingRoad::requestKeyframe() {
  if (orchestrator_) orchestrator_->requestKeyframe();
}

std::optional<transport::StreamMetadata> SendingRoad::description() const {
  if (!sender()) return std::nullopt;
  auto& state = sender()->state();
  const std::lock_guard lock(state.lock);
  return state.metadata;
}

}  // namespace qel::services::streamer
