// The transport service making, holding and tearing down a session's
// transports, on a loopback room with the hybrid transport's scripted legs.
#include "services/streamer/transport_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services {
namespace transport_service_test {

using transport::HybridTransportConfig;
using transport::HybridTransportMode;
using ModeChange = std::pair<HybridTransportMode, std::string>;

// A service creates senders and a receiver on a main loop that the tests pump by hand, so work
// posted to that loop happens only when a test runs it. Many checks therefore come in pairs,
// before and after running the loop, to show what is done at once and what is posted. Mode changes
// forwarded by the service and its log lines are collected in the fixture. The senders are also
// held there, because the service lets go of one when it is replaced or torn down.
transport::StreamMetadata streamDescription() {
  using namespace transport;
  return StreamMetadata{
      .streamId = "S",
      .name = "Programme",
      .startTime = {},
      .video = VideoConfig(SMVideoCodec::h264, 1920, 1080, 25, 1, 8, ChromaSubsampling::yuv420, false, false, 8'000'000,
                           ColorConfig::rec709()),
      .audio = AudioConfig(SMAudioCodec::pcm, 48000, 2, 16),
  };
}

// The base fixture supplies the loop, the rooms and the scripted factory, and is constructed
// first, so the service's initializer can use them.
class TransportServiceTest : public transport::hybrid_fakes::HybridRoomFixture {
 protected:
  TransportServiceTest() {
    service->setOnModeChange(
        [this](HybridTransportMode mode, const std::string& reason) { modeChanges.emplace_back(mode, reason); });
  }
  // Stops every sender made, including replaced ones that the service no longer holds. The loop
  // runs between stopping a stream and shutting down its transport, so that work posted by the
  // stop is done first. The last run drains what the teardown posted while the fixture's members
  // still exist.
  ~TransportServiceTest() override {
    for (const auto& sender : senders) {
      sender->stopStream();
      loop.runUntilIdle();
      sender->transport()->shutdown();
    }
    // One test destroys the service itself, hence the null check. Others have already torn it
    // down, so a second teardown has to be harmless.
    if (service) service->teardown();
    loop.runUntilIdle();
  }

  std::shared_ptr<transport::HybridStreamSender> createSender(core::SessionType type = core::SessionType::colour,
                                                              std::shared_ptr<platform::room::Room> room = nullptr) {
    // Without a room the connected host's room is used. The two empty optionals are the relay URL
    // and publisher token overrides, so the configuration's own values stand.
    auto sender = service->createSender(room ? room : members.at("host").room, type, HybridTransportConfig{},
                                        std::nullopt, std::nullopt);
    // Kept here so that the destructor can stop the sender even after the service has replaced it.
    senders.push_back(sender);
    return sender;
  }

