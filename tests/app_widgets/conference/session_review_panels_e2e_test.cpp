// The frame-notes panels and the drawing editor end to end: the view
// model's review controller and another participant's on one main loop of
// their own (as in the program), talking over TLS to the local service,
// whose change notices reach the rooms through the loopback room service.
// The widgets sit in stand-in hosts fed by the window's bridge: the picture
// with the review's overlays and the editor over it, a 340-wide column for
// the embedded panel, and a host with the touch style set.
//
// The suite's review cases share one local service; each case has a room
// of its own there, so nothing one case leaves behind reaches another.
#ifdef QEL_TEST_HAVE_LOCAL_SERVICE

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/base/player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/frame_notes_parts.hpp"
#include "app/widgets/conference/session_review_drawing_editor_toolbar.hpp"
#include "app/widgets/conference/session_review_drawing_editor_view.hpp"
#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "app/widgets/conference/session_review_frame_notes_panel_view.hpp"
#include "app/widgets/conference/session_review_square_frame_notes_panel_view.hpp"
#include "app/widgets/conference/session_review_still_overlay_view.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "app/widgets/conference/session_review_touch_frame_notes_panel_view.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "core/captured_session_review_frame.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "service/local_service.hpp"
#include "services/curl_http_transport.hpp"
#include "support/review_frame_samples.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app::session_review_panels_e2e_test {
namespace {

using namespace std::chrono_literals;
using conference::SessionReviewController;
using platform::room::Room;

// The name is the room's key in the loopback rooms, in the service's room list and in the injected
// notices, while the id is what both controllers pass to configure. Both members point at string
// literals, so copies such as the fixture's room_ stay valid.
struct ReviewRoom {
  const char* name;
  const char* id;
};
// One room per case.
constexpr ReviewRoom kEditorRoom{"review-editor", "0f8e2c4a-1b2c-4d3e-8f90-000000000001"};
constexpr ReviewRoom kNotesRoom{"review-notes", "0f8e2c4a-1b2c-4d3e-8f90-000000000002"};

// The picture goes to a ui-output folder beside the test binary, made on demand. The result of the
// save is not looked at, so a screenshot that cannot be written does not fail a case.
void saveScreenshot(const QImage& image, const std::string& name) {
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  image.save(folder + "/" + QString::fromStdString(name) + ".png");
}

// The picture the overlays cover: dark colour bars.
class PictureStandIn final : public QWidget {
 public:
  explicit PictureStandIn(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    // The bar width is fractional, 960 / 7 = 137.14 for the usual stage, so each bar is painted
    // one pixel wider than its share. The next bar covers the excess, and rounding leaves no gap
    // between them.
    const double bar = width() / 7.0;
    for (int i = 0; i < 7; ++i) painter.fillRect(QRectF(i * bar, 0, bar + 1, height()), bars[i].darker(160));
  }
};

class SessionReviewPanelsE2ETest : public ui::test::UiTest {
 protected:
  // Runs once before the suite's cases. A service that does not start is kept as text in
  // startFailure_, and SetUp reports it for each case.
  static void SetUpTestSuite() {
    UiTest::SetUpTestSuite();
    rooms_ = std::make_shared<platform::room::LoopbackRoom>();
    service::LocalServiceOptions options;
    // This list and the one in the notifier below must name the same rooms. A room added only here
    // would exist but never hear that a review in it had changed.
    for (const ReviewRoom& each : {kEditorRoom, kNotesRoom}) {
      rooms_->createRoom(each.name);
      service::ServiceRoom room;
      room.key = each.name;
      room.id = each.id;
      options.rooms.rooms.push_back(room);
    }
    // The service's notices reach the room as the service's own packets.
    options.reviewNotifier = [rooms = rooms_](const std::string& /*room*/, const std::string& topic,
                                              const std::string& payload) {
      // The room argument is unused: a notice for either room is injected into both. The lambda
      // holds its own share of the loopback rooms, so they live as long as the notifier does.
      for (const ReviewRoom& each : {kEditorRoom, kNotesRoom}) {
        rooms->injectData(each.name, std::nullopt, {payload.begin(), payload.end()}, topic);
      }
    };
    auto started = service::LocalService::start(std::move(options));
    if (started)
      service_ = std::move(*started);
    else
      startFailure_ = started.error();
  }
  static void TearDownTestSuite() {
    // The service goes first, so that no notice is sent on behalf of a service whose rooms the
    // suite has already let go.
    service_.reset();
    rooms_.reset();
  }

