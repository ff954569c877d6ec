#include "publisher.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "codecs/video_encode_session.hpp"
#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "frame_pattern.hpp"
#include "programme_loop_session.hpp"
#include "programme_session.hpp"
#include "platform/data/uuid.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectPatience = 20s;

transport::SMVideoCodec describedCodec(codecs::EncodeCodec codec) {
  switch (codec) {
    case codecs::EncodeCodec::h264: return transport::SMVideoCodec::h264;
    case codecs::EncodeCodec::hevc: return transport::SMVideoCodec::h265;
    case codecs::EncodeCodec::av1: return transport::SMVideoCodec::av1;
  }
  return transport::SMVideoCodec::h264;
}

// The mastering display and light levels of the PQ programme: the encoder's
// default 1000 cd/m² BT.2020 master.
const core::EncoderHDRMetadata& pqMaster() { return core::EncoderHDRMetadata::defaultBT2020(); }

transport::ColorConfig describedColour(ProgrammeTransfer transfer) {
  using namespace transport;
  switch (transfer) {
    case ProgrammeTransfer::sdr:
      return ColorConfig(SMColorPrimaries::rec709, SMTransferFunction::gamma24, SMWhitePoint::d65,
                         SMSignalRange::video, SMMatrixCoefficients::bt709);
    case ProgrammeTransfer::hlg:
      return ColorConfig(SMColorPrimaries::rec2020, SMTransferFunction::hlg, SMWhitePoint::d65, SMSignalRange::video,
                         SMMatrixCoefficients::bt2020ncl);
    case ProgrammeTransfer::pq: {
      const auto& m = pqMaster();
      return ColorConfig(SMColorPrimaries::rec2020, SMTransferFunction::pq, SMWhitePoint::d65, SMSignalRange::video,
                         SMMatrixCoefficients::bt2020ncl, m.maxContentLightLevel, m.maxFrameAverageLightLevel,
                         static_cast<double>(m.maxMasteringLuminance), m.minMasteringLuminance / 10000.0);
    }
  }
  return {};
}

color::ColorConfiguration colourConfiguration(ProgrammeTransfer transfer) {
  using namespace color;
  switch (transfer) {
    case ProgrammeTransfer::sdr:
      return ColorConfiguration(ColorPrimaries::rec709, TransferFunction::gamma24, MatrixCoefficients::bt709,
                                core::SignalRange::video);
    case ProgrammeTransfer::hlg:
      return ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::hlg, MatrixCoefficients::bt2020nc,
                                core::SignalRange::video);
    case ProgrammeTransfer::pq: {
      const auto& m = pqMaster();
      HDRMetadata hdr;
      hdr.maxContentLightLevel = m.maxContentLightLevel;
      hdr.maxFrameAverageLightLevel = m.maxFrameAverageLightLevel;
      hdr.maxDisplayMasteringLuminance = m.maxMasteringLuminance;
      hdr.minDisplayMasteringLuminance = m.minMasteringLuminance;
      return ColorConfiguration(ColorPrimaries::rec2020, TransferFunction::pq, MatrixCoefficients::bt2020nc,
                                core::SignalRange::video, hdr);
    }
  }
  return {};
}

}  // namespace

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
    : options_(std::move(options)),
      hooks_(std::move(hooks)),
      clock_(options_.rate),
      transfer_(options_.transfer),
      width_(options_.width),
      height_(options_.height) {}

Publisher::~Publisher() {
  if (!transport_) return;
  // The handler points at this publisher: the transport must not call it
  // once this is gone.
  transport_->setOnViewerKeyframeRequested({});
  transport_->disconnect();
}

