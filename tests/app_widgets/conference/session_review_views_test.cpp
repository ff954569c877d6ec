// The session review's views. The two overlays are probed on images
// without a window; the status bar runs under Xvfb, fed through the
// window's bridge by the view model's real review controller whose HTTP is
// scripted, in a stand-in host: a plain picture with the overlays over it
// and the bar at its top, padded as the main window places it.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtGui/QPainter>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLayout>
#include <QtWidgets/QProgressBar>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/call_room_fixture.hpp"
#include "app/conference/session_review_view_state.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/support/player_model_harness.hpp"
#include "app/widgets/bridge/ui_state_bridge.hpp"
#include "app/widgets/conference/drawing_stroke_renderer.hpp"
#include "app/widgets/conference/review_bar_text_button.hpp"
#include "app/widgets/conference/session_review_drawing_overlay_view.hpp"
#include "app/widgets/conference/session_review_status_bar_view.hpp"
#include "app/widgets/conference/session_review_still_overlay_view.hpp"
#include "app/widgets/conference/session_review_style.hpp"
#include "app/binding/player_intents.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/fake_http_transport.hpp"
#include "support/review_frame_samples.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app::session_review_views_test {
namespace {

using conference::SessionReviewStroke;
using namespace std::chrono_literals;
using Strokes = std::vector<SessionReviewStroke>;

// Some tests paint strokes and stills straight onto images and compare pixels; the others run a
// full circle. Scripted replies reach the review controller, its state passes through the bridge
// to show(), which updates the bar and overlays, and clicks travel back through the intents and
// come out as requests that can be counted. The replies are built from held_, failing_, revision_
// and presenterName_ at the moment a request arrives, so a test changes these first and triggers
// the request afterwards. Executor work advances in settle(), which has to stand between a change
// and the check of its effect.
constexpr const char* kRoomID = "0f8e2c4a-1b2c-4d3e-8f90-123456789abc";
constexpr const char* kSession = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kFrameID = "7c2f4e1a-2b3c-4d5e-8f90-abcdefabcdef";

// Points are fractions of the picture, so {0.1, 0.5} lands at (10, 50) on a 100 × 100 image. Id
// and author are the same for all strokes made here, which is enough where pixels are compared.
// Without receivedAt a stroke has no age to fade by.
SessionReviewStroke reviewStroke(std::string tool, std::vector<std::pair<double, double>> points,
                                 std::optional<platform::WallClock::time_point> receivedAt = std::nullopt) {
  SessionReviewStroke stroke;
  stroke.tool = std::move(tool);
  stroke.strokeId = "S";
  stroke.authorParticipantId = "peer";
  stroke.color = "#FF0000";
  stroke.lineWidth = 6;
  for (const auto& [x, y] : points) stroke.points.push_back({x, y, std::nullopt});
  stroke.receivedAt = receivedAt;
  return stroke;
}

QImage transparentImage(QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

QImage drawnOverlay(const Strokes& completed, const Strokes& transient, platform::WallClock::time_point now,
                    QSize size = {100, 100}) {
  QImage image = transparentImage(size);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  // An aspect of 1 on the default square image lets the drawing fill it completely, matching the
  // QRectF(0, 0, 100, 100) that the opacity test hands to the renderer.
  SessionReviewDrawingOverlayView::paint(painter, size, completed, transient, 1, now);
  // Painting is finished here because the image is returned while the painter is still in scope.
  painter.end();
  return image;
}

// Returns 0 when nothing at all was drawn (or the image is empty) and 255 as soon as a single
// pixel is fully opaque, so it tells blank, faded and solid drawings apart without knowing where
// the strokes lie.
int maxAlpha(const QImage& image) {
  int most = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) most = std::max(most, qAlpha(image.pixel(x, y)));
  }
  return most;
}

// The pictures are for looking at; nothing is compared with them. They land beside the test
// binary, and a later run overwrites those of the same name.
void saveScreenshot(const QImage& image, const std::string& name) {
  const QString folder = QCoreApplication::applicationDirPath() + "/ui-output";
  QDir().mkpath(folder);
  image.save(folder + "/" + QString::fromStdString(name) + ".png");
}

