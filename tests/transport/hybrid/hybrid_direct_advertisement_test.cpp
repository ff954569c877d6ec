// The host's advertisement end to end with the real direct server: the host
// advertises over a loopback room, a scripted viewer decodes the candidates
// and the endpoint offer, dials with the offered pin and credential, and the
// host activates the direct path when the viewer has proved it. Over UDP on
// loopback in real time, and over memory pairs on virtual time for the
// credential's rotation.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_room_fixture.hpp"
#include "transport/direct/quic_direct_memory_network.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using Mode = HybridTransportMode;

const std::set<std::string> kCapabilities{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"};

// What the viewer decoded of one advertisement.
struct Advertisement {
  std::vector<ICECandidate> candidates;
  QUICNativeEndpointOffer offer;
};

// Real direct transports made as the options say; relays stay scripted.
class RealDirectFactory final : public HybridTransportFactory {
 public:
  explicit RealDirectFactory(std::function<QUICDirectTransport::Options()> options) : options_(std::move(options)) {}
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool remoteDesktopMode) override {
    auto transport = QUICDirectTransport::make(role, remoteDesktopMode, options_());
    made.push_back(transport);
    return makeHybridDirectLeg(std::move(transport));
  }
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    return std::make_shared<hybrid_fakes::ScriptedRelayLeg>();
  }
  std::vector<std::shared_ptr<QUICDirectTransport>> made;

 private:
  std::function<QUICDirectTransport::Options()> options_;
};

class HybridDirectAdvertisementTest : public hybrid_fakes::HybridRoomFixture {
 protected:
  HybridDirectAdvertisementTest() { discovery.setInterfaces({hybrid_fakes::ipv4Interface("lo", "127.0.0.2")}); }
  ~HybridDirectAdvertisementTest() override {
    for (const auto& client : clients) client->stop();
    if (host) host->shutdown();
    host.reset();
    for (const auto& made : directs->made) made->stop();
    loop.runUntilIdle();
  }

  void makeHost() {
    auto options = discovery.discovery();
    host = HybridP2PTransport::make(members.at("host").room, {},
                                    {.mainLoop = &loop,
                                     .factory = directs,
                                     .pathMonitorQueue = &loop,
                                     .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                                     .discovery = options});
    host->onModeChange = [this](Mode mode, const std::string& reason) { announced["host"].emplace_back(mode, reason); };
  }

  // The advertisements the viewer has received so far, in order; a
  // candidate list is paired with the endpoint offer that follows it.
  std::vector<Advertisement> advertisements() {
    std::vector<Advertisement> result;
    std::vector<ICECandidate> candidates;
    for (const auto& signal : members["viewer"].signals->received) {
      EXPECT_TRUE(signal.envelope);
      if (!signal.envelope) continue;
      EXPECT_EQ(signal.envelope->senderId, "host");
      if (signal.envelope->type == "quic-native-ice-candidates") {
        candidates = decodeQUICNativeCandidateEnvelope(signal.envelope->payload).value().iceCandidates();
      } else if (signal.envelope->type == "quic-native-endpoint") {
        result.push_back(
            {std::exchange(candidates, {}), decodeQUICNativeEndpointOffer(signal.envelope->payload).value()});
      }
    }
    return result;
  }

  // Dials the first candidate with the offer's pin and credential.
  std::shared_ptr<QUICDirectTransport> dial(const Advertisement& advertisement,
                                            std::function<QUICDirectTransport::Options()> options,
                                            std::optional<std::expected<void, QUICDirectError>>& result) {
    auto client = QUICDirectTransport::make(QUICDirectRole::client, false, options());
    clients.push_back(client);
    const auto& target = advertisement.candidates.front();
    client->connectToServer(dialAddress.value_or(target.ip), target.port, advertisement.offer.tlsFingerprint,
                            kCapabilities, advertisement.offer.clientAuth, 5.0,
                            [this, &result](std::expected<void, QUICDirectError> outcome) {
                              // Kept on the loop, where the test reads it.
                              loop.post([&result, outcome] { result = outcome; });
                            });
    return client;
  }

  // Where the viewer dials the advertised port; none: the advertised address.
  std::optional<std::string> dialAddress;
  std::shared_ptr<RealDirectFactory> directs;
  std::vector<std::shared_ptr<QUICDirectTransport>> clients;
};

