/*
 * Checks how a path's round trip is read without waiting for a measurement. A reading answers at
 * once from what is known and queues a sample on the loop, so the new value shows in a later
 * reading. Until a usable sample lands, the answer is the time from the start to the making of the
 * timing, marked as authentication, or nothing if no start was given. Most tests feed samples from
 * a fixture variable and drain the loop to land them; the last one measures a real QUIC
 * connection.
 */
#include "transport/p2p/quic_path_timing.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/relay_identity.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using RoundTrip = QUICPathTiming::RoundTrip;

class PathTimingTest : public ::testing::Test {
 protected:
  // The sampler reads the fixture's variable when it runs, not when the reading queued it, so a
  // test can still change the value before draining the loop.
  std::shared_ptr<QUICPathTiming> timing(std::optional<platform::MonotonicClock::time_point> startedAt) {
    return QUICPathTiming::make(
        loop,
        [this] {
          ++samples;
          return sample;
        },
        startedAt, loop.clocks());
  }

  platform::ManualExecutor loop;
  platform::Duration sample = 20ms;
  int samples = 0;
};

TEST_F(PathTimingTest, WithoutAStartTimeNothingIsKnownUntilASampleLands) {
  auto path = timing(std::nullopt);
  EXPECT_FALSE(path->roundTrip());
  EXPECT_EQ(samples, 0);  // the sample runs on the loop, after the reading
  loop.runUntilIdle();
  EXPECT_EQ(path->roundTrip(), RoundTrip::transport(20.0));
}

TEST_F(PathTimingTest, AuthenticationRoundTripStandsInUntilTheFirstSample) {
  const auto started = loop.clocks().monotonicNow();
  loop.advance(42ms);
  auto path = timing(started);
  EXPECT_EQ(path->roundTrip(), RoundTrip::authentication(42.0));
  // The loop has not run since the first reading, so the answer stays the 42 ms that passed before
  // the timing was made.
  EXPECT_EQ(path->roundTrip(), RoundTrip::authentication(42.0));
  loop.runUntilIdle();
  EXPECT_EQ(path->roundTrip(), RoundTrip::transport(20.0));
}

TEST_F(PathTimingTest, OneSampleAtATime) {
  auto path = timing(std::nullopt);
  // Five readings share the one sample already queued. Once that has landed, the next reading may
  // queue another, which makes two.
  for (int i = 0; i < 5; ++i) path->roundTrip();
  loop.runUntilIdle();
  EXPECT_EQ(samples, 1);
  path->roundTrip();
  loop.runUntilIdle();
  EXPECT_EQ(samples, 2);
}

TEST_F(PathTimingTest, UnusableSampleFallsBackToTheAuthenticationRoundTrip) {
  const auto started = loop.clocks().monotonicNow();
  loop.advance(30ms);
  auto path = timing(started);
  path->roundTrip();
  loop.runUntilIdle();
  ASSERT_EQ(path->roundTrip(), RoundTrip::transport(20.0));
  // Every reading also queues the next sample, and that carries the loop along. The reading just
  // before each round has queued one, which lands as unusable. The fallback reading of 30 ms
  // queues the next, which lands as 20 ms, and the reading that sees it queues the sample for the
  // following round.
  for (platform::Duration unusable : {platform::Duration::zero(), platform::Duration(-5ms)}) {
    sample = unusable;
    loop.runUntilIdle();  // the sample the last reading started
    EXPECT_EQ(path->roundTrip(), RoundTrip::authentication(30.0));
    sample = 20ms;
    loop.runUntilIdle();
    EXPECT_EQ(path->roundTrip(), RoundTrip::transport(20.0));
  }
}

TEST_F(PathTimingTest, TimingDroppedBeforeItsSampleIsNotKeptAlive) {
  std::weak_ptr<QUICPathTiming> weak;
  {
    auto path = timing(std::nullopt);
    path->roundTrip();
    weak = path;
  }
  // Expires only if the queued sample holds no owning reference; when the loop reaches that task,
  // it must skip the sampler.
  EXPECT_TRUE(weak.expired());
  loop.runUntilIdle();
  EXPECT_EQ(samples, 0);
}

TEST_F(PathTimingTest, ReadsTheConnectionsSmoothedRoundTrip) {
  // Two real connections joined in memory, 25 ms each way.
  platform::quic::QuicLinkParameters link;
  link.delay = 25ms;
  platform::quic::QuicServerConfiguration server;
  server.alpn = "qel-test";
  server.identity = testing::relayIdentity();
  platform::quic::QuicClientConfiguration client;
  client.alpn = "qel-test";
  client.serverName = "localhost";
  client.trust = platform::quic::QuicTrust::anchors(testing::relayIdentity().certificatePem);
  // Holds the server's end for the length of the test.
  std::shared_ptr<platform::quic::QuicConnection> accepted;
  auto pair = platform::quic::QuicMemoryPair::create(
                  loop, client, server, [&](auto connection) { accepted = connection; }, link, link)
                  .value();
  // Taken before the handshake runs, so the first reading has a real authentication time to give.
  const auto started = loop.clocks().monotonicNow();
  // Stops at any state other than preparing, so a failed handshake ends the wait and is caught by
  // the assertion below.
  loop.driveUntil([&] { return pair->client()->state() != platform::quic::QuicConnectionState::preparing; });
  ASSERT_EQ(pair->client()->state(), platform::quic::QuicConnectionState::ready);

  auto path = QUICPathTiming::make(pair->client(), started, loop.clocks());
  const auto first = path->roundTrip();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, RoundTrip::Kind::authentication);
  loop.runUntilIdle();
  const auto measured = path->roundTrip();
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->kind, RoundTrip::Kind::transport);
  // 25 ms each way make 50; the margin leaves room for smoothing and for delays at the endpoints.
  EXPECT_NEAR(measured->milliseconds, 50.0, 5.0);
  pair->client()->cancel();
  // Lets the work queued by the cancel run while the pair and the loop still exist.
  loop.runUntilIdle();
}

}  // namespace
}  // namespace qel::transport
