/*
 * Room messages have their sender checked on the room's strand, are copied into a main-loop task,
 * and are sorted there by topic to the metadata, video, audio and side-record handlers. Messages
 * passed to receiveData() join that path after the sender check. The gate isReceiving_ and the
 * counters are touched on the main loop, so a queued task sees the state of the moment it runs,
 * not of the moment it was posted. The topic family heard so far also picks the policy for
 * metadata and the topic of keyframe requests.
 */
#include "transport/receivers/p2p_stream/p2p_stream_receiver.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "transport/description/stream_contract.hpp"
#include "transport/description/stream_topic.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kRoleAttribute = "qel.role";
constexpr std::string_view kStreamerRole = "streamer";
constexpr std::uint8_t kVideoTypeByte = 1;
constexpr std::uint8_t kAudioTypeByte = 2;

// The streamer, as only the service can have named it: a participant that
// may update its own attributes could have written the role itself.
bool isServiceSetStreamer(const std::shared_ptr<platform::room::RemoteParticipant>& sender) {
  // A null sender is refused before its permissions are read; a sender without the role attribute
  // is refused below.
  if (!sender || sender->permissions().canUpdateMetadata) return false;
  const auto attributes = sender->attributes();
  const auto role = attributes.find(std::string(kRoleAttribute));
  if (role == attributes.end()) return false;
  std::string lowered = role->second;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold. "Streamer" and "STREAMER" both match.
  std::ranges::transform(lowered, lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == kStreamerRole;
}

std::string_view codecName(SMVideoCodec codec) {
  switch (codec) {
    case SMVideoCodec::h264: return "H.264/AVC";
    case SMVideoCodec::h265: return "H.265/HEVC";
    case SMVideoCodec::av1: return "AV1";
  }
  return "H.264/AVC";
}

// The message after a leading type byte, or the whole message without one.
std::span<const std::uint8_t> withoutTypeByte(std::span<const std::uint8_t> data, std::uint8_t typeByte) {
  // For video, 01 00 00 00 05 becomes 00 00 00 05, so the chunk header starts at offset 0. At most
  // one byte goes, and the empty check must come before front().
  if (!data.empty() && data.front() == typeByte) return data.subspan(1);
  return data;
}

}  // namespace

// The room's side: runs on the room's strand and only hands the message to
// the main loop, with whether its sender may speak for the stream.
class P2PStreamReceiver::RoomDataDelegate final : public platform::room::RoomDelegate {
 public:
  explicit RoomDataDelegate(std::weak_ptr<P2PStreamReceiver> receiver) : receiver_(std::move(receiver)) {}

  void roomDidReceiveData(platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    auto receiver = receiver_.lock();
    if (!receiver) return;
    // The role is judged on arrival and the task carries only the verdict. The payload is copied
    // because the span belongs to the caller and the task runs later.
    const bool trusted = isServiceSetStreamer(sender);
    receiver->main_.post([receiver, trusted, data = Bytes(payload.begin(), payload.end()), topic] {
      if (!trusted) {
        if (receiver->isReceiving_) ++receiver->untrustedMessagesDropped_;
        return;
      }
      receiver->handleReceivedData(data, topic);
    });
  }

 private:
  // Weak because the receiver owns this delegate through delegate_: a shared pointer here would
  // form a cycle, and neither object would be freed.
  std::weak_ptr<P2PStreamReceiver> receiver_;
};

std::shared_ptr<P2PStreamReceiver> P2PStreamReceiver::create(std::shared_ptr<platform::room::Room> room,
                                                             platform::RunLoop& main) {
  // Two steps, because the delegate needs a weak pointer to a receiver that already has a shared
  // owner, which the constructor cannot provide.
  std::shared_ptr<P2PStreamReceiver> receiver(new P2PStreamReceiver(std::move(room), main));
  receiver->delegate_ = std::make_shared<RoomDataDelegate>(receiver);
  return receiver;
}

P2PStreamReceiver::P2PStreamReceiver(std::shared_ptr<platform::room::Room> room, platform::RunLoop& main)
    : room_(std::move(room)), main_(main), logger_(transportLogger(TransportLoggerOwner::p2pStreamReceiver)) {}

P2PStreamReceiver::~P2PStreamReceiver() {
  // delegate_ is still null if making it threw inside create().
  if (room_ && delegate_) room_->removeDelegate(delegate_.get());
}

void P2PStreamReceiver::startReceiving() {
  room_->addDelegate(delegate_);
  isReceiving_ = true;
  // startTime() reports the wall time; throughput is measured on the monotonic clock, which
  // adjustments to the system time do not disturb.
  startTime_ = main_.clocks().wallNow();
  startedAt_ = main_.clocks().monotonicNow();
  videoPacketsReceived_ = 0;
  audioPacketsReceived_ = 0;
  bytesReceived_ = 0;
  logger_->info("P2P receiver started");
}

void P2PStreamReceiver::stopReceiving() {
  room_->removeDelegate(delegate_.get());
  isReceiving_ = false;
  logger_->info("P2P receiver stopped. Received {} video, {} audio packets", videoPacketsReceived_,
                audioPacketsReceived_);
}

