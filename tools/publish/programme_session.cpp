#include "programme_session.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "color/timecode_message.hpp"
#include "platform/data/uuid.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/sleep.hpp"
#include "picture_send_room.hpp"
#include "programme_audio_source.hpp"
#include "programme_picture_pacer.hpp"
#include "programme_video_source.hpp"
#include "publisher.hpp"
#include "services/streamer/audio_pipeline.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "services/streamer/transport_service.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectPatience = 20s;
// How long a picture waits for the sender's queue to drain before it is
// handed over anyway (and dropped there if the queue is still full).
constexpr auto kSendPatience = 2s;
// Pictures encoded before the stream starts: as many as the encoder holds
// in flight, enough for its first output, which describes the stream.
constexpr std::uint64_t kPicturesBeforeTheStream = 3;
constexpr const char* kStreamerIdentity = "streamer";
constexpr const char* kStreamerToken = "programme-streamer";

// No path changes: the session's transport watches no network interfaces.
class SilentPathSource final : public platform::NetworkPathSource {
 public:
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};

// A viewer in the room may get a direct path, found on this machine's own
// interfaces only: the development publisher asks no STUN server and maps
// no router port, so nothing of it leaves the machine unasked.
transport::HybridPathDiscovery localDiscovery() {
  auto discovery = transport::HybridPathDiscovery::system();
  discovery.settings.stunServers.clear();
  discovery.settings.browserProbeServers.clear();
  discovery.settings.serverStartStunServer.reset();
  discovery.settings.upnpEnabled = false;
  return discovery;
}

transport::SMVideoCodec describedCodec(core::VideoCodec codec) {
  return codec == core::VideoCodec::hevc ? transport::SMVideoCodec::h265 : transport::SMVideoCodec::h264;
}

transport::ChromaSubsampling describedChroma(core::ChromaSubsampling chroma) {
  switch (chroma) {
    case core::ChromaSubsampling::yuv420: return transport::ChromaSubsampling::yuv420;
    case core::ChromaSubsampling::yuv422: return transport::ChromaSubsampling::yuv422;
    case core::ChromaSubsampling::yuv444: return transport::ChromaSubsampling::yuv444;
  }
  return transport::ChromaSubsampling::yuv420;
}