// A solid still of `width` × `height` decoded pixels.
SessionReviewStillHandle solidStill(int width, int height, platform::Rgba8 colour, std::int64_t statedWidth,
                                    std::int64_t statedHeight) {
  // The decoded size and the stated size are set separately, so a test can state a height of 0
  // although the image itself needs real pixels.
  auto image = platform::Rgba8Image::create(width, height).value();
  image.fill(colour);
  return {.frameId = kFrameID,
          .width = statedWidth,
          .height = statedHeight,
          .image = std::make_shared<const platform::Rgba8Image>(std::move(image))};
}

// ---- The overlays on images -------------------------------------------------

TEST(SessionReviewDrawingOverlayTest, TransientStrokesFadeOrStayHalfAndCommittedOnesAreOpaque) {
  // A fixed instant keeps the ages exact and the pictures repeatable, with room to go back the 100
  // s the oldest stroke needs.
  const auto now = platform::WallClock::time_point{} + 1000s;
  const std::vector<std::pair<double, double>> across = {{0.1, 0.5}, {0.9, 0.5}};
  const int opaque = maxAlpha(drawnOverlay({reviewStroke("pen", across)}, {}, now));
  // A committed stroke has to reach full alpha first; otherwise the reduced opacities below would
  // have nothing to be measured against.
  ASSERT_EQ(opaque, 255);
  struct Case {
    const char* name;
    SessionReviewStroke stroke;
    double opacity;
  };
  // The pointer values fit a straight fade over 1.25 s: at 0.625 s, 1 - 0.625 / 1.25 = 0.5, and at
  // 1.25 s nothing is left. A laser with no receivedAt stays at 1, while the pen, line and
  // rectangle hold 0.5 even at 100 s old.
  const std::vector<Case> cases = {
      {"pointer 0.625 s old", reviewStroke("pointer", {{0.5, 0.5}, {0.5, 0.5}}, now - 625ms), 0.5},
      {"pointer 1.25 s old", reviewStroke("pointer", {{0.5, 0.5}, {0.5, 0.5}}, now - 1250ms), 0},
      {"laser long gone", reviewStroke("laser", across, now - 10s), 0},
      {"laser without receivedAt", reviewStroke("laser", across), 1},
      {"pen however old", reviewStroke("pen", across, now - 100s), 0.5},
      {"line", reviewStroke("line", across, now - 100s), 0.5},
      {"rectangle", reviewStroke("rect", {{0.2, 0.2}, {0.8, 0.8}}, now - 100s), 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(SessionReviewDrawingOverlayView::transientOpacity(c.stroke, now), c.opacity) << c.name;
    // Exactly what the renderer draws at that opacity.
    QImage expected = transparentImage({100, 100});
    // Image format, size and antialiasing must equal those in drawnOverlay(), since the comparison
    // is pixel for pixel.
    QPainter painter(&expected);
    painter.setRenderHint(QPainter::Antialiasing);
    drawStroke(painter, c.stroke.strokeData("peer", 0), QRectF(0, 0, 100, 100), c.opacity);
    painter.end();
    EXPECT_EQ(drawnOverlay({}, {c.stroke}, now), expected) << c.name;
    // Two equal pictures could both be wrong, so at opacity 0 the renderer's own result is also
    // checked to be blank.
    if (c.opacity == 0) EXPECT_EQ(maxAlpha(expected), 0) << c.name;
  }
}

TEST(SessionReviewDrawingOverlayTest, AnUnknownToolIsAPenAndEmptyListsDrawNothing) {
  const auto now = platform::WallClock::time_point{} + 1000s;
  const std::vector<std::pair<double, double>> across = {{0.1, 0.3}, {0.9, 0.7}};
  // The tool name is the one difference between the two strokes, so equal images mean the unknown
  // name took the pen's path.
  EXPECT_EQ(drawnOverlay({reviewStroke("scribble", across)}, {}, now),
            drawnOverlay({reviewStroke("pen", across)}, {}, now));
  EXPECT_EQ(maxAlpha(drawnOverlay({}, {}, now)), 0);
}

TEST(SessionReviewStillOverlayTest, BlackSurroundsAStillOfAnotherShape) {
  struct Case {
    const char* name;
    SessionReviewStillHandle still;
    QPoint black;
    QPoint red;
  };
  const std::vector<Case> cases = {
      // 4:3 in 160 × 90: pillarboxed from x = 20 to 140.
      {"pillarboxed", solidStill(4, 3, {255, 0, 0, 255}, 4, 3), {10, 45}, {80, 45}},
      // A height of 0 counts as 1: aspect 2 in 100 × 90, from y = 20 to 70.
      {"zero height", solidStill(2, 1, {255, 0, 0, 255}, 2, 0), {50, 10}, {50, 45}},
  };
  for (const Case& c : cases) {
    // The first letter of the case name picks the canvas width: 'p' gives 160, anything else 100.
    // A renamed or added case has to respect that.
    QImage image = transparentImage({c.name[0] == 'p' ? 160 : 100, 90});
    QPainter painter(&image);
    SessionReviewStillOverlayView::paint(painter, image.size(), c.still);
    painter.end();
    EXPECT_EQ(image.pixelColor(c.black), QColor(Qt::black)) << c.name;
    EXPECT_EQ(image.pixelColor(c.red), QColor(Qt::red)) << c.name;
    // The corner lies in a border in both cases. Because the image starts transparent, this also
    // shows that the border is painted opaque and not merely left empty.
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black)) << c.name;
  }
}

