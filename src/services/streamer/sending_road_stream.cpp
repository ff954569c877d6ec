// SendingRoad: the stream's start on the session's first description, and
// the media's way from the encoders through the publication gate to the
// sender.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/data/uuid.hpp"
#include "platform/runtime/task.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/sending_road_room.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "services/streamer/streamer_sender_bridge.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {
// Local to this file (the folder is compiled in batches).
namespace road_stream {

using namespace std::chrono_literals;

constexpr auto kFirstPublicationPatience = 20s;
// How long a picture of a source that keeps every picture waits for the
// sender's queue to drain before it is handed over anyway (and dropped there
// if the queue is still full).
constexpr auto kSendPatience = 2s;

}  // namespace road_stream

using namespace road_stream;

std::expected<void, SendingRoadError> SendingRoad::startStream() {
  // The stream starts with the description the session publishes (its
  // encoder's own video block, its audio pipeline's own audio block with the
  // Opus head), so no stand-in precedes it: the first description a viewer
  // gets is the one the stream keeps.
  std::optional<core::StreamMetadata> summary;
  std::optional<transport::ColorConfig> colour;
  std::optional<core::VideoEncoderConfig> published;
  {
    std::unique_lock lock(mediaLock_);
    if (!firstPublished_.wait_for(lock, kFirstPublicationPatience, [&] { return firstColour_.has_value(); }))
      return std::unexpected(SendingRoadError{1, "the encoder did not describe its stream in time"});
    summary = firstSummary_;
    colour = firstColour_->second;
    published = firstColour_->first;
  }
  const auto video = summary ? summary->video : core::StreamMetadata::VideoMetadata::fromEncoderConfig(*published);
  auto wire = wireVideoConfig(video, *colour);
  if (!wire) return std::unexpected(SendingRoadError{1, fmt::format("cannot describe the stream: {}", wire.error())});
  transport::StreamMetadata description;
  description.streamId = platform::Uuid::generate().uuidString();
  description.name = stream_.name;
  description.startTime = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  description.video = std::move(*wire);
  if (!source_.audio) {
    description.audio = transport::AudioConfig::none();
  } else if (stream_.packedSoundDescription) {
    description.audio = stream_.packedSoundDescription();
  } else {
    const auto pipeline = orchestrator_->audioPipeline();
    description.audio = pipeline ? pipeline->audioConfig() : transport::AudioConfig::none();
  }
  description.timecode = stream_.timecode;
  if (auto streaming = link_.startStream(description, *colour); !streaming) return streaming;
  // From here on the bridge publishes the session's descriptions (a
  // reconfiguration's) and takes the viewers' reports; each configuration
  // the session reports closes the gate until its description is out.
  main_.sync([&] {
    bridge_ = std::make_unique<StreamerSenderBridge>(
        orchestrator_, link_.sender(), main_, description, stream_.packedSoundDescription,
        [this](const core::VideoEncoderConfig& config) { this->published(config); });
    auto callbacks = orchestrator_->callbacks();
    callbacks.onStreamMetadataChange = [this, bridged = callbacks.onStreamMetadataChange](
                                           const core::VideoEncoderConfig& config,
                                           const transport::ColorConfig& colour) {
      observed(config, colour);
      bridged(config, colour);
    };
    orchestrator_->setCallbacks(std::move(callbacks));
    link_.sender()->onKeyframeRequested = [this] { keyframeRequested(); };
  });
  {
    // What the encoders handed out meanwhile goes out first, in order.
    const std::lock_guard lock(mediaLock_);
    colour_ = *colour;
    gate_.observe(*published);
    if (const auto revision = gate_.revision(*published)) gate_.open(*revision);
    for (const auto& picture : heldPictures_) passPicture(picture, true);
    for (const auto& unit : heldSound_) sendSound(unit);
    heldPictures_.clear();
    heldSound_.clear();
    live_ = true;
  }
  passed_.notify_all();
  if (stream_.live) stream_.live();
  link_.startSideDataResend();
  return {};
}

void SendingRoad::takeSound(const core::EncodedAudio& unit) {
  {
    // The held ones go out under the lock, so a later one waits for them.
    const std::lock_guard lock(mediaLock_);
    if (!live_) {
      heldSound_.push_back(unit);
      return;
    }
  }
  sendSound(unit);
}

void SendingRoad::sendSound(const core::EncodedAudio& unit) {
  if (!unit.audioData || unit.audioData->empty()) return;
  const auto& sender = link_.sender();
  // Past eight channels the stems travel in the extension packet beside
  // each frame, which only the direct send carries.
  if (unit.opusExtensionData && *unit.opusExtensionData && !(*unit.opusExtensionData)->empty()) {
    const auto us = unit.timestamp.converted(1'000'000, platform::MediaTime::Rounding::towardZero);
    sender->sendAudioDirect(*unit.audioData, us && us->value > 0 ? static_cast<std::uint64_t>(us->value) : 0,
                            std::span<const std::uint8_t>(**unit.opusExtensionData));
    ++audioPacketsSent_;
    return;
  }
  if (sender->sendAudio(std::vector<std::uint8_t>(unit.audioData->begin(), unit.audioData->end()), unit.timestamp))
    ++audioPacketsSent_;
}

