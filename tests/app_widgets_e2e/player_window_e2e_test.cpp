// The program's window end to end, in process: the application with its
// runtime and its real main window joins through tools/service, tools/relay
// and tools/publish on 127.0.0.1 (one set for the suite). The join reads
// "Connecting" then "Live" with a timecode in the header, and the stage on
// screen shows the publisher's block codes rising; "Leave" ends at
// "Disconnected" with a black stage and no subscriber at the relay; a
// password room without a password opens the inspector on "Connection";
// SIGTERM to qel_player --connect leaves no subscriber behind.
#include <gtest/gtest.h>

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM) && defined(QEL_PLAYER_PROGRAM)

#include <QtCore/QCoreApplication>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/base/player_runtime.hpp"
#include "app/widgets/player_content_view.hpp"
#include "app/widgets/player_main_window.hpp"
#include "app/widgets/player_stage.hpp"
#include "app/widgets/qel_player_app.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "app_e2e/relay_log_reading.hpp"
#include "app_widgets_e2e/player_program_e2e.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "publish/frame_pattern.hpp"
#include "ui/session/native_control_button.hpp"
#include "ui/session/native_session_header.hpp"
#include "ui/session/native_timecode_readout.hpp"
#include "ui/session/qel_native_session_layout.hpp"
#include "ui/session/session_menu_bar.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

constexpr int kWaitMs = 30000;
// What the suite's publisher sends.
constexpr int kStreamWidth = 640;
constexpr int kStreamHeight = 360;

JoinE2ESession* session = nullptr;

// The codes' blocks are sized by the picture's width: the stage's grab is
// read at the stream's size.
std::optional<publish::FrameCodeReading> codeOnScreen(const QImage& shown) {
  const QImage picture = shown.scaled(kStreamWidth, kStreamHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return publish::readCheckedFrameCode(picture.width(), picture.height(), 8, [&](int x, int y) {
    const QRgb c = picture.pixel(x, y);
    return static_cast<int>(std::lround(0.2126 * qRed(c) + 0.7152 * qGreen(c) + 0.0722 * qBlue(c)));
  });
}

class PlayerWindowE2ETest : public ui::test::UiTest {
 protected:
  static void SetUpTestSuite() {
    UiTest::SetUpTestSuite();
    QELPlayerApp::prepareEnvironment();
    session = new JoinE2ESession();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_TRUE(session->ready()) << "the service, relay or publisher did not start";
  }
  void TearDown() override {
    if (app_) {
      app_->finish();
      app_.reset();
    }
    UiTest::TearDown();
  }

  void open(const std::string& roomKey, bool connect = true) {
    QELPlayerAppOptions options;
    options.service = session->baseURL;
    options.roomKey = roomKey;
    options.streamCode = "1234";
    options.connect = connect;
    options.adjustRuntime = [](PlayerRuntime& runtime) {
      runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
    };
    app_ = std::make_unique<QELPlayerApp>(std::move(options));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app_->mainWindow(), kWaitMs));
  }

  PlayerContentView& content() const { return app_->mainWindow().contentView(); }
  QString status() const {
    auto& group = content().layout().header().statusGroup();
    return dynamic_cast<ui::KitAccessible&>(group).accessibility().name;
  }
  std::string timecode() const { return content().layout().menuBar().readout().text().timecode; }
  bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
  std::optional<int> subscribers() const { return relayLogSubscriberCount(session->relay->err() + session->relay->out()); }

  std::unique_ptr<QELPlayerApp> app_;
};

TEST_F(PlayerWindowE2ETest, AJoinGoesLiveAndTheStageShowsThePublishersCodesRising) {
  std::vector<QString> statuses;
  open("dev");
  const bool live = waitFor([&] {
    if (statuses.empty() || statuses.back() != status()) statuses.push_back(status());
    return status() == "Live";
  });
  ASSERT_TRUE(live) << status().toStdString();
  // The status is sampled, so a short "Connecting" can pass between two
  // samples: the join must show one of its own states before "Live".
  const bool joinSeen = std::ranges::find(statuses, QString("Connecting")) != statuses.end() ||
                        std::ranges::find(statuses, QString("Connected")) != statuses.end();
  EXPECT_TRUE(joinSeen) << "seen: " << QStringList(statuses.begin(), statuses.end()).join(", ").toStdString();
  EXPECT_TRUE(waitFor([&] { return timecode() != "--:--:--:--" && !timecode().empty(); })) << timecode();

  // The header over the picture's top (where the codes are) hides once the
  // pointer has been idle for a while.
  timers_.advance(std::chrono::seconds(10));
  QWidget& stage = content().stage();
  std::vector<std::uint32_t> codes;
  QDeadlineTimer deadline(kWaitMs);
  while (!deadline.hasExpired() && codes.size() < 5) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QImage shown = ui::test::grabScreen(QRect(stage.mapToGlobal(QPoint(0, 0)), stage.size()));
    const auto code = codeOnScreen(shown);
    if (code && code->checkRight() && (codes.empty() || codes.back() != code->number)) codes.push_back(code->number);
  }
  ASSERT_GE(codes.size(), 5u) << ::testing::PrintToString(codes);
  EXPECT_TRUE(std::ranges::is_sorted(codes)) << ::testing::PrintToString(codes);
}

TEST_F(PlayerWindowE2ETest, LeaveEndsDisconnectedWithABlackStageAndNoSubscriber) {
  open("dev");
  ASSERT_TRUE(waitFor([&] { return status() == "Live"; })) << status().toStdString();
  ASSERT_TRUE(waitFor([&] { return subscribers().value_or(0) >= 1; }));
  ASSERT_EQ(content().connectionButton().label(), "Leave");
  content().connectionButton().click();
  ASSERT_TRUE(waitFor([&] { return status() == "Disconnected"; })) << status().toStdString();
  QWidget& stage = content().stage();
  EXPECT_TRUE(waitFor([&] {
    const QImage shown = ui::test::grabScreen(QRect(stage.mapToGlobal(QPoint(0, 0)), stage.size()));
    return ui::test::colorNear(shown, QPoint(shown.width() / 2, shown.height() / 2), Qt::black, 8) &&
           ui::test::colorNear(shown, QPoint(shown.width() / 4, shown.height() / 4), Qt::black, 8);
  })) << "the stage goes black";
  EXPECT_TRUE(waitFor([&] { return subscribers() == 0; })) << session->relay->err();
}

TEST_F(PlayerWindowE2ETest, APasswordRoomWithoutAPasswordOpensTheInspectorOnConnection) {
  open("locked");
  ASSERT_TRUE(waitFor([&] { return content().contentState().showSettings; })) << status().toStdString();
  EXPECT_EQ(content().contentState().inspectorPane, "Connection");
  EXPECT_EQ(status(), "Disconnected");
  EXPECT_EQ(content().connectionButton().label(), "Connect");
}

TEST_F(PlayerWindowE2ETest, SigtermToTheProgramLeavesNoSubscriberAtTheRelay) {
  const int before = subscribers().value_or(0);
  auto program = test::startPlayerProgram(*session, session->folder.path() / "program", "dev");
  ASSERT_TRUE(waitFor([&] { return subscribers().value_or(0) > before; })) << program->err();
  program->signal(SIGTERM);
  // A bound for a hang: on a loaded machine a sanitizer's report of a fault
  // at the end takes long to print, and it is what a failure must show.
  EXPECT_EQ(program->wait(60s), 0) << program->err();
  EXPECT_TRUE(waitFor([&] { return subscribers() == before; })) << session->relay->err();
}

}  // namespace
}  // namespace qel::app

#endif