void P2PStreamReceiver::receiveData(std::span<const std::uint8_t> data, std::string topic) {
  main_.post([self = shared_from_this(), data = Bytes(data.begin(), data.end()), topic = std::move(topic)] {
    self->handleReceivedData(data, topic);
  });
}

void P2PStreamReceiver::receiveVideoPacket(std::span<const std::uint8_t> packet) { handleVideoFrame(packet); }

void P2PStreamReceiver::receiveAudioPacket(std::span<const std::uint8_t> packet) { handleAudioFrame(packet); }

double P2PStreamReceiver::throughputMbps() const {
  if (!startedAt_) return 0;
  const double elapsed = std::chrono::duration<double>(main_.clocks().monotonicNow() - *startedAt_).count();
  if (!(elapsed > 0)) return 0;
  // For example, 2,500,000 bytes in 10 s are 20,000,000 bits over 10,000,000, so 2 Mbps. The check
  // above keeps a call at the very moment of the start from dividing by zero.
  return static_cast<double>(bytesReceived_) * 8 / (elapsed * 1'000'000);
}

void P2PStreamReceiver::handleReceivedData(std::span<const std::uint8_t> data, const std::string& topic) {
  // Checked when the task runs: messages queued before a stop are dropped.
  if (!isReceiving_) return;
  bytesReceived_ += data.size();
  // One editorial topic switches the family for good, as nothing sets the flag back. This must
  // precede the dispatch: handleMetadata() reads the flag to choose the room type for its policy
  // check.
  if (isEditorialTopic(topic)) useEditorialTopics_ = true;

  if (topic == "qel/metadata" || topic == "editorial/metadata") {
    handleMetadata(data);
  } else if (topic == "qel/color" || topic == "editorial/color") {
    sideRecords_.colourMetadata(data);
  } else if (topic == "qel/timecode" || topic == "editorial/timecode") {
    sideRecords_.timecode(data);
  } else if (topic == "qel/video" || topic == "editorial/stream") {
    handleVideoFrame(withoutTypeByte(data, kVideoTypeByte));
  } else if (topic == "qel/audio" || topic == "editorial/audio") {
    handleAudioFrame(withoutTypeByte(data, kAudioTypeByte));
  } else if (topic == "qel/control" || topic == "editorial/control") {
    sideRecords_.controlMessage(data);
  } else {
    logger_->debug("Unknown topic: {}", topic);
  }
}

void P2PStreamReceiver::handleMetadata(std::span<const std::uint8_t> data) {
  auto decoded = StreamContract::decodeStreamMetadata(data);
  // A description that fails to decode leaves the previous one in metadata_.
  if (!decoded) {
    logger_->error("Failed to decode metadata: {}", decoded.error().description());
    return;
  }
  const auto roomType = useEditorialTopics_ ? core::SessionType::editorial : core::SessionType::colour;
  const auto violations = StreamContract::violations(*decoded, roomType);
  if (!violations.empty()) {
    std::string joined;
    for (const auto& violation : violations) {
      if (!joined.empty()) joined += "; ";
      joined += violation;
    }
    // Reported, not refused: the stream plays on.
    logger_->error("Media policy violation: {}", joined);
  }
  const StreamMetadata description = std::move(*decoded);
  // Set before the send, so that a subscriber to metadataReceived() that reads metadata() finds
  // the new description.
  metadata_.set(description);
  metadataReceived_.send(description);
  logger_->info("Received stream metadata: {}, {}x{} {}", description.name, description.video.width,
                description.video.height, codecName(description.video.codec));
}

void P2PStreamReceiver::requestKeyframe() {
  const double now = std::chrono::duration<double>(main_.clocks().wallNow().time_since_epoch()).count();
  Bytes bytes;
  try {
    const auto text = nlohmann::json{{"type", "keyframe-request"}, {"timestamp", now}}.dump();
    bytes.assign(text.begin(), text.end());
  } catch (const std::exception&) {
    return;
  }
  // The topic is fixed at the call; an editorial message handled before the task runs does not
  // change it.
  std::string topic(useEditorialTopics_ ? "editorial/control" : "qel/control");
  main_.post([self = shared_from_this(), bytes = std::move(bytes), topic = std::move(topic)] {
    const auto local = self->room_->localParticipant();
    if (!local) {
      self->logger_->warn("Failed to send keyframe request: {}",
                          platform::room::RoomError(platform::room::RoomErrorCode::notConnected).what());
      return;
    }
    platform::room::DataPublishOptions options;
    options.topic = topic;
    options.reliable = true;
    // The callback holds the receiver, so the logger is still there when the result comes. Success
    // means the request was published, not that a keyframe follows.
    local->publishData(bytes, std::move(options), [self](platform::room::RoomResult<void> result) {
      if (result) {
        self->logger_->info("Keyframe requested via control channel");
      } else {
        self->logger_->warn("Failed to send keyframe request: {}", result.error().what());
      }
    });
  });
}

}  // namespace qel::transport