void SendingRoad::takePicture(const core::EncodedFrameData& frame) {
  {
    const std::lock_guard lock(mediaLock_);
    if (!live_ || passingHeld_ || gate_.isPending()) {
      heldPictures_.push_back(frame);
      return;
    }
  }
  passPicture(frame);
}

void SendingRoad::passPicture(const core::EncodedFrameData& frame, bool lockHeld) {
  sendPicture(frame, gate_.admit(frame.isKeyframe));
  if (lockHeld) {
    ++picturesPassed_;
  } else {
    const std::lock_guard lock(mediaLock_);
    ++picturesPassed_;
  }
  passed_.notify_all();
}

void SendingRoad::sendPicture(const core::EncodedFrameData& frame, bool admitted) {
  const SendingPictureLabel label =
      stream_.label
          ? stream_.label(frame)
          : SendingPictureLabel{.timestampUs = frame.timestampUs, .frame = std::nullopt, .timecode = std::nullopt};
  ++framesEncoded_;
  if (admitted) {
    const auto& sender = link_.sender();
    // Every picture of a source that keeps them all is to be seen: rather
    // than have the sender drop it, wait (bounded) for room. The capture
    // waited before the encoder already, but the encoder holds a few
    // pictures in flight.
    if (!source_.live) (void)room_->waitForRoom(std::chrono::steady_clock::now() + kSendPatience, stopped_);
    if (label.timecode) link_.sendTimecode(*label.timecode);
    if (sender->sendVideoFrameDirect(frame.data, frame.isKeyframe, label.timestampUs, frame.streamId)) {
      ++framesSent_;
      if (frame.isKeyframe) {
        ++keyframesSent_;
        if (keyframeToAnnounce_.exchange(false) && events_.onEvent)
          events_.onEvent(fmt::format("keyframe sent at frame {}", label.frame.value_or(framesEncoded_.load() - 1)));
      }
    }
  }
  if (events_.onPicture) events_.onPicture(framesEncoded_.load(), framesSent_.load());
}

void SendingRoad::observed(const core::VideoEncoderConfig& config, const transport::ColorConfig& colour) {
  const std::lock_guard lock(mediaLock_);
  gate_.observe(config);
  colour_ = colour;
}

void SendingRoad::published(const core::VideoEncoderConfig& config) {
  if (!publishing_) return;
  const std::lock_guard lock(mediaLock_);
  const auto revision = gate_.revision(config);
  if (!revision || !gate_.open(*revision, config)) return;
  passHeldPicturesLocked();
}

void SendingRoad::passHeldPicturesLocked() {
  if (heldPictures_.empty() || passingHeld_) return;
  // Not on the main queue: a picture may wait there for the sender.
  passingHeld_ = true;
  gateQueue_.post([this] { passHeldPictures(); });
}

void SendingRoad::passHeldPictures() {
  for (;;) {
    std::vector<core::EncodedFrameData> pictures;
    {
      const std::lock_guard lock(mediaLock_);
      if (heldPictures_.empty() || gate_.isPending()) {
        passingHeld_ = false;
        passed_.notify_all();
        return;
      }
      pictures.swap(heldPictures_);
    }
    for (const auto& picture : pictures) passPicture(picture);
  }
}

void SendingRoad::expectConfiguration(const core::VideoEncoderConfig& config) {
  const std::lock_guard lock(mediaLock_);
  gate_.observe(config);
}

bool SendingRoad::waitUntilPassed(std::uint64_t pictures, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mediaLock_);
  const auto through = [&] {
    return live_ && heldPictures_.empty() && !passingHeld_ && !gate_.isPending() && picturesPassed_ >= pictures;
  };
  passed_.wait_until(lock, deadline, [&] { return through() || stopped_.load(); });
  return through();
}

bool SendingRoad::restartStream() {
  const auto& sender = link_.sender();
  std::optional<transport::StreamMetadata> description;
  {
    auto& state = sender->state();
    const std::lock_guard lock(state.lock);
    description = state.metadata;
  }
  if (!description) return true;  // not started yet: its start is still to come
  // The description carries the start time to the second: a restart
  // within the same second would not be seen as one.
  const platform::SystemTime now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  const platform::SystemTime next = std::chrono::time_point_cast<std::chrono::seconds>(description->startTime) + 1s;
  description->startTime = std::max(now, next);
  std::int64_t revision = 0;
  transport::ColorConfig colour;
  {
    const std::lock_guard lock(mediaLock_);
    revision = gate_.advance();
    colour = colour_;
  }
  // The stream starts again as its new description says, on the same
  // sender stream: a stream started over under the same id would number its
  // frames from 0 again, and a viewer, keeping a stream id's frames in
  // order, would drop them until the numbers caught up.
  auto restarted = platform::spawn(main_, [sender, description = *description, colour]() -> asio::awaitable<void> {
    auto describe = sender->sendMetadata(description);
    co_await std::move(describe);
    if (auto message = colorMetadataMessage(colour).encoded()) {
      auto send = sender->sendColorMetadata(std::move(*message));
      co_await std::move(send);
    }
  });
  restarted.join();
  {
    const std::lock_guard lock(mediaLock_);
    gate_.open(revision);
    passHeldPicturesLocked();
  }
  orchestrator_->requestKeyframe();
  return static_cast<bool>(restarted.result());
}

}  // namespace qel::services::streamer
