// A viewer's hybrid stream receiver and the test colour host on real
// loopback sockets, the host's direct server advertised at a proxy that
// loses 2 % of the datagrams each way. The direct path carries everything on
// QUIC streams, so the proxy's losses are repaired underneath the receiver;
// the losses the receiver itself must handle are records the host never
// hands over: one chunk of a frame (restored by parity), two chunks of one
// parity group (the frame is lost: a keyframe wait) and one audio packet
// (restored from its successor's redundancy). A loaded machine may make the
// host's direct leg shed more (its backpressure): the checks that depend on
// one frame's records hold whenever those records left the host, and the
// rest hold whatever was shed.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"

namespace qel::transport {
namespace hybrid_stream_end_to_end_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using qel::testing::TestColourHost;
using testing::Collected;
using testing::interfaceAt;

constexpr double kFramesPerSecond = 25;
constexpr std::uint32_t kProgrammeFrames = 240;  // 9.6 s
constexpr std::uint32_t kKeyFrameInterval = 10;
constexpr std::uint32_t kRestoredFrame = 23;  // one chunk withheld: parity restores it
constexpr std::uint32_t kLostFrame = 47;      // two chunks of one parity group withheld
constexpr std::uint32_t kKeyFrameAfterLoss = 50;
constexpr std::uint32_t kRestoredAudio = 71;  // its audio packet withheld
constexpr std::size_t kAudioBytes = 120;
constexpr std::size_t kExtensionBytes = 40;

std::uint64_t timestampOf(std::uint32_t frame) { return static_cast<std::uint64_t>(frame * 1e6 / kFramesPerSecond); }

// The viewer: a player in the room whose receiver binds the host as its
// streamer and dials it directly.
class ReceivingViewer {
 public:
  explicit ReceivingViewer(const std::shared_ptr<platform::room::LoopbackRoom>& service)
      : link_(service),
        interfaces_(
            std::make_shared<platform::ListedInterfaceAddressSource>(std::vector{interfaceAt("127.0.0.3", AF_INET)})),
        factory_(std::make_shared<testing::ViewerDirectFactory>(interfaces_)) {
    service->registerGrant(
        "token-viewer",
        {.room = "session", .identity = "viewer-1", .name = {}, .attributes = {{"qel.role", "player"}}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(link_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-viewer", {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
    main_.sync([&] {
      P2PNetworkSettings settings;
      settings.upnpEnabled = false;
      receiver = HybridStreamReceiver::make(
          room_, {},
          {.mainLoop = &main_,
           .parseQueue = parse_,
           .transport = {.mainLoop = &main_,
                         .factory = factory_,
                         .pathMonitorQueue = &main_,
                         .pathSources = [] { return std::make_unique<testing::SteadyPath>(); },
                         .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                          .iceQueue = &main_,
                                                          .io = factory_->queue.get(),
                                                          .http = &http_,
                                                          .settings = settings,
                                                          .queryReflexiveAddress = {}}}});
      receiver->setOnKeyframeNeeded([this] { keyframeNeeds.fetch_add(1); });
      subscriptions_.push_back(
          receiver->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& f) { frames.add(f); }));
      subscriptions_.push_back(receiver->audioFrameReceived().subscribe([this](const AudioFrame& a) { audio.add(a); }));
      subscriptions_.push_back(
          receiver->metadataReceived().subscribe([this](const StreamMetadata& m) { descriptions.add(m); }));
      subscriptions_.push_back(receiver->colorMetadataReceived().subscribe(
          [this](const color::ColorMetadataMessage& c) { colours.add(c); }));
      subscriptions_.push_back(
          receiver->timecodeReceived().subscribe([this](const color::TimecodeMessage& t) { timecodes.add(t); }));
      receiver->startReceiving();
      receiver->bindStreamerPeer("host", false);
    });
  }
  ~ReceivingViewer() {
    main_.sync([&] { receiver->stopReceiving(); });
    main_.sync([&] {
      for (const auto& made : factory_->made) made->stop();
    });
    factory_->queue->sync([] {});
    parse_->sync([] {});
    main_.sync([&] {
      subscriptions_.clear();
      receiver.reset();
      room_->disconnect([](platform::room::RoomResult<void>) {});
    });
    // A parse-queue job may still hold the receiver for a moment; its last
    // release stops the path monitor through the main loop, which must
    // still be there.
    parse_->sync([] {});
    main_.sync([] {});
  }

