// The update command's layer: the channel delegate over the standard store,
// and the command's enabled state following the updater's reports across
// the hop to the GUI thread (both loops on virtual time, driven here).
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window/player_check_for_updates_view_model.hpp"
#include "app/window/player_updater.hpp"
#include "app/window/player_version.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/fake_http_transport.hpp"

namespace qel::app {
namespace {

using services::test::FakeHttpTransport;

// Drives the updater, its command's view model and a fake transport on two hand-run loops, one for
// the updater and one for the GUI. A check goes out through the transport and waits there until a
// test answers it; its outcome lands in a list through the user driver, while the change in the
// command's state is posted to the GUI loop. Nothing crosses over until both loops are run, the
// updater's first.
class PlayerUpdaterTest : public ::testing::Test {
 protected:
  // Builds the updater on first use, so a test can fill the store or put its own updater in place
  // beforehand. One put in place that way is returned as it is, without the driver that collects
  // outcomes.
  PlayerUpdater& updater() {
    if (!updater_) {
      updater_ = std::make_shared<PlayerUpdater>(PlayerUpdaterEnvironment{
          .loop = updaterLoop_, .transport = transport_, .defaults = defaults_, .currentVersion = "1.3.0"});
      updater_->controller()->setUserDriver(
          [this](const services::UpdateCheckOutcome& outcome) { outcomes_.push_back(outcome); });
    }
    return *updater_;
  }

  std::shared_ptr<PlayerCheckForUpdatesViewModel> makeViewModel() {
    // The view model reaches the GUI loop only through this function, so the counter tells how
    // many reports were carried across, delivered or not.
    return PlayerCheckForUpdatesViewModel::create(*updater().controller(), [this](std::function<void()> work) {
      ++guiPosts_;
      gui_.post(std::move(work));
    });
  }

  // The updater's loop, then the GUI's: a report travels from one to the other.
  void settle() {
    // The order matters: running the GUI loop first would leave a report posted by the updater's
    // loop undelivered.
    updaterLoop_->runUntilIdle();
    gui_.runUntilIdle();
  }