  void SetUp() override {
    UiTest::SetUp();
    // A fatal failure in SetUp skips the case's body but not TearDown, which therefore has to cope
    // with a case that never called join.
    ASSERT_TRUE(service_) << startFailure_;
  }

  // Both participants in `room`: this window's ("me", the presenter) and
  // another's ("peer", a bare controller).
  void join(const ReviewRoom& room) {
    room_ = room;
    // The loop has to be running before the first onMain below, because onMain blocks until the
    // loop has done its work. room_ is set even earlier, since enter reads it for the grants.
    runner_ = std::thread([this] { main_->run(); });
    auto runtime = PlayerRuntime{};
    // One executor plays all three parts, so the window's review work and the peer's run on a
    // single thread and are ordered with each other.
    runtime.mainLoop = main_;
    runtime.mediaIngressQueue = main_;
    runtime.backgroundLoop = main_;
    runtime.clocks = &main_->clocks();
    runtime.standardDefaults = std::make_shared<platform::MemoryKeyValueStore>();
    runtime.serviceTransport = std::make_shared<services::CurlHttpTransport>();
    runtime_ = std::make_unique<PlayerRuntime>(std::move(runtime));
    // The harness and both controllers belong to the main loop, so they are built and configured
    // there. The rooms are entered from this thread instead, because enter blocks on the result of
    // the connection.
    onMain([this] {
      player_ = std::make_unique<test::PlayerModelHarness>(
          *runtime_, service_->baseURL(), std::make_shared<platform::MemoryKeyValueStore>(), bridge_.sink());
    });
    myRoom_ = enter("me", "owner");
    peerRoom_ = enter("peer", "player");
    onMain([this] {
      player_->sessionReview().configure(myRoom_, service_->baseURL(), room_.id, "token-me");
      // The peer is a controller without any window, so what it sees can only have come through
      // the service. It reconciles every second, and its debounce of 100'000'000 ns is a tenth of
      // a second, which keeps the waits in the cases short.
      peer_ = SessionReviewController::create({.loop = *main_,
                                               .transport = std::make_shared<conference::HttpSessionReviewTransport>(
                                                   std::make_shared<services::CurlHttpTransport>()),
                                               .reconcileIntervalSeconds = 1,
                                               .debounceNanoseconds = 100'000'000,
                                               .hiddenSenders = nullptr,
                                               .preservedDrafts = nullptr});
      peer_->configure(peerRoom_, service_->baseURL(), room_.id, "token-peer");
    });
    // Later steps assume that both sides are ready, so that a held frame or a drawing made by one
    // has a listening controller on the other side.
    ASSERT_TRUE(eventually([this] {
      return review().availability.value() == conference::SessionReviewAvailability::ready &&
             peer_->availability.value() == conference::SessionReviewAvailability::ready;
    }));
  }

  void TearDown() override {
    // The hosts go first: their widgets hold the player's intents and listen to the bridge. Next
    // the controllers are detached on their own loop, then the rooms are left while that loop
    // still runs, and only then is it stopped. The thread must be joined, since destroying a
    // joinable std::thread ends the program.
    hosts_.clear();
    if (runner_.joinable()) {
      onMain([this] {
        review().detach();
        peer_->detach();
        peer_.reset();
        player_->release();
      });
      for (auto* room : {&myRoom_, &peerRoom_}) disconnect(*room);
      main_->stop();
      runner_.join();
    }
    UiTest::TearDown();
  }

