// Session review between people across processes: the road scripts/play
// runs (the room in a process of its own, the service, the relay and the
// publisher), qel_player as a program of its own, its window read back from
// the X server, and the room's owner played by the test (its review
// commands through the service's interface, its live drawing and its ears
// in the room as a participant of its own).
//
//   - The owner holds a frame (a magenta still), draws on it live and
//     commits the stroke, saves a note and resumes: the other's picture
//     turns to the still within moments of the hold (the delay is printed),
//     shows the stroke from its live progress on and never loses it until
//     the resume, shows the note, and goes back to live pictures.
//   - The player's marker key and a line typed into its chat reach the
//     owner in the room; the owner's marker and line show in the player's
//     chat.
//   - The owner's window: its live stroke drawn by hand reaches the room as
//     progress, then as the committed stroke, and the owner answers a late
//     joiner's request for the drawing so far with it.
//   - The other's microphone, turned on by its key, goes off at the owner's
//     mute request.
#include <gtest/gtest.h>

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM) && defined(QEL_PLAYER_PROGRAM) && \
    defined(QEL_ROOM_PROGRAM)

#include <signal.h>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_e2e/play_room_road.hpp"
#include "app_widgets_e2e/display_person.hpp"
#include "app_widgets_e2e/player_program_e2e.hpp"
#include "app_widgets_e2e/room_person.hpp"
#include "conference/drawing/drawing_event_encoders.hpp"
#include "conference/drawing/stroke_data.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "conference/review/session_review_stroke.hpp"
#include "platform/data/base64.hpp"
#include "platform/data/uuid.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::DisplayPerson;
using test::RoomPerson;
namespace keysym = test::keysym;

// Generous: the suites share two loaded cores; only a hang trips these.
constexpr int kReviewWaitMs = 60000;
constexpr QSize kReviewWindowSize(1280, 776);
constexpr int kReviewFooterHeight = 56;
// A review change reaches the others through the service's notice into the
// room, not the 10 s reconcile loop: well within this on two loaded cores.
constexpr auto kSeenAtOnce = 3s;
// Longer than a live stroke's expiry (5 s) and the reconcile loop's period
// (10 s) together: a stroke that outlives this never depended on either.
constexpr auto kStrokeWatch = 16s;

std::int64_t millisecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The share of `image`'s pixels for which `is` holds.
double shareOf(const QImage& image, const std::function<bool(QRgb)>& is) {
  if (image.isNull() || image.width() == 0 || image.height() == 0) return 0;
  long count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += is(image.pixel(x, y));
  return static_cast<double>(count) / (static_cast<double>(image.width()) * image.height());
}
double lumaOf(const QImage& image) {
  double sum = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) sum += qGray(image.pixel(x, y));
  return image.isNull() ? 0 : sum / (static_cast<double>(image.width()) * image.height());
}
bool magenta(QRgb c) { return qRed(c) > 180 && qGreen(c) < 90 && qBlue(c) > 180; }
// The green stroke over the magenta still: drawn whole once committed, at
// half opacity while in progress (grey then); the still has no green at all.
bool stroked(QRgb c) { return qGreen(c) > 90; }
bool yellow(QRgb c) { return qRed(c) > 170 && qGreen(c) > 140 && qBlue(c) < 90; }