// ---- The widgets in a stand-in host -----------------------------------------

// The picture the overlays cover: colour bars over the whole host.
class ReviewPictureStandIn final : public QWidget {
 public:
  explicit ReviewPictureStandIn(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    // At 960 pixels a bar is about 137.14 wide. Such edges fall between pixels, so each bar is
    // drawn one pixel too wide and the next one covers the excess, leaving no seam.
    const double bar = width() / 7.0;
    for (int i = 0; i < 7; ++i) painter.fillRect(QRectF(i * bar, 0, bar + 1, height()), bars[i].darker(160));
  }
};

class SessionReviewViewsTest : public ui::test::UiTest {
 protected:
  static constexpr QSize kHostSize{960, 540};

  // The order matters: the responder must be in place before configure() can cause requests, and
  // the call must be joined before its room can be passed on. After the final settle() the bridge
  // can already hold a state, before any widget exists.
  void SetUp() override {
    UiTest::SetUp();
    // The call shares the executor with the player, so one settle() moves both.
    calls_.executor = loop_;
    http_->responder = [this](const services::HttpRequest& request) { return answer(request); };
    auto runtime = test::manualPlayerRuntime(loop_, defaults_);
    runtime.serviceTransport = http_;
    player_ = std::make_unique<test::PlayerModelHarness>(runtime, "https://service.test", defaults_, bridge_.sink());
    room_ = calls_.joinCall("me");
    review().configure(room_, "https://service.test", kRoomID, "tok");
    settle();
  }
  void TearDown() override {
    // The widgets go first. Deleting the bar also ends its connection to the bridge, so states
    // published by detach() cannot reach show() and its pointers to deleted overlays. The settle()
    // that follows drains the remaining work while the fixture's members still exist.
    host_.reset();
    review().detach();
    settle();
    UiTest::TearDown();
  }

  conference::SessionReviewController& review() const { return player_->sessionReview(); }

