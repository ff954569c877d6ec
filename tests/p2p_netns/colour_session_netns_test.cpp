// A viewer's colour session across the namespaces: the viewer's colour
// stream receiver on LAN A (a 5 s P2P window; the test checks each picture's
// bytes and confirms it as the player's decoder would), the test colour host
// on LAN B behind router B, where miniupnpd runs, a relay on the "internet"
// (203.0.113.10) carrying the host's fan-out, and one loopback room for the
// signalling. One bed for every case; each takes away the router rules it
// added. Real time: the kernel, coturn, miniupnpd and the receiver's own
// timers keep their own clocks, so every bound below is a lower one plus
// room for a loaded machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/media_frames.hpp"
#include "platform/http/curl_http_transport.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "relay/local_relay.hpp"
#include "support/netns/netns_bed.hpp"
#include "support/netns/netns_bed_suite.hpp"
#include "support/netns/netns_colour_viewer.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace qel::transport {
namespace colour_session_netns_test {

using namespace std::chrono_literals;
using qel::testing::TestColourHost;
using qel::testing::TestColourHostOptions;
using test_support::NetnsBed;
using Clock = std::chrono::steady_clock;
using Mode = HybridTransportMode;
using Route = ColourReceiverRoute;
using netns_viewer::ColourViewer;
using netns_viewer::isPicture;
using netns_viewer::modeSaying;
using netns_viewer::requestFor;
using netns_viewer::Seen;

constexpr const char* kRelayAddress = NetnsBed::kCoturnPrimary;  // the relay shares coturn's address, not its port
constexpr const char* kPublisherToken = "netns-colour-publisher";
constexpr const char* kViewerToken = "netns-colour-viewer";
// Room for a loaded machine past each of the receiver's own bounds.
constexpr auto kSlack = 1500ms;
// How long a wait may take before the case fails: a bound, not a timing.
constexpr auto kBound = 15s;

class ColourSessionNetnsTest : public test_support::NetnsBedSuite {
 protected:
  void SetUp() override {
    NetnsBedSuite::SetUp();
    if (IsSkipped()) return;
    ensureMiniupnpd();
    service->createRoom("session");
  }
  void TearDown() override {
    quietViewer.reset();
    viewer.reset();
    host.reset();
    gateway.reset();
    relays.clear();
    if (bed_) bed_->clearRouterBCaseRules();
  }

  // A relay on the "internet"; `port` 0: any. With `refusing`, every
  // session it is asked for is refused.
  void startRelay(std::uint16_t port = 0, bool refusing = false) {
    const NetnsBed::Entered inside("net");
    relay::RelayOptions options;
    options.listenAddress = kRelayAddress;
    options.port = port;
    if (refusing) options.fault = relay::RelayFault::refuseAuth;
    EXPECT_TRUE(options.tokens.add(relay::RelayRole::publisher, "*", kPublisherToken));
    EXPECT_TRUE(options.tokens.add(relay::RelayRole::subscriber, "*", kViewerToken));
    auto started = relay::LocalRelay::start(
        std::move(options),
        {.certificateDnsNames = {}, .certificateAddresses = {kRelayAddress}, .urlHost = kRelayAddress});
    if (!started) throw std::runtime_error("the relay did not start: " + started.error());
    relays.push_back(std::move(*started));
  }

