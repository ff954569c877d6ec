// A colour stream receiver on virtual time: its direct receiver is the real
// hybrid stream receiver over a transport with scripted children (records
// and modes are handed to the transport's callbacks as the transport would
// call them), and its warm relay the real relay receiver against the
// scripted relay. The viewer's room is a loopback room; one ManualExecutor
// is every loop. Everything the receiver tells the player is written down
// in order, as short lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/log_capture.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_fixture.hpp"
#include "transport/receivers/relay/receiver_fixture.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport::colour_stream_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using Mode = HybridTransportMode;
using Route = ColourReceiverRoute;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added mode. The "?" is reached only by a value outside the four cases.
inline std::string modeName(Mode mode) {
  switch (mode) {
    case Mode::disconnected: return "disconnected";
    case Mode::connecting: return "connecting";
    case Mode::quicP2P: return "quicP2P";
    case Mode::quicRelay: return "quicRelay";
  }
  return "?";
}

// A one-chunk frame on the direct path.
inline Bytes directFrame(std::uint32_t frameId, bool key) {
  // Index 0 of a total of 1, and a declared frame size of 4 that equals the payload's four bytes:
  // the frame is complete once this single record has arrived.
  return hybrid_stream_test::chunkRecord(frameId, 0, 1, key, 4, {1, 2, 3, 4});
}

// Gives the bytes 0x04, 0x01 and then the JSON text. The tests hand the same record to either
// path, so the stream id is what tells the two sources apart in the collected lines.
inline Bytes describedRecord(const std::string& streamId, std::uint64_t revision) {
  const auto json = receivertest::metadataJson(streamId, revision);
  return hybrid_stream_test::sideband(1, Bytes(json.begin(), json.end()));
}

inline color::ColorMetadataMessage hlgColour() {
  return color::ColorMetadataMessage(
      color::ColorConfiguration(color::ColorPrimaries::rec2020, color::TransferFunction::hlg,
                                color::MatrixCoefficients::bt2020nc, core::SignalRange::video));
}

// Builds by hand the layout that sideband() writes for descriptions, here with kind 2. The encoded
// value is dereferenced unchecked, which relies on the fixed HLG message being encodable.
inline Bytes colourRecord() {
  const auto encoded = *hlgColour().encoded();
  Bytes record{0x04, 0x02};
  record.insert(record.end(), encoded.begin(), encoded.end());
  return record;
}

// Same layout as colourRecord() with kind 3. The timecode is fixed, since the fixture notes only
// that one arrived and not its fields.
inline Bytes timecodeRecord() {
  const color::TimecodeMessage timecode(1, 2, 3, 4, false, 25, color::TimecodeSource::software);
  const auto encoded = *timecode.encoded();
  Bytes record{0x04, 0x03};
  record.insert(record.end(), encoded.begin(), encoded.end());
  return record;
}

// A test calls make() first, then start(), then feeds records in with fromDirect() and
// fromRelay(). Those helpers run the loop before they return, so the test can compare take() with
// the expected lines straight away.
class ColourStreamFixture : public ::testing::Test {
 protected:
  using Room = platform::room::Room;