  bool isDirect() {
    return main_.sync([&] { return receiver->mode() == HybridTransportMode::quicP2P; });
  }
  std::optional<core::ReceiverPathMetrics> pathMetrics() {
    return main_.sync([&] { return receiver->receiverPathMetrics(); });
  }

  std::shared_ptr<HybridStreamReceiver> receiver;  // made and used on the viewer's main loop
  std::atomic<int> keyframeNeeds{0};
  Collected<core::ReceivedVideoFrame> frames;
  Collected<AudioFrame> audio;
  Collected<StreamMetadata> descriptions;
  Collected<color::ColorMetadataMessage> colours;
  Collected<color::TimecodeMessage> timecodes;

 private:
  platform::SerialQueue main_{"qel.test.receiving-viewer", "receiving-viewer"};
  std::shared_ptr<platform::SerialQueue> parse_ =
      std::make_shared<platform::SerialQueue>("qel.test.receiving-viewer-parse", "viewer-parse");
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_;
  std::shared_ptr<testing::ViewerDirectFactory> factory_;
  testing::NoGateway http_;
  std::shared_ptr<platform::room::Room> room_;
  std::vector<platform::Subscription> subscriptions_;
};

bool withheld(TestColourHost::Kind kind, std::uint32_t frame, std::size_t index) {
  using Kind = TestColourHost::Kind;
  if (kind == Kind::videoChunk && frame == kRestoredFrame) return index == 5;
  if (kind == Kind::videoChunk && frame == kLostFrame) return index == 8 || index == 9;
  return kind == Kind::audio && frame == kRestoredAudio;
}

// The video records of frames `first` to `last` that did not go out on the
// direct leg, the withheld ones included.
std::size_t videoNotSent(const std::vector<TestColourHost::Sent>& sent, std::uint32_t first, std::uint32_t last) {
  using Kind = TestColourHost::Kind;
  return static_cast<std::size_t>(std::ranges::count_if(sent, [&](const TestColourHost::Sent& item) {
    const bool video = item.kind == Kind::videoChunk || item.kind == Kind::videoParity;
    return video && item.frame >= first && item.frame <= last && !item.result.directAccepted;
  }));
}

std::size_t acceptedCount(const std::vector<TestColourHost::Sent>& sent, TestColourHost::Kind kind) {
  return static_cast<std::size_t>(std::ranges::count_if(
      sent, [&](const TestColourHost::Sent& item) { return item.kind == kind && item.result.directAccepted; }));
}

bool audioAccepted(const std::vector<TestColourHost::Sent>& sent, std::uint32_t frame) {
  return std::ranges::any_of(sent, [&](const TestColourHost::Sent& item) {
    return item.kind == TestColourHost::Kind::audio && item.frame == frame && item.result.directAccepted;
  });
}

TEST(HybridStreamReceiverEndToEnd, AProgrammeThroughALossyProxyArrivesInOrderWithItsGapsRepaired) {
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom("session");
  platform::SerialQueue proxies{"qel.test.receiver-proxies"};
  std::vector<std::shared_ptr<platform::quic::UdpFaultProxy>> started;  // on `proxies`
  TestColourHost host({.service = service,
                       .interfaces = {interfaceAt("127.0.0.2", AF_INET)},
                       .framesPerSecond = kFramesPerSecond,
                       .frameBytes = 48'000,  // a 1080p frame at about 10 Mbit/s
                       .chunkPayloadBytes = 1'200,
                       .keyFrameInterval = kKeyFrameInterval,
                       .audioBytes = kAudioBytes,
                       .extensionBytes = kExtensionBytes});
  host.setDirectAddress([&](const TestColourHost::Address& server) -> std::optional<TestColourHost::Address> {
    return proxies.sync([&]() -> std::optional<TestColourHost::Address> {
      auto proxy = platform::quic::UdpFaultProxy::start(proxies, *platform::quic::QuicAddress::parse("127.0.0.4", 0),
                                                        *platform::quic::QuicAddress::parse(server.host, server.port),
                                                        {.lossRate = 0.02, .seed = 11});
      if (!proxy) return std::nullopt;
      started.push_back(*proxy);
      return TestColourHost::Address{"127.0.0.4", (*proxy)->listenAddress().port()};
    });
  });
  host.setWithheld(withheld);
  host.start();
  ReceivingViewer viewer(service);
  host.viewerJoined("viewer-1");
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return host.isDirectPathUp() && viewer.isDirect(); }));

  host.startProgramme();
  // About ten seconds of programme, however far a slow machine gets in them.
  TestColourHost::waitUntil([&] { return host.framesSent() >= kProgrammeFrames; }, 10s);
  host.stopProgramme();
  const auto sent = host.sent();
  using Kind = TestColourHost::Kind;
  // The streams are reliable: every record the direct leg took arrives.
  const auto acceptedChunks = acceptedCount(sent, Kind::videoChunk);
  const auto acceptedAudio = acceptedCount(sent, Kind::audio);
  const auto acceptedTimecodes = static_cast<std::size_t>(std::ranges::count_if(sent, [](const auto& item) {
    return item.kind == Kind::typedRecord && item.bytes[1] == 3 && item.result.directAccepted;
  }));
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] {
        return viewer.receiver->videoPacketsReceived() >= acceptedChunks &&
               viewer.receiver->audioPacketsReceived() >= acceptedAudio && viewer.timecodes.size() >= acceptedTimecodes;
      },
      4s))
      << viewer.receiver->videoPacketsReceived() << " of " << acceptedChunks << " chunks";
  EXPECT_GT(host.framesSent(), kRestoredAudio + 10);

  // Frames: in frame-id order from a key frame, each the next one or a key
  // frame, byte for byte what the host played (restored ones included).
  const auto frames = viewer.frames.snapshot();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front().isKeyframe);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(*frames[i].data, host.frameBytes(frames[i].frameId)) << frames[i].frameId;
    if (i == 0) continue;
    EXPECT_GT(frames[i].frameId, frames[i - 1].frameId);
    EXPECT_TRUE(frames[i].frameId == frames[i - 1].frameId + 1 || frames[i].isKeyframe) << frames[i].frameId;
  }
  const auto published = [&](std::uint32_t id) {
    return std::ranges::any_of(frames, [&](const auto& frame) { return frame.frameId == id; });
  };
  // The host's leg never sheds a key frame, and one whose chunks all left
  // needs nothing before it: however loaded the machine, each is published.
  std::size_t wholeKeyFrames = 0;
  for (std::uint32_t id = 0; id < host.framesSent(); id += kKeyFrameInterval) {
    const bool whole = std::ranges::none_of(sent, [&](const TestColourHost::Sent& item) {
      return item.kind == Kind::videoChunk && item.frame == id && !item.result.directAccepted;
    });
    if (!whole) continue;
    ++wholeKeyFrames;
    EXPECT_TRUE(published(id)) << "key frame " << id;
  }
  EXPECT_GE(wholeKeyFrames, host.framesSent() / kKeyFrameInterval / 2) << "of " << host.framesSent();
  EXPECT_FALSE(published(kLostFrame));

  // One keyframe need per episode, and the lost frame made one.
  const auto trace = viewer.receiver->nativeReceiverTraceSnapshot();
  EXPECT_GE(trace.receiverKeyframeWaits, 1U);
  EXPECT_EQ(trace.keyframeRequestsSent, trace.receiverKeyframeWaits);
  EXPECT_TRUE(TestColourHost::waitUntil(
      [&] { return static_cast<std::uint64_t>(viewer.keyframeNeeds.load()) == trace.receiverKeyframeWaits; }, 2s))
      << viewer.keyframeNeeds.load() << " needs for " << trace.receiverKeyframeWaits << " episodes";
  EXPECT_GE(trace.videoFECParityPacketsReceived, 1U);
  if (videoNotSent(sent, kRestoredFrame - 3, kRestoredFrame) == 1) {  // the withheld chunk alone
    EXPECT_TRUE(published(kRestoredFrame));
    EXPECT_GE(trace.videoFECRecoveredChunks, 1U);
    EXPECT_GE(trace.videoFECRecoveredFrames, 1U);
  }
  if (videoNotSent(sent, kKeyFrameAfterLoss, kKeyFrameAfterLoss) == 0) {
    EXPECT_TRUE(published(kKeyFrameAfterLoss));
    EXPECT_GE(trace.receiverKeyframeRecoveries, 1U);
  }

  // Audio: in order, each frame's own payload and extension; the withheld
  // packet comes back from its successor's redundancy.
  const auto audio = viewer.audio.snapshot();
  EXPECT_GE(audio.size(), acceptedAudio);
  // Only the withheld packet missing: nothing else to restore or lose.
  const bool onlyOneWithheld = std::ranges::count_if(sent, [](const auto& item) {
                                 return item.kind == Kind::audio && !item.result.directAccepted;
                               }) == 1;
  // The host's leg sheds extension packets first when its sends pile up:
  // a frame carries its extension exactly when that packet left the host.
  std::set<std::uint8_t> extensionsSent;
  for (const auto& item : sent) {
    if (item.kind == Kind::opusExtension && item.result.directAccepted) {
      extensionsSent.insert(static_cast<std::uint8_t>(item.frame));
    }
  }
  std::size_t withExtension = 0;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    ASSERT_FALSE(audio[i].data.empty());
    const std::uint8_t frame = audio[i].data.front();  // the host fills a frame's audio with its number
    EXPECT_EQ(audio[i].data, Bytes(kAudioBytes, frame));
    EXPECT_EQ(audio[i].opusExtensionData.has_value(), extensionsSent.contains(frame)) << +frame;
    if (audio[i].opusExtensionData) {
      ++withExtension;
      EXPECT_EQ(*audio[i].opusExtensionData, Bytes(kExtensionBytes, static_cast<std::uint8_t>(~frame))) << +frame;
    }
    if (i == 0) continue;
    EXPECT_GT(audio[i].timestamp, audio[i - 1].timestamp);
    if (!onlyOneWithheld) continue;
    EXPECT_EQ(frame, static_cast<std::uint8_t>(audio[i - 1].data.front() + 1));
    // A restored frame is dated by the receiver's rule (one nominal packet
    // before its successor), the others as the host dated them.
    if (frame != kRestoredAudio) EXPECT_EQ(audio[i].timestamp % timestampOf(1), 0U) << +frame;
  }
  EXPECT_EQ(withExtension, extensionsSent.size());
  if (audioAccepted(sent, kRestoredAudio + 1)) {
    EXPECT_TRUE(std::ranges::any_of(audio, [](const auto& a) {
      return a.data.front() == kRestoredAudio && a.timestamp > timestampOf(kRestoredAudio - 1) &&
             a.timestamp < timestampOf(kRestoredAudio + 1);
    }));
  }
  const auto metrics = viewer.pathMetrics();
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->route, core::ReceiverPathMetrics::Route::direct);

  // Description, colour and timecode came as typed records on the transport.
  const auto descriptions = viewer.descriptions.snapshot();
  ASSERT_FALSE(descriptions.empty());
  EXPECT_EQ(descriptions.front().streamId, "test-colour-host");
  const auto colours = viewer.colours.snapshot();
  ASSERT_FALSE(colours.empty());
  EXPECT_EQ(colours.front(), color::ColorMetadataMessage(color::ColorConfiguration{}));
  EXPECT_EQ(viewer.timecodes.size(), acceptedTimecodes);
  EXPECT_EQ(viewer.receiver->untrustedRoomMessagesDropped(), 0U);

  host.stop();
  proxies.sync([&] {
    ASSERT_EQ(started.size(), 1U);
    EXPECT_GT(started.front()->counters().dropped, 0U);
    for (const auto& proxy : started) proxy->stop();
    started.clear();
  });
}

}  // namespace hybrid_stream_end_to_end_test
}  // namespace qel::transport