  // Executor work can post Qt events, and handling those can queue executor work again, as when a
  // click sends a request whose reply changes the bar. Four rounds cover such chains without
  // waiting on real time; a longer chain would need more.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      loop_->runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  std::optional<services::HttpOutcome> answer(const services::HttpRequest& request) {
    using services::test::FakeHttpTransport;
    // Tested before everything else, so that while it is set, still images and commands fail just
    // as snapshots do.
    if (failing_) return FakeHttpTransport::reply(500, "{}", {{"Content-Type", "application/json"}});
    if (request.url.contains("/frames/")) {
      return FakeHttpTransport::reply(200, std::string(jpeg_.begin(), jpeg_.end()), {{"Content-Type", "image/jpeg"}});
    }
    // The release has to happen before snapshot() is called below, so that the reply to the resume
    // command itself already carries no frame.
    if (request.method == "POST" && request.url.ends_with("/resume")) held_ = false;
    // A POST moves the revision on, while repeated GETs report the same one: after the first
    // command, revision 1 becomes "2".
    if (request.method == "POST") ++revision_;
    return FakeHttpTransport::reply(200, snapshot().dump(), {{"Content-Type", "application/json"}});
  }

  // Built afresh from the fixture's fields on each call. With no held frame, "frame" is an
  // explicit null rather than a missing key.
  platform::Json snapshot() const {
    platform::Json frame(nullptr);
    if (held_) {
      // The hash is taken from the same bytes that answer() serves for the frame, so the two agree
      // even if the sample still changes. The stated 1280 × 720 is the 16:9 that show() gives the
      // drawing overlay.
      frame = {{"id", kFrameID},
               {"reference", qel::test::sampleReviewReference().toJson()},
               {"image",
                {{"mimeType", "image/jpeg"},
                 {"representation", "browser-srgb-preview"},
                 {"sha256", conference::reviewSHA256Hex(jpeg_)},
                 {"width", 1280},
                 {"height", 720}}}};
    }
    return {{"version", 1},
            {"sessionId", kSession},
            {"revision", std::to_string(revision_)},
            {"canPresent", true},
            {"hasMoreNotes", false},
            {"presenterIdentity", "me"},
            {"presenterName", presenterName_},
            {"drawings", platform::Json::array()},
            {"notes", platform::Json::array()},
            {"frame", frame}};
  }

  // Counts since the fixture was set up, including the fetches made in SetUp(), so tests compare
  // against an earlier count instead of a fixed number. Image and note requests are left out.
  int snapshotFetches() const {
    int count = 0;
    for (const auto& request : http_->requests()) {
      if (request.method == "GET" && !request.url.contains("/frames/") && !request.url.contains("/notes")) ++count;
    }
    return count;
  }

  // The ending must close the URL: an address with a query after "/resume" would not be counted.
  int requestsEndingWith(std::string_view method, std::string_view ending) const {
    int count = 0;
    for (const auto& request : http_->requests()) {
      if (request.method == method && request.url.ends_with(ending)) ++count;
    }
    return count;
  }

  // The host: the picture, the two overlays while a still is presented,
  // and the bar at the top, 12 down and 16 in, fed by the bridge.
  void open() {
    host_ = std::make_unique<QWidget>();
    host_->setFixedSize(kHostSize);
    (new ReviewPictureStandIn(host_.get()))->setGeometry(host_->rect());
    // Siblings stack in order of creation, so the bar comes out above the picture made before it.
    // The bar is given showFrameNotes_ by binding, which lets a test read the toggle directly.
    bar_ = new SessionReviewStatusBarView(player_->intents().sessionReview(), ui::Binding<bool>::to(showFrameNotes_),
                                          host_.get());
    // With the bar as context object, the connection ends when the bar is deleted.
    QObject::connect(&bridge_, &UiStateBridge::changed, bar_, [this] { show(bridge_.latest()->review); });
    // A state published during SetUp() was signalled before this connection existed, so it is
    // applied by hand.
    if (bridge_.latest()) show(bridge_.latest()->review);
    host_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    settle();
  }

  // The overlays are created with the first state that has a still; later stills are passed to the
  // existing widgets.
  void show(const SessionReviewViewState& state) {
    if (state.presentedStill && !still_) {
      still_ = new SessionReviewStillOverlayView(*state.presentedStill, host_.get());
      drawing_ = new SessionReviewDrawingOverlayView(state.completedStrokes, state.transientStrokes, 16.0 / 9.0,
                                                     state.clocks, host_.get());
      // The list order sets the depth: the still goes directly under the bar, then the drawing
      // goes directly under the bar too and so ends up above the still. The explicit show() is
      // needed because children added to a visible parent stay hidden.
      for (QWidget* overlay : {static_cast<QWidget*>(still_), static_cast<QWidget*>(drawing_)}) {
        overlay->setGeometry(host_->rect());
        overlay->stackUnder(bar_);
        overlay->show();
      }
    } else if (state.presentedStill) {
      still_->setVerifiedImage(*state.presentedStill);
      drawing_->apply(state.completedStrokes, state.transientStrokes, 16.0 / 9.0, state.clocks);
    }
    // The state is applied before the size hint is read, because the rows it shows decide the
    // height. The width is 960 - 32 = 928. Activating the layout places the children at once, so
    // geometry can be checked without another event round.
    bar_->apply(state);
    bar_->setGeometry(16, 12, kHostSize.width() - 32, bar_->sizeHint().height());
    bar_->layout()->activate();
  }

  SessionReviewBarRows& rows() const { return bar_->bar(); }
  // Settling here means that the requests a click causes, and their replies, are in before the
  // caller checks.
  void click(QAbstractButton& button) {
    QTest::mouseClick(&button, Qt::LeftButton);
    settle();
  }
  QImage shot() {
    settle();
    return ui::test::grabWidget(*host_);
  }

  std::shared_ptr<platform::ManualExecutor> loop_ = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults_ = std::make_shared<platform::MemoryKeyValueStore>();
  std::shared_ptr<services::test::FakeHttpTransport> http_ = std::make_shared<services::test::FakeHttpTransport>();
  std::vector<std::uint8_t> jpeg_ = qel::test::sampleReviewStill();
  bool held_ = true;
  bool failing_ = false;
  int revision_ = 1;
  std::string presenterName_ = "Ana";
  // Declared before player_, which holds its sink, and therefore destroyed after it.
  UiStateBridge bridge_;
  std::unique_ptr<test::PlayerModelHarness> player_;
  test::CallRoomFixture calls_;
  std::shared_ptr<platform::room::Room> room_;
  bool showFrameNotes_ = false;
  std::unique_ptr<QWidget> host_;
  // The bar and both overlays are children of host_, which deletes them; these pointers own
  // nothing and are null until the widgets are made.
  SessionReviewStatusBarView* bar_ = nullptr;
  SessionReviewStillOverlayView* still_ = nullptr;
  SessionReviewDrawingOverlayView* drawing_ = nullptr;
};