  std::shared_ptr<Room> enter(const std::string& identity, const std::string& role) {
    // Two tokens are registered for each participant. For "me" in the editor's room the service
    // gets "token-me", the text that join hands to configure, and the loopback gets
    // "room-review-editor-me", which is used to connect.
    service_->registerRoomToken("token-" + identity, service::RoomGrant{.roomName = room_.name,
                                                                        .roomKey = room_.name,
                                                                        .participantID = identity,
                                                                        .role = role,
                                                                        .displayName = identity});
    platform::room::LoopbackGrant grant;
    grant.room = room_.name;
    grant.identity = identity;
    grant.name = identity;
    rooms_->registerGrant(std::string("room-") + room_.name + "-" + identity, grant);
    auto room = Room::create(link_);
    std::promise<bool> connected;
    // The callback writes to a promise on this stack frame. That holds because the function does
    // not return before the future is fulfilled.
    room->connect(platform::room::LoopbackRoom::kUrl, std::string("room-") + room_.name + "-" + identity,
                  {.autoSubscribe = false},
                  [&](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    EXPECT_TRUE(connected.get_future().get());
    return room;
  }

  void disconnect(std::shared_ptr<Room>& room) {
    // The pointer comes by reference, so the reset at the end empties the fixture's own member. A
    // room that was never entered is null and is passed over.
    if (!room) return;
    std::promise<void> done;
    room->disconnect([&](platform::room::RoomResult<void>) { done.set_value(); });
    done.get_future().wait_for(10s);
    room.reset();
  }

  SessionReviewController& review() const { return player_->sessionReview(); }

  // Runs the work on the main loop and blocks until it is done, which is why it may capture locals
  // by reference. It must not be called from the main loop itself, nor before join has started the
  // thread: either would wait forever.
  void onMain(const std::function<void()>& work) {
    std::promise<void> done;
    main_->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The condition as the main loop sees it, the GUI kept running meanwhile.
  // The bound is a hang's, not a timing.
  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    // Each round asks the condition on the main loop, then lets the GUI thread handle its events,
    // so bridge updates keep reaching the widgets while a controller is being waited for. A
    // timeout returns false and leaves the failure to the caller's ASSERT.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool met = false;
      onMain([&] { met = condition(); });
      QCoreApplication::processEvents();
      if (met) return true;
      QTest::qWait(5);
    }
    return false;
  }
  // The condition as the GUI thread sees it.
  bool shown(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s) {
    // Here the condition runs on the calling thread, so it may read widgets and latest() but not
    // the controllers, which belong to the main loop. Events are handled before each check, so a
    // change that has just been queued already counts.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents();
      if (condition()) return true;
      QTest::qWait(5);
    }
    return false;
  }

  // Makes "me" hold the sample frame and returns once three places know of it: the controller may
  // draw on it, the peer sees it held, and the window's snapshot carries the still.
  void hold() {
    std::promise<bool> held;
    onMain([&] {
      const auto capture = []() -> asio::awaitable<std::expected<core::CapturedSessionReviewFrame, std::error_code>> {
        co_return core::CapturedSessionReviewFrame::make(qel::test::sampleReviewReference(),
                                                         qel::test::sampleReviewStill());
      };
      // The lambda keeps a shared pointer to the controller, so the controller cannot go away
      // under the pending command. The promise is taken by reference, as hold waits for it below.
      platform::spawn(*main_, [&held, controller = review().shared_from_this(), capture]() -> asio::awaitable<void> {
        auto holding = controller->holdSharedFrame(capture);
        held.set_value(co_await std::move(holding));
      });
    });
    // This wait stands outside onMain on purpose. The coroutine runs on the main loop, and
    // blocking that loop for its result would keep it from ever finishing.
    ASSERT_TRUE(held.get_future().get());
    ASSERT_TRUE(eventually([this] { return review().canDrawOnSharedFrame() && peer_->isHoldingSharedFrame(); }));
    ASSERT_TRUE(shown([this] { return latest().presentedStill && latest().canDrawOnSharedFrame; }));
  }

  // Needs a snapshot to have arrived, as the result of latest() is dereferenced unchecked. The
  // open functions test for one before they apply it.
  const SessionReviewViewState& latest() const { return bridge_.latest()->review; }

  // The window has seen the last command end: the editor takes input again.
  bool editorReady() {
    // Wait for this before each click on the toolbar: it is disabled while a command is pending,
    // and a click on a disabled button does nothing.
    return shown([this] { return editor_ && !latest().isCommandPending && editor_->toolbar().isEnabled(); });
  }