  // The host on LAN B, publishing to the relay; with UPnP, miniupnpd on
  // router B forwards its direct server.
  void startHost(bool upnp) {
    {
      const NetnsBed::Entered inside("b");
      gateway = std::make_unique<platform::CurlHttpTransport>();
      auto network = TestColourHostOptions::withoutServers();
      network.stunServers = {{NetnsBed::kCoturnSecondary, 3478}};
      network.upnpEnabled = upnp;
      host = std::make_unique<TestColourHost>(
          TestColourHostOptions{.service = service,
                                .relayURL = relays.front()->receiverUrl(),
                                .relayToken = kPublisherToken,
                                .interfaces = platform::makeSystemInterfaceAddressSource()->interfaceAddresses(),
                                .network = network,
                                .gateway = gateway.get(),
                                .framesPerSecond = 25,
                                .frameBytes = 6'000,
                                .chunkPayloadBytes = 4'000});
    }
    host->start();
  }

  // A viewer on LAN A in room "session", where the host is.
  void startViewer(std::optional<ColourViewer::Relay> relay) {
    const NetnsBed::Entered inside("a");
    viewer = std::make_unique<ColourViewer>(
        service, "session", std::move(relay), [this](const core::ReceivedVideoFrame& frame) {
          return host && TestColourHost::checkFrame(*frame.data) && *frame.data == host->frameBytes(frame.frameId);
        });
  }

  // The host learns of its viewers: viewer-1 is its primary (the direct
  // path), viewer-2 turns the relay fan-out on.
  void hostSeesViewers() {
    host->viewerJoined("viewer-1");
    host->viewerJoined("viewer-2");
  }

  // The port the host's direct server listens on (its own address's
  // candidate; miniupnpd forwards to it).
  std::uint16_t hostServerPort() const {
    std::vector<ICECandidate> advertised;
    host->onMain([&](HybridP2PTransport& transport) { advertised = transport.advertisedQUICCandidates; });
    const auto own = std::ranges::find_if(advertised, [](const ICECandidate& candidate) {
      return candidate.type == ICECandidate::CandidateKind::host && candidate.ip == NetnsBed::kHostB;
    });
    return own == advertised.end() ? 0 : own->port;
  }

  std::string story() const { return story(*viewer); }
  static std::string story(const ColourViewer& of) {
    std::string text;
    for (const auto& seen : of.seen.snapshot()) {
      if (seen.kind == Seen::Kind::mode || seen.kind == Seen::Kind::terminal ||
          seen.kind == Seen::Kind::keyframeRequest) {
        text += "\n  " + seen.text;
      }
    }
    return text;
  }

  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  std::vector<std::unique_ptr<relay::LocalRelay>> relays;
  std::unique_ptr<platform::CurlHttpTransport> gateway;
  std::unique_ptr<TestColourHost> host;
  std::unique_ptr<ColourViewer> viewer;
  std::unique_ptr<ColourViewer> quietViewer;  // in room "quiet", without a relay
};

// The direct path comes up through router B's forward and carries the
// pictures; then router B drops its packets while the relay stays: one
// keyframe request a second after the last decoded picture, the relay's
// pictures two seconds after that, each exactly as the host made it.
TEST_F(ColourSessionNetnsTest, TheDirectPathCarriesThePicturesUntilItStallsAndTheWarmRelayTakesOver) {
  startRelay();
  startHost(true);
  startViewer(ColourViewer::Relay{relays.front()->receiverUrl(), kViewerToken});
  hostSeesViewers();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return viewer->route() == Route::direct && host->isRelayUp(); }, kBound))
      << "route " << static_cast<int>(viewer->route()) << ", relay " << host->isRelayUp() << story()
      << "\nminiupnpd's log:\n"
      << bed_->miniupnpdLog();
  EXPECT_EQ(viewer->label(), "quic_direct");

