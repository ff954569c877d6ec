// The real sending side across the namespaces: the streamer's sending road
// link (its transport service and hybrid stream sender, set up as the
// development publisher sets them up, with the bed's coturn as its only
// STUN server and UPnP as the case asks) on LAN B behind router B, playing
// numbered pictures as the road hands them over; the viewer's colour stream
// receiver on LAN A (a 5 s P2P window, a warm relay receiver); a relay on
// the "internet" (203.0.113.10); one loopback room for the signalling. One
// bed for every case; each topology takes away the router rules it added.
// Real time: the kernel, coturn, miniupnpd and the receiver's own timers
// keep their own clocks, so every bound below is a lower one plus room for
// a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/media_frames.hpp"
#include "core/session_profile.hpp"
#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "relay/local_relay.hpp"
#include "services/streamer/sending_road_link.hpp"
#include "support/netns/netns_bed.hpp"
#include "support/netns/netns_bed_suite.hpp"
#include "support/netns/netns_colour_viewer.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/description/color_config.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/environment.hpp"
#include "transport/hybrid/hybrid_path_discovery.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/p2p/p2p_network_settings.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace real_sender_netns_test {

using namespace std::chrono_literals;
using netns_viewer::ColourViewer;
using netns_viewer::isPicture;
using netns_viewer::Seen;
using qel::testing::TestColourHost;
using test_support::NetnsBed;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Mode = HybridTransportMode;
using Route = ColourReceiverRoute;

constexpr const char* kRelayAddress = NetnsBed::kCoturnPrimary;  // the relay shares coturn's address, not its port
constexpr const char* kPublisherToken = "netns-sender-publisher";
constexpr const char* kViewerToken = "netns-sender-viewer";
constexpr const char* kRoom = "session";
// The viewer's P2P window, and room for a loaded machine past it.
constexpr auto kWindow = 5s;
constexpr auto kSlack = 1500ms;
// How long a wait may take before the case fails: a bound, not a timing.
constexpr auto kBound = 20s;
constexpr std::size_t kPictureBytes = 6'000;