// A still the service keeps as the held frame: 320 x 180 of magenta.
std::string magentaStillBase64() {
  QImage still(320, 180, QImage::Format_RGB32);
  still.fill(QColor(255, 0, 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  still.save(&buffer, "JPEG", 90);
  return platform::base64Encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
}

class RoomReviewAsPeopleE2ETest : public ui::test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    ASSERT_TRUE(person_.ready()) << "no X display with the test extension";
    road_ = std::make_unique<PlayRoomRoad>();
    ASSERT_TRUE(road_->ready()) << road_->why();
  }
  void TearDown() override {
    if (program_) {
      program_->signal(SIGTERM);
      program_->wait(60s);
    }
    program_.reset();
    owner_.reset();
    road_.reset();
    UiTest::TearDown();
  }

  bool waitFor(const std::function<bool()>& done, int ms = kReviewWaitMs) { return QTest::qWaitFor(done, ms); }

  // The other: qel_player joined with the viewers' code (or the one in
  // `extra`), its window found and the pictures coming.
  void openOther(const std::vector<std::string>& extra = {}) {
    person_.moveTo({1900, 1070});
    program_ = test::startPlayerProgram(road_->serviceURL(), road_->folder() / "other", "dev", extra);
    ASSERT_TRUE(waitFor([&] {
      window_ = person_.findWindow(program_->pid(), "QEL Player");
      return window_.has_value() && frame().size() == kReviewWindowSize;
    })) << program_->err();
    ASSERT_TRUE(waitFor([&] {
      const QImage before = ui::test::grabScreen(middle());
      QTest::qWait(200);
      return ui::test::grabScreen(middle()) != before;
    })) << "the stage shows no moving picture";
  }
  void joinOwner() {
    owner_ = std::make_unique<RoomPerson>(*road_);
    ASSERT_TRUE(owner_->ready()) << owner_->why();
  }

  // A click on the picture's lower middle gives the window the keys; the
  // window manager hands the click on once it has moved the focus, so
  // nothing typed after the wait can overtake it.
  void takeKeys() {
    person_.click(stage().center() + QPoint(0, 100));
    ASSERT_TRUE(waitFor([&] { return window_ && person_.holdsKeys(*window_); })) << "the window never took the keys";
  }

  QRect frame() { return program_ ? person_.frameOf(program_->pid(), "QEL Player", window_) : QRect(); }
  QRect stage() {
    const QRect f = frame();
    return {f.x(), f.y(), f.width(), f.height() - kReviewFooterHeight};
  }
  // The picture's middle, clear of the review's bars and the stroke.
  QRect middle() {
    const QRect s = stage();
    return {s.center() - QPoint(160, 150), QSize(320, 100)};
  }
  // The band the owner's stroke crosses: the picture's middle row, from a
  // third to two thirds of its width.
  QRect strokeBand() {
    const QRect s = stage();
    return {s.x() + s.width() / 3, s.center().y() - 24, s.width() / 3, 48};
  }
  // The owner holds the magenta still: the snapshot the service answers,
  // null (with a failure) when it refuses.
  json hold() {
    const json before = owner_->snapshot();
    EXPECT_TRUE(before.is_object()) << "no review snapshot for the owner";
    const json reference{{"streamId", "dev"},   {"streamStartTime", "2026-01-01T00:00:00.000Z"},
                         {"sourceName", ""},    {"mediaTimeUs", "0"},
                         {"rateNumerator", 30}, {"rateDenominator", 1},
                         {"sourceWidth", 320},  {"sourceHeight", 180}};
    const auto [status, held] = owner_->command("hold", {{"expectedRevision", before.value("revision", json())},
                                                         {"frameId", platform::Uuid::generate().lowercaseString()},
                                                         {"reference", reference},
                                                         {"imageBase64", magentaStillBase64()}});
    EXPECT_EQ(status, 200) << held.dump();
    return status == 200 ? held : json();
  }
  bool showsStill() { return shareOf(ui::test::grabScreen(middle()), magenta) > 0.9; }
  bool showsStroke() { return shareOf(ui::test::grabScreen(strokeBand()), stroked) > 0.05; }

  DisplayPerson person_;
  std::unique_ptr<PlayRoomRoad> road_;
  std::unique_ptr<RoomPerson> owner_;
  std::unique_ptr<::qel::test::ChildProcess> program_;
  std::optional<xcb_window_t> window_;
};