  host->startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return viewer->seen.count(isPicture) >= 20; })) << story();
  const auto direct = viewer->seen.snapshot();
  EXPECT_TRUE(std::ranges::all_of(
      direct, [](const Seen& seen) { return !isPicture(seen) || (seen.intact && seen.route == Route::direct); }));
  EXPECT_EQ(viewer->route(), Route::direct);

  // Both ways of the direct server's port, on router B.
  const auto port = std::to_string(hostServerPort());
  ASSERT_NE(port, "0");
  bed_->exec("rb", std::string("nft insert rule inet filter forward ip daddr ") + NetnsBed::kHostB + " udp dport " +
                       port + " drop" + NetnsBed::kCaseRule);
  bed_->exec("rb", std::string("nft insert rule inet filter forward ip saddr ") + NetnsBed::kHostB + " udp sport " +
                       port + " drop" + NetnsBed::kCaseRule);
  const auto dropped = viewer->seen.size();
  const std::string switched = "Direct video stalled; using warm relay";
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] {
        const auto relayed = viewer->seen.first(modeSaying(switched), dropped);
        return relayed && viewer->seen.count([&](const Seen& seen) {
          return isPicture(seen) && seen.route == Route::relay && seen.at > relayed->at;
        }) >= 5;
      },
      kBound))
      << story();

  // A late direct picture may still come and be decoded after a first
  // request: the rule starts again from it. So the times run from the last.
  const auto all = viewer->seen.snapshot();
  const auto lastDirect = std::ranges::find_if(
      all.rbegin(), all.rend(), [](const Seen& seen) { return isPicture(seen) && seen.route == Route::direct; });
  ASSERT_NE(lastDirect, all.rend());
  const auto afterLastDirect = static_cast<std::size_t>(all.rend() - lastDirect);
  const auto request = viewer->seen.first(requestFor("colour_direct_video_stalled"), afterLastDirect);
  const auto relayed = viewer->seen.first(modeSaying(switched), dropped);
  ASSERT_TRUE(request && relayed) << story();
  EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(afterLastDirect), all.end(),
                          requestFor("colour_direct_video_stalled")),
            1)
      << story();
  EXPECT_GE(request->at - lastDirect->at, 1s);
  EXPECT_LT(request->at - lastDirect->at, 1s + kSlack);
  EXPECT_GE(relayed->at - lastDirect->at, 3s);
  EXPECT_LT(relayed->at - lastDirect->at, 3s + kSlack);
  EXPECT_EQ(relayed->mode, Mode::quicRelay);

  // After the request nothing of the direct path is in flight any more: the
  // relay's description, then its colour (before its first sound or
  // picture), then a key frame, then pictures.
  std::vector<Seen> relayedMedia;
  std::ranges::copy_if(all, std::back_inserter(relayedMedia), [&](const Seen& seen) {
    return seen.at > request->at &&
           (seen.kind == Seen::Kind::description || seen.kind == Seen::Kind::colour || isPicture(seen));
  });
  ASSERT_GE(relayedMedia.size(), 7U);
  EXPECT_EQ(relayedMedia[0].kind, Seen::Kind::description);
  EXPECT_EQ(relayedMedia[1].kind, Seen::Kind::colour);
  const auto firstRelayed = std::ranges::find_if(relayedMedia, isPicture);
  ASSERT_NE(firstRelayed, relayedMedia.end());
  EXPECT_TRUE(firstRelayed->key);
  for (const auto& seen : relayedMedia) {
    EXPECT_EQ(seen.route, Route::relay);
    if (isPicture(seen)) {
      EXPECT_TRUE(seen.intact) << seen.frame;
    }
  }
  EXPECT_EQ(viewer->route(), Route::relay);
  EXPECT_EQ(viewer->seen.count([](const Seen& seen) { return seen.kind == Seen::Kind::terminal; }), 0U);
}

// A streamer in room "quiet" that offers no direct path and only publishes
// its description on the room's topic.
class DescriptionStreamer {
 public:
  explicit DescriptionStreamer(const std::shared_ptr<platform::room::LoopbackRoom>& service) : link_(service) {
    service->createRoom("quiet");
    service->registerGrant(
        "token-quiet-host",
        {.room = "quiet", .identity = "host", .name = {}, .attributes = {{"qel.role", "streamer"}}, .permissions = {}});
    std::promise<void> joined;
    loop_.sync([&] {
      room_ = platform::room::Room::create(link_, &loop_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-quiet-host", {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
  }
  ~DescriptionStreamer() {
    loop_.sync([&] {
      room_->disconnect([](platform::room::RoomResult<void>) {});
      room_.reset();
    });
  }

  bool publishDescription() {
    StreamMetadata description;
    description.streamId = "description-only";
    description.name = "Description only";
    description.video.codec = SMVideoCodec::h264;
    description.video.width = 1280;
    description.video.height = 720;
    const auto payload = description.encodedPayload().value();
    std::promise<bool> published;
    loop_.sync([&] {
      room_->localParticipant()->publishData(
          payload, {"qel/metadata", true, {}},
          [&](platform::room::RoomResult<void> result) { published.set_value(result.has_value()); });
    });
    return published.get_future().get();
  }

 private:
  platform::SerialQueue loop_{"qel.test.description-streamer"};
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::room::Room> room_;
};

// Two sessions side by side, each waiting out its 5 s window. In "session"
// router B forwards nothing (no UPnP): the host's offer cannot be reached,
// the window runs out and the connected warm relay carries the pictures;
// then the relay goes and one that refuses the session takes its place: the
// session fails, once. In "quiet" there is no relay and no offer, only the
// streamer's description: the window it opens runs out and the session
// fails, once.
TEST_F(ColourSessionNetnsTest, WhenTheWindowRunsOutTheWarmRelayTakesOverAndWithoutOneTheSessionFails) {
  startRelay();
  startHost(false);
  DescriptionStreamer quietStreamer(service);
  const auto started = Clock::now();
  startViewer(ColourViewer::Relay{relays.front()->receiverUrl(), kViewerToken});
  {
    const NetnsBed::Entered inside("a");
    quietViewer = std::make_unique<ColourViewer>(service, "quiet", std::nullopt,
                                                 [](const core::ReceivedVideoFrame&) { return false; });
  }
  hostSeesViewers();
  host->startProgramme();
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return quietViewer->bound(); }));
  const auto publishedAt = Clock::now();
  ASSERT_TRUE(quietStreamer.publishDescription());