  // The stage stand-in: the picture, the still and drawing overlays while a
  // still is presented, and the editor over them while drawing is on.
  QWidget& openStage(QSize size, bool touch = false) {
    // The layers are children of the host and die with it, while still_, overlay_ and editor_ are
    // plain pointers to them. There can be one stage at a time, and whoever clears hosts_ must
    // null the pointers before opening another.
    auto host = std::make_unique<QWidget>();
    host->setFixedSize(size);
    if (touch) host->setProperty(SessionReviewTouchStyleKey::name, true);
    (new PictureStandIn(host.get()))->setGeometry(host->rect());
    QWidget* stage = host.get();
    const auto apply = [this, stage] {
      const SessionReviewViewState& state = latest();
      const double aspect = 16.0 / 9.0;
      // The first presented still creates the layers, and later snapshots only update them. Qt
      // stacks later siblings on top, so the creation order puts the strokes above the still and
      // the editor above both.
      if (state.presentedStill && !still_) {
        still_ = new SessionReviewStillOverlayView(*state.presentedStill, stage);
        overlay_ = new SessionReviewDrawingOverlayView(state.completedStrokes, state.transientStrokes, aspect,
                                                       state.clocks, stage);
        for (QWidget* layer : {static_cast<QWidget*>(still_), static_cast<QWidget*>(overlay_)}) {
          layer->setGeometry(stage->rect());
          layer->show();
        }
      } else if (state.presentedStill) {
        still_->setVerifiedImage(*state.presentedStill);
        overlay_->apply(state.completedStrokes, state.transientStrokes, aspect, state.clocks);
      }
      if (state.isDrawingEnabled && state.canDrawOnSharedFrame) {
        if (!editor_) {
          editor_ = new SessionReviewDrawingEditorView(player_->intents().sessionReview(), aspect, false, stage);
          editor_->setGeometry(stage->rect());
          editor_->show();
        }
        editor_->apply(state, aspect);
      } else if (editor_) {
        // apply may run while an event of the editor is still being handled, so deletion is left
        // to the event loop. The pointer is nulled at once, which keeps later snapshots away from
        // the dying widget and is what the Finish step waits for.
        editor_->hide();
        editor_->deleteLater();
        editor_ = nullptr;
      }
    };
    // The host is the connection's context object, so the connection ends with the host and apply
    // is never called with a dead stage.
    QObject::connect(&bridge_, &UiStateBridge::changed, host.get(), apply);
    // The signal tells only of later changes. A snapshot that is already there must be applied by
    // hand, or the stage would stay bare until something else happened.
    if (bridge_.latest()) apply();
    host->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    hosts_.push_back(std::move(host));
    return *hosts_.back();
  }

  // A panel in a host of `size`, fed by the bridge.
  SessionReviewFrameNotesPanelView& openPanel(QSize size, bool embedded, bool touch = false) {
    auto host = std::make_unique<QWidget>();
    host->setFixedSize(size);
    host->setAutoFillBackground(true);
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, touch ? QColor(40, 44, 52) : QColor(24, 24, 24));
    host->setPalette(palette);
    if (touch) host->setProperty(SessionReviewTouchStyleKey::name, true);
    auto* column = new QVBoxLayout(host.get());
    // An embedded panel gets 4 pixels on either side, so a 340-wide host leaves it 340 - 4 - 4 =
    // 332. The standalone one gets the host's full width, and the touch one has room only above
    // and below, 16 and 24.
    column->setContentsMargins(touch ? QMargins(0, 16, 0, 24) : QMargins(embedded ? 4 : 0, 0, embedded ? 4 : 0, 0));
    auto* panel = new SessionReviewFrameNotesPanelView(player_->intents().sessionReview(),
                                                       ui::Binding<bool>::to(showFrameNotes_), embedded, host.get());
    column->addWidget(panel);
    QObject::connect(&bridge_, &UiStateBridge::changed, panel, [this, panel] { panel->apply(latest()); });
    if (bridge_.latest()) panel->apply(latest());
    host->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    hosts_.push_back(std::move(host));
    return *panel;
  }

  QImage shot(QWidget& widget) {
    // Handles pending events first, so that queued layout and snapshot changes are in the picture.
    QCoreApplication::processEvents();
    return ui::test::grabWidget(widget);
  }

  // The drawings the other participant's snapshot lists.
  std::vector<conference::SessionReviewStroke> peerDrawings() {
    std::vector<conference::SessionReviewStroke> drawings;
    // The list is copied on the main loop and returned by value, so the caller can read it while
    // the peer's snapshot moves on. Without a snapshot it is empty.
    onMain([&] {
      if (const auto& shown = peer_->snapshot.value()) drawings = shown->drawings;
    });
    return drawings;
  }

  // Shared by the suite's cases and set before any fixture is constructed, which link_ below
  // relies on when it takes rooms_ in its initializer.
  static inline std::shared_ptr<platform::room::LoopbackRoom> rooms_;
  static inline std::unique_ptr<service::LocalService> service_;
  static inline std::string startFailure_;