TEST_F(RoomReviewAsPeopleE2ETest, TheOwnersHoldStrokeNoteAndResumeShowOnTheOthersPicture) {
  openOther();
  joinOwner();
  const auto holding = std::chrono::steady_clock::now();
  const json held = hold();
  ASSERT_FALSE(held.is_null());
  ASSERT_TRUE(waitFor([&] { return showsStill(); })) << "the other never showed the held still";
  const auto holdSeen = std::chrono::steady_clock::now() - holding;
  std::cout << "the hold showed on the other's picture "
            << std::chrono::duration_cast<std::chrono::milliseconds>(holdSeen).count() << " ms after it was sent\n";
  EXPECT_LT(holdSeen, kSeenAtOnce);
  const std::string frameId = held["frame"]["id"].get<std::string>();

  // A live stroke across the still, then its commit: the other shows it
  // from its progress on, and never loses it.
  conference::SessionReviewStroke stroke;
  stroke.tool = "pen";
  stroke.strokeId = "owner-stroke-1";
  stroke.frameId = frameId;
  stroke.color = "#00FF00";
  stroke.lineWidth = 16;
  for (double x = 0.2; x <= 0.8001; x += 0.1) {
    stroke.points.push_back({x, 0.5, std::nullopt});
    if (stroke.points.size() < 2) continue;
    const auto progress = conference::encodeEnvelopedDrawingStrokeEvent(
        stroke.strokeData(owner_->identity(), millisecondsSince1970()), conference::kDrawingProgressEventType,
        conference::kDrawingProgressMaximumBytes, false, held["sessionId"].get<std::string>(), frameId);
    ASSERT_TRUE(progress);
    // Lossy, as a player sends its stroke in the making.
    ASSERT_TRUE(owner_->publish("editorial/review/drawing", *progress, false));
    QTest::qWait(100);
  }
  ASSERT_TRUE(waitFor([&] { return showsStroke(); })) << "the owner's live stroke never showed";
  json points = json::array();
  for (const auto& point : stroke.points) points.push_back({{"x", point.x}, {"y", point.y}});
  const auto [drawStatus, drawn] = owner_->command("drawings", {{"frameId", frameId},
                                                                {"type", "stroke"},
                                                                {"stroke",
                                                                 {{"id", stroke.strokeId},
                                                                  {"tool", "pen"},
                                                                  {"points", points},
                                                                  {"color", stroke.color},
                                                                  {"width", stroke.lineWidth},
                                                                  {"timestamp", millisecondsSince1970()}}}});
  ASSERT_EQ(drawStatus, 200) << drawn.dump();
  const auto watching = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - watching < kStrokeWatch) {
    ASSERT_TRUE(showsStroke())
        << "the committed stroke vanished from the other's picture "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - watching).count()
        << " ms after its commit";
    QTest::qWait(50);
  }

  // A note: the frame notes button counts it.
  const QImage unnoted = ui::test::grabScreen(stage());
  const auto [noteStatus, noted] = owner_->command("notes", {{"expectedRevision", drawn["revision"]},
                                                             {"id", platform::Uuid::generate().lowercaseString()},
                                                             {"frameId", frameId},
                                                             {"content", "Soft focus on the left"}});
  ASSERT_EQ(noteStatus, 200) << noted.dump();
  EXPECT_TRUE(waitFor([&] { return ui::test::grabScreen(stage()) != unnoted; },
                      static_cast<int>(std::chrono::milliseconds(kSeenAtOnce).count())))
      << "the note did not show on the other's review bar";
  EXPECT_TRUE(showsStill() && showsStroke());

  // The resume: live pictures again in place of the still.
  const auto resuming = std::chrono::steady_clock::now();
  const auto [resumeStatus, resumed] = owner_->command("resume", {{"expectedRevision", noted["revision"]}});
  ASSERT_EQ(resumeStatus, 200) << resumed.dump();
  ASSERT_TRUE(waitFor([&] { return !showsStill(); })) << "the other stayed on the still";
  const auto resumeSeen = std::chrono::steady_clock::now() - resuming;
  std::cout << "the resume showed on the other's picture "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumeSeen).count() << " ms after it was sent\n";
  EXPECT_LT(resumeSeen, kSeenAtOnce);
  EXPECT_TRUE(waitFor([&] {
    const QImage now = ui::test::grabScreen(middle());
    QTest::qWait(200);
    return ui::test::grabScreen(middle()) != now;
  })) << "no moving picture after the resume";
}