// Picture `number` of the programme: the number in its first four bytes,
// the rest made from it, so that any picture tells whether it came whole.
Bytes picture(std::uint32_t number) {
  Bytes bytes(kPictureBytes);
  for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(number * 31 + i / 97);
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (24 - 8 * i));
  return bytes;
}
bool intact(const core::ReceivedVideoFrame& frame) {
  const auto& bytes = *frame.data;
  if (bytes.size() != kPictureBytes) return false;
  const std::uint32_t number = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                               (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
  return bytes == picture(number);
}

StreamMetadata description() {
  StreamMetadata metadata;
  metadata.streamId = "netns-real-sender";
  metadata.name = "Real sender";
  metadata.video.codec = SMVideoCodec::h264;
  metadata.video.width = 1280;
  metadata.video.height = 720;
  metadata.video.frameRateNumerator = 25;
  metadata.video.frameRate = 25;
  metadata.video.bitrate = 4'000'000;
  return metadata;
}

// How router B and the sender's path discovery are set up.
struct Topology {
  const char* name;
  const char* key;                // names the case's figures in the test report
  bool upnp = false;              // the sender maps its port through miniupnpd
  bool forwardEveryPort = false;  // router B forwards every unprivileged port to host b
  bool dropInbound = false;       // router B drops every new flow from the internet to host b
};

// The sending road's link in room "session" as the streamer, with the
// pictures a road hands the sender: 25 a second, a key frame each second
// and whenever the sender asks for one. Construct it inside namespace "b":
// its loops (and so every socket and thread they make) are made there.
class RealSender {
 public:
  RealSender(const std::shared_ptr<platform::room::LoopbackRoom>& service, const std::string& relayUrl, bool upnp)
      : roomLink_(service) {
    service->registerGrant("token-streamer", {.room = kRoom,
                                              .identity = "streamer",
                                              .name = {},
                                              .attributes = {{"qel.role", "streamer"}},
                                              .permissions = {}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(roomLink_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-streamer", {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();

    auto opened = link_.open(options(relayUrl, upnp), room_);
    if (!opened) throw std::runtime_error("the sending road link did not open: " + opened.error().message);
    main_.sync([&] { link_.sender()->onKeyframeRequested = [this] { keyRequested_ = true; }; });
    if (auto started = link_.startStream(description(), ColorConfig::rec709()); !started) {
      throw std::runtime_error("the stream did not start: " + started.error().message);
    }
    programme_ = std::thread([this] { play(); });
  }

  ~RealSender() {
    playing_ = false;
    programme_.join();
    link_.close();
    main_.sync([&] {
      room_->disconnect([](platform::room::RoomResult<void>) {});
      room_.reset();
    });
    ice_.sync([] {});
    io_.sync([] {});
    main_.sync([] {});
  }

  RealSender(const RealSender&) = delete;
  RealSender& operator=(const RealSender&) = delete;

  Mode mode() const { return link_.sender()->transportMode(); }
  std::optional<CandidateType> candidateType() const {
    const auto stats = link_.sender()->transport()->stats();
    return stats ? std::optional(stats->candidateType) : std::nullopt;
  }

 private:
  // As the development publisher has it, but for path discovery: coturn
  // is the only STUN server (as QEL_P2P_STUN_SERVERS would set it), UPnP
  // as the case asks, and every loop and client one of the sender's own.
  services::streamer::SendingRoadLinkOptions options(const std::string& relayUrl, bool upnp) {
    QUICRelayTransportOptions relayOptions;
    relayOptions.environment = [] { return Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}}; };
    relayOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    const auto settings = P2PNetworkSettings::fromVariables([upnp](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QEL_P2P_STUN_SERVERS") return std::string(NetnsBed::kCoturnSecondary) + ":3478";
      if (std::string_view(name) == "QEL_P2P_UPNP" && !upnp) return "off";
      return std::nullopt;
    });
    services::streamer::SendingRoadLinkOptions link;
    link.sessionType = core::SessionType::colour;
    link.relayUrl = relayUrl;
    link.relayToken = kPublisherToken;
    link.relayRoom = kRoom;
    link.transports = {.mainLoop = nullptr,
                       .factory = makeHybridTransportFactory(std::move(relayOptions)),
                       .pathMonitorQueue = &main_,
                       .pathSources = [] { return std::make_unique<testing::SteadyPath>(); },
                       .discovery = HybridPathDiscovery{.interfaces = interfaces_,
                                                        .iceQueue = &ice_,
                                                        .io = &io_,
                                                        .http = &http_,
                                                        .settings = settings,
                                                        .queryReflexiveAddress = {}}};
    link.transport.quicRelayTimeoutSeconds = 20;  // a bound for a loaded machine, not a timing
    return link;
  }

  void play() {
    const auto begun = Clock::now();
    for (std::uint32_t number = 0; playing_; ++number) {
      const bool key = number % 25 == 0 || keyRequested_.exchange(false);
      (void)link_.sender()->sendVideoFrameDirect(picture(number), key, std::uint64_t(number) * 40'000, 0);
      std::this_thread::sleep_until(begun + 40ms * (number + 1));
    }
  }

  platform::SerialQueue main_{"qel.test.real-sender", "real-sender"};
  platform::SerialQueue ice_{"qel.test.real-sender-ice"};
  platform::SerialQueue io_{"qel.test.real-sender-io"};
  platform::CurlHttpTransport http_;
  std::shared_ptr<const platform::InterfaceAddressSource> interfaces_ =
      std::make_shared<platform::ListedInterfaceAddressSource>(
          platform::makeSystemInterfaceAddressSource()->interfaceAddresses());
  platform::room::LoopbackRoomLink roomLink_;
  std::shared_ptr<platform::room::Room> room_;
  services::streamer::SendingRoadLink link_{main_};
  std::atomic<bool> keyRequested_{false};
  std::atomic<bool> playing_{true};
  std::thread programme_;
};

class RealSenderNetnsTest : public test_support::NetnsBedSuite {
 protected:
  void SetUp() override {
    NetnsBedSuite::SetUp();
    if (IsSkipped()) return;
    ensureMiniupnpd();
    service->createRoom(kRoom);
  }
  void TearDown() override { endSession(); }

  // Router B as `topology` has it, the relay, the sender on LAN B, then
  // the viewer on LAN A.
  void startSession(const Topology& topology) {
    if (topology.forwardEveryPort) bed_->makeRouterBFullConeForEveryPort();
    if (topology.dropInbound) {
      bed_->exec("rb", std::string("nft insert rule inet filter forward iifname wan0 ip daddr ") + NetnsBed::kHostB +
                           " ct state new drop" + NetnsBed::kCaseRule);
    }
    {
      const NetnsBed::Entered inside("net");
      relay::RelayOptions options;
      options.listenAddress = kRelayAddress;
      EXPECT_TRUE(options.tokens.add(relay::RelayRole::publisher, "*", kPublisherToken));
      EXPECT_TRUE(options.tokens.add(relay::RelayRole::subscriber, "*", kViewerToken));
      auto started = relay::LocalRelay::start(
          std::move(options),
          {.certificateDnsNames = {}, .certificateAddresses = {kRelayAddress}, .urlHost = kRelayAddress});
      if (!started) throw std::runtime_error("the relay did not start: " + started.error());
      relay = std::move(*started);
    }
    {
      const NetnsBed::Entered inside("b");
      sender = std::make_unique<RealSender>(service, relay->receiverUrl(), topology.upnp);
    }
    const NetnsBed::Entered inside("a");
    viewerStarted = Clock::now();
    viewer =
        std::make_unique<ColourViewer>(service, kRoom, ColourViewer::Relay{relay->receiverUrl(), kViewerToken}, intact);
  }

  void endSession() {
    viewer.reset();
    sender.reset();
    relay.reset();
    if (bed_) bed_->clearRouterBCaseRules();
  }

  std::string story() const {
    std::string text;
    for (const auto& seen : viewer->seen.snapshot()) {
      if (seen.kind == Seen::Kind::mode || seen.kind == Seen::Kind::terminal ||
          seen.kind == Seen::Kind::keyframeRequest) {
        text += "\n  " + seen.text;
      }
    }
    return text;
  }

  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  std::unique_ptr<relay::LocalRelay> relay;
  std::unique_ptr<RealSender> sender;
  std::unique_ptr<ColourViewer> viewer;
  Clock::time_point viewerStarted;
};

// Router B lets the viewer's dial in, through a static forward or the port
// miniupnpd maps for the sender: the viewer decodes direct pictures before
// its window runs out, so it stays on the direct route past the window, and
// every picture it gets is whole and came directly.
TEST_F(RealSenderNetnsTest, WhereRouterBLetsTheDirectPathInTheViewerTakesItWithinTheWindow) {
  for (const auto& topology :
       {Topology{.name = "router B forwards every port", .key = "forward", .forwardEveryPort = true},
        Topology{.name = "miniupnpd maps the sender's port", .key = "upnp", .upnp = true}}) {
    SCOPED_TRACE(topology.name);
    startSession(topology);
    ASSERT_TRUE(TestColourHost::waitUntil(
        [&] { return viewer->seen.count([](const Seen& seen) { return isPicture(seen) && seen.intact; }) >= 20; },
        kBound))
        << "route " << static_cast<int>(viewer->route()) << story() << "\nminiupnpd's log:\n"
        << bed_->miniupnpdLog();
    // Past the window and its slack: a viewer without usable direct video
    // by then would have gone to the relay for good.
    std::this_thread::sleep_until(viewerStarted + kWindow + kSlack);
    EXPECT_EQ(viewer->route(), Route::direct) << story();
    EXPECT_EQ(viewer->label(), "quic_direct");
    EXPECT_EQ(sender->mode(), Mode::quicP2P);
    // The viewer is behind another router: the sender's path is no LAN one.
    EXPECT_TRUE(TestColourHost::waitUntil([&] { return sender->candidateType() == CandidateType::srflx; }))
        << candidateTypeText(sender->candidateType().value_or(CandidateType::unknown));
    const auto all = viewer->seen.snapshot();
    EXPECT_TRUE(std::ranges::all_of(all, [](const Seen& seen) {
      return !isPicture(seen) || (seen.intact && seen.route == Route::direct);
    })) << story();
    const auto firstDirect = std::ranges::find_if(all, isPicture);
    ASSERT_NE(firstDirect, all.end());
    RecordProperty(
        std::string("direct_ms_") + topology.key,
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(firstDirect->at - viewerStarted).count()));
    EXPECT_EQ(viewer->seen.count([](const Seen& seen) { return seen.kind == Seen::Kind::terminal; }), 0U);
    endSession();
  }
}

// Router B keeps the viewer's dial out, forwarding nothing or dropping even
// what miniupnpd would let in: the viewer's window runs out (or the direct
// attempt fails) and the warm relay carries the sender's pictures, whole,
// from a key frame on; the session does not fail.
TEST_F(RealSenderNetnsTest, WhereRouterBKeepsTheDirectPathOutTheRelayCarriesThePictures) {
  for (const auto& topology :
       {Topology{.name = "router B forwards nothing", .key = "closed"},
        Topology{
            .name = "router B drops what miniupnpd lets in", .key = "dropping", .upnp = true, .dropInbound = true}}) {
    SCOPED_TRACE(topology.name);
    startSession(topology);
    const auto relayed = [](const Seen& seen) { return isPicture(seen) && seen.route == Route::relay; };
    ASSERT_TRUE(TestColourHost::waitUntil([&] { return viewer->seen.count(relayed) >= 25; }, kBound))
        << "route " << static_cast<int>(viewer->route()) << story();
    EXPECT_EQ(viewer->route(), Route::relay);
    const auto all = viewer->seen.snapshot();
    EXPECT_TRUE(std::ranges::all_of(all, [](const Seen& seen) {
      return !isPicture(seen) || (seen.intact && seen.route == Route::relay);
    })) << story();
    const auto firstPicture = std::ranges::find_if(all, isPicture);
    ASSERT_NE(firstPicture, all.end());
    EXPECT_TRUE(firstPicture->key);
    const auto switched = std::ranges::find_if(
        all, [](const Seen& seen) { return seen.kind == Seen::Kind::mode && seen.mode == Mode::quicRelay; });
    ASSERT_NE(switched, all.end()) << story();
    RecordProperty(
        std::string("relay_ms_") + topology.key,
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(switched->at - viewerStarted).count()));
    RecordProperty(std::string("relay_reason_") + topology.key, switched->text);
    EXPECT_EQ(viewer->seen.count([](const Seen& seen) { return seen.kind == Seen::Kind::terminal; }), 0U);
    EXPECT_NE(sender->mode(), Mode::quicP2P);
    endSession();
  }
}

}  // namespace real_sender_netns_test
}  // namespace qel::transport