  // The main loop and the path monitor share the hand-run loop, so their work runs on the test's
  // thread, at a moment the test chooses.
  std::shared_ptr<TransportService> service = TransportService::make(
      {.mainLoop = &loop,
       .transport = {.factory = factory,
                     .pathMonitorQueue = &loop,
                     .pathSources = [] { return std::make_unique<transport::hybrid_fakes::QuietPathSource>(); },
                     .discovery = discovery.discovery()}});
  test_support::LogCapture log{platform::logger("qel.services.transport")};
  std::vector<std::shared_ptr<transport::HybridStreamSender>> senders;
  std::vector<ModeChange> modeChanges;
};

TEST(TransportServiceConfiguration, FitsTheSendersTransportToTheSessionType) {
  // The values differ from what the profiles give, so each check below shows whether a field came
  // from the caller or from the session type. The tier order is deliberately the reverse of the
  // colour profile's.
  HybridTransportConfig given;
  given.relayURL = "https://relay.invalid/own";
  given.relayPublisherToken = "own-token";
  given.disableP2P = false;
  given.disableQUICDirect = true;
  given.p2pTimeoutMs = 1234;
  given.tierPriority = {core::TransportTier::relayQuic, core::TransportTier::p2pQuic};

  const auto kept =
      TransportService::senderTransportConfig(core::SessionType::colour, given, std::nullopt, std::nullopt);
  EXPECT_EQ(kept.relayURL, "https://relay.invalid/own");
  EXPECT_EQ(kept.relayPublisherToken, "own-token");
  EXPECT_FALSE(kept.disableP2P);
  // The profile's order replaces the caller's: relay, p2p went in and p2p, relay comes out.
  EXPECT_EQ(kept.tierPriority, (std::vector{core::TransportTier::p2pQuic, core::TransportTier::relayQuic}));
  EXPECT_TRUE(kept.disableQUICDirect);
  EXPECT_EQ(kept.p2pTimeoutMs, 1234);

  // Here both overrides are given, and they win over the URL and token already in the
  // configuration. The fields no profile governs, such as the timeout of 1234, still pass through.
  const auto overridden = TransportService::senderTransportConfig(core::SessionType::editorial, given,
                                                                  "https://relay.invalid/given", "given-token");
  EXPECT_EQ(overridden.relayURL, "https://relay.invalid/given");
  EXPECT_EQ(overridden.relayPublisherToken, "given-token");
  EXPECT_TRUE(overridden.disableP2P);  // the editorial profile has no direct paths
  EXPECT_EQ(overridden.tierPriority, (std::vector{core::TransportTier::relayQuic}));
  EXPECT_TRUE(overridden.disableQUICDirect);
  EXPECT_EQ(overridden.p2pTimeoutMs, 1234);
}

TEST(TransportServiceConfiguration, ErrorsDescribeThemselves) {
  EXPECT_EQ(description(TransportServiceError::noSender), "No sender transport configured");
  EXPECT_EQ(description(TransportServiceError::noReceiver), "No receiver transport configured");
  EXPECT_EQ(description(TransportServiceError::notConnected), "Transport not connected");
  EXPECT_STREQ(TransportServiceFailure(TransportServiceError::noSender).what(), "No sender transport configured");
}

TEST_F(TransportServiceTest, MakesASenderWithTheFittedConfigurationAndHoldsIt) {
  const auto sender = createSender(core::SessionType::editorial);
  EXPECT_EQ(service->sender(), sender);
  EXPECT_EQ(sender->transport()->config(),
            TransportService::senderTransportConfig(core::SessionType::editorial, {}, std::nullopt, std::nullopt));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created sender for editorial session"}));
}

TEST_F(TransportServiceTest, AReplacedSenderKeepsStreamingButNoLongerForwardsItsModeChanges) {
  const auto first = createSender();
  ASSERT_TRUE(run(service->startStream(streamDescription())));
  loop.runUntilIdle();
  // The transport's own changes come through the sender.
  EXPECT_FALSE(modeChanges.empty());
  // Drops the changes from the real start, leaving only those the test fires by hand.
  modeChanges.clear();
  // Calling the handler directly stands in for the transport. The first sender is still the
  // current one, so this change is forwarded.
  first->onModeChange(HybridTransportMode::connecting, "dialling");
  const auto second = createSender();
  EXPECT_EQ(service->sender(), second);
  EXPECT_TRUE(first->isStreaming()) << "replaced, not stopped";
  // The replaced sender is kept running by its owner, but no longer steers
  // the session.
  first->onModeChange(HybridTransportMode::disconnected, "stale");
  second->onModeChange(HybridTransportMode::quicRelay, "relay up");
  EXPECT_EQ(modeChanges, (std::vector<ModeChange>{{HybridTransportMode::connecting, "dialling"},
                                                  {HybridTransportMode::quicRelay, "relay up"}}));

  // A sender that outlives its service forwards nothing.
  service->teardown();
  // Lets the work posted by the teardown run before the service is destroyed.
  loop.runUntilIdle();
  service.reset();
  second->onModeChange(HybridTransportMode::disconnected, "gone");
  // Still the two changes from before: neither the teardown nor the late call added one.
  EXPECT_EQ(modeChanges.size(), 2u);
}

TEST_F(TransportServiceTest, StartStreamPassesOnTheSendersResult) {
  const auto sender = createSender();
  ASSERT_TRUE(run(service->startStream(streamDescription())));
  EXPECT_TRUE(sender->isStreaming());

  // This room is created but never connected, so the sender's own start fails. The service hands
  // back that exception unchanged instead of wrapping it in its own failure type.
  auto unconnected = platform::room::Room::create(link, &loop);
  createSender(core::SessionType::colour, unconnected);
  const auto refused = run(service->startStream(streamDescription()));
  ASSERT_FALSE(refused);
  EXPECT_THROW(std::rethrow_exception(refused.error()), transport::P2PTransportFailure);
}

TEST_F(TransportServiceTest, TeardownStopsTheSenderAndLeavesNothingToStart) {
  const auto sender = createSender();
  ASSERT_TRUE(run(service->startStream(streamDescription())));
  // Removes the messages of creating and starting, so the teardown's line can be compared alone.
  log.messages().clear();
  service->teardown();
  // Checked without running the loop: the sender is stopped inside the teardown call, unlike a
  // receiver, whose stop is posted.
  EXPECT_FALSE(sender->isStreaming());
  EXPECT_EQ(service->sender(), nullptr);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Transport service torn down"}));

  const auto outcome = run(service->startStream(streamDescription()));
  ASSERT_FALSE(outcome);
  try {
    // The error is an exception pointer, so it has to be rethrown to read its type and code.
    std::rethrow_exception(outcome.error());
  } catch (const TransportServiceFailure& failure) {
    EXPECT_EQ(failure.error, TransportServiceError::noSender);
    EXPECT_STREQ(failure.what(), "No sender transport configured");
  } catch (...) {
    ADD_FAILURE() << "another error";
  }
}

// The relay is tried again only for a streaming sender whose transport is
// disconnected, on the main loop; what happens comes back as mode changes.
TEST_F(TransportServiceTest, ARelayRetryReachesOnlyAStreamingSendersDisconnectedTransport) {
  using enum HybridTransportMode;
  service->retryRelay();  // no sender: nothing to ask
  // Made directly because the helper passes no relay URL or token. The editorial profile leaves
  // the relay as the only tier, so losing it means being disconnected.
  const auto sender = service->createSender(members.at("host").room, core::SessionType::editorial,
                                            HybridTransportConfig{}, "https://relay.invalid/publish", "token");
  senders.push_back(sender);
  // Two entries for the two relays this test expects, one from the start and one from the retry.
  factory->nextRelayState = {transport::QUICRelayState::connected, transport::QUICRelayState::connected};
  service->retryRelay();
  loop.runUntilIdle();
  EXPECT_TRUE(factory->relays.empty()) << "not streaming yet";

  ASSERT_TRUE(run(service->startStream(streamDescription())));
  loop.runUntilIdle();
  ASSERT_EQ(factory->relays.size(), 1u);
  ASSERT_EQ(sender->transport()->mode(), quicRelay);
  service->retryRelay();
  loop.runUntilIdle();
  EXPECT_EQ(factory->relays.size(), 1u) << "connected: nothing to retry";

  // With no direct path to fall back to, the failed relay takes the transport to disconnected once
  // the loop has run.
  factory->relays.back()->setState(transport::QUICRelayState::failed);
  loop.runUntilIdle();
  ASSERT_EQ(sender->transport()->mode(), disconnected);
  modeChanges.clear();
  service->retryRelay();
  EXPECT_TRUE(modeChanges.empty()) << "asked on the main loop";
  loop.runUntilIdle();
  // The retry makes a new relay and does not revive the failed one, so the count goes from 1 to 2.
  EXPECT_EQ(factory->relays.size(), 2u);
  ASSERT_FALSE(modeChanges.empty());
  EXPECT_EQ(modeChanges.front(), ModeChange(connecting, "Retrying QUIC relay after disconnect"));
  EXPECT_EQ(modeChanges.back().first, quicRelay);
}

TEST_F(TransportServiceTest, TeardownWithNothingOnlyLogs) {
  service->teardown();
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Transport service torn down"}));
}

TEST_F(TransportServiceTest, TheReceiverIsStoppedOnTheMainLoopAfterTeardownReturns) {
  const auto& room = members.at("viewer").room;
  // Taken before the receiver exists, as the level to return to. The room is bound by reference,
  // so this test adds no holder of its own.
  const auto roomHoldersBefore = room.use_count();
  auto receiver = service->createReceiver(room, HybridTransportConfig{});
  EXPECT_EQ(service->receiver(), receiver);
  receiver->startReceiving();
  ASSERT_TRUE(receiver->isReceiving());
  service->teardown();
  // The service lets go at once, while the test's own pointer keeps the receiver alive to watch it
  // stop.
  EXPECT_EQ(service->receiver(), nullptr);
  EXPECT_TRUE(receiver->isReceiving()) << "stopped on the main loop, not on the caller's thread";
  loop.runUntilIdle();
  EXPECT_FALSE(receiver->isReceiving());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Created receiver transport", "Transport service torn down"}));

  // A job on the receiver's parse queue can hold it a moment longer, and its
  // end posts work to this main loop: it must be gone before the loop is.
  // The last reference expiring is not enough (the destructor, which posts
  // that work, runs after it): the receiver lets go of the room only after
  // its transport is destroyed, so wait for the room's holders instead.
  receiver.reset();
  // A limit against hanging, not an expected duration. The loop is run on every pass because the
  // work being waited for may be posted to it.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (room.use_count() > roomHoldersBefore && std::chrono::steady_clock::now() < bound) {
    loop.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(room.use_count(), roomHoldersBefore);
  // Runs what was posted between the last pass and the release of the room.
  loop.runUntilIdle();
}

}  // namespace transport_service_test
}  // namespace qel::services