// The button's label alone, over transparency: its strongest alpha.
int labelAlpha(QAbstractButton& button) {
  QImage image = transparentImage(button.size());
  // Leaving out DrawWindowBackground keeps the button's window background from filling the image
  // and hiding how strong the label is.
  button.render(&image, {}, {}, QWidget::DrawChildren);
  return maxAlpha(image);
}

TEST_F(SessionReviewViewsTest, DrawAndResumeActAndWaitWhileACommandIsPending) {
  open();
  ASSERT_TRUE(review().presentedStill());
  ASSERT_TRUE(rows().frameRow().isVisible());
  EXPECT_EQ(rows().statusLabel().text(), "Shared frame");
  EXPECT_EQ(rows().detailLabel().text(), "Held by Ana");
  EXPECT_FALSE(rows().progress().isVisible());
  ASSERT_TRUE(rows().drawButton().isVisible());
  ASSERT_TRUE(rows().resumeButton().isVisible());
  EXPECT_EQ(rows().drawButton().toolTip(), "Draw on the shared frame");

  // While a command is pending both are dimmed to 0.35 and inert.
  const int bright = labelAlpha(rows().resumeButton());
  // The flag is set directly, so the waiting state holds for as long as the test needs, with no
  // command actually under way.
  review().isCommandPending.set(true);
  settle();
  EXPECT_FALSE(rows().drawButton().isEnabled());
  EXPECT_FALSE(rows().resumeButton().isEnabled());
  // From a full 255 the dimmed label would come to about 89; the tolerance of 3 leaves room for
  // rounding in blending.
  EXPECT_NEAR(labelAlpha(rows().resumeButton()), bright * 0.35, 3);
  EXPECT_TRUE(rows().frameNotesButton().isEnabled());
  saveScreenshot(shot(), "review-bar-command-pending");
  // Real mouse events go to the disabled buttons, and the checks below confirm that neither the
  // drawing mode nor the request log moved.
  click(rows().drawButton());
  click(rows().resumeButton());
  EXPECT_FALSE(review().isDrawingEnabled.value());
  EXPECT_EQ(requestsEndingWith("POST", "/resume"), 0);
  review().isCommandPending.set(false);
  settle();

  click(rows().drawButton());
  EXPECT_TRUE(review().isDrawingEnabled.value());
  EXPECT_EQ(rows().drawButton().text(), "Done drawing");
  EXPECT_TRUE(static_cast<ReviewBarTextButton&>(rows().drawButton()).isSelected());

  // The reply to this POST carries a null frame, which empties the presentation and thereby hides
  // the frame row.
  click(rows().resumeButton());
  EXPECT_EQ(requestsEndingWith("POST", "/resume"), 1);
  EXPECT_FALSE(review().presentation());
  EXPECT_FALSE(rows().frameRow().isVisible());
}