transport::AudioConfig describedAudio(const PublishOptions& o) {
  using transport::AudioConfig;
  using transport::SMAudioCodec;
  if (!o.audio) return AudioConfig::none();
  switch (o.audioCodec) {
    case PublishAudioCodec::opus: return AudioConfig(SMAudioCodec::opus, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::aac: return AudioConfig(SMAudioCodec::aac, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::pcm16: return AudioConfig(SMAudioCodec::pcm, o.audioSampleRate, o.audioChannels, 16);
    case PublishAudioCodec::pcm24: return AudioConfig(SMAudioCodec::pcm, o.audioSampleRate, o.audioChannels, 24);
  }
  return AudioConfig::none();
}

// Blocks until the room's operation completes.
template <class Start>
platform::room::RoomResult<void> awaitRoom(Start start) {
  using Result = platform::room::RoomResult<void>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  start([promise](Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(kConnectPatience) != std::future_status::ready) {
    return std::unexpected(
        platform::room::RoomError(platform::room::RoomErrorCode::cancelled, "the room did not answer in time"));
  }
  return answer.get();
}

// Frames before the end of `seconds` at `rate`.
std::optional<std::uint64_t> framesWithin(const std::optional<double>& seconds, const ProgrammeRate& rate) {
  if (!seconds) return std::nullopt;
  return static_cast<std::uint64_t>(std::ceil(*seconds * rate.numerator / rate.denominator - 1e-9));
}

// The programme's pictures up to an end frame, then none.
class EndingVideoSource final : public core::VideoSource {
 public:
  EndingVideoSource(std::shared_ptr<ProgrammeVideoSource> inner, std::optional<std::uint64_t> endFrame,
                    std::shared_ptr<std::atomic<bool>> ended)
      : inner_(std::move(inner)), endFrame_(endFrame), ended_(std::move(ended)) {}
  std::string name() const override { return inner_->name(); }
  std::expected<void, core::SourceError> start() override { return inner_->start(); }
  void stop() override { inner_->stop(); }
  std::optional<core::CapturedVideoFrame> captureFrame() override {
    if (endFrame_ && inner_->nextFrame() >= *endFrame_) {
      *ended_ = true;
      return std::nullopt;
    }
    return inner_->captureFrame();
  }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return inner_->sourceInfo(); }
  bool keepsEveryPicture() const override { return inner_->keepsEveryPicture(); }

 private:
  const std::shared_ptr<ProgrammeVideoSource> inner_;
  const std::optional<std::uint64_t> endFrame_;
  const std::shared_ptr<std::atomic<bool>> ended_;
};

// The programme's sound up to the end of its last picture, then none.
class EndingAudioSource final : public core::AudioSource {
 public:
  EndingAudioSource(std::shared_ptr<ProgrammeAudioSource> inner, std::optional<platform::MediaTime> end)
      : inner_(std::move(inner)), end_(end) {}
  std::string name() const override { return inner_->name(); }
  std::expected<void, core::SourceError> start() override { return inner_->start(); }
  void stop() override { inner_->stop(); }
  std::optional<core::CapturedAudioSamples> nextSamples() override {
    if (ended_) return std::nullopt;
    auto samples = inner_->nextSamples();
    if (samples && end_ && samples->timestamp >= *end_) {
      ended_ = true;
      return std::nullopt;
    }
    return samples;
  }
  std::int64_t sampleRate() const override { return inner_->sampleRate(); }
  std::int64_t channelCount() const override { return inner_->channelCount(); }

 private:
  const std::shared_ptr<ProgrammeAudioSource> inner_;
  const std::optional<platform::MediaTime> end_;
  std::atomic<bool> ended_{false};
};

}  // namespace

ProgrammeSession::ProgrammeSession(PublishOptions options, core::VideoEncoderConfig config,
                                   ProgrammeSessionEvents events)
    : options_(std::move(options)),
      config_(std::move(config)),
      events_(std::move(events)),
      clock_(options_.rate),
      endFrame_(framesWithin(options_.durationSeconds, options_.rate)) {}

ProgrammeSession::~ProgrammeSession() { stop(); }

std::expected<std::unique_ptr<ProgrammeSession>, ProgrammeSessionError> ProgrammeSession::start(
    PublishOptions options, std::shared_ptr<platform::room::Room> room, ProgrammeSessionEvents events) {
  if (const auto problem = validate(options)) return std::unexpected(ProgrammeSessionError{2, *problem});
  auto config = options.encoderConfig();
  if (!config) return std::unexpected(ProgrammeSessionError{2, "av1 is not sent through the streamer's encoder"});
  std::unique_ptr<ProgrammeSession> session(
      new ProgrammeSession(std::move(options), std::move(*config), std::move(events)));
  if (room) {
    session->room_ = std::move(room);
  } else if (auto joined = session->joinOwnRoom(); !joined) {
    return std::unexpected(joined.error());
  }
  if (auto connected = session->connectRelay(); !connected) return std::unexpected(connected.error());
  if (auto started = session->startSources(); !started) return std::unexpected(started.error());
  if (auto streaming = session->startStream(); !streaming) return std::unexpected(streaming.error());
  return session;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::joinOwnRoom() {
  ownService_ = std::make_shared<platform::room::LoopbackRoom>();
  ownService_->createRoom(options_.room);
  ownService_->registerGrant(kStreamerToken, {.room = options_.room,
                                              .identity = kStreamerIdentity,
                                              .name = std::nullopt,
                                              .attributes = {},
                                              .permissions = {}});
  ownLink_ = std::make_unique<platform::room::LoopbackRoomLink>(ownService_);
  room_ = platform::room::Room::create(*ownLink_, &main_);
  ownRoom_ = true;
  const auto joined = awaitRoom(
      [&](auto done) { room_->connect(platform::room::LoopbackRoom::kUrl, kStreamerToken, {}, std::move(done)); });
  if (!joined)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot open a room: {}", joined.error().what())});
  return {};
}

transport::StreamMetadata ProgrammeSession::makeDescription() const {
  transport::StreamMetadata metadata;
  metadata.streamId = platform::Uuid::generate().uuidString();
  metadata.name = options_.name;
  metadata.startTime = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  metadata.video =
      transport::VideoConfig(describedCodec(config_.codec), config_.width, config_.height, options_.rate.numerator,
                             options_.rate.denominator, options_.bitDepth, describedChroma(config_.chromaSubsampling),
                             config_.allIntra, false, config_.bitrate, transport::ColorConfig::rec709());
  metadata.video.keyframeInterval = config_.keyframeInterval;
  metadata.audio = describedAudio(options_);
  metadata.timecode = clock_.timecode(0).description();
  return metadata;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::connectRelay() {
  transport::QUICRelayTransportOptions relayOptions;
  relayOptions.environment = [environment = backendEnvironment(options_.backend)] { return environment; };
  relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
  service_ = services::TransportService::make(
      {.mainLoop = &main_,
       .transport = {.mainLoop = nullptr,
                     .factory = transport::makeHybridTransportFactory(std::move(relayOptions)),
                     .pathMonitorQueue = &main_,
                     .pathSources = [] { return std::make_unique<SilentPathSource>(); },
                     .discovery = localDiscovery()},
       .receiverParseQueue = nullptr});
  transport::HybridTransportConfig config;
  config.disableP2P = true;
  config.quicRelayTimeoutSeconds = std::chrono::duration<double>(kConnectPatience).count();
  main_.sync([&] {
    sender_ = service_->createSender(room_, core::SessionType::colour, config, options_.relayUrl, options_.token);
  });
  // No viewer joins the session's room to start the transport's tiers from:
  // the relay tier is opened before the stream starts.
  auto relay = platform::spawn(main_, sender_->transport()->attemptQUICRelay());
  relay.join();
  if (!relay.result() || !relay.result().value()) return std::unexpected(relayRefused());
  return {};
}

ProgrammeSessionError ProgrammeSession::relayRefused() const {
  return ProgrammeSessionError{1, fmt::format("relay {} refused the publisher or cannot be reached (room {})",
                                              options_.relayUrl, options_.room)};
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::startStream() {
  // The stream starts with the description the session publishes (its
  // encoder's own video block, its audio pipeline's own audio block with the
  // Opus head), so no stand-in precedes it: the first description a viewer
  // gets is the one the stream keeps.
  std::optional<core::StreamMetadata> summary;
  std::optional<transport::ColorConfig> colour;
  std::optional<core::VideoEncoderConfig> published;
  {
    std::unique_lock lock(mediaLock_);
    if (!firstPublished_.wait_for(lock, kConnectPatience, [&] { return firstColour_.has_value(); }))
      return std::unexpected(ProgrammeSessionError{1, "the encoder did not describe its stream in time"});
    summary = firstSummary_;
    colour = firstColour_->second;
    published = firstColour_->first;
  }
  const auto video = summary ? summary->video : core::StreamMetadata::VideoMetadata::fromEncoderConfig(*published);
  auto wire = services::wireVideoConfig(video, *colour);
  if (!wire)
    return std::unexpected(ProgrammeSessionError{1, fmt::format("cannot describe the stream: {}", wire.error())});
  description_ = makeDescription();
  description_.video = std::move(*wire);
  const auto audioPipeline = orchestrator_->audioPipeline();
  description_.audio = audioPipeline ? audioPipeline->audioConfig() : transport::AudioConfig::none();
  auto streaming = platform::spawn(main_, sender_->startStream(description_));
  streaming.join();
  if (!streaming.result()) return std::unexpected(relayRefused());
  if (auto message = services::colorMetadataMessage(*colour).encoded()) {
    auto sent = platform::spawn(main_, sender_->sendColorMetadata(std::move(*message)));
    sent.join();
  }
  // From here on the bridge publishes the session's descriptions (a
  // reconfiguration's) and takes the viewers' reports.
  main_.sync([&] {
    bridge_ = std::make_unique<services::StreamerSenderBridge>(orchestrator_, sender_, main_, description_);
    sender_->onKeyframeRequested = [this] { keyframeRequested(); };
  });
  {
    // What the encoders handed out meanwhile goes out first, in order.
    const std::lock_guard lock(mediaLock_);
    for (const auto& picture : heldPictures_) sendPicture(picture);
    for (const auto& unit : heldSound_) sendSound(unit);
    heldPictures_.clear();
    heldSound_.clear();
    live_ = true;
  }
  pictures_->release();
  if (ownRoom_) startSideDataResend();
  return {};
}

void ProgrammeSession::sendSound(const core::EncodedAudio& unit) {
  if (sender_->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp))
    ++audioPacketsSent_;
}

void ProgrammeSession::sendPicture(const core::EncodedFrameData& frame) {
  // The programme's frame of this picture, from its time (the encoder keeps
  // the source's timestamps; whole microseconds, rounded down). It goes out
  // at that frame's time as the programme's clock counts it.
  const auto& rate = options_.rate;
  const auto number = static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(frame.timestampUs) * rate.numerator / (1e6L * rate.denominator)));
  ++framesEncoded_;
  lastFramePlusOne_ = number + 1;
  // Every picture of the programme is to be seen: rather than have the
  // sender drop it, wait (bounded) for the sender's queue to drain. The
  // video pipeline holds the next pictures back meanwhile.
  const auto patience = std::chrono::steady_clock::now() + kSendPatience;
  while (!hasRoomForPicture(*sender_) && !stopping_ && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(1ms);
  if (const auto timecode =
          color::TimecodeMessage(clock_.timecode(number), color::TimecodeSource::software).encoded()) {
    (void)sender_->sendTimecodePacket(*timecode);
    // Into the room as well, for viewers there; a failed publication loses
    // one label.
    (void)platform::spawn(main_, [sender = sender_, message = *timecode]() -> asio::awaitable<void> {
      auto publication = sender->sendTimecode(message);
      co_await std::move(publication);
    });
  }
  if (sender_->sendVideoFrameDirect(frame.data, frame.isKeyframe, clock_.frameTimeMicroseconds(number),
                                    frame.streamId)) {
    ++framesSent_;
    if (frame.isKeyframe) {
      ++keyframesSent_;
      if (keyframeToAnnounce_.exchange(false) && events_.onEvent)
        events_.onEvent(fmt::format("keyframe sent at frame {}", number));
    }
  }
}

void ProgrammeSession::keyframeRequested() {
  ++keyframeRequests_;
  const std::uint64_t frames = framesEncoded_.load();
  lastRequestFramePlusOne_ = frames + 1;
  keyframeToAnnounce_ = true;
  if (orchestrator_) orchestrator_->requestKeyframe();
  if (events_.onEvent) events_.onEvent(fmt::format("keyframe request from a viewer after {} frames", frames));
}

std::uint64_t ProgrammeSession::bytesSent() const { return sender_->bytesSent(); }

void ProgrammeSession::requestKeyframe() {
  if (orchestrator_) orchestrator_->requestKeyframe();
}

std::optional<std::uint64_t> ProgrammeSession::lastKeyframeRequestFrame() const {
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

bool ProgrammeSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  if (!endFrame_) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (lastFramePlusOne_.load() >= *endFrame_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (framesEncoded_.load() != encodedSeen_) {
      encodedSeen_ = framesEncoded_.load();
      lastProgress_ = now;
    } else if (*sourceEnded_ && now - lastProgress_ > 500ms) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  } while (!stopping_ && std::chrono::steady_clock::now() < until);
  return false;
}

std::expected<void, ProgrammeSessionError> ProgrammeSession::startSources() {
  orchestrator_ = services::SessionOrchestrator::create(core::SessionProfile::forType(core::SessionType::colour));
  orchestrator_->disableAdaptiveBitrate();
  services::SessionOrchestratorCallbacks callbacks;
  // Until the stream starts, what the encoders hand out is held.
  // (The held ones go out under the lock, so a later one waits for them.)
  callbacks.onVideoFrame = [this](const core::EncodedFrameData& frame) {
    {
      const std::lock_guard lock(mediaLock_);
      if (!live_) {
        heldPictures_.push_back(frame);
        return;
      }
    }
    sendPicture(frame);
  };
  callbacks.onEncodedAudio = [this](const core::EncodedAudio& unit) {
    {
      const std::lock_guard lock(mediaLock_);
      if (!live_) {
        heldSound_.push_back(unit);
        return;
      }
    }
    sendSound(unit);
  };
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
  orchestrator_->setCallbacks(std::move(callbacks));
  // Every picture, none skipped, at the programme's pace (the pipeline does
  // not pace a programme); the sound follows the clock, every block in
  // order, or with --fast the pictures.
  const auto pacing = options_.fast ? ProgrammePacing::fast : ProgrammePacing::realTime;
  auto video = std::make_shared<ProgrammePicturePacer>(
      std::make_shared<EndingVideoSource>(
          std::make_shared<ProgrammeVideoSource>(options_.rate, config_, ProgrammePacing::fast), endFrame_,
          sourceEnded_),
      options_.rate, pacing);
  // A fast programme would be encoded whole before the stream starts: until
  // then only the pictures the encoder needs to describe it, the rest wait
  // in the programme rather than in a pile to send.
  if (options_.fast) video->holdAfter(kPicturesBeforeTheStream);
  pictures_ = video;
  std::shared_ptr<core::AudioSource> audio;
  std::optional<core::AudioEncodingSettings> audioSettings;
  if (options_.audio) {
    std::optional<platform::MediaTime> end;
    if (endFrame_) {
      end = platform::MediaTime(static_cast<std::int64_t>(*endFrame_ * options_.rate.denominator),
                                options_.rate.numerator);
    }
    auto sound =
        std::make_shared<ProgrammeAudioSource>(options_.rate, options_.audioChannels, options_.audioSampleRate, pacing);
    sound->followPictures([pictures = std::weak_ptr(video)]() -> std::uint64_t {
      const auto pacer = pictures.lock();
      return pacer ? pacer->picturesReachedMicroseconds() : 0;
    });
    audio = std::make_shared<EndingAudioSource>(std::move(sound), end);
    audioSettings = options_.audioSettings();
  }
  if (auto started = orchestrator_->start(video, audio, config_, audioSettings); !started)
    return std::unexpected(ProgrammeSessionError{1, started.error().description()});
  return {};
}

std::optional<transport::StreamMetadata> ProgrammeSession::description() const {
  auto& state = sender_->state();
  const std::lock_guard lock(state.lock);
  return state.metadata;
}

void ProgrammeSession::startSideDataResend() {
  resend_ = platform::spawn(main_, [this]() -> asio::awaitable<void> {
    for (;;) {
      auto pause = platform::sleepFor(main_, 1s);
      co_await std::move(pause);
      std::optional<transport::StreamMetadata> metadata;
      std::optional<std::vector<std::uint8_t>> colour;
      {
        auto& state = sender_->state();
        const std::lock_guard lock(state.lock);
        if (state.isStreaming) metadata = state.metadata;
        colour = state.colorMetadata;
      }
      if (!metadata) continue;
      try {
        auto description = sender_->sendMetadata(std::move(*metadata));
        co_await std::move(description);
        if (colour) {
          auto message = sender_->sendColorMetadata(std::move(*colour));
          co_await std::move(message);
        }
      } catch (const std::exception&) {
        // The next second tries again; the stream itself goes on.
      }
    }
  });
}

void ProgrammeSession::stop() {
  stopping_ = true;
  if (stopped_) return;
  stopped_ = true;
  if (orchestrator_) {
    orchestrator_->stop();
    (void)orchestrator_->waitForStoppedVideoPipelines(10);
  }
  if (sender_) {
    // Let what the transport still holds reach the relay before leaving.
    const auto until = std::chrono::steady_clock::now() + 2s;
    const auto holding = [this] {
      {
        auto& state = sender_->state();
        const std::lock_guard lock(state.lock);
        if (!state.pendingFrames.empty()) return true;
      }
      const auto relay = sender_->transport()->currentRelayTransport();
      return (relay && relay->pendingSends() > 0) || sender_->isBackpressured();
    };
    while (holding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (resend_) {
      resend_->cancel();
      resend_->join();
    }
    main_.sync([this] {
      bridge_.reset();
      sender_->onKeyframeRequested = nullptr;
      service_->teardown();
      sender_->transport()->shutdown();
    });
  }
  if (ownRoom_ && room_) (void)awaitRoom([&](auto done) { room_->disconnect(std::move(done)); });
}

}  // namespace qel::publish