  ReviewRoom room_{};
  platform::room::LoopbackRoomLink link_{rooms_};
  std::shared_ptr<platform::MainExecutor> main_ = std::make_shared<platform::MainExecutor>();
  std::thread runner_;
  // Members are destroyed in reverse order, so the runtime and the bridge are declared before the
  // player that is built from them, and all three before the hosts.
  std::unique_ptr<PlayerRuntime> runtime_;
  UiStateBridge bridge_;
  std::unique_ptr<test::PlayerModelHarness> player_;
  std::shared_ptr<Room> myRoom_;
  std::shared_ptr<Room> peerRoom_;
  std::shared_ptr<SessionReviewController> peer_;
  bool showFrameNotes_ = true;
  std::vector<std::unique_ptr<QWidget>> hosts_;
  SessionReviewStillOverlayView* still_ = nullptr;
  SessionReviewDrawingOverlayView* overlay_ = nullptr;
  SessionReviewDrawingEditorView* editor_ = nullptr;
};

TEST_F(SessionReviewPanelsE2ETest, ADragOverTheLetterboxedStillIsCommittedUndoneAndCleared) {
  join(kEditorRoom);
  hold();
  // 16:9 in 960 × 640: the picture is 960 × 540 from y = 50.
  QWidget& stage = openStage({960, 640});
  player_->intents().sessionReview().toggleDrawing();
  ASSERT_TRUE(editorReady());
  QWidget& capture = editor_->captureLayer();
  // Qt delivers moves to a widget without tracking only while a button is down. With tracking on,
  // the simulated moves arrive whatever button state they carry.
  capture.setMouseTracking(true);

  // Begun in the bar above the picture: nothing, even over the picture.
  QTest::mousePress(&capture, Qt::LeftButton, {}, QPoint(480, 20));
  QTest::mouseMove(&capture, QPoint(480, 300));
  EXPECT_FALSE(editor_->state().currentStroke());
  QTest::mouseRelease(&capture, Qt::LeftButton, {}, QPoint(480, 300));

  // On the picture, and out past its corner: held at 1.
  QTest::mousePress(&capture, Qt::LeftButton, {}, QPoint(240, 185));
  QTest::mouseMove(&capture, QPoint(480, 320));
  ASSERT_TRUE(editor_->state().currentStroke());
  EXPECT_TRUE(editor_->strokeOverlay().isVisible());
  QTest::mouseMove(&capture, QPoint(1000, 700));
  QTest::mouseRelease(&capture, Qt::LeftButton, {}, QPoint(1000, 700));
  EXPECT_FALSE(editor_->state().currentStroke());

  ASSERT_TRUE(eventually([this] { return peer_->snapshot.value() && peer_->snapshot.value()->drawings.size() == 1; }));
  const auto drawn = peerDrawings().front();
  // Positions become fractions of the picture, not of the widget: 240 / 960 = 0.25 and (185 - 50)
  // / 540 = 0.25, then 480 / 960 = 0.5 and (320 - 50) / 540 = 0.5. The last point lies beyond both
  // edges and is held at 1. The release repeats the place of the last move and adds no fourth
  // point.
  const std::vector<conference::SessionReviewPoint> expected = {
      {0.25, 0.25, std::nullopt}, {0.5, 0.5, std::nullopt}, {1, 1, std::nullopt}};
  EXPECT_EQ(drawn.points, expected);
  EXPECT_EQ(drawn.authorParticipantId, "me");
  // Nothing has been chosen in the toolbar yet, so the tool, colour and width are the editor's
  // starting values.
  EXPECT_EQ(drawn.tool, "pen");
  EXPECT_EQ(drawn.color, "#FF4444");
  EXPECT_EQ(drawn.lineWidth, 4);
  // The drawing overlay shows it: the picture's middle is the stroke's red.
  ASSERT_TRUE(shown([this] { return latest().completedStrokes->size() == 1; }));
  // The editor's own preview is hidden once the snapshot lists the stroke, so the pixel below is
  // the drawing overlay's work.
  EXPECT_FALSE(editor_->strokeOverlay().isVisible());
  const QColor middle = shot(stage).pixelColor(480, 320);
  // The stroke passes through (480, 320) in #FF4444, which is red 255 and green 68. The bounds of
  // 200 and 120 leave room for blending at the stroke's edge.
  EXPECT_GT(middle.red(), 200);
  EXPECT_LT(middle.green(), 120);
  saveScreenshot(shot(stage), "review-editor-over-held-still");

  // Undo from the toolbar, for one's own mark.
  auto& toolbar = editor_->toolbar();
  EXPECT_TRUE(toolbar.clearButton().isVisible());
  ASSERT_TRUE(editorReady());
  QTest::mouseClick(&toolbar.undoButton(), Qt::LeftButton);
  ASSERT_TRUE(eventually([this] { return peer_->snapshot.value()->drawings.empty(); }));

  // A yellow line, then the presenter's clear.
  ASSERT_TRUE(editorReady());
  toolbar.swatches()[1]->click();
  EXPECT_EQ(editor_->state().color(), "#FFCC00");
  QTest::mousePress(&capture, Qt::LeftButton, {}, QPoint(100, 100));
  QTest::mouseMove(&capture, QPoint(300, 300));
  QTest::mouseRelease(&capture, Qt::LeftButton, {}, QPoint(300, 300));
  // The wait for an empty list after the undo matters here: without it, a count of 1 could still
  // be the first mark.
  ASSERT_TRUE(eventually([this] { return peer_->snapshot.value()->drawings.size() == 1; }));
  EXPECT_EQ(peerDrawings().front().color, "#FFCC00");
  ASSERT_TRUE(editorReady());
  QTest::mouseClick(&toolbar.clearButton(), Qt::LeftButton);
  ASSERT_TRUE(eventually([this] { return peer_->snapshot.value()->drawings.empty(); }));

  // Finish: drawing is off and the host takes the editor away.
  ASSERT_TRUE(editorReady());
  QTest::mouseClick(&editor_->toolbar().finishButton(), Qt::LeftButton);
  ASSERT_TRUE(shown([this] { return editor_ == nullptr; }));
  EXPECT_FALSE(latest().isDrawingEnabled);

  // The touch toolbar, in a host that sets the touch style.
  hosts_.clear();
  still_ = nullptr;
  overlay_ = nullptr;
  player_->intents().sessionReview().toggleDrawing();
  QWidget& touchStage = openStage({960, 640}, true);
  ASSERT_TRUE(shown([this] { return editor_ != nullptr && editor_->isTouch(); }));
  // The cast is sound only because isTouch() was checked just above.
  auto& touchBar = static_cast<SessionReviewTouchDrawingToolbar&>(editor_->toolbar());
  EXPECT_EQ(touchBar.toolMenu().text(), "Pen");
  EXPECT_EQ(touchBar.widthMenu().text(), "Medium");
  EXPECT_EQ(touchBar.finishButton().text(), "Done");
  // The presenter's clear is there, and the strip fits without scrolling.
  QCoreApplication::processEvents();
  EXPECT_TRUE(touchBar.clearButton().isVisible());
  EXPECT_EQ(touchBar.strip().horizontalScrollBar()->maximum(), 0);
  saveScreenshot(shot(touchStage), "review-editor-touch-toolbar");
}