TEST_F(SessionReviewViewsTest, ReturnClearsTheNoteAndFrameNotesTogglesItsBinding) {
  open();
  conference::SessionReviewNoteSummary note;
  note.noteId = "A1B2C3D4-0000-4000-8000-000000000001";
  // The note borrows the frame already presented, so what changes in the bar comes from the note
  // being selected and not from another picture.
  note.frame = *review().presentation();
  note.title = "Grade the sky";
  review().selectedNote.set(note);
  review().visibleNotes();
  settle();
  EXPECT_EQ(rows().statusLabel().text(), "Saved frame \u00B7 only you");
  EXPECT_EQ(rows().detailLabel().text(), "Grade the sky");
  EXPECT_FALSE(rows().drawButton().isVisible());
  EXPECT_FALSE(rows().resumeButton().isVisible());
  ASSERT_TRUE(rows().returnButton().isVisible());
  saveScreenshot(shot(), "review-bar-saved-note");
  click(rows().returnButton());
  EXPECT_FALSE(review().selectedNote.value());

  auto& notes = static_cast<ReviewBarTextButton&>(rows().frameNotesButton());
  // Renders the button over black and samples one pixel in the label's last row, 6 in from its
  // left edge. QRect::bottom() is the last row inside the rectangle, and pure white there means
  // the underline is drawn.
  const auto underlined = [&] {
    QImage image(notes.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    notes.render(&image, {}, {}, QWidget::DrawChildren);
    const QRect label = notes.labelRect();
    return image.pixelColor(label.left() + 6, label.bottom()) == QColor(Qt::white);
  };
  EXPECT_FALSE(underlined());
  click(notes);
  EXPECT_TRUE(showFrameNotes_);
  EXPECT_TRUE(underlined());
  click(notes);
  EXPECT_FALSE(showFrameNotes_);
  EXPECT_FALSE(underlined());
}

TEST_F(SessionReviewViewsTest, RefreshRetriesAndOthersTextsStayPlain) {
  presenterName_ = "<i>x</i>";
  // The changed name goes out under a new revision, as a new state of the session. This happens
  // before open(), so the bar starts out with it.
  ++revision_;
  review().retry();
  settle();
  open();
  EXPECT_EQ(rows().detailLabel().text(), "Held by <i>x</i>");
  EXPECT_EQ(rows().detailLabel().textFormat(), Qt::PlainText);

  failing_ = true;
  review().retry();
  settle();
  ASSERT_TRUE(review().errorMessage.value());
  ASSERT_TRUE(rows().errorRow().isVisible());
  EXPECT_EQ(rows().errorLabel().textFormat(), Qt::PlainText);
  EXPECT_EQ(rows().errorLabel().toolTip().toStdString(), *review().errorMessage.value());
  saveScreenshot(shot(), "review-bar-error");
  // Counted after the failed fetch, so that the difference belongs to the button alone; the script
  // must also be healthy again before the click.
  const int fetches = snapshotFetches();
  failing_ = false;
  click(rows().refreshButton());
  EXPECT_EQ(snapshotFetches(), fetches + 1);
  EXPECT_FALSE(rows().errorRow().isVisible());
}

// Each situation of the square bar, the touch bar once, and the overlays
// over a still, from snapshots made here.
TEST_F(SessionReviewViewsTest, ScreenshotsOfTheBarsAndTheOverlays) {
  open();
  // The variants below are copies of this state given straight to show(), past the controller. A
  // change published by the bridge meanwhile would put the controller's own state back on screen.
  const SessionReviewViewState held = bridge_.latest()->review;
  const auto now = held.now();
  SessionReviewViewState drawn = held;
  drawn.visibleNoteCount = 3;
  drawn.completedStrokes = std::make_shared<const Strokes>(Strokes{
      reviewStroke("pen", {{0.1, 0.2}, {0.2, 0.3}, {0.3, 0.25}, {0.4, 0.4}}),
      reviewStroke("rect", {{0.55, 0.3}, {0.85, 0.6}}),
      reviewStroke("line", {{0.1, 0.8}, {0.4, 0.6}}),
  });
  // Received at the state's own current time, so the laser has not begun to fade when it is first
  // drawn.
  drawn.transientStrokes = std::make_shared<const Strokes>(Strokes{
      reviewStroke("laser", {{0.5, 0.8}, {0.7, 0.75}, {0.9, 0.85}}, now),
      reviewStroke("pen", {{0.6, 0.15}, {0.9, 0.2}}, now),
  });
  show(drawn);
  EXPECT_EQ(rows().frameNotesButton().text(), "Frame notes 3");
  // The timer runs while there are transient strokes to animate; the quiet state further down,
  // which adds none, finds it stopped.
  EXPECT_TRUE(drawing_->animationTimer().isActive());
  saveScreenshot(shot(), "review-overlays-and-bar-shared-frame");

  SessionReviewViewState unnamed = held;
  // Two absences are tested at once: without a name the detail label is hidden, and without a
  // still the progress bar appears.
  unnamed.presentation->capturedByDisplayName.reset();
  unnamed.presentedStill.reset();
  show(unnamed);
  EXPECT_FALSE(rows().detailLabel().isVisible());
  EXPECT_TRUE(rows().progress().isVisible());
  saveScreenshot(ui::test::grabWidget(*bar_), "review-bar-still-loading");

  // Starting from an empty state means there is no presentation, so the error row has to show
  // without the frame row.
  SessionReviewViewState errorOnly;
  errorOnly.availability = conference::SessionReviewAvailability::ready;
  errorOnly.errorMessage = "Session review request failed (503).";
  show(errorOnly);
  EXPECT_FALSE(rows().frameRow().isVisible());
  EXPECT_TRUE(rows().errorRow().isVisible());
  saveScreenshot(ui::test::grabWidget(*bar_), "review-bar-error-on-live-video");

  SessionReviewViewState quiet = held;
  show(quiet);
  EXPECT_FALSE(drawing_->animationTimer().isActive());

  // The property is put on the host, not the bar, which picks the style up from there. It stays
  // set, so the touch case comes last.
  host_->setProperty(SessionReviewTouchStyleKey::name, true);
  show(drawn);
  ASSERT_TRUE(bar_->isTouch());
  EXPECT_EQ(rows().drawButton().toolTip(), "Draw on shared frame");
  saveScreenshot(shot(), "review-bar-touch");
}

}  // namespace
}  // namespace qel::app::session_review_views_test