  const std::string expired = "Colour P2P window expired; using connected warm relay";
  const auto failed = [](const Seen& seen) { return seen.kind == Seen::Kind::terminal; };
  ASSERT_TRUE(TestColourHost::waitUntil(
      [&] {
        const auto relayed = viewer->seen.first(modeSaying(expired));
        return relayed && quietViewer->seen.count(failed) > 0 &&
               viewer->seen.count([&](const Seen& seen) { return isPicture(seen) && seen.at > relayed->at; }) >= 10;
      },
      kBound))
      << story() << "\nquiet:" << story(*quietViewer);

  // "quiet": at the window's end, once.
  const auto failure = quietViewer->seen.first(failed);
  EXPECT_EQ(failure->text, "Colour stream connection failed");
  EXPECT_GE(failure->at - publishedAt, 5s);
  EXPECT_LT(failure->at - publishedAt, 5s + kSlack);
  EXPECT_EQ(quietViewer->seen.first(modeSaying("Colour stream connection failed"))->mode, Mode::disconnected);
  // The description reached the player; no picture came.
  EXPECT_EQ(quietViewer->seen.count([](const Seen& seen) { return seen.kind == Seen::Kind::description; }), 1U);
  EXPECT_EQ(quietViewer->seen.count(isPicture), 0U);

  // "session": the relay's description and colour, then its pictures from
  // a key frame on, exactly as the host made them.
  const auto relayed = viewer->seen.first(modeSaying(expired));
  EXPECT_GE(relayed->at - started, 5s);
  EXPECT_EQ(relayed->mode, Mode::quicRelay);
  EXPECT_EQ(viewer->route(), Route::relay);
  const auto all = viewer->seen.snapshot();
  EXPECT_TRUE(std::ranges::all_of(
      all, [](const Seen& seen) { return !isPicture(seen) || (seen.intact && seen.route == Route::relay); }));
  const auto firstPicture = std::ranges::find_if(all, isPicture);
  ASSERT_NE(firstPicture, all.end());
  EXPECT_TRUE(firstPicture->key);
  EXPECT_TRUE(
      std::any_of(all.begin(), firstPicture, [](const Seen& seen) { return seen.kind == Seen::Kind::description; }));
  EXPECT_TRUE(std::any_of(all.begin(), firstPicture, [](const Seen& seen) { return seen.kind == Seen::Kind::colour; }));

  const auto port = relays.front()->port();
  relays.front()->stop();
  startRelay(port, true);
  ASSERT_TRUE(TestColourHost::waitUntil([&] { return viewer->seen.count(failed) > 0; })) << story();
  const auto end = viewer->seen.size();
  const auto quietEnd = quietViewer->seen.size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(viewer->seen.size(), end) << story();
  EXPECT_EQ(viewer->seen.first(failed)->text, "Colour relay failed");
  EXPECT_EQ(viewer->seen.count(modeSaying("Colour relay failed")), 1U) << story();
  EXPECT_EQ(viewer->seen.first(modeSaying("Colour relay failed"))->mode, Mode::disconnected);
  EXPECT_EQ(viewer->seen.count(failed), 1U);
  EXPECT_TRUE(viewer->seen.first(modeSaying("Colour relay reconnecting"))) << story();
  EXPECT_EQ(quietViewer->seen.size(), quietEnd) << story(*quietViewer);
  EXPECT_EQ(quietViewer->seen.count(failed), 1U);
  EXPECT_EQ(quietViewer->seen.count(modeSaying("Colour stream connection failed")), 1U);
  quietViewer.reset();
}

}  // namespace colour_session_netns_test
}  // namespace qel::transport