TEST_F(SessionReviewPanelsE2ETest, ANoteTypedInThePanelIsSavedListedOpenedAndLeft) {
  join(kNotesRoom);
  hold();
  auto& view = openPanel({340, 720}, true);
  auto& panel = view.panel();
  ASSERT_TRUE(shown([&] { return panel.editorSection().isVisible(); }));
  EXPECT_EQ(panel.countLabel().text(), "0 saved notes");
  EXPECT_EQ(panel.subtitleLabel().text(), "The room is paused on a shared frame");
  EXPECT_EQ(panel.emptyListLabel().text(), "No saved frame notes yet.");

  // Typed, each keystroke once; markup stays characters.
  panel.draftEditor().setFocus();
  QTest::keyClicks(&panel.draftEditor(), "<b>x</b>");
  // The text goes from the editor to the controller and comes back to the same editor through the
  // bridge. The comparison after it shows that the round trip neither dropped nor doubled a
  // character.
  ASSERT_TRUE(eventually([this] { return review().noteDraft.value() == "<b>x</b>" && review().canSaveNote(); }));
  // The controller allows saving before the window has heard of it. A click made in between would
  // land on a disabled button.
  ASSERT_TRUE(shown([&] { return panel.saveButton().isEnabled(); }));
  EXPECT_EQ(panel.draftEditor().toPlainText(), "<b>x</b>");
  EXPECT_EQ(panel.saveButton().text(), "Save note");
  QTest::mouseClick(&panel.saveButton(), Qt::LeftButton);

  // Listed for the other participant, and here.
  ASSERT_TRUE(eventually([this] {
    const auto& shown = peer_->snapshot.value();
    return shown && shown->notes.size() == 1 && shown->notes.front().body == "<b>x</b>";
  }));
  ASSERT_TRUE(shown([&] { return panel.rows().size() == 1 && panel.draftEditor().toPlainText().isEmpty(); }));
  EXPECT_EQ(panel.countLabel().text(), "1 saved note");
  FrameNotesRowButton& row = *panel.rows().front();
  EXPECT_EQ(row.titleLabel().text(), "<b>x</b>");
  EXPECT_EQ(row.titleLabel().textFormat(), Qt::PlainText);
  // No title was given, so the body serves as the row's title and there is no separate body label.
  EXPECT_FALSE(row.bodyLabel());
  // A missing label becomes an empty string, so it fails the comparison instead of crashing the
  // test.
  EXPECT_EQ(row.authorLabel() ? row.authorLabel()->text() : QString(), "me");
  saveScreenshot(shot(*view.parentWidget()), "frame-notes-panel-embedded");

  // The row opens the note's saved frame, only here.
  QTest::mouseClick(&row, Qt::LeftButton);
  ASSERT_TRUE(shown([&] { return panel.selectedSection().isVisible(); }));
  EXPECT_EQ(panel.subtitleLabel().text(), "Saved frame \u00B7 only you see it");
  EXPECT_EQ(panel.selectedTitleLabel().text(), "<b>x</b>");
  EXPECT_EQ(panel.selectedTitleLabel().textFormat(), Qt::PlainText);
  EXPECT_TRUE(panel.returnButton().isVisible());
  EXPECT_FALSE(panel.editorSection().isVisible());
  ASSERT_TRUE(shown([&] { return panel.rows().size() == 1 && panel.rows().front()->isChecked(); }));
  // The selection is read on the main loop, where the peer lives. Opening a saved note must not
  // move anyone else off the shared frame.
  onMain([this] { EXPECT_FALSE(peer_->hasSelectedNote()); });

  // The standalone panel and the touch card over the same state.
  auto& standalone = openPanel({332, 460}, false);
  EXPECT_EQ(standalone.panel().width(), SessionReviewSquareFrameNotesPanelView::kWidth);
  EXPECT_LE(standalone.panel().height(), SessionReviewSquareFrameNotesPanelView::kMaximumHeight);
  saveScreenshot(shot(*standalone.parentWidget()), "frame-notes-panel-standalone");
  auto& touch = openPanel({400, 480}, false, true);
  ASSERT_TRUE(touch.isTouch());
  auto& card = static_cast<SessionReviewTouchFrameNotesPanelView&>(touch.panel());
  EXPECT_EQ(card.width(), 332);
  EXPECT_EQ(card.countBadge().text(), "1");
  EXPECT_EQ(card.subtitleLabel().text(), "Saved frame \u00B7 Only you");
  ASSERT_TRUE(card.selectedStrokeLabel());
  // Nothing was drawn in this room. The count still reads as text here, although a row in the list
  // leaves out a count of zero.
  EXPECT_EQ(card.selectedStrokeLabel()->text(), "0 strokes");
  saveScreenshot(shot(*touch.parentWidget()), "frame-notes-panel-touch");

  // Back to the shared frame.
  QTest::mouseClick(&panel.returnButton(), Qt::LeftButton);
  ASSERT_TRUE(shown([&] { return !panel.selectedSection().isVisible(); }));
  EXPECT_EQ(panel.subtitleLabel().text(), "The room is paused on a shared frame");
  EXPECT_TRUE(panel.editorSection().isVisible());
  EXPECT_FALSE(latest().selectedNote);

  // "Done" closes the standalone panel through its binding only.
  showFrameNotes_ = true;
  QTest::mouseClick(&standalone.panel().closeButton(), Qt::LeftButton);
  EXPECT_FALSE(showFrameNotes_);
}

}  // namespace
}  // namespace qel::app::session_review_panels_e2e_test

#endif
