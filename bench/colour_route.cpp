// The colour receiver's takeover by its warm relay, on loopback. A test
// colour host plays a programme (30 frames a second, key frames only when a
// viewer asks) to a viewer's colour stream receiver, directly through a UDP
// proxy and through a local relay; the viewer decodes nothing but confirms
// each intact picture, as its decoder would. Once the direct path carries
// the pictures, the proxy drops everything.
//
// Measured: the time from that silence to the first relay picture the
// receiver delivers, against what its rules allow: the 3.0 s of the stall
// rule (a keyframe request a second after the last decoded direct picture,
// the switch to the relay two seconds after that) plus one relay key-frame
// round trip (the warm relay receiver's request to the key frame it
// receives, the median of five), measured on the same receiver in the same
// run just before the silence. Three sessions; the medians count.
//
// Ends with: ratio relay-takeover: <takeover ÷ (3.0 s + key-frame round
// trip)> (goal <= 1.2)
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_support.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "relay/local_relay.hpp"
#include "support/test_colour_host.hpp"
#include "support/test_colour_viewers.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::TestColourHost;
using Route = transport::ColourReceiverRoute;

// Times how long a viewer goes without pictures when its direct path falls silent and the warm
// relay takes over. One local relay serves all sessions, while each session builds its own room,
// host, proxy and viewer. The session thread first waits for a settled direct route, then times
// key frames through the warm receiver, and finally blackholes the proxy. Frame callbacks in the
// viewer record counts and moments in atomics, which the session thread polls. The main function
// compares the median takeover with the allowance and stops at the first failed session.
constexpr const char* kPublisherToken = "bench-colour-publisher";
constexpr const char* kViewerToken = "bench-colour-viewer";
constexpr int kSessions = 3;
constexpr int kRoundTrips = 5;
// Held here as a plain number and not read from the receiver, so it has to change together with
// the receiver's rule.
constexpr double kStallRuleSeconds = 3.0;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Takes a copy, so the caller's order survives the sort. The list must not be empty. The counts
// used here are odd, so the middle element is the true median: index 2 of five, index 1 of three.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// Polls on the calling thread about once a millisecond and tests the condition before the
// deadline. It can return a little after the event, which is why the measurements use recorded
// moments and not the time of return.
bool waitFor(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A moment written by one thread and read by another.
class Moment {
 public:
  void mark() { ns_.store(Clock::now().time_since_epoch().count()); }
  // Stores the time only while the value is still zero, which stands for unset, so later calls
  // leave the first moment in place.
  void markOnce() {
    std::int64_t unset = 0;
    ns_.compare_exchange_strong(unset, Clock::now().time_since_epoch().count());
  }
  std::optional<Clock::time_point> at() const {
    const auto ns = ns_.load();
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// The viewer: a player in the room whose colour receiver binds the host.
// Its keyframe requests reach the host at once (the room's control topic
// in a player).
class Viewer {
 public:
  // The grant has to exist before the connect that presents its token. The calling thread waits
  // for the join, leaving main_ free to complete it, and the wait also keeps the promise alive for
  // the callback that refers to it. Only then is the receiver built, again on main_.
  Viewer(const std::shared_ptr<platform::room::LoopbackRoom>& service, const std::string& room,
         const std::string& relayUrl, TestColourHost& host)
      : link_(service),
        interfaces_(std::make_shared<platform::ListedInterfaceAddressSource>(
            std::vector{transport::testing::interfaceAt("127.0.0.3", AF_INET)})),
        factory_(std::make_shared<transport::testing::ViewerDirectFactory>(interfaces_)) {
    service->registerGrant(
        "token-viewer",
        {.room = room, .identity = "viewer-1", .name = {}, .attributes = {{"qel.role", "player"}}, .permissions = {}});
    std::promise<void> joined;
    main_.sync([&] {
      room_ = platform::room::Room::create(link_, &main_);
      room_->connect(platform::room::LoopbackRoom::kUrl, "token-viewer", {},
                     [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
    });
    joined.get_future().wait();
    main_.sync([&] { make(room, relayUrl, host); });
  }

  // Stops the producers first, then passes an empty task through the transport and parse queues so
  // that work already queued there finishes before the receivers go. The last two empty tasks do
  // the same for whatever the release itself queued.
  ~Viewer() {
    main_.sync([&] { colour->stop(); });
    main_.sync([&] {
      for (const auto& made : factory_->made) made->stop();
    });
    factory_->queue->sync([] {});
    parse_->sync([] {});
    // Released by hand because colour and warm are declared before the queues and would otherwise
    // be destroyed after them. Dropping the subscriptions first ends the callbacks that point at
    // this viewer.
    main_.sync([&] {
      subscriptions_.clear();
      warm.reset();
      colour.reset();
      room_->disconnect([](platform::room::RoomResult<void>) {});
    });
    parse_->sync([] {});
    main_.sync([] {});
  }

  std::shared_ptr<transport::ColourStreamReceiver> colour;
  // The colour receiver's warm relay receiver, as its factory made it.
  std::shared_ptr<transport::QUICRelayReceiver> warm;
  // Intact pictures delivered while the route is anything but the relay; damaged ones are not
  // counted.
  std::atomic<std::uint64_t> directPictures{0};
  std::atomic<std::uint64_t> warmKeyFrames{0};
  Moment lastWarmKeyFrame;
  Moment firstRelayPicture;

 private:
  // Runs on main_. The receiver's make has to call the relay factory before it returns, because
  // warm is assigned inside that factory and dereferenced further down to subscribe to its frames.
  void make(const std::string& room, const std::string& relayUrl, TestColourHost& host) {
    transport::P2PNetworkSettings settings = qel::testing::TestColourHostOptions::withoutServers();
    colour = transport::ColourStreamReceiver::make(
        {.room = room_,
         .relayURL = relayUrl,
         .relayToken = std::string(kViewerToken),
         .roomName = room,
         .confirmsDecodedVideo = true,
         .p2pWindowSeconds = 5.0},
        {.mainLoop = &main_,
         .makeRelayReceiver =
             [this](const transport::QUICRelayReceiverConfiguration& configuration) {
               transport::QUICRelayReceiverServices services;
               services.mainLoop = &main_;
               services.makePathMonitor = [] { return nullptr; };
               services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};
               services.relayV2Switch = false;
               warm = std::make_shared<transport::QUICRelayReceiver>(configuration, std::move(services));
               return warm;
             },
         .parseQueue = parse_,
         .transport = {.mainLoop = &main_,
                       .factory = factory_,
                       .pathMonitorQueue = &main_,
                       .pathSources = [] { return std::make_unique<transport::testing::SteadyPath>(); },
                       .discovery = transport::HybridPathDiscovery{.interfaces = interfaces_,
                                                                   .iceQueue = &main_,
                                                                   .io = factory_->queue.get(),
                                                                   .http = &http_,
                                                                   .settings = settings,
                                                                   .queryReflexiveAddress = {}}}});
    // Holds the host by reference, so the host must outlive this viewer.
    colour->setKeyframeRequestPublisher([&host](const std::string&) { host.requestKeyFrame(); });
    // A weak pointer keeps the callback from owning the very receiver it is subscribed to.
    const std::weak_ptr<transport::ColourStreamReceiver> weak = colour;
    subscriptions_.push_back(
        colour->videoFrameReceived().subscribe([this, weak](const core::ReceivedVideoFrame& frame) {
          const auto receiver = weak.lock();
          // A picture that fails the check is neither confirmed nor counted, just as a decoder
          // would not confirm it, so it cannot hold off the stall rule.
          if (!receiver || !frame.data || !TestColourHost::checkFrame(*frame.data)) return;
          receiver->confirmDecodedDirectVideo();
          // The route at delivery decides what the picture means: on the relay it ends the
          // takeover, and only the first one sets that moment.
          if (receiver->route() == Route::relay) {
            firstRelayPicture.markOnce();
          } else {
            directPictures.fetch_add(1);
          }
        }));
    subscriptions_.push_back(warm->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& frame) {
      if (!frame.isKeyframe) return;
      // The moment is written before the count goes up. A waiter that sees the higher count
      // therefore finds a time already stored for that key frame.
      lastWarmKeyFrame.mark();
      warmKeyFrames.fetch_add(1);
    }));
    // Started after both subscriptions are in place, so the first pictures and key frames are not
    // missed.
    colour->start();
  }

  platform::SerialQueue main_{"qel.bench.colour-viewer", "colour-viewer"};
  std::shared_ptr<platform::SerialQueue> parse_ =
      std::make_shared<platform::SerialQueue>("qel.bench.colour-viewer-parse", "colour-parse");
  platform::room::LoopbackRoomLink link_;
  std::shared_ptr<platform::ListedInterfaceAddressSource> interfaces_;
  // Constructed from interfaces_, so it must stay declared after it.
  std::shared_ptr<transport::testing::ViewerDirectFactory> factory_;
  transport::testing::NoGateway http_;
  std::shared_ptr<platform::room::Room> room_;
  std::vector<platform::Subscription> subscriptions_;
};

struct Measured {
  double takeoverSeconds = 0;
  double roundTripSeconds = 0;
};

// One session: the host behind its proxy, the viewer direct, the round
// trips, then the silence.
std::optional<Measured> runSession(relay::LocalRelay& relay, int number, std::string& failure) {
  // A room name and room service of its own keep each session apart from the previous one on the
  // shared relay.
  const std::string room = "bench-colour-" + std::to_string(number);
  auto service = std::make_shared<platform::room::LoopbackRoom>();
  service->createRoom(room);
  platform::SerialQueue proxies{"qel.bench.colour-proxy"};
  std::shared_ptr<platform::quic::UdpFaultProxy> proxy;  // on `proxies`
  // At 30 frames a second, an interval of 1,000,000 frames is more than nine hours, so within a
  // session the interval brings no further key frame and the timed ones come from requests.
  auto host = std::make_unique<TestColourHost>(
      qel::testing::TestColourHostOptions{.service = service,
                                          .room = room,
                                          .relayURL = relay.receiverUrl(),
                                          .relayToken = std::string(kPublisherToken),
                                          .interfaces = {transport::testing::interfaceAt("127.0.0.2", AF_INET)},
                                          .framesPerSecond = 30,
                                          .keyFrameInterval = 1'000'000});
  // Puts the proxy in the direct path: the host hands in its real address and gets back the one to
  // offer to viewers. Port 0 lets the system choose, so the actual port is read from the started
  // proxy. It must be set before the host starts.
  host->setDirectAddress([&](const TestColourHost::Address& server) -> std::optional<TestColourHost::Address> {
    return proxies.sync([&]() -> std::optional<TestColourHost::Address> {
      auto started =
          platform::quic::UdpFaultProxy::start(proxies, *platform::quic::QuicAddress::parse("127.0.0.4", 0),
                                               *platform::quic::QuicAddress::parse(server.host, server.port), {});
      if (!started) return std::nullopt;
      proxy = *started;
      return TestColourHost::Address{"127.0.0.4", proxy->listenAddress().port()};
    });
  });
  host->start();
  host->onMain([&host](transport::HybridP2PTransport& transport) {
    // Requests that arrive over the direct transport also have to produce a key frame, since the
    // interval will not.
    transport.onViewerKeyframeRequested = [host = host.get()](std::uint8_t) { host->requestKeyFrame(); };
  });
  auto viewer = std::make_unique<Viewer>(service, room, relay.receiverUrl(), *host);
  host->viewerJoined("viewer-1");
  host->viewerJoined("viewer-2");  // the relay fan-out
  host->startProgramme();

  std::optional<Measured> measured;
  const auto settle = [&] {
    const auto direct = waitFor(
        [&] {
          // Thirty pictures are about one second of programme, enough to show the direct path
          // flowing. The warm receiver must also be connected and have delivered a key frame,
          // otherwise the later silence would measure a relay still starting up.
          return viewer->colour->route() == Route::direct && viewer->directPictures.load() >= 30 &&
                 viewer->warmKeyFrames.load() > 0 &&
                 viewer->warm->state() == transport::QUICRelayReceiverState::connected;
        },
        20s);
    if (!direct) failure = "the direct path or the warm relay did not come up";
    return direct;
  };
  if (settle()) {
    std::vector<double> roundTrips;
    for (int i = 0; i < kRoundTrips; ++i) {
      std::this_thread::sleep_for(200ms);
      // The count is read before asking, so a quick answer still shows as an increase. The pause
      // before it lets the previous key frame pass.
      const auto before = viewer->warmKeyFrames.load();
      const auto asked = Clock::now();
      viewer->warm->requestKeyframe("bench_round_trip");
      if (!waitFor([&] { return viewer->warmKeyFrames.load() > before; }, 2s)) {
        failure = "a relay key frame did not come back";
        break;
      }
      // Uses the moment of arrival, which leaves the polling delay out: a key frame after 12.3 ms
      // that is noticed at 13.1 ms counts as 12.3.
      roundTrips.push_back(secondsBetween(asked, *viewer->lastWarmKeyFrame.at()));
    }
    // A timeout above leaves fewer than five samples and a failure text, and the takeover is then
    // not attempted.
    if (roundTrips.size() == kRoundTrips) {
      std::this_thread::sleep_for(200ms);
      // Taken before the fault is set, so the time spent reaching the proxy's queue counts towards
      // the takeover and never shortens it.
      const auto silent = Clock::now();
      proxies.sync([&] { proxy->setFaults({.blackhole = true}); });
      if (waitFor([&] { return viewer->firstRelayPicture.at().has_value(); }, 10s)) {
        measured = Measured{secondsBetween(silent, *viewer->firstRelayPicture.at()), median(roundTrips)};
      } else {
        failure = "no relay picture came within 10 s of the silence";
      }
    }
  }
  // The viewer goes first because it calls into the host, and the host goes before the proxy
  // because its address callback refers to the proxy and its queue. The proxy is stopped and
  // released on the queue it runs on.
  viewer.reset();
  host.reset();
  proxies.sync([&] {
    if (proxy) proxy->stop();
    proxy.reset();
  });
  return measured;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::err);
  relay::RelayOptions options;
  // Port 0 lets the system pick a free port; the sessions take the resulting address from the
  // relay itself.
  options.port = 0;
  // The same two tokens serve the differently named rooms of all sessions.
  if (!options.tokens.add(relay::RelayRole::publisher, "*", kPublisherToken) ||
      !options.tokens.add(relay::RelayRole::subscriber, "*", kViewerToken)) {
    bench::printRatio("relay-takeover", std::nullopt, 3, "<= 1.2", "the relay's tokens were refused");
    return 1;
  }
  auto relay = relay::LocalRelay::start(std::move(options));
  if (!relay) {
    bench::printRatio("relay-takeover", std::nullopt, 3, "<= 1.2", "the relay did not start");
    return 1;
  }

  std::vector<double> takeovers;
  std::vector<double> roundTrips;
  for (int session = 1; session <= kSessions; ++session) {
    std::string failure;
    const auto measured = runSession(**relay, session, failure);
    // One failed session ends the run without a ratio, so the medians always rest on three
    // complete sessions.
    if (!measured) {
      std::printf("session %d: %s\n", session, failure.c_str());
      bench::printRatio("relay-takeover", std::nullopt, 3, "<= 1.2", failure.c_str());
      return 1;
    }
    std::printf("session %d: takeover %.0f ms, relay key-frame round trip %.1f ms (median of %d)\n", session,
                measured->takeoverSeconds * 1000, measured->roundTripSeconds * 1000, kRoundTrips);
    takeovers.push_back(measured->takeoverSeconds);
    roundTrips.push_back(measured->roundTripSeconds);
  }
  const double takeover = median(takeovers);
  // The two medians are taken separately and may come from different sessions. With a 20 ms round
  // trip the allowance is 3.02 s, so a takeover of 3.2 s gives about 1.06, and the goal of 1.2 is
  // reached at about 3.62 s.
  const double allowed = kStallRuleSeconds + median(roundTrips);
  std::printf("takeover %.0f ms against %.0f ms (3.0 s of the stall rule + %.1f ms round trip), medians of %d\n",
              takeover * 1000, allowed * 1000, median(roundTrips) * 1000, kSessions);
  bench::printRatio("relay-takeover", takeover / allowed, 3, "<= 1.2");
  return 0;
}
