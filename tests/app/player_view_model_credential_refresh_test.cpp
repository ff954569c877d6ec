// The relay credential refresh loop on virtual time against a scripted HTTP
// transport of the service client: its failure table, the retry notice, the
// 20 s credential, a disconnect during a long wait and a wall-clock step.
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/support/player_model_parts.hpp"
#include "app/support/idle_display_link.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app_test_support.hpp"
#include "media/display_link_provider.hpp"
#include "services/connection_service.hpp"
#include "services/fake_http_transport.hpp"
#include "services/room_info.hpp"

namespace qel::app {
namespace {

using services::test::FakeHttpTransport;
using namespace std::chrono_literals;

// Drives the credential refresh of a player session through a fixture that joins a manually
// advanced loop, a scripted HTTP transport and a started playback pipeline. A test queues the
// replies it needs, hands a room description to the session, then advances virtual time. It judges
// the outcome by the number of requests sent and by the published error, connection and playback
// state. Replies must be queued before the clock reaches the refresh, and their expiry counts from
// the moment they are built.
constexpr std::string_view kRefreshTestExpiredText = "Session relay credentials expired before they could be refreshed.";

class CredentialRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http = std::make_shared<FakeHttpTransport>();
    service = services::ConnectionService::create(*rig.loop, "https://service.test", 10, http);
    // The same attempt id is begun here, given to the pipeline and later passed to the refresh
    // with the generation that start returns, so the three agree.
    model->session().state().connectionAttemptLifecycle.begin(attempt);
    generation = pipeline.start(attempt, std::make_shared<test::IdleDisplayLink>());
    // Set by hand so that tests can show playback surviving a failed refresh or a stopped output.
    model->published().isPlaying.set(true);
  }
  // Disconnects first, then drains the loop, so that work still queued runs while the fixture's
  // members exist.
  void TearDown() override {
    model->session().disconnect();
    rig.loop->runUntilIdle();
  }

  platform::SystemTime wallIn(platform::Duration span) { return rig.loop->clocks().wallNow() + span; }
  // Formats whole seconds in UTC, which the literal Z requires; any fraction of a second is lost.
  std::string isoIn(platform::Duration span) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wallIn(span));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }
  // A complete description that can be refreshed; tests then remove or replace a single field.
  // Without a span the expiry stays unset, and a negative span gives one already past.
  services::RoomInfo room(std::optional<platform::Duration> expiresIn) {
    services::RoomInfo info;
    info.roomKey = "room-a";
    info.roomName = "room-a";
    info.role = "player";
    info.token = "lk-1";
    info.sessionSecret = "s-1";
    info.participantID = "p-1";
    info.relaySubscriberToken = "sub-1";
    if (expiresIn) info.expiresAt = wallIn(*expiresIn);
    return info;
  }
  // The expiry is fixed when the reply is built, not when it is delivered: a 2 h reply queued at
  // the start and delivered after 3305 s has 3895 s left.
  nlohmann::json refreshReply(platform::Duration expiresIn, std::string subscriber = "sub-2") {
    return {{"token", "lk-2"}, {"expires_at", isoIn(expiresIn)}, {"relay_subscriber_token", subscriber}};
  }
  void schedule(services::RoomInfo info) {
    model->session().scheduleCredentialRefresh(service, std::move(info), attempt, generation);
  }
  const std::optional<std::string>& error() { return model->published().errorMessage.value(); }
  core::ConnectionState connection() { return model->published().connectionState.value(); }

  // Declaration order matters: the model is made from the rig and the pipeline from the model, and
  // destruction runs the other way round.
  test::ViewModelRig rig;
  std::shared_ptr<test::PlayerModelParts> model = rig.make();
  test::PlaybackPipelineFixture pipeline{model};
  std::shared_ptr<FakeHttpTransport> http;
  std::shared_ptr<services::ConnectionService> service;
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
};

