// The update command in Qt: the menu action follows the updater, and each
// outcome comes back in its own dialog, the feed's texts shown as plain text.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAction>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "app/widgets/player_check_for_updates_view.hpp"
#include "app/widgets/update_result_dialog.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/fake_http_transport.hpp"
#include "ui/support/ui_test_application.hpp"

namespace qel::app {
namespace {

using services::test::FakeHttpTransport;

// An update check is followed from the menu action to the dialog and on to the page opener, with
// the updater on a hand-run loop and its feed reply scripted. Triggering the action leaves a
// request waiting in the transport until the test answers it, which makes the running state
// observable. The updater's results reach the view through queued work, so settle() belongs after
// each step. The outcomes with nothing to open skip the updater and are given to the dialog
// directly.
class PlayerCheckForUpdatesViewTest : public ui::test::UiTest {
 protected:
  // The updater's loop, then the GUI thread's queued work.
  void settle() {
    // The order lets whatever the loop posts to the GUI arrive within the same call. Work that the
    // GUI then puts on the loop waits for the next settle().
    updaterLoop_->runUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  std::shared_ptr<platform::ManualExecutor> updaterLoop_ = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<FakeHttpTransport> transport_ = std::make_shared<FakeHttpTransport>();
  // Version 1.3.0 is below the 1.4.0 in the scripted feed, so the check finds an update.
  std::shared_ptr<PlayerUpdater> updater_ = std::make_shared<PlayerUpdater>(
      PlayerUpdaterEnvironment{.loop = updaterLoop_,
                               .transport = transport_,
                               .defaults = std::make_shared<platform::MemoryKeyValueStore>(),
                               .currentVersion = "1.3.0"});
};

TEST_F(PlayerCheckForUpdatesViewTest, TheActionFollowsTheUpdaterAndTheOutcomeOpensTheReleasePage) {
  std::vector<QUrl> opened;
  // The opener records addresses instead of starting a browser.
  auto* view = new PlayerCheckForUpdatesView(updater_, &backdrop(), [&](const QUrl& url) { opened.push_back(url); });
  QAction* action = view->action();
  EXPECT_EQ(action->text(), QString::fromUtf8("Check for Updates\u2026"));
  // Before the first settle() the view has not yet heard from the updater, and the action starts
  // out disabled.
  EXPECT_FALSE(action->isEnabled());
  settle();
  EXPECT_TRUE(action->isEnabled());

  action->trigger();
  settle();
  EXPECT_FALSE(action->isEnabled()) << "disabled while the check runs";
  // The assertion also proves that triggering the action really sent a request.
  ASSERT_TRUE(transport_->answer(
      FakeHttpTransport::reply(200, R"({"items": [{"version": "1.4.0", "releasePage": "https://example.com/1.4.0",
                          "notes": "<b>Faster</b> <a href=\"http://x\">start</a>"}]})")));
  settle();
  EXPECT_TRUE(action->isEnabled());

  UpdateResultDialog* dialog = view->resultDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->headline(), QStringLiteral("QEL Player 1.4.0 is available"));
  EXPECT_EQ(dialog->detail(),
            QStringLiteral("https://example.com/1.4.0\n\n<b>Faster</b> <a href=\"http://x\">start</a>"));
  // With plain text in all labels, the markup in the notes stays visible as characters and its
  // link cannot be clicked.
  for (const QLabel* label : dialog->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  ASSERT_NE(dialog->openReleasePageButton(), nullptr);
  EXPECT_EQ(dialog->openReleasePageButton()->text(), QStringLiteral("Open release page"));
  dialog->openReleasePageButton()->click();
  // Exactly one address was opened, and it is the feed's release page, not the link inside the
  // notes.
  EXPECT_EQ(opened, (std::vector<QUrl>{QUrl(QStringLiteral("https://example.com/1.4.0"))}));
}

TEST_F(PlayerCheckForUpdatesViewTest, UpToDateAndFailureHaveNothingToOpen) {
  struct Row {
    services::UpdateCheckOutcome outcome;
    QString headline;
    QString detail;
  };
  const std::vector<Row> rows = {
      {std::optional<services::AvailableUpdate>(), QStringLiteral("QEL Player is up to date"), QString()},
      {std::unexpected(services::UpdateCheckError{
           .kind = services::UpdateCheckError::Kind::releasePageNotHttps, .status = 0, .detail = {}}),
       QStringLiteral("Update check failed"),
       QStringLiteral("The update feed names a release page that is not an https address.")},
  };
  for (const auto& row : rows) {
    // An opener that fails the test guards against a page being opened, even while the dialog is
    // being built.
    const UpdateResultDialog dialog(row.outcome, &backdrop(), [](const QUrl&) { ADD_FAILURE() << "opened"; });
    EXPECT_EQ(dialog.headline(), row.headline);
    EXPECT_EQ(dialog.detail(), row.detail);
    EXPECT_EQ(dialog.openReleasePageButton(), nullptr);
  }
}

}  // namespace
}  // namespace qel::app