TEST_F(RoomReviewAsPeopleE2ETest, AMarkerAndAChatLineGoBothWaysBetweenThePlayerAndTheOwner) {
  openOther();
  joinOwner();
  // What the owner has heard from the other on the chat topic.
  std::vector<json> heard;
  const auto hear = [&] {
    for (const auto& line : owner_->recorder->takeData()) {
      const auto topic = line.find(" editorial/chat ");
      if (topic == std::string::npos || line.starts_with(owner_->identity() + " ")) continue;
      heard.push_back(json::parse(line.substr(topic + 16), nullptr, false));
    }
    return heard.size();
  };

  // From the player: the marker key, then a line typed into the chat.
  takeKeys();
  person_.type(keysym::m);
  ASSERT_TRUE(waitFor([&] { return hear() >= 1; })) << "the marker never reached the owner";
  EXPECT_EQ(heard[0].value("kind", ""), "marker") << heard[0].dump();
  EXPECT_EQ(heard[0].value("content", ""), "Marker") << heard[0].dump();
  // The chat opens over the picture's trailing side, darkening it, with its
  // composer taking the keys.
  const auto chatArea = [&] { return QRect(frame().topLeft() + QPoint(1000, 380), QSize(260, 120)); };
  const double unshaded = lumaOf(ui::test::grabScreen(chatArea()));
  person_.type(keysym::c);
  ASSERT_TRUE(waitFor([&] { return lumaOf(ui::test::grabScreen(chatArea())) < unshaded / 2; }))
      << "no chat over the picture: " << lumaOf(ui::test::grabScreen(chatArea())) << " against " << unshaded;
  for (const char letter : std::string("hello there")) person_.type(static_cast<std::uint32_t>(letter));
  person_.type(keysym::enter);
  ASSERT_TRUE(waitFor([&] { return hear() >= 2; })) << "the chat line never reached the owner";
  EXPECT_EQ(heard[1].value("content", ""), "hello there") << heard[1].dump();
  EXPECT_FALSE(heard[1].contains("kind")) << heard[1].dump();

  // From the owner, over a held still so that nothing but the chat moves
  // on the stage: a marker brings yellow (its bar, flag and timecode), a
  // line more of the chat.
  ASSERT_FALSE(hold().is_null());
  ASSERT_TRUE(waitFor([&] { return showsStill(); })) << "the other never showed the held still";
  const auto yellowNow = [&] { return shareOf(ui::test::grabScreen(stage()), yellow); };
  // The chat's messages, above its composer (whose caret blinks).
  const auto messages = [&] {
    return ui::test::grabScreen(QRect(frame().topLeft(), QSize(kReviewWindowSize.width(), 500)));
  };
  QImage settled;
  ASSERT_TRUE(waitFor([&] {
    const QImage now = messages();
    const bool still = now == settled;
    settled = now;
    if (!still) QTest::qWait(200);
    return still;
  })) << "the stage never settled on the still";
  const double yellowBefore = yellowNow();
  json marker = heard[0];
  marker["id"] = platform::Uuid::generate().uuidString();
  marker["timestamp"] = millisecondsSince1970();
  const auto markerBytes = marker.dump();
  ASSERT_TRUE(owner_->publish(
      "editorial/chat", std::span(reinterpret_cast<const std::uint8_t*>(markerBytes.data()), markerBytes.size())));
  EXPECT_TRUE(waitFor([&] { return yellowNow() > yellowBefore; }, 10000))
      << "the owner's marker never showed in the other's chat";
  const QImage beforeLine = messages();
  // Receivers take one chat message of a sender each 0.25 s: the owner
  // leaves what a player's chat leaves after its marker.
  QTest::qWait(300);
  json line{{"version", 1},
            {"type", "chat"},
            {"id", platform::Uuid::generate().uuidString()},
            {"content", "soft on the left"},
            {"timestamp", millisecondsSince1970()}};
  const auto lineBytes = line.dump();
  ASSERT_TRUE(owner_->publish("editorial/chat",
                              std::span(reinterpret_cast<const std::uint8_t*>(lineBytes.data()), lineBytes.size())));
  EXPECT_TRUE(waitFor([&] { return messages() != beforeLine; }, 10000))
      << "the owner's chat line never showed in the other's chat";
}