TEST_F(CredentialRefreshTest, DescriptionsThatCannotStartALoop) {
  auto noSubscriber = room(1h);
  noSubscriber.relaySubscriberToken = "";
  schedule(noSubscriber);
  // Runs past the 1 h expiry as well, so neither a refresh nor a late expiry failure can go
  // unseen.
  rig.loop->advance(2h);
  EXPECT_FALSE(model->session().state().quickConnectTokenRefreshTask);
  EXPECT_TRUE(http->requests().empty());
  EXPECT_FALSE(error());

  // Unlike a missing subscriber token, which is passed over silently, a missing secret fails the
  // session. The loop is not run before the checks, so the failure must be published within the
  // call itself.
  auto noSecret = room(1h);
  noSecret.sessionSecret.reset();
  schedule(noSecret);
  EXPECT_EQ(error(), "The session relay credentials cannot be refreshed safely.");
  EXPECT_EQ(connection(), core::ConnectionState::failed("The session relay credentials cannot be refreshed safely."));
}

TEST_F(CredentialRefreshTest, AnExpiredDescriptionFailsAtOnce) {
  schedule(room(-10s));
  rig.loop->runUntilIdle();
  EXPECT_EQ(error(), kRefreshTestExpiredText);
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(CredentialRefreshTest, TwentySecondCredentialRefreshedOnceThenExpires) {
  http->enqueue(FakeHttpTransport::reply(500, R"({"error":"Down"})"));
  schedule(room(20s));
  // The request is due 5 s before the expiry: none at 14 s, one at 15 s.
  rig.loop->advance(14s);
  EXPECT_TRUE(http->requests().empty());
  rig.loop->advance(1s);
  ASSERT_EQ(http->requests().size(), 1U);
  // The failed refresh leaves no more than the safety margin: the session fails.
  EXPECT_EQ(error(), kRefreshTestExpiredText);
  EXPECT_EQ(connection(), core::ConnectionState::failed(std::string(kRefreshTestExpiredText)));
}

TEST_F(CredentialRefreshTest, RetryNoticeShownThenWithdrawnBySuccess) {
  http->enqueue(FakeHttpTransport::failure());
  http->enqueue(FakeHttpTransport::reply(200, refreshReply(2h).dump()));
  schedule(room(1h));
  // A 1 h credential is refreshed 300 s early, at 3600 - 300 = 3300 s.
  rig.loop->advance(3300s);
  ASSERT_EQ(http->requests().size(), 1U);
  ASSERT_TRUE(error());
  EXPECT_TRUE(error()->starts_with("Token refresh failed; retrying: ")) << *error();
  EXPECT_TRUE(model->published().isPlaying.value());
  // The retry follows within 5 s and takes the second queued reply; its success must also clear
  // the notice.
  rig.loop->advance(5s);
  ASSERT_EQ(http->requests().size(), 2U);
  EXPECT_FALSE(error());
  // The next refresh is planned from the new expiry.
  rig.loop->advance(3000s);
  EXPECT_EQ(http->requests().size(), 2U);
}

TEST_F(CredentialRefreshTest, ANoticeOfAnotherKindStays) {
  http->enqueue(FakeHttpTransport::reply(200, refreshReply(1h).dump()));
  schedule(room(40s));
  // Set after scheduling and before the refresh at 35 s, so a success that cleared messages
  // regardless of their kind would erase it.
  model->published().errorMessage.set("Something else");
  rig.loop->advance(35s);
  ASSERT_EQ(http->requests().size(), 1U);
  EXPECT_EQ(error(), "Something else");
}

TEST_F(CredentialRefreshTest, WatermarkPolicyErrorFailsWithoutRetry) {
  auto reply = refreshReply(1h);
  // The HTTP reply itself succeeds; it is the policy inside it that is rejected, and that ends the
  // session rather than counting as a passing failure.
  reply["viewer_watermark_policy"] = {{"version", 2}, {"enabled", true}, {"mode", "visible-trace"}};
  http->enqueue(FakeHttpTransport::reply(200, reply.dump()));
  schedule(room(40s));
  rig.loop->advance(35s);
  ASSERT_EQ(connection().kind(), core::ConnectionState::Kind::failed);
  EXPECT_FALSE(error()->starts_with("Token refresh failed")) << *error();
  // A minute more leaves room for the 5 s retry that a transport failure would get.
  rig.loop->advance(1min);
  EXPECT_EQ(http->requests().size(), 1U);
}

TEST_F(CredentialRefreshTest, EnabledWatermarkStopsTheOutputsBeforeTheTokensAreApplied) {
  auto reply = refreshReply(1h);
  reply["viewer_watermark_policy"] = {{"version", 1},
                                      {"enabled", true},
                                      {"mode", "visible-trace"},
                                      {"pattern", "repeated-moving"},
                                      {"viewer_label", "Viewer"},
                                      {"viewer_reference", "v-1"},
                                      {"room_reference", "r-1"},
                                      {"show_utc_timestamp", true}};
  http->enqueue(FakeHttpTransport::reply(200, reply.dump()));
  model->published().isNDIOutputEnabled.set(true);
  // Whether NDI still ran when the refreshed policy was published: the
  // policy is published first, then the switch to enabled stops the output,
  // all before the new credentials are handed on.
  std::vector<bool> ndiAtTokenChange;
  model->session().state().cancellables.push_back(
      model->published().viewerWatermarkPolicy.subscribe([&](const core::ViewerWatermarkPolicy&) {
        // Records the output state at the instant of publication; a second entry of false would
        // mean the output stopped before the policy was published.
        ndiAtTokenChange.push_back(model->published().isNDIOutputEnabled.value());
      }));
  schedule(room(40s));
  rig.loop->advance(35s);
  ASSERT_EQ(http->requests().size(), 1U);
  EXPECT_TRUE(model->published().viewerWatermarkPolicy.value().enabled);
  EXPECT_EQ(ndiAtTokenChange, (std::vector<bool>{true, true}));  // the first: at subscription
  EXPECT_FALSE(model->published().isNDIOutputEnabled.value());
  EXPECT_EQ(error(), "External clean output was stopped because traceable viewer watermarking is active.");
  EXPECT_TRUE(model->published().isPlaying.value());
}

TEST_F(CredentialRefreshTest, DisconnectDuringALongWaitSendsNothing) {
  schedule(room(1h));
  rig.loop->advance(10min);
  model->session().disconnect();
  // Goes beyond both the refresh due at 55 min and the expiry at 1 h, so a wait that outlived the
  // disconnect would show up as a request or a failure.
  rig.loop->advance(2h);
  EXPECT_TRUE(http->requests().empty());
  EXPECT_FALSE(model->session().state().quickConnectTokenRefreshTask);
  EXPECT_EQ(connection(), core::ConnectionState::disconnected());
}

TEST_F(CredentialRefreshTest, WallClockStepPastTheExpiryFailsWithinThirtySeconds) {
  schedule(room(1h));
  rig.loop->advance(1min);
  // Only the wall clock jumps, to 2 h 1 min against an expiry at 1 h. One uninterrupted wait until
  // 55 min would miss this, so the wait has to look at the wall clock again within 30 s.
  rig.loop->manualClocks().stepWall(2h);
  rig.loop->advance(30s);
  EXPECT_EQ(error(), kRefreshTestExpiredText);
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(CredentialRefreshTest, FarFutureExpiryDoesNotOverflow) {
  auto info = room(1h);
  // The latest date the service's reply can name on this clock.
  info.expiresAt = platform::SystemTime::max();
  schedule(info);
  rig.loop->advance(1h);
  EXPECT_TRUE(http->requests().empty());
  EXPECT_FALSE(error());
}

}  // namespace
}  // namespace qel::app