std::expected<std::unique_ptr<Publisher>, PublishError> Publisher::create(PublishOptions options,
                                                                          PublisherHooks hooks) {
  if (const auto problem = validate(options)) return std::unexpected(PublishError{2, *problem});
  std::unique_ptr<Publisher> publisher(new Publisher(std::move(options), std::move(hooks)));
  const PublishOptions& o = publisher->options_;
  if (publisher->onSessionRoad()) {
    if (!publisher->onLoopRoad() && o.loopSeconds > 0)
      return std::unexpected(
          PublishError{2, fmt::format("a {} programme is sent without a loop", chromaSubsamplingName(o.chroma))});
    return publisher;
  }
  auto encoder = codecs::VideoEncodeSession::create(o.encodeSettings());
  if (!encoder) return std::unexpected(PublishError{1, encoder.error()});
  publisher->encoder_ = std::move(*encoder);
  if (o.audio) {
    auto audio = ProgrammeAudioEncoder::create(o, publisher->clock_);
    if (!audio) return std::unexpected(PublishError{1, audio.error()});
    publisher->audio_ = std::move(*audio);
  }
  transport::QUICRelayTransportOptions transportOptions;
  transportOptions.environment = [environment = backendEnvironment(o.backend)] { return environment; };
  transportOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
  publisher->transport_ = transport::QUICRelayTransport::create(std::move(transportOptions));
  RelayStreamSenderConfig senderConfig;
  senderConfig.chunkBytes = o.chunkBytes;
  senderConfig.paceChunks = !o.fast;
  publisher->sender_ = std::make_unique<RelayStreamSender>(senderConfig, publisher->transport_);
  Publisher* raw = publisher.get();
  publisher->transport_->setOnViewerKeyframeRequested([raw](std::uint8_t streamId) {
    ++raw->keyframeRequests_;
    const std::uint64_t frame = raw->framesEncoded_.load();
    raw->lastRequestFramePlusOne_ = frame + 1;
    raw->requestKeyframe();
    raw->announce(fmt::format("keyframe request from a viewer (stream {}) after {} frames", streamId, frame));
  });
  return publisher;
}

void Publisher::stop() { stopping_ = true; }

void Publisher::requestKeyframe() {
  // The session's sender takes the room's requests through its own intake
  // (paced, told once): asking its encoder again here would answer one
  // request twice.
  if (onSessionRoad()) return;
  keyframeWanted_ = true;
  keyframeToAnnounce_ = true;
}

void Publisher::forceKeyframe() { keyframeWanted_ = true; }

void Publisher::requestSideData() { sideDataWanted_ = true; }