TEST_F(RoomReviewAsPeopleE2ETest, TheOwnersLiveStrokeReachesTheRoomAndALateJoinerGetsItFromTheOwner) {
  // Here the window is the owner's, one of the moderators who answer a
  // newcomer's request for the drawing so far.
  openOther({"--stream-code", PlayRoomRoad::kOwnerCode});
  RoomPerson watcher(*road_, "1234");
  ASSERT_TRUE(watcher.ready()) << watcher.why();
  // The drawing events a person has heard from others: sender and event.
  const auto drawingHeard = [](RoomPerson& who, std::vector<std::pair<std::string, json>>& into) {
    for (const auto& line : who.recorder->takeData()) {
      const auto topic = line.find(" editorial/drawing ");
      if (topic == std::string::npos) continue;
      into.emplace_back(line.substr(0, topic), json::parse(line.substr(topic + 19), nullptr, false));
    }
  };
  std::vector<std::pair<std::string, json>> watched;
  // The drag's stroke: from the picture's left third to its right third
  // (the program may take the moves between as one).
  const auto committed = [&]() -> const std::pair<std::string, json>* {
    drawingHeard(watcher, watched);
    for (const auto& event : watched) {
      const json points = event.second.value("stroke", json::object()).value("points", json::array());
      if (event.second.value("type", "") == "stroke" && points.is_array() && points.size() >= 2 &&
          points.front().value("x", 1.0) < 0.35 && points.back().value("x", 0.0) > 0.65)
        return &event;
    }
    return nullptr;
  };

  // D on the live picture, then, once the footer's Draw has turned into
  // Done drawing, a stroke across it by hand.
  takeKeys();
  const auto footerButtons = [&] {
    return ui::test::grabScreen(QRect(frame().topLeft() + QPoint(100, 730), QSize(460, 36)));
  };
  const QImage notDrawing = footerButtons();
  person_.type(keysym::d);
  ASSERT_TRUE(waitFor([&] { return footerButtons() != notDrawing; })) << "the drawing never came on";
  std::vector<QPoint> path;
  for (int step = 0; step <= 20; ++step)
    path.push_back(stage().center() + QPoint(-300 + 30 * step, static_cast<int>(40 * std::sin(step / 3.0))));
  person_.drag(path);
  ASSERT_TRUE(waitFor([&] { return committed() != nullptr; })) << "no stroke of the owner's reached the room";
  const auto [owner, stroke] = *committed();
  const std::string strokeId = stroke["stroke"].value("id", "");
  ASSERT_FALSE(strokeId.empty()) << stroke.dump();
  // Its progress came first, under the same id.
  const auto progress = std::ranges::find_if(watched, [&](const auto& event) {
    return event.first == owner && event.second.value("type", "") == "draw-progress" &&
           event.second.value("stroke", json::object()).value("id", "") == strokeId;
  });
  EXPECT_NE(progress, watched.end()) << "no live progress of the stroke before its commit";
  EXPECT_LT(progress - watched.begin(),
            std::ranges::find(watched, stroke, &std::pair<std::string, json>::second) - watched.begin());

  // A late joiner asks the owner for the drawing so far, as a player
  // joining does, and gets the stroke.
  RoomPerson late(*road_, "1234");
  ASSERT_TRUE(late.ready()) << late.why();
  const std::string requestId = platform::Uuid::generate().lowercaseString();
  const auto request = conference::encodeDrawingSyncRequestEvent(requestId);
  ASSERT_TRUE(request);
  ASSERT_TRUE(late.publish(std::string(conference::kEditorialDrawingTopic), *request, true, {owner}));
  std::vector<std::pair<std::string, json>> answers;
  ASSERT_TRUE(waitFor([&] {
    drawingHeard(late, answers);
    return std::ranges::any_of(answers, [&](const auto& event) { return event.second.value("type", "") == "sync"; });
  })) << "the owner never answered the late joiner";
  const auto answer =
      std::ranges::find_if(answers, [&](const auto& event) { return event.second.value("type", "") == "sync"; });
  EXPECT_EQ(answer->first, owner);
  EXPECT_EQ(answer->second.value("requestId", ""), requestId) << answer->second.dump();
  ASSERT_TRUE(answer->second["strokes"].is_array()) << answer->second.dump();
  EXPECT_TRUE(std::ranges::any_of(answer->second["strokes"], [&](const json& kept) {
    return kept.value("id", "") == strokeId;
  })) << answer->second.dump();
}

TEST_F(RoomReviewAsPeopleE2ETest, TheOthersMicrophoneGoesOffAtTheOwnersMuteRequest) {
  openOther();
  joinOwner();
  // What the owner has seen of the other's microphone, in order.
  std::vector<std::string> seen;
  std::string other;
  const auto microphone = [&](const std::string& change) {
    for (const auto& line : owner_->recorder->take()) {
      if (!line.ends_with(" microphone") || line.starts_with("local ")) continue;
      seen.push_back(line);
      if (line.starts_with("published ")) other = line.substr(10, line.size() - 10 - 11);
    }
    return std::ranges::any_of(seen, [&](const std::string& line) { return line.starts_with(change + " "); });
  };

  takeKeys();
  person_.type(keysym::m, {keysym::shiftLeft});
  ASSERT_TRUE(waitFor([&] { return microphone("published"); })) << "the other's microphone never came on";
  ASSERT_FALSE(other.empty());
  ASSERT_FALSE(microphone("muted")) << "the microphone went off by itself";

  const auto request = conference::encodeEditorialMuteRequest(other);
  ASSERT_TRUE(request);
  ASSERT_TRUE(owner_->publish("editorial/control", *request, true, {other}));
  EXPECT_TRUE(waitFor([&] { return microphone("muted"); })) << "the other kept its microphone on";
}

}  // namespace
}  // namespace qel::app

#endif
