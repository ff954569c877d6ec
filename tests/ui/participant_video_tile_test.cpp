// The participant tile and the room video view: pictures of a loopback room's
// camera tracks filling the tile (cropped, never letter-boxed; mirrored for
// the local participant), the placeholder when the camera goes off, bad
// pictures dropped, peer names drawn as the characters they are, the buttons
// calling back with the participant's id, hovering animating only real
// changes, and the frame path's sizes and refusals.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtGui/QEnterEvent>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codecs/gpu_frame_processor.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "ui/kit/look.hpp"
#include "ui/overlays/participant_video_tile.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"
#include "ui/video/room_video_frame_path.hpp"
#include "ui/video/room_video_view.hpp"

namespace qel::ui::participant_video_tile_test {
namespace {

using namespace platform::room;
using platform::PixelBuffer;
using std::chrono::milliseconds;
using test::colorNear;

constexpr const char* kRoom = "call";
// Eight bars of 24 pixels make the picture 192 wide.
constexpr int kBarWidth = 24;
constexpr int kBars = 8;
// Saturated bars, left to right.
const std::array<QColor, kBars> kBarColors{QColor(235, 235, 235), QColor(235, 235, 16), QColor(16, 235, 235),
                                           QColor(16, 235, 16),   QColor(235, 16, 235), QColor(235, 16, 16),
                                           QColor(16, 16, 235),   QColor(16, 16, 16)};

// 192 × 72 (wider than 16:9) colour bars in 'BGRA'.
std::shared_ptr<PixelBuffer> bgraBars() {
  auto buffer = *PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, kBars * kBarWidth, 72);
  for (int y = 0; y < buffer->height(); ++y) {
    auto row = buffer->row(0, y);
    for (int x = 0; x < buffer->width(); ++x) {
      // Integer division picks the bar: column 30 is in bar 1, column 191 in bar 7.
      const QColor& c = kBarColors[static_cast<std::size_t>(x / kBarWidth)];
      // 'BGRA' names the bytes in memory order, so blue comes first and the opaque alpha last.
      row[4 * x] = static_cast<std::uint8_t>(c.blue());
      row[4 * x + 1] = static_cast<std::uint8_t>(c.green());
      row[4 * x + 2] = static_cast<std::uint8_t>(c.red());
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

// The same bars as a camera sends them: '420v', BT.709.
std::shared_ptr<PixelBuffer> cameraBars() {
  // Converted once, on the first call. Later callers get the same buffer, so none of them may
  // write to it.
  static const auto bars = codecs::GpuFrameProcessor::shared().convertRGBTo420v(bgraBars());
  return bars;
}

// The colour at tile x of bars that fill a 320 × 180 tile: the 192 × 72
// picture is enlarged 2.5 times to 480 × 180 and its middle 320 columns shown.
QColor barAt(int x, bool mirrored = false) {
  // Mirroring swaps the tile's columns 0 and 319, so a mirrored x is looked up from the other
  // side.
  const int column = mirrored ? 319 - x : x;
  // The crop takes (480 - 320) / 2 = 80 columns off each side, and 2 / 5 undoes the enlargement.
  // Tile x 130 gives 210 * 2 / 5 = 84, which is bar 3, green; mirrored it becomes column 189,
  // source column 107 and bar 4, magenta. Bars 0 and 7 fall wholly outside the tile, so seeing
  // either means the picture was not cropped.
  return kBarColors[static_cast<std::size_t>((column + 80) * 2 / 5 / kBarWidth)];
}

// A loopback room with two participants who share one manual executor, so connecting, publishing
// and sending pictures advance when a test runs `strand`. The member order matters: members are
// destroyed in reverse, so both rooms go before the link and the executor they were created with.
struct Call {
  std::shared_ptr<LoopbackRoom> service = std::make_shared<LoopbackRoom>(LoopbackRoomOptions{.previewsOwnVideo = true});
  platform::ManualExecutor strand;
  std::unique_ptr<LoopbackRoomLink> link = std::make_unique<LoopbackRoomLink>(service);
  std::shared_ptr<Room> remote;  // "alice", who sends the bars
  std::shared_ptr<Room> local;   // "bob", whose window the tiles are in

  // The room and both grants are set up before anyone joins, since join() connects with a token
  // straight away.
  Call() {
    service->createRoom(kRoom);
    service->registerGrant("alice-token",
                           {.room = kRoom, .identity = "alice", .name = "Alice", .attributes = {}, .permissions = {}});
    service->registerGrant("bob-token",
                           {.room = kRoom, .identity = "bob", .name = "Bob", .attributes = {}, .permissions = {}});
    remote = join("alice-token");
    local = join("bob-token");
  }

  std::shared_ptr<Room> join(const std::string& token) {
    auto room = Room::create(*link, &strand);
    bool joined = false;
    // The callback writes to a local variable, so the executor has to run until idle before this
    // function returns.
    room->connect(LoopbackRoom::kUrl, token, {}, [&](RoomResult<void> r) { joined = r.has_value(); });
    strand.runUntilIdle();
    // EXPECT instead of ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(joined);
    return room;
  }

  std::shared_ptr<LocalTrackPublication> camera(Room& room, bool enabled) {
    std::shared_ptr<LocalTrackPublication> publication;
    // A failure leaves the publication null, which the tests check for.
    room.localParticipant()->setCameraEnabled(enabled, [&](auto r) { publication = r.value_or(nullptr); });
    strand.runUntilIdle();
    return publication;
  }

  std::shared_ptr<RemoteTrackPublication> subscribedCamera(const std::string& identity) {
    // Seen from bob's side. The other participant's camera has to be on already: at(0) throws when
    // nothing is published.
    auto publication = local->remoteParticipant(identity)->remotePublications().at(0);
    publication->setSubscribed(true, [](RoomResult<void>) {});
    strand.runUntilIdle();
    return publication;
  }
};

conference::TrackedParticipant participant(std::string id, std::string name, bool isLocal = false) {
  conference::TrackedParticipant p;
  p.id = std::move(id);
  // Built from p.id because `id` has been moved from. The suffix keeps identity and id apart, so a
  // test can tell which of the two the tile used.
  p.identity = p.id + "@room";
  p.name = std::move(name);
  p.isCameraEnabled = true;
  p.isMicrophoneEnabled = true;
  p.isLocal = isLocal;
  return p;
}

// A picture passes three stages before a tile shows it: the room's strand sends it, `converter_`
// converts it, and Qt's event loop hands it to the view. Tests run the stages by hand, so they can
// stop between two of them.
class ParticipantVideoTileTest : public test::UiTest {
 protected:
  // A tile of 320 × 180 shown off screen.
  ParticipantVideoTile& shown(std::unique_ptr<ParticipantVideoTile> made) {
    backdrop().resize(320, 180);
    backdrop().setAttribute(Qt::WA_DontShowOnScreen, true);
    backdrop().show();
    // The fixture owns the tile although it also gets a Qt parent. Deleting the tile first
    // detaches it from the backdrop, so it is not deleted twice as long as `tiles_` is emptied
    // before the backdrop goes.
    tiles_.push_back(std::move(made));
    auto& tile = *tiles_.back();
    tile.setParent(&backdrop());
    tile.setGeometry(0, 0, 320, 180);
    tile.show();
    return tile;
  }

  ParticipantVideoTile& tile(conference::TrackedParticipant p, std::shared_ptr<TrackPublication> track,
                             bool isPinned = false, bool isAdmin = false, bool withActions = true) {
    ParticipantVideoTile::Action mute, pin;
    // Without actions both functions stay empty, which the tile can tell apart from real
    // callbacks.
    if (withActions) {
      mute = [this](const std::string& id) { muted_.push_back(id); };
      pin = [this](const std::string& id) { pinned_.push_back(id); };
    }
    return shown(std::make_unique<ParticipantVideoTile>(std::move(p), std::move(track), false, isPinned, isAdmin, mute,
                                                        pin, nullptr, &converter_));
  }

  // One picture interval of the room, its conversions, and their hand-over.
  void deliver(Call& call, int pictures = 1) {
    // Every stage is run for one picture before the next is sent. Sending them all first would let
    // newer pictures replace those still waiting for conversion, and the counts would no longer
    // match.
    for (int i = 0; i < pictures; ++i) {
      call.strand.advance(milliseconds(66));
      converter_.runUntilIdle();
      QCoreApplication::processEvents();
    }
  }

  void TearDown() override {
    // Has to come before the base class's teardown, while the tiles' parent still exists.
    tiles_.clear();
    test::UiTest::TearDown();
  }

  // Declared before `tiles_` and so destroyed after it: the tiles hold a pointer to this executor.
  platform::ManualExecutor converter_;
  std::vector<std::unique_ptr<ParticipantVideoTile>> tiles_;
  std::vector<std::string> muted_;
  std::vector<std::string> pinned_;
};

TEST_F(ParticipantVideoTileTest, ARemoteCameraFillsTheTileAndTheLocalOneIsMirrored) {
  Call call;
  for (const char* who : {"alice", "bob"}) {
    // Both sides send the same bars, so the two tiles differ in mirroring alone.
    call.service->setVideoSource(kRoom, who, TrackSource::camera, [](std::uint64_t) { return cameraBars(); });
  }
  ASSERT_TRUE(call.camera(*call.remote, true));
  const auto ownCamera = call.camera(*call.local, true);
  ASSERT_TRUE(ownCamera);
  auto& remoteTile = tile(participant("alice", "Alice"), call.subscribedCamera("alice"));
  auto& localTile = tile(participant("bob", "Bob", true), ownCamera);
  EXPECT_TRUE(localTile.videoView().isMirrored());
  deliver(call);
  // One interval was delivered, so exactly one picture has arrived.
  ASSERT_EQ(remoteTile.videoView().pictureCount(), 1);
  // The size that covers the tile; on the CPU a smaller picture keeps its
  // own size and is enlarged when painted.
  const bool gpu = codecs::GpuFrameProcessor::shared().usesGpu();
  // Covering takes the larger of 320 / 192 and 180 / 72, which is 2.5, hence 480 × 180.
  EXPECT_EQ(remoteTile.videoView().picture().size(), gpu ? QSize(480, 180) : QSize(192, 72));

  for (auto* t : {&remoteTile, &localTile}) {
    const bool mirrored = t == &localTile;
    SCOPED_TRACE(mirrored ? "local" : "remote");
    const QImage image = test::grabWidget(*t);
    // Above the name bar; the first and last columns too: nothing letter-boxed.
    for (const int x : {2, 10, 70, 130, 190, 250, 310, 317}) {
      for (const int y : {30, 110}) EXPECT_TRUE(colorNear(image, {x, y}, barAt(x, mirrored), 14)) << x << "," << y;
    }
  }

  // The camera goes off: the placeholder on the next repaint, whatever the track still sends.
  auto off = participant("alice", "Alice");
  off.isCameraEnabled = false;
  // The same track is passed again, so the camera flag alone has to bring up the placeholder.
  remoteTile.apply(off, remoteTile.videoView().track(), false, false, false, {}, {});
  const QImage placeholder = test::grabWidget(remoteTile);
  EXPECT_FALSE(remoteTile.videoView().isVisible());
  EXPECT_LT(qGray(placeholder.pixel(160, 60)), 40);
  // Compares the middle, where the symbol is, with a point of bare background at the same height.
  EXPECT_GT(qGray(placeholder.pixel(160, 80)), qGray(placeholder.pixel(30, 80))) << "the crossed-out camera";
}

TEST_F(ParticipantVideoTileTest, PicturesThatCannotBeReadKeepTheLastGoodOne) {
  Call call;
  // A good picture, then one whose size does not fit 4:2:0, then a format
  // the conversion does not read.
  call.service->setVideoSource(kRoom, "alice", TrackSource::camera, [](std::uint64_t index) {
    // The index counts the pictures sent, so the good one comes first and there is something to
    // keep when the next two are refused.
    if (index == 0) return cameraBars();
    // 4:2:0 stores one chroma sample for two columns and two rows, which odd sides such as 191 ×
    // 71 do not divide into.
    if (index == 1) return *PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 191, 71);
    return *PixelBuffer::create(platform::fourCC("2vuy"), 192, 72);
  });
  ASSERT_TRUE(call.camera(*call.remote, true));
  auto& t = tile(participant("alice", "Alice"), call.subscribedCamera("alice"));
  // Shows that the bars are not there beforehand, so the final check can pass only through the
  // delivered picture.
  EXPECT_TRUE(test::grabWidget(t).pixel(160, 60) != barAt(160).rgb())
      << "the placeholder's background before any picture";
  deliver(call, 3);
  // Three pictures went through all stages and one was taken: the refused ones neither count nor
  // clear the view.
  EXPECT_EQ(t.videoView().pictureCount(), 1);
  // x 130 is the middle of the green bar.
  EXPECT_TRUE(colorNear(test::grabWidget(t), {130, 60}, barAt(130), 14));
}

TEST_F(ParticipantVideoTileTest, AFrameAfterTheTileIsGoneReachesNothing) {
  Call call;
  ASSERT_TRUE(call.camera(*call.remote, true));
  const auto track = call.subscribedCamera("alice");
  tile(participant("alice", "Alice"), track);
  // Only the strand moves on; the converter is left alone, so its work is still queued when the
  // tile is destroyed.
  call.strand.advance(milliseconds(66));  // a picture waits for its conversion
  tiles_.clear();
  // Now the queued conversion runs and its result is handed over, with no view left to receive it.
  converter_.runUntilIdle();
  QCoreApplication::processEvents();
  // The track is still subscribed and goes on sending, so later pictures must not reach the old
  // view either.
  deliver(call, 2);
  SUCCEED() << "no use after the view went (AddressSanitizer watches)";
}

TEST_F(ParticipantVideoTileTest, PeerNamesAreDrawnAsTheCharactersTheyAre) {
  const std::string markup = "<b>x</b><img src=\"file:x.png\">";
  // With no track the tile shows its placeholder, so the bright pixels in the name bar are the
  // name's own.
  auto& t = tile(participant("mallory", markup), nullptr);
  auto& plain = tile(participant("plain", "x"), nullptr);
  ASSERT_NE(t.pinButton(), nullptr);
  // The accessible name also has to carry the tags as plain characters.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(t.pinButton())->text(QAccessible::Name),
            QString::fromStdString("Pin " + markup));
  // The name bar's ink reaches far past a lone "x": every character is drawn.
  auto inkRight = [](ParticipantVideoTile& tile) {
    const QImage image = test::grabWidget(tile);
    int right = 0;
    // Rows 160 to 177 lie in the name bar at the bottom of the 180 high tile. The result is the
    // last column with a pixel brighter than 160, which is where the drawn text ends.
    for (int y = 160; y < 178; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qGray(image.pixel(x, y)) > 160) right = std::max(right, x);
    return right;
  };
  EXPECT_GT(inkRight(t), inkRight(plain) + 100);

  // Any length stays on one line, cut at the end; an empty name shows the identity.
  auto& longName = tile(participant("long", std::string(400, 'W') + "\nsecond line"), nullptr);
  EXPECT_LE(inkRight(longName), 320 - 8) << "inside the bar's trailing padding";
  auto& unnamed = tile(participant("anon", ""), nullptr);
  // The button falls back in the same way as the name bar, here to the identity that participant()
  // makes from the id.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(unnamed.pinButton())->text(QAccessible::Name), "Pin anon@room");
}

TEST_F(ParticipantVideoTileTest, ButtonsCallBackWithTheIdAndTouchEnlargesTheirHitAreas) {
  // Pinning keeps the buttons visible without hovering, and the admin flag together with a mute
  // action gives the tile its mute button.
  auto& t = tile(participant("carol", "Carol"), nullptr, /*isPinned=*/true, /*isAdmin=*/true);
  ASSERT_TRUE(t.buttonRow().isVisible()) << "pinned: shown without hovering";
  ASSERT_NE(t.muteButton(), nullptr);
  // (9, 9) lies well inside the 22 × 22 button.
  QTest::mouseClick(t.pinButton(), Qt::LeftButton, {}, QPoint(9, 9));
  QTest::mouseClick(t.muteButton(), Qt::LeftButton, {}, QPoint(9, 9));
  // Comparing the whole list also catches a click that calls back twice.
  EXPECT_EQ(pinned_, std::vector<std::string>{"carol"});
  EXPECT_EQ(muted_, std::vector<std::string>{"carol"});
  EXPECT_EQ(t.pinButton()->size(), QSize(22, 22));

  // Unpinned: hidden again; touch: always shown, 44 × 44 with the face in its corner.
  t.apply(participant("carol", "Carol"), nullptr, false, false, true, {}, [](const std::string&) {});
  EXPECT_FALSE(t.buttonRow().isVisible());
  // Set on the backdrop, and the tile has to follow without another apply().
  setLookValue<TouchControlsKey>(backdrop(), true);
  EXPECT_TRUE(t.buttonRow().isVisible());
  ASSERT_NE(t.pinButton(), nullptr);
  EXPECT_EQ(t.pinButton()->size(), QSize(44, 44));
  EXPECT_EQ(t.muteButton(), nullptr);
  const QImage image = test::grabWidget(t);
  const QPoint row = t.buttonRow().geometry().topLeft();
  // The button is now larger than its face: (2, 2) falls on the face and (30, 30) on the bare tile
  // beside it. The expected colour is therefore black at 153 / 255 = 0.6 laid over the background
  // sampled from the same image.
  EXPECT_TRUE(
      colorNear(image, row + QPoint(2, 2), test::over(QColor(0, 0, 0, 153), image.pixel(row + QPoint(30, 30))), 24))
      << "the face's black in the corner";
}

TEST_F(ParticipantVideoTileTest, HoveringAnimatesOnlyRealChanges) {
  auto& t = tile(participant("dave", "Dave"), nullptr);
  EXPECT_FALSE(t.buttonRow().isVisible());
  // The events are sent straight to the tile, so the real pointer's position plays no part.
  auto enter = [&] {
    QEnterEvent event(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(&t, &event);
  };
  auto leave = [&] {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&t, &event);
  };
  // Drops whatever building the tile recorded, so the counts below start from zero.
  motion_.clear();
  enter();
  enter();
  enter();
  // Three enters in a row are one change, from not hovering to hovering.
  ASSERT_EQ(motion_.requests().size(), 1u);
  EXPECT_EQ(motion_.requests()[0], (MotionRequest{"participant tile buttons", 0.12, MotionCurve::easeOut, 0, 1}));
  EXPECT_TRUE(t.isHovering());
  EXPECT_TRUE(t.buttonRow().isVisible());

  // The second leave changes nothing, so these three events add two requests: one towards 0 and
  // one back towards 1.
  leave();
  leave();
  enter();
  ASSERT_EQ(motion_.requests().size(), 3u);
  EXPECT_EQ(motion_.requests()[1].to, 0);
  EXPECT_EQ(motion_.requests()[2].to, 1);
  leave();
  // Checked straight after the leave with no time advanced: the row must not stay visible until a
  // fade has run.
  EXPECT_FALSE(t.buttonRow().isVisible());
}

TEST(RoomVideoFramePathTest, OutputSizesCoverOrFit) {
  struct Case {
    PixelSize source, view;
    RoomVideoLayout layout;
    PixelSize expected;
  };
  // Fill takes the larger of the two scales and fit the smaller. 192 × 72 into 320 × 180 gives 2.5
  // or 1.67, so 480 × 180 or 320 × 120. For 321 × 181 the scale of 640 × 480 is 321 / 640, giving
  // 321 × 240.75, which becomes 322 × 242.
  const Case cases[] = {
      {{1280, 720}, {320, 180}, RoomVideoLayout::fill, {320, 180}},
      {{192, 72}, {320, 180}, RoomVideoLayout::fill, {480, 180}},
      {{192, 72}, {320, 180}, RoomVideoLayout::fit, {320, 120}},
      {{640, 480}, {320, 180}, RoomVideoLayout::fill, {320, 240}},
      {{640, 480}, {321, 181}, RoomVideoLayout::fill, {322, 242}},  // rounded up to even sides
      {{640, 480}, {0, 0}, RoomVideoLayout::fill, {640, 480}},      // not laid out yet
      {{640, 480}, {1, 1}, RoomVideoLayout::fit, {2, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roomVideoOutputSize(c.source, c.view, c.layout), c.expected)
        << c.source.width << "x" << c.source.height << " in " << c.view.width << "x" << c.view.height;
  }
}

TEST(RoomVideoFramePathTest, ConvertsToBgraAndRefusesWhatItCannotRead) {
  auto& processor = codecs::GpuFrameProcessor::shared();
  // The bars reduced by two, as camera '420v', 10-bit 'x420' and 'BGRA', on
  // the CPU and through GL compute (Mesa's software renderer here).
  const std::shared_ptr<PixelBuffer> sources[] = {cameraBars(), processor.convertTo420x(cameraBars(), false),
                                                  bgraBars()};
  // Asks for the GPU backend explicitly, because the shared processor may be running on either
  // one. `gl` keeps ownership while the loop uses a raw pointer to it.
  auto gl = codecs::GpuFrameProcessor::create(
      {.backend = codecs::GpuFrameProcessor::Backend::gpu, .pools = nullptr, .rgb10Copy = std::nullopt});
  ASSERT_TRUE(gl) << gl.error().description();
  for (const auto& source : sources) {
    for (auto* through : {&processor, gl->get()}) {
      // Checked inside the loop because the 10-bit source comes from a conversion that may itself
      // have failed.
      ASSERT_TRUE(source);
      SCOPED_TRACE(platform::fourCCText(source->pixelFormat()) + (through->usesGpu() ? " on GL" : " on the CPU"));
      // 96 × 36 is exactly half of 192 × 72 in both directions, so filling crops nothing and each
      // bar becomes 12 columns wide.
      const auto converted = convertRoomVideoFrame(*through, source, {96, 36}, RoomVideoLayout::fill);
      ASSERT_TRUE(converted);
      EXPECT_EQ(converted->pixelFormat(), platform::kCVPixelFormatType_32BGRA);
      EXPECT_EQ(converted->width(), 96);
      EXPECT_EQ(converted->height(), 36);
      // Bar 2 (cyan) covers columns 24 to 35.
      const auto* pixel = converted->baseAddress(0) + static_cast<std::size_t>(18) * converted->bytesPerRow(0) + 4 * 30;
      // Cyan is red 16, green 235, blue 235, stored with blue first. The tolerance of 14 covers
      // the rounding of the trip through YCbCr.
      EXPECT_NEAR(pixel[0], 235, 14);
      EXPECT_NEAR(pixel[1], 235, 14);
      EXPECT_NEAR(pixel[2], 16, 14);
    }
  }

  // The same two kinds of picture that the tile test sends, here given directly to the conversion:
  // a refusal is a null result.
  const auto odd = *PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 191, 71);
  EXPECT_EQ(convertRoomVideoFrame(processor, odd, {96, 36}, RoomVideoLayout::fill), nullptr);
  EXPECT_EQ(convertRoomVideoFrame(processor, *PixelBuffer::create(platform::fourCC("2vuy"), 64, 36), {96, 36},
                                  RoomVideoLayout::fill),
            nullptr);
  // A null picture is refused in the same way, so callers need a single check.
  EXPECT_EQ(convertRoomVideoFrame(processor, nullptr, {96, 36}, RoomVideoLayout::fill), nullptr);
}

TEST(RoomVideoFramePathTest, KeepsOnlyTheLatestPictureWithOneConversionInFlight) {
  platform::ManualExecutor converter;
  std::vector<int> widths;
  // Each picture has its own width, so the recorded widths tell which ones came through. No view
  // size has been set, so they keep their own size.
  auto path = RoomVideoFramePath::create(converter, codecs::GpuFrameProcessor::shared(),
                                         [&](auto picture) { widths.push_back(picture->width()); });
  for (const int width : {32, 48, 64}) {
    // The executor has not run yet, so all three arrive before the first conversion starts. Each
    // newer picture takes the place of the waiting one, and just the 64 wide one is left.
    path->onVideoFrame(*PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, width, 8));
  }
  converter.runUntilIdle();
  EXPECT_EQ(widths, std::vector<int>{64}) << "the waiting ones were replaced, not queued";
  // This picture is already waiting when close() is called, so the test covers work under way and
  // not just pictures sent afterwards.
  path->onVideoFrame(*PixelBuffer::create(platform::kCVPixelFormatType_32BGRA, 16, 8));
  path->close();
  converter.runUntilIdle();
  EXPECT_EQ(widths, std::vector<int>{64}) << "nothing after close";
}

}  // namespace
}  // namespace qel::ui::participant_video_tile_test