PublishStatus Publisher::status() const {
  PublishStatus status;
  if (onSessionRoad()) {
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
  status.framesEncoded = framesEncoded_.load();
  status.sent = sender_->counters();
  status.keyframeRequests = keyframeRequests_.load();
  const std::lock_guard lock(mutex_);
  status.bitrateMbps = lastBitrateMbps_;
  return status;
}

std::optional<std::uint64_t> Publisher::lastKeyframeRequestFrame() const {
  if (onSessionRoad()) {
    const std::lock_guard lock(mutex_);
    return session_ ? session_->lastKeyframeRequestFrame() : std::nullopt;
  }
  const std::uint64_t plusOne = lastRequestFramePlusOne_.load();
  if (plusOne == 0) return std::nullopt;
  return plusOne - 1;
}

std::optional<transport::StreamMetadata> Publisher::description() const {
  const std::lock_guard lock(mutex_);
  if (onSessionRoad()) return session_ ? session_->description() : std::nullopt;
  return description_;
}

std::expected<void, PublishError> Publisher::connect() {
  transport_->connect(options_.relayUrl, options_.token, options_.room);
  const auto until = std::chrono::steady_clock::now() + kConnectPatience;
  while (transport_->state() != transport::QUICRelayState::connected) {
    if (stopping_) return {};
    const auto state = transport_->state();
    if (state == transport::QUICRelayState::failed || std::chrono::steady_clock::now() > until) {
      return std::unexpected(PublishError{
          1, fmt::format("relay {} refused the publisher or cannot be reached (room {}, state {})", options_.relayUrl,
                         options_.room, platform::toWire(state))});
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

PublishOptions Publisher::currentFormat() const {
  PublishOptions format = options_;
  format.transfer = transfer_;
  format.width = width_;
  format.height = height_;
  return format;
}

void Publisher::announce(const std::string& line) const {
  if (hooks_.onEvent) hooks_.onEvent(line);
}

transport::StreamMetadata Publisher::makeDescription() const {
  const PublishOptions o = currentFormat();
  transport::StreamMetadata metadata;
  metadata.streamId = streamId_;
  metadata.name = o.name;
  metadata.startTime = std::chrono::time_point_cast<std::chrono::seconds>(startTime_);
  const auto settings = encoder_->settings();
  metadata.video = transport::VideoConfig(describedCodec(o.codec), o.width, o.height, o.rate.numerator,
                                          o.rate.denominator, o.bitDepth, transport::ChromaSubsampling::yuv420,
                                          o.allIntra, false, settings.bitrate, describedColour(o.transfer));
  metadata.video.keyframeInterval = settings.allIntra ? 1 : settings.keyframeInterval;
  if (audio_) metadata.audio = audio_->description();
  metadata.timecode = clock_.timecode(0).description();
  return metadata;
}

std::vector<std::uint8_t> Publisher::colourMessage() const {
  auto encoded = color::ColorMetadataMessage(colourConfiguration(transfer_)).encoded();
  return encoded ? *encoded : std::vector<std::uint8_t>{};
}

void Publisher::sendSideData() {
  sideDataWanted_ = false;
  lastSideData_ = std::chrono::steady_clock::now();
  auto stamped = sender_->sendMetadata(makeDescription());
  if (stamped) {
    if (hooks_.onMetadata) {
      if (auto payload = stamped->encodedPayload()) hooks_.onMetadata(*payload);
    }
    const std::lock_guard lock(mutex_);
    description_ = std::move(*stamped);
  }
  const auto colour = colourMessage();
  if (!colour.empty()) {
    (void)sender_->sendColorMetadata(colour);
    if (hooks_.onColour) hooks_.onColour(colour);
  }
}

void Publisher::sendAudioUpTo(std::uint64_t sampleEnd) {
  if (!audio_) return;
  audio_->encodeUpTo(sampleEnd, [this](const ProgrammeAudioPacket& packet) {
    (void)sender_->sendAudio(packet.payload, packet.timestampUs, packet.extension);
  });
}

void Publisher::sendTimecodeOf(std::uint64_t frame) {
  const auto timecode = color::TimecodeMessage(clock_.timecode(frame), color::TimecodeSource::software).encoded();
  if (timecode) {
    (void)sender_->sendTimecode(*timecode);
    if (hooks_.onTimecode) hooks_.onTimecode(*timecode);
  }
}

void Publisher::sendVideoUnits(const std::vector<codecs::EncodedVideoUnit>& units) {
  for (const auto& unit : units) {
    (void)sender_->sendVideoFrame(unit.data, unit.isKeyframe,
                                  clock_.frameTimeMicroseconds(static_cast<std::uint64_t>(unit.frameNumber)),
                                  options_.rate.framesPerSecond());
  }
}

std::expected<void, PublishError> Publisher::applyChange(const ScheduledChange& change, std::uint64_t frame) {
  using Kind = ScheduledChange::Kind;
  switch (change.kind) {
    case Kind::transfer:
    case Kind::size: {
      if (change.kind == Kind::transfer) {
        transfer_ = change.transfer;
      } else {
        width_ = change.width;
        height_ = change.height;
      }
      // The old encoder's last units go out first; the new one opens with a
      // keyframe in the new format, after the description that names it.
      if (auto rest = encoder_->flush()) sendVideoUnits(*rest);
      auto encoder = codecs::VideoEncodeSession::create(currentFormat().encodeSettings());
      if (!encoder) return std::unexpected(PublishError{1, encoder.error()});
      encoder_ = std::move(*encoder);
      sendSideData();
      announce(change.kind == Kind::transfer
                   ? fmt::format("switched to {} at frame {}", programmeTransferName(transfer_), frame)
                   : fmt::format("switched to {}x{} at frame {}", width_, height_, frame));
      break;
    }
    case Kind::pause:
      pausedUntilUs_ = clock_.frameTimeMicroseconds(frame) + static_cast<std::uint64_t>(change.pauseSeconds * 1e6);
      announce(fmt::format("paused at frame {} for {} s", frame, change.pauseSeconds));
      break;
    case Kind::restart: {
      // The description carries the start time to the second: a restart
      // within the same second would not be seen as one.
      const auto now = std::chrono::system_clock::now();
      const std::chrono::system_clock::time_point nextSecond =
          std::chrono::time_point_cast<std::chrono::seconds>(startTime_) + 1s;
      startTime_ = std::max(now, nextSecond);
      forceKeyframe();
      sendSideData();
      announce(fmt::format("restarted at frame {} with the same stream id", frame));
      break;
    }
  }
  return {};
}

std::expected<void, PublishError> Publisher::encodeLoop() {
  const auto frames = static_cast<std::uint64_t>(options_.loopSeconds) * static_cast<std::uint64_t>(options_.rate.framesPerFlash());
  loop_.clear();
  loop_.reserve(frames);
  const int width = options_.width;
  const int depth = options_.bitDepth;
  for (std::uint64_t frame = 0; frame < frames; ++frame) {
    auto units = encoder_->encode(static_cast<std::int64_t>(frame), frame == 0,
                                  [&](const std::array<codecs::EncodePlane, 3>& planes) {
                                    std::array<PlaneView, 3> views;
                                    for (std::size_t p = 0; p < 3; ++p)
                                      views[p] = PlaneView{planes[p].data, planes[p].stride, planes[p].width,
                                                           planes[p].height};
                                    drawPattern(views, width, depth, static_cast<std::uint32_t>(frame), true,
                                                clock_.isFlash(frame));
                                  });
    if (!units) return std::unexpected(PublishError{1, units.error()});
    for (auto& unit : *units) loop_.push_back(std::move(unit));
  }
  auto rest = encoder_->flush();
  if (!rest) return std::unexpected(PublishError{1, rest.error()});
  for (auto& unit : *rest) loop_.push_back(std::move(unit));
  if (loop_.size() != frames || !loop_.front().isKeyframe)
    return std::unexpected(PublishError{1, "the encoder did not give one unit per frame for the loop"});
  return {};
}

void Publisher::sendLoopedFrame(std::uint64_t frame) {
  // A keyframe request is answered by the loop's next keyframe: the units
  // are coded once.
  (void)keyframeWanted_.exchange(false);
  if (loop_[frame % loop_.size()].isKeyframe && keyframeToAnnounce_.exchange(false))
    announce(fmt::format("keyframe sent at frame {}", frame));
  ++framesEncoded_;
  sendTimecodeOf(frame);
  const auto& unit = loop_[frame % loop_.size()];
  (void)sender_->sendVideoFrame(unit.data, unit.isKeyframe, clock_.frameTimeMicroseconds(frame),
                                options_.rate.framesPerSecond());
}

std::expected<void, PublishError> Publisher::sendFrame(std::uint64_t frame) {
  if (!loop_.empty()) {
    sendLoopedFrame(frame);
    return {};
  }
  const bool flash = clock_.isFlash(frame);
  const int width = width_;
  const int depth = options_.bitDepth;
  const bool forced = keyframeWanted_.exchange(false);
  auto units = encoder_->encode(static_cast<std::int64_t>(frame), forced,
                                [&](const std::array<codecs::EncodePlane, 3>& planes) {
                                  std::array<PlaneView, 3> views;
                                  for (std::size_t p = 0; p < 3; ++p)
                                    views[p] = PlaneView{planes[p].data, planes[p].stride, planes[p].width,
                                                         planes[p].height};
                                  drawPattern(views, width, depth, static_cast<std::uint32_t>(frame), true, flash);
                                });
  if (!units) return std::unexpected(PublishError{1, units.error()});
  ++framesEncoded_;
  sendTimecodeOf(frame);
  sendVideoUnits(*units);
  // Whoever asked can see the answer went out (a log line per request, not
  // per keyframe of the interval).
  const bool keyframe = std::any_of(units->begin(), units->end(), [](const auto& unit) { return unit.isKeyframe; });
  if (forced && keyframe && keyframeToAnnounce_.exchange(false)) announce(fmt::format("keyframe sent at frame {}", frame));
  return {};
}

void Publisher::reportStatus() {
  const auto sent = sender_->counters();
  const double seconds = static_cast<double>(options_.rate.framesPerFlash()) / options_.rate.framesPerSecond();
  {
    const std::lock_guard lock(mutex_);
    lastBitrateMbps_ = static_cast<double>(sent.bytesSent - lastStatusBytes_) * 8 / seconds / 1e6;
  }
  lastStatusBytes_ = sent.bytesSent;
  if (hooks_.onStatus) hooks_.onStatus(status());
}

bool Publisher::onLoopRoad() const { return ProgrammeLoopSession::takes(options_); }

std::expected<void, PublishError> Publisher::runSession() {
  ProgrammeSessionEvents events{.onEvent = hooks_.onEvent, .onSecond = {}};
  events.onSecond = [this](std::uint64_t encoded, std::uint64_t sent) {
    const std::lock_guard lock(mutex_);
    secondCounts_ = {encoded, sent};
  };
  std::expected<std::shared_ptr<ProgrammeRoad>, ProgrammeSessionError> started;
  if (onLoopRoad()) {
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
    if (through) break;
  }
  // At the end of its duration a loop's stream stays up until the publisher
  // goes, so what the relay leg still holds reaches the viewers; a stop
  // ends it at once.
  if (!onLoopRoad() || stopping_) session->stop();
  // Every picture is through: the last second counts them all.
  report({session->framesEncoded(), session->framesSent()});
  return {};
}

std::expected<void, PublishError> Publisher::run() {
  if (onSessionRoad()) return runSession();
  if (auto connected = connect(); !connected) return connected;
  if (stopping_) return {};  // stopped while connecting
  streamId_ = platform::Uuid::generate().uuidString();
  startTime_ = std::chrono::system_clock::now();
  if (options_.loopSeconds > 0) {
    if (auto looped = encodeLoop(); !looped) return looped;
  }
  sendSideData();
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::uint64_t> endUs =
      options_.durationSeconds ? std::optional(static_cast<std::uint64_t>(*options_.durationSeconds * 1e6))
                               : std::nullopt;
  std::expected<void, PublishError> result;
  std::size_t nextChange = 0;
  for (std::uint64_t frame = 0; !stopping_; ++frame) {
    const std::uint64_t at = clock_.frameTimeMicroseconds(frame);
    if (endUs && at >= *endUs) break;
    if (!options_.fast) std::this_thread::sleep_until(start + std::chrono::microseconds(at));
    for (; nextChange < options_.schedule.size() && options_.schedule[nextChange].atMicroseconds() <= at; ++nextChange) {
      if (result = applyChange(options_.schedule[nextChange], frame); !result) break;
    }
    if (!result) break;
    if (pausedUntilUs_) {
      if (at < *pausedUntilUs_) continue;
      // Resume where the clock stands: the frames and audio of the pause
      // are not sent, and the first frame after it is a keyframe.
      pausedUntilUs_.reset();
      if (audio_) audio_->resumeAt(clock_.frameAudioSample(frame, audio_->sampleRate()));
      forceKeyframe();
      sendSideData();
      announce(fmt::format("resumed at frame {}", frame));
    }
    if (frame > 0 && clock_.isFlash(frame)) {
      reportStatus();
      sendSideData();
    } else if (sideDataWanted_ && std::chrono::steady_clock::now() - lastSideData_ >= 1s) {
      sendSideData();
    }
    if (audio_) sendAudioUpTo(clock_.frameAudioSample(frame, audio_->sampleRate()));
    if (result = sendFrame(frame); !result) break;
  }
  if (result && loop_.empty()) {
    if (auto rest = encoder_->flush()) sendVideoUnits(*rest);
  }
  // Let what the transport still holds reach the relay before leaving.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (transport_->pendingSends() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return result;
}

}  // namespace qel::publish