  std::shared_ptr<platform::ManualExecutor> updaterLoop_ = std::make_shared<platform::ManualExecutor>();
  platform::ManualExecutor gui_;
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  std::shared_ptr<PlayerUpdater> updater_;
  std::vector<services::UpdateCheckOutcome> outcomes_;
  int guiPosts_ = 0;
};

TEST_F(PlayerUpdaterTest, AllowedChannelsFollowTheSettingAtEachCall) {
  struct Row {
    std::optional<platform::KeyValue> stored;
    std::set<std::string> channels;
  };
  // Only a stored boolean true opens the beta channel. A missing value, false, a text and the
  // integer 1 all give the empty set.
  const std::vector<Row> rows = {
      {std::nullopt, {}},
      {platform::KeyValue(false), {}},
      {platform::KeyValue(true), {"beta"}},
      {platform::KeyValue(std::string("true")), {}},  // a text is no boolean
      {platform::KeyValue(std::int64_t{1}), {}},
  };
  // The delegate is fetched once and the store rewritten beneath it, so a choice remembered from
  // the first row would fail at the third.
  auto& delegate = *updater().channelDelegate();
  for (const auto& row : rows) {
    if (row.stored) {
      ASSERT_TRUE(defaults_->set(kGetBetaUpdatesKey, *row.stored));
    } else {
      ASSERT_TRUE(defaults_->remove(kGetBetaUpdatesKey));
    }
    // A failing row is named by the index of its stored type, with 99 standing for no value.
    EXPECT_EQ(delegate.allowedChannels(*updater().controller()), row.channels)
        << (row.stored ? row.stored->index() : 99);
  }
}

TEST_F(PlayerUpdaterTest, TheCommandIsDisabledUntilTheUpdaterReports) {
  const auto viewModel = makeViewModel();
  std::vector<bool> seen;
  const auto subscription = viewModel->subscribe([&](const bool& canCheck) { seen.push_back(canCheck); });
  // The updater's loop has not run yet, so there is no report to deliver and the command stays
  // disabled.
  gui_.runUntilIdle();
  EXPECT_FALSE(viewModel->canCheckForUpdates());

  updaterLoop_->runUntilIdle();  // the updater starts and reports
  EXPECT_FALSE(viewModel->canCheckForUpdates()) << "written only on the GUI thread";
  gui_.runUntilIdle();
  EXPECT_TRUE(viewModel->canCheckForUpdates());
  // Exactly two values: the initial false and the true brought by the report, with no repeats
  // between them.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST_F(PlayerUpdaterTest, TheCommandIsEnabledAtOnceWhenTheFirstReportSaysItCan) {
  updater();
  updaterLoop_->runUntilIdle();
  // The updater has already reported, so the view model must take the current state when it is
  // created. The GUI loop is never run here.
  const auto viewModel = makeViewModel();
  EXPECT_TRUE(viewModel->canCheckForUpdates());
}

TEST_F(PlayerUpdaterTest, ACheckDisablesTheCommandUntilItsOutcomeIsShown) {
  ASSERT_TRUE(defaults_->setBoolean(kGetBetaUpdatesKey, true));
  const auto viewModel = makeViewModel();
  settle();
  updater().controller()->checkForUpdates();
  updater().controller()->checkForUpdates();  // a second click while the first runs
  settle();
  EXPECT_FALSE(viewModel->canCheckForUpdates());
  // One waiting request for two clicks: the second did not start another check. With no address
  // stored, the request goes to the default feed.
  ASSERT_EQ(transport_->waitingCount(), 1u);
  EXPECT_EQ(transport_->lastRequest().url, kDefaultUpdateFeedURL);

  ASSERT_TRUE(transport_->answer(FakeHttpTransport::reply(
      200, R"({"items": [{"version": "1.3.1"}, {"version": "1.4.0-beta.1", "channel": "beta"}]})")));
  settle();
  // The feed above names no release pages: refused as a whole.
  ASSERT_EQ(outcomes_.size(), 1u);
  // An outcome that tests false holds an error. Version 1.3.1 is newer than the running 1.3.0, yet
  // it is not offered, because the feed is refused whole.
  ASSERT_FALSE(outcomes_[0]);
  EXPECT_EQ(outcomes_[0].error().kind, services::UpdateCheckError::Kind::invalidFeed);
  EXPECT_TRUE(viewModel->canCheckForUpdates());

  // The next check reads the feed's address and the beta choice afresh.
  ASSERT_TRUE(defaults_->setText(kUpdateFeedURLKey, "https://127.0.0.1:1/feed.json"));
  ASSERT_TRUE(defaults_->setBoolean(kGetBetaUpdatesKey, false));
  // Queued before the check this time, so the request is answered while the loops settle and needs
  // no separate answer call.
  transport_->enqueue(
      FakeHttpTransport::reply(200, R"({"items": [{"version": "1.3.1", "releasePage": "https://example.com/1.3.1"},
                         {"version": "1.4.0-beta.1", "channel": "beta", "releasePage": "https://example.com/b"}]})"));
  updater().controller()->checkForUpdates();
  settle();
  EXPECT_EQ(transport_->lastRequest().url, "https://127.0.0.1:1/feed.json");
  ASSERT_EQ(outcomes_.size(), 2u);
  // Two levels are checked: the outer one says the check succeeded, the inner one that it found an
  // update.
  ASSERT_TRUE(outcomes_[1] && outcomes_[1]->has_value());
  // 1.4.0-beta.1 is the higher version, but the beta choice was just switched off, so the newest
  // allowed is 1.3.1.
  EXPECT_EQ((*outcomes_[1])->version, "1.3.1");
  EXPECT_TRUE(viewModel->canCheckForUpdates());
}

TEST_F(PlayerUpdaterTest, TheRunsFeedAddressComesBeforeTheSetting) {
  ASSERT_TRUE(defaults_->setText(kUpdateFeedURLKey, "https://127.0.0.1:1/setting.json"));
  // Put in place before the first call to updater(), which then returns this one. No outcomes are
  // collected for it, so the test looks only at the request.
  updater_ = std::make_shared<PlayerUpdater>(PlayerUpdaterEnvironment{.loop = updaterLoop_,
                                                                      .transport = transport_,
                                                                      .defaults = defaults_,
                                                                      .currentVersion = "1.3.0",
                                                                      .feedURL = "https://127.0.0.1:8443/run.json"});
  updater().controller()->checkForUpdates();
  // Running the updater's loop is enough, since the request leaves from there and nothing shown by
  // the GUI is checked.
  updaterLoop_->runUntilIdle();
  ASSERT_FALSE(transport_->requests().empty());
  EXPECT_EQ(transport_->lastRequest().url, "https://127.0.0.1:8443/run.json");
}

TEST_F(PlayerUpdaterTest, AnHttpFeedSettingFailsWithoutARequest) {
  ASSERT_TRUE(defaults_->setText(kUpdateFeedURLKey, "http://updates.example.com/feed.json"));
  updater().controller()->checkForUpdates();
  settle();
  // The address is refused before anything reaches the transport, yet the check still ends with an
  // outcome that names the reason.
  EXPECT_TRUE(transport_->requests().empty());
  ASSERT_EQ(outcomes_.size(), 1u);
  ASSERT_FALSE(outcomes_[0]);
  EXPECT_EQ(outcomes_[0].error().kind, services::UpdateCheckError::Kind::feedNotHttps);
}

TEST_F(PlayerUpdaterTest, AChangeAfterTheViewModelHasGoneIsIgnored) {
  auto viewModel = makeViewModel();
  const std::weak_ptr<PlayerCheckForUpdatesViewModel> watched = viewModel;
  updaterLoop_->runUntilIdle();  // the start's report waits on the GUI loop
  ASSERT_EQ(guiPosts_, 1);
  // Dropped while its report is still queued, so the GUI loop then runs a task whose target no
  // longer exists.
  viewModel.reset();
  gui_.runUntilIdle();  // delivered to nobody
  // Also shows that the updater, which is still alive, holds no owning reference to the view
  // model.
  EXPECT_TRUE(watched.expired());

  // Once gone, it no longer observes: later changes are not even carried.
  updater().controller()->checkForUpdates();
  settle();
  transport_->answer(FakeHttpTransport::reply(404));
  settle();
  // The single outcome proves that the check ran to its end, so the unchanged post count below
  // means its state changes had no observer, not that none took place.
  EXPECT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(guiPosts_, 1);
}

TEST(PlayerVersionTest, IsTheBuildsVersion) {
  // The updater is given its current version as text, so the build's own version has to be one the
  // parser accepts.
  EXPECT_TRUE(services::UpdateVersion::parse(playerVersion())) << playerVersion();
}

}  // namespace
}  // namespace qel::app