  // The room has to exist before the viewer's grant names it. The receiver is not built here,
  // because each test chooses its own options and passes them to make().
  ColourStreamFixture() {
    service->createRoom(kRoom);
    viewer = join("viewer", {{"qel.role", "player"}});
  }
  // The order matters: stop() may post work that needs the receiver, so the loop is drained before
  // the receiver is released and again afterwards. The rooms leave last, and the final drain runs
  // their disconnect callbacks while the fixture's members still exist. A test that never called
  // make() has no receiver to stop.
  ~ColourStreamFixture() override {
    if (colour) colour->stop();
    loop.runUntilIdle();
    colour.reset();
    loop.runUntilIdle();
    for (auto& room : rooms) room->disconnect([](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
  }

  struct Make {
    // Switches the relay URL and the token together: both are set, or both are absent.
    bool relay = true;
    double windowSeconds = 5.0;
    bool confirmsDecodedVideo = true;
    bool publisher = true;
  };

  // Builds the receiver without starting it, so a test can look at its state before any traffic.
  // The main loop, parse queue and path monitor queue are all the one loop, which makes the order
  // of the collected lines repeatable. The hooks capture this, so the receiver must be gone before
  // the fixture is; the destructor sees to that.
  void make(Make options) {
    colour = ColourStreamReceiver::make(
        {.room = viewer,
         .relayURL = options.relay ? std::optional<std::string>("https://127.0.0.1:4443") : std::nullopt,
         .relayToken = options.relay ? std::optional<std::string>("viewer-token") : std::nullopt,
         .roomName = kRoom,
         .confirmsDecodedVideo = options.confirmsDecodedVideo,
         .p2pWindowSeconds = options.windowSeconds},
        {.mainLoop = &loop,
         .makeRelayReceiver =
             [this](const QUICRelayReceiverConfiguration& configuration) { return makeRelay(configuration); },
         .parseQueue = std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {}),
         .transport = {.mainLoop = &loop,
                       .factory = factory,
                       .pathMonitorQueue = &loop,
                       .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                       .discovery = discovery.discovery()}});
    // A line is the mode's name, a space and the message: quicRelay with the message "x" is noted
    // as "quicRelay x".
    colour->setOnModeChange(
        [this](Mode mode, const std::string& message) { lines.push_back(modeName(mode) + " " + message); });
    colour->setOnTerminalFailure([this](const std::string& message) { lines.push_back("terminal " + message); });
    // Left out when a test wants to see what a request does while nobody can publish it; such a
    // test may set its own publisher later.
    if (options.publisher) {
      colour->setKeyframeRequestPublisher([this](const std::string& reason) { published.push_back(reason); });
    }
    // Frame 11 as a keyframe gives "video 11 key", and frame 12 as a delta frame gives "video 12".
    subscriptions.push_back(colour->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      lines.push_back("video " + std::to_string(frame.frameId) + (frame.isKeyframe ? " key" : ""));
    }));
    subscriptions.push_back(
        colour->audioFrameReceived().subscribe([this](const AudioFrame&) { lines.push_back("audio"); }));
    // Only the stream id is noted, so two revisions of one stream produce identical lines.
    subscriptions.push_back(colour->metadataReceived().subscribe(
        [this](const StreamMetadata& metadata) { lines.push_back("description " + metadata.streamId); }));
    subscriptions.push_back(colour->colorMetadataReceived().subscribe(
        [this](const color::ColorMetadataMessage&) { lines.push_back("colour"); }));
    subscriptions.push_back(
        colour->timecodeReceived().subscribe([this](const color::TimecodeMessage&) { lines.push_back("timecode"); }));
  }

  // Runs when the colour receiver asks for its warm relay. The configuration is kept so that a
  // test can inspect it; if no relay was ever asked for, relayConfiguration stays empty, and that
  // is how a test proves there is none.
  std::shared_ptr<QUICRelayReceiver> makeRelay(const QUICRelayReceiverConfiguration& configuration) {
    relayConfiguration = configuration;
    QUICRelayReceiverServices services;
    services.mainLoop = &loop;
    // The deleter does nothing because the loop is a member of this fixture; an ordinary
    // shared_ptr would try to delete it when the last copy went away.
    services.networkLoop = std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {});
    services.dialer = dialer;
    services.relayV2Switch = false;
    // A constant draw instead of a random one, so whatever the receiver derives from it is the
    // same in every run.
    services.unitDraw = [] { return 0.5; };
    services.makePathMonitor = [] { return nullptr; };
    services.makeNativeAdapter = [](NativeRelayQueuePolicy) { return nullptr; };
    services.environment = Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
    auto receiver = std::make_shared<QUICRelayReceiver>(configuration, std::move(services));
    // Held weakly, so the fixture does not keep the relay receiver alive after its owner has let
    // it go.
    relayReceiver = receiver;
    return receiver;
  }

  // Started, with the relay (if any) connected and the lines emptied.
  void start() {
    // The 100 ms of virtual time let the relay connection come up. Only lines is emptied: keyframe
    // requests noted in published would remain.
    colour->start();
    settle(100ms);
    lines.clear();
  }

  // The token is derived from the identity, so each participant needs its own identity. The grant
  // is registered before connect() presents the token, and the attributes come from the grant, not
  // from the participant. The connect result is not checked here.
  std::shared_ptr<Room> join(const std::string& identity, platform::room::ParticipantAttributes attributes) {
    const std::string token = "token-" + identity;
    service->registerGrant(token,
                           {.room = kRoom, .identity = identity, .name = {}, .attributes = std::move(attributes)});
    auto room = Room::create(link, &loop);
    room->connect(platform::room::LoopbackRoom::kUrl, token, {}, [](platform::room::RoomResult<void>) {});
    loop.runUntilIdle();
    rooms.push_back(room);
    return room;
  }

  // Moves the clock, then runs what is still ready. With the default of zero the clock stands
  // still and only work that is already due runs.
  void settle(platform::Duration by = 0ms) {
    loop.advance(by);
    loop.runUntilIdle();
  }
  // Needs make() to have run, since it reaches through the colour receiver to the transport owned
  // by its direct path.
  HybridP2PTransport& direct() { return *colour->directReceiver()->transport(); }
  void fromDirect(const Bytes& record) {
    direct().onDataReceived(record);
    settle();
  }
  void directMode(Mode mode, const std::string& message = "direct says so") {
    direct().onModeChange(mode, message);
    settle();
  }
  // The record travels through the scripted relay and the real relay receiver. Every call also
  // costs 10 ms of virtual time, so five calls use up 50 ms of a running P2P window, whereas
  // fromDirect() costs none.
  void fromRelay(const Bytes& record) {
    relay.sendV1(record);
    settle(10ms);
  }
  // The direct path's first frame: the route is direct.
  void goDirect() {
    directMode(Mode::quicP2P, "Direct connected");
    fromDirect(directFrame(1, true));
    lines.clear();
  }
  // Hands over the lines and leaves the list empty, so the next call returns only what came in
  // between.
  Lines take() { return std::exchange(lines, {}); }
  // The reasons the relay receiver asked the relay for keyframes with.
  Lines relayKeyframeReasons() const {
    Lines reasons;
    // The reasons are read back from the log, so this text has to match the receiver's message
    // word for word. The prefix and the final closing parenthesis are cut off: a message ending in
    // "keyframe (metadata_received)" yields "metadata_received".
    const std::string prefix = "QUIC relay receiver requesting keyframe (";
    for (const auto& message : relayLog.messages()) {
      if (message.rfind(prefix, 0) == 0)
        reasons.push_back(message.substr(prefix.size(), message.size() - prefix.size() - 1));
    }
    return reasons;
  }

  static constexpr const char* kRoom = "colour-room";

  // Declared first so that it is destroyed last: the members below hold pointers or references to
  // it.
  platform::ManualExecutor loop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::vector<std::shared_ptr<Room>> rooms;
  std::shared_ptr<Room> viewer;
  hybrid_fakes::LocalDiscovery discovery{loop};
  std::shared_ptr<hybrid_fakes::ScriptedHybridFactory> factory =
      std::make_shared<hybrid_fakes::ScriptedHybridFactory>(&loop);
  testing::ScriptedRelay relay;
  // Initialised from loop and relay, so it has to stay below both.
  std::shared_ptr<testing::MemorySubscriberDialer> dialer =
      std::make_shared<testing::MemorySubscriberDialer>(loop, relay);
  test_support::LogCapture relayLog{transportLogger(TransportLoggerOwner::quicRelayReceiver)};
  std::optional<QUICRelayReceiverConfiguration> relayConfiguration;
  std::weak_ptr<QUICRelayReceiver> relayReceiver;
  std::shared_ptr<ColourStreamReceiver> colour;
  Lines lines;
  Lines published;
  std::vector<platform::Subscription> subscriptions;
};

}  // namespace qel::transport::colour_stream_test