TEST_F(HybridDirectAdvertisementTest, AViewerDialsTheAdvertisedServerOverUDPAndTheHostGoesDirect) {
  const auto interfaces = discovery.interfaces;
  const auto options = [interfaces] {
    QUICDirectTransport::Options options;
    options.environment = Environment{};
    options.interfaces = interfaces;
    return options;
  };
  directs = std::make_shared<RealDirectFactory>(options);
  makeHost();
  platform::spawn(loop, host->connect("viewer"));
  // The network queues run in real time; the room and the host on the loop.
  const auto settleUntil = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (loop.runUntilIdle() == 0) std::this_thread::sleep_for(2ms);
    }
    return done();
  };
  ASSERT_TRUE(settleUntil([&] { return advertisements().size() >= 2; }));  // the first and the refresh

  const auto received = advertisements();
  const auto& first = received.front();
  ASSERT_EQ(first.candidates.size(), 1U);
  EXPECT_EQ(first.candidates[0].ip, "127.0.0.2");
  EXPECT_EQ(first.candidates[0].priority, 0x7effffffU);
  EXPECT_EQ(first.offer.host, "127.0.0.2");
  EXPECT_EQ(first.offer.tlsFingerprint, directs->made.front()->endpoint()->tlsFingerprint);
  EXPECT_EQ(first.offer.clientAuth, directs->made.front()->endpoint()->clientAuth);
  EXPECT_TRUE(typesReceivedBy("third").empty());

  // The listener answers from the loopback's first address whichever one
  // was dialled, and a client's connected socket drops such answers; so the
  // viewer dials the advertised port on that address.
  dialAddress = "127.0.0.1";
  std::optional<std::expected<void, QUICDirectError>> dialled;
  const auto client = dial(received.back(), options, dialled);
  ASSERT_TRUE(settleUntil([&] { return dialled.has_value() && host->mode() == Mode::quicP2P; }))
      << (dialled && !*dialled ? dialled->error().description() : "no outcome");
  EXPECT_TRUE(dialled->has_value());
  EXPECT_EQ(client->state(), QUICDirectState::connected);
  EXPECT_EQ(announced["host"].back(), std::pair(Mode::quicP2P, std::string("QUIC Direct connection established")));
}

TEST_F(HybridDirectAdvertisementTest, AtTheRotationTheHostReadvertisesAndTheOldCredentialIsRefused) {
  auto network = std::make_shared<test::MemoryDirectNetwork>(loop);
  const std::shared_ptr<platform::RunLoop> queue(&loop, [](platform::RunLoop*) {});  // the fixture owns the loop
  const auto interfaces = discovery.interfaces;
  const auto options = [network, queue, interfaces] {
    QUICDirectTransport::Options options;
    options.networkQueue = queue;
    options.environment = Environment{};
    options.interfaces = interfaces;
    options.network = network;
    return options;
  };
  directs = std::make_shared<RealDirectFactory>(options);
  makeHost();
  platform::spawn(loop, host->connect("viewer"));
  loop.runUntilIdle();
  const auto before = advertisements();
  ASSERT_FALSE(before.empty());
  const auto old = before.back();

  loop.advance(240s);
  const auto after = advertisements();
  ASSERT_EQ(after.size(), before.size() + 1);
  const auto& rotated = after.back();
  ASSERT_TRUE(rotated.offer.clientAuth);
  EXPECT_NE(rotated.offer.clientAuth->connectionId, old.offer.clientAuth->connectionId);
  EXPECT_EQ(rotated.candidates, old.candidates);
  EXPECT_EQ(rotated.offer.tlsFingerprint, old.offer.tlsFingerprint);

  std::optional<std::expected<void, QUICDirectError>> refused;
  dial(old, options, refused);
  loop.driveUntil([&] { return refused.has_value(); });
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  EXPECT_NE(host->mode(), Mode::quicP2P);

  std::optional<std::expected<void, QUICDirectError>> accepted;
  dial(rotated, options, accepted);
  loop.driveUntil([&] { return accepted.has_value() && host->mode() == Mode::quicP2P; });
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->has_value()) << (*accepted ? "" : accepted->error().description());
  EXPECT_EQ(host->mode(), Mode::quicP2P);
}

}  // namespace
}  // namespace qel::transport
