// A relay receiver on virtual time against the scripted relay: one
// ManualExecutor is both the network and the main loop; everything the
// receiver publishes or reports is recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/runtime/manual_executor.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/support/scripted_relay.hpp"
#include "transport/support/video_chunk_fields.hpp"

namespace qel::transport::receivertest {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::ignore;
using testing::prefixed;
using testing::QuicConnection;
using testing::QuicStream;

inline Bytes videoRecord(std::uint32_t frameId, bool key, std::vector<std::uint8_t> payload = {1, 2, 3, 4},
                         std::uint16_t chunkIndex = 0, std::uint16_t totalChunks = 1,
                         std::optional<std::uint32_t> totalSize = std::nullopt) {
  chunktest::ChunkFields fields;
  fields.frameId = frameId;
  fields.flags = key ? 1 : 0;
  fields.chunkIndex = chunkIndex;
  fields.totalChunks = totalChunks;
  fields.totalSize = totalSize.value_or(static_cast<std::uint32_t>(payload.size()));
  fields.payload = std::move(payload);
  return chunktest::chunkPacket(fields);
}

inline Bytes sidebandRecord(std::uint8_t kind, const std::string& json) {
  Bytes record{0x04, kind};
  record.insert(record.end(), json.begin(), json.end());
  return record;
}

inline std::string metadataJson(const std::string& streamId, std::uint64_t revision) {
  StreamMetadata metadata;
  metadata.streamId = streamId;
  metadata.revision = revision;
  metadata.audio = AudioConfig(SMAudioCodec::opus, 48000, 2, 16);
  return metadata.encodedText().value();
}

class ReceiverFixture : public ::testing::Test {
 public:
  ~ReceiverFixture() override {
    receiver.reset();
    loop.runUntilIdle();
  }

  void make(QUICRelayReceiverConfiguration configuration = {}, bool relayV2 = false,
            QUICRelayReceiverServices services = {}) {
    services.mainLoop = &loop;
    services.networkLoop = std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {});
    services.dialer = dialer;
    services.relayV2Switch = relayV2;
    if (!services.unitDraw) services.unitDraw = [] { return 0.5; };  // no jitter
    if (!services.makePathMonitor) services.makePathMonitor = [] { return nullptr; };
    if (!services.makeNativeAdapter) services.makeNativeAdapter = [](NativeRelayQueuePolicy) { return nullptr; };
    if (!services.environment) services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    receiver = std::make_unique<QUICRelayReceiver>(configuration, std::move(services));
    receiver->setOnStateChange([this](QUICRelayReceiverState state) { states.push_back(state); });
    receiver->setOnFailure([this](const QELTransportFailure& failure) { failures.push_back(failure); });
    receiver->setOnKeyframeNeeded([this] { ++keyframesNeeded; });
    subscriptions.push_back(receiver->videoFrameReceived().subscribe(
        [this](const core::ReceivedVideoFrame& frame) { frames.push_back(frame); }));
    subscriptions.push_back(
        receiver->audioFrameReceived().subscribe([this](const AudioFrame& frame) { audio.push_back(frame); }));
    subscriptions.push_back(
        receiver->metadataReceived().subscribe([this](const StreamMetadata& m) { metadata.push_back(m); }));
    subscriptions.push_back(
        receiver->rawFrameReceived().subscribe([this](const core::SharedBytes& r) { raw.push_back(*r); }));
  }

  // Connects and runs until the relay's reply was read.
  void connectAndSettle(std::string url = "https://127.0.0.1:4443") {
    receiver->connect(std::move(url), "viewer-token", "room-1");
    loop.advance(100ms);
  }

  std::vector<std::uint32_t> frameIds() const {
    std::vector<std::uint32_t> ids;
    for (const auto& frame : frames) ids.push_back(frame.frameId);
    return ids;
  }

  std::vector<Bytes> reverseOfType(std::uint8_t type) const { return relay.recordsOfType(type); }

  // The owner's keyframe requests (the player's decoder recovery) against
  // the receiver's own retry, on a connected receiver that delivers: the
  // requests sent and the owner's calls after each step. `sent` counts the
  // requests that left on the path, `deliver` hands over a record.
  struct RequestCounts {
    std::size_t sent = 0;
    int needed = 0;
    friend bool operator==(const RequestCounts&, const RequestCounts&) = default;
    friend void PrintTo(const RequestCounts& counts, std::ostream* out) {
      *out << "{sent " << counts.sent << ", needed " << counts.needed << "}";
    }
  };
  std::vector<RequestCounts> ownerRequestsAgainstTheRetry(const std::function<std::size_t()>& sent,
                                                          const std::function<void(const Bytes&)>& deliver) {
    std::vector<RequestCounts> counts;
    const auto note = [&] { counts.push_back({sent(), keyframesNeeded}); };
    const auto ask = [&] {
      receiver->requestKeyframe("decode_recovery");
      loop.advance(5ms);
    };
    deliver(videoRecord(1, true));
    loop.advance(5ms);
    ask();  // at 0: the first request goes out
    note();
    loop.advance(300ms);
    ask();  // at 0.3 s: held by the pending retry
    note();
    loop.advance(200ms);  // the receiver's retry at 0.5 s
    note();
    ask();  // the owner's own retry just after: held
    note();
    deliver(videoRecord(2, true));  // the keyframe ends the episode
    loop.advance(1s);
    note();
    ask();  // a later request starts a new one at once
    note();
    return counts;
  }

  platform::ManualExecutor loop;
  testing::ScriptedRelay relay;
  std::shared_ptr<testing::MemorySubscriberDialer> dialer =
      std::make_shared<testing::MemorySubscriberDialer>(loop, relay);
  std::unique_ptr<QUICRelayReceiver> receiver;
  std::vector<QUICRelayReceiverState> states;
  std::vector<QELTransportFailure> failures;
  std::vector<core::ReceivedVideoFrame> frames;
  std::vector<AudioFrame> audio;
  std::vector<StreamMetadata> metadata;
  std::vector<Bytes> raw;
  int keyframesNeeded = 0;
  std::vector<platform::Subscription> subscriptions;
};

}  // namespace qel::transport::receivertest
