// Display capture from a real X server: Xvfb of the suite's own at 640x360,
// a pattern put into its root window, the pointer moved where a test needs
// it. Also a depth-30 server and one the test kills mid-capture.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/screen_capture_display.hpp"
#include "capture/screen_capture_platform.hpp"
#include "capture/screen_capture_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"
#include "xvfb_test_server.hpp"

namespace qel::capture {
namespace screen_x11_test {

namespace screen = platform::screen;
using platform::fourCC;
using xvfb_test::XClient;
using xvfb_test::XvfbServer;

// These must match the 640x360 in the geometry strings given to XvfbServer::start. The comparison
// loops use them as bounds, and the monitor tests cut the width into two halves of 320.
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// An 8-bit pattern whose channels all change across the picture.
std::uint32_t pattern24(int x, int y) {
  // At (300, 10) red is 44, green 10 and blue 950 % 256 = 182, so the word is 0x2C0AB6. The
  // colours repeat every 256 columns, but a shift of 320 changes red by 64, so the picture of one
  // monitor half can't pass for the other.
  const auto red = static_cast<std::uint32_t>(x % 256), green = static_cast<std::uint32_t>(y % 256);
  const auto blue = static_cast<std::uint32_t>((x * 3 + y * 5) % 256);
  return (red << 16) | (green << 8) | blue;
}

// The multipliers push the samples past what eight bits hold: x = 100 gives red 700 and y = 50
// gives green 550. A capture that lost the low or the high bits of a channel would fail the
// comparison.
std::uint32_t pattern30(int x, int y) {
  const auto red = static_cast<std::uint32_t>((x * 7) % 1024), green = static_cast<std::uint32_t>((y * 11) % 1024);
  const auto blue = static_cast<std::uint32_t>((x * 3 + y * 5) % 1024);
  return (red << 20) | (green << 10) | blue;
}

// Works for four-byte pixels only. The copy avoids an unaligned or wrongly typed read, and on a
// little-endian host BGRA bytes come out as 0xAARRGGBB, the layout pattern24 builds.
std::uint32_t wordAt(const platform::PixelBuffer& picture, int x, int y) {
  std::uint32_t word;
  std::memcpy(&word, picture.row(0, y).data() + 4 * x, 4);
  return word;
}

// The colour of a pixel: a screen picture is marked opaque and its alpha
// bits are what X left there.
std::uint32_t colourAt(const platform::PixelBuffer& picture, int x, int y) {
  // Ten-bit words lose their top two bits and the others their top eight: 0xFF2C0AB6 becomes
  // 0x2C0AB6. Without the mask a comparison with a pattern would hang on the alpha bits.
  return wordAt(picture, x, y) & (picture.pixelFormat() == fourCC("l10r") ? 0x3FFF'FFFFU : 0x00FF'FFFFU);
}

// Keeps the pictures a stream hands its screen output.
class PictureCollector final : public screen::StreamOutput {
 public:
  // Runs while the test may be blocked in waitForPicture, so the list is touched only under the
  // lock and each delivery wakes the waiter to test its index again.
  void didOutputSample(screen::CaptureStream&, const screen::StreamSample& sample, screen::StreamOutputType) override {
    std::lock_guard guard(lock_);
    // Pictures after the fourth are dropped, which bounds the buffers kept alive here. An index
    // above 3 would therefore wait out the whole timeout.
    if (pictures_.size() < 4) pictures_.push_back(sample.imageBuffer);
    changed_.notify_all();
  }

  std::shared_ptr<platform::PixelBuffer> waitForPicture(std::size_t index) {
    std::unique_lock guard(lock_);
    // The predicate also covers pictures that came before the call, so no wake-up can be missed.
    // Index 1 is satisfied once two pictures are in.
    changed_.wait_for(guard, std::chrono::seconds(10), [&] { return pictures_.size() > index; });
    // The wait also ends on its ten-second timeout, so the size is tested again; the caller then
    // gets null instead of a read past the end.
    return pictures_.size() > index ? pictures_[index] : nullptr;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<platform::PixelBuffer>> pictures_;
};

// One picture straight from the X11 service: of the whole screen, or of
// the rectangle of `monitor`.
std::shared_ptr<platform::PixelBuffer> capturePicture(const std::string& display, bool showsCursor,
                                                      platform::FourCharCode format = fourCC("BGRA"),
                                                      std::optional<screen::ContentDisplay> monitor = std::nullopt) {
  // No scaler is passed, which works because the configuration below asks for exactly the size of
  // the captured rectangle. Any step that fails on the way yields null, and that is what the tests
  // look at.
  const auto port = screen::makeX11ScreenCapturePort({display, nullptr, nullptr});
  const auto content = port->shareableContent();
  if (!content || content->displays.empty()) return nullptr;
  // The argument of value_or is evaluated even when `monitor` is set, so the check for an empty
  // display list above is needed in both cases.
  const auto captured = monitor.value_or(content->displays.front());
  screen::StreamConfiguration configuration;
  configuration.width = captured.width;
  configuration.height = captured.height;
  configuration.pixelFormat = format;
  configuration.colorSpaceName = std::string(platform::kCGColorSpaceSRGB);
  configuration.minimumFrameInterval = {1, 30};
  configuration.showsCursor = showsCursor;
  auto stream = port->makeStream(port->makeFilter(captured, std::nullopt), configuration, {});
  if (!stream) return nullptr;
  const auto collector = std::make_shared<PictureCollector>();
  // The output is attached before the capture starts, so the collector's count begins with the
  // stream's first picture and index 1 really is the second.
  if (!(*stream)->addOutput(collector, screen::StreamOutputType::screen) || !(*stream)->startCapture()) return nullptr;
  // The second picture: the first may have been read before the test's
  // drawing reached this connection's view of the screen.
  auto picture = collector->waitForPicture(1);
  (void)(*stream)->stopCapture();
  // Callers read the pixels after the stream is stopped and both it and the port are gone, so the
  // buffer itself has to keep its memory alive.
  return picture;
}

// One server serves all tests of the fixture and its pattern is drawn once, so a test may move the
// pointer but must not draw into the root window. Tests that change monitors, need another depth
// or kill the server start their own.
class ScreenCaptureX11Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership passes to the raw static pointer until TearDownTestSuite deletes it. A null result
    // is no failure here: skipReason says why, and SetUp skips each test with it.
    server = XvfbServer::start("640x360x24", skipReason).release();
    if (!server) return;
    XClient client(server->display());
    client.fillRoot(pattern24);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp and keeps the test body from running, so no test dereferences a
    // null server or client.
    if (!server) GTEST_SKIP() << skipReason;
    client = std::make_unique<XClient>(server->display());
    ASSERT_TRUE(client->ok());
  }

  // Unlike the port in capturePicture this one has a frame scaler, which RequestedSizeIsScaled
  // depends on. It has no audio factory; the audio test builds its own port.
  std::shared_ptr<screen::ScreenCapturePort> port() const {
    return screen::makeX11ScreenCapturePort({server->display(), screenFrameScaler(), nullptr});
  }

  static inline XvfbServer* server = nullptr;
  static inline std::string skipReason;
  std::unique_ptr<XClient> client;
};

TEST_F(ScreenCaptureX11Test, PatternIsCapturedPixelForPixel) {
  const auto picture = capturePicture(server->display(), false);
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->pixelFormat(), fourCC("BGRA"));
  ASSERT_EQ(picture->width(), kWidth);
  ASSERT_EQ(picture->height(), kHeight);
  EXPECT_TRUE(picture->wrapsForeignMemory());  // the shared segment itself
  // Mismatches are counted and checked once, so a broken capture gives one failure with a total
  // instead of up to 230,400 messages.
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) wrong += colourAt(*picture, x, y) != pattern24(x, y);
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(picture->attachments().boolean(platform::kCVImageBufferAlphaChannelIsOpaque), true);
  // sRGB was requested as the colour space. It shares its primaries with BT.709 but has its own
  // transfer function, hence the mixed pair of tags.
  EXPECT_EQ(picture->attachments().text(platform::kCVImageBufferColorPrimariesKey),
            std::string(platform::kCVImageBufferColorPrimaries_ITU_R_709_2));
  EXPECT_EQ(picture->attachments().text(platform::kCVImageBufferTransferFunctionKey),
            std::string(platform::kCVImageBufferTransferFunction_sRGB));
}

// The stream reads the rectangle it is given, and only one inside the
// screen.
TEST_F(ScreenCaptureX11Test, MonitorRectangleIsCapturedInsideTheScreenOnly) {
  // The pointer sits in the left half while the right half is captured with the cursor shown. A
  // cursor placed without regard to the rectangle's origin would spoil pixels near the picture's
  // corner.
  client->movePointer(10, 10);
  // The rectangle starts at x = 320 and is 320 wide, so it ends exactly at the screen's edge of
  // 640 and is still allowed. The one at the end of the test starts at 480 and would reach 800.
  const auto picture =
      capturePicture(server->display(), true, fourCC("BGRA"), screen::ContentDisplay{2, 320, 360, 320, 0});
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 320);
  ASSERT_EQ(picture->height(), 360);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    // Picture column 0 is screen column 320, so its red must be 320 % 256 = 64 and not 0.
    for (int x = 0; x < 320; ++x) wrong += colourAt(*picture, x, y) != pattern24(x + 320, y);
  }
  EXPECT_EQ(wrong, 0);  // the cursor is on the other monitor
  // A rectangle outside the screen fails the start instead of reading past it.
  EXPECT_FALSE(capturePicture(server->display(), false, fourCC("BGRA"), screen::ContentDisplay{3, 320, 360, 480, 0}));
}

TEST_F(ScreenCaptureX11Test, CursorAppearsOnlyWhenShown) {
  client->movePointer(200, 100);
  const auto shown = capturePicture(server->display(), true);
  const auto hidden = capturePicture(server->display(), false);
  ASSERT_TRUE(shown && hidden);
  int changedNearPointer = 0, changedElsewhere = 0, changedHidden = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto expected = pattern24(x, y);
      // The box reaches 63 pixels to each side of the pointer, since the cursor image may extend
      // any way from its hot spot. Changes outside it are counted apart and must be zero.
      const bool near = std::abs(x - 200) < 64 && std::abs(y - 100) < 64;
      const bool changed = colourAt(*shown, x, y) != expected;
      (near ? changedNearPointer : changedElsewhere) += changed;
      changedHidden += colourAt(*hidden, x, y) != expected;
    }
  }
  // The bound is loose because the cursor's shape is not fixed by the test; it just has to be more
  // than a few stray pixels.
  EXPECT_GT(changedNearPointer, 10);
  EXPECT_EQ(changedElsewhere, 0);
  EXPECT_EQ(changedHidden, 0);
}

TEST_F(ScreenCaptureX11Test, SourceDeliversTheMainDisplay) {
  // Parks the pointer in the bottom right corner, where the comparison further down leaves out a
  // margin of 64 pixels. A cursor drawn there can't disturb the count.
  client->movePointer(kWidth - 1, kHeight - 1);
  // Must exist before the source starts, because the test expects the start line as the first
  // message and the stop line as the last.
  const test_support::LogCapture log(platform::logger("qel.capture.screen"));
  const auto service = port();
  const auto mainID = service->mainDisplayID();
  {
    // An identifier no monitor has captures the main display.
    ScreenCaptureSource source(424242, 0, 0, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30, service);
    ASSERT_TRUE(source.start());
    const auto first = source.captureFrame();
    const auto second = source.captureFrame();
    ASSERT_TRUE(first && second);
    EXPECT_LT(first->frameNumber, second->frameNumber);
    EXPECT_GT(second->timestamp.seconds(), first->timestamp.seconds());
    const auto& picture = *second->pixelBuffer;
    ASSERT_EQ(picture.width(), kWidth);
    ASSERT_EQ(picture.height(), kHeight);
    int wrong = 0;
    // Compares columns 0 to 575 and rows 0 to 295, clear of the parked pointer.
    for (int y = 0; y < kHeight - 64; ++y) {
      for (int x = 0; x < kWidth - 64; ++x) wrong += colourAt(picture, x, y) != pattern24(x, y);
    }
    EXPECT_EQ(wrong, 0);
    const auto info = source.sourceInfo().value();
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.pixelFormat, fourCC("BGRA"));
    EXPECT_FALSE(info.isHDR);
    source.stop();
  }
  ASSERT_GE(log.messages().size(), 2u);
  // The line names the main display's identifier although 424242 was asked for, which shows that
  // the fallback took place.
  EXPECT_EQ(log.messages().front(), "Screen capture started: 640x360 @ 30.0fps, display=" + std::to_string(mainID));
  EXPECT_TRUE(log.messages().back().starts_with("Screen capture stopped. Total frames: "));
}

TEST_F(ScreenCaptureX11Test, RequestedSizeIsScaled) {
  client->movePointer(kWidth - 1, kHeight - 1);
  // Display 0 is the main one here, and 320x180 halves the screen both ways. Other tests pass a
  // size of 0 by 0 and get the display's own.
  ScreenCaptureSource source(0, 320, 180, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30, port());
  ASSERT_TRUE(source.start());
  source.captureFrame();
  const auto frame = source.captureFrame();
  ASSERT_TRUE(frame);
  const auto& picture = *frame->pixelBuffer;
  ASSERT_EQ(picture.pixelFormat(), fourCC("BGRA"));
  ASSERT_EQ(picture.width(), 320);
  ASSERT_EQ(picture.height(), 180);
  // Green runs down the rows: a halved row y sits between source rows 2y
  // and 2y + 1.
  for (const int y : {10, 60, 100}) {
    // Green is bits 8 to 15 of the word. For y = 60 the source rows are 120 and 121, so any blend
    // of them lies within 2 of 120. The chosen rows stay below 128, where the source green would
    // wrap and a blend would mean nothing.
    const auto green = static_cast<int>((wordAt(picture, 40, y) >> 8) & 0xFF);
    EXPECT_NEAR(green, 2 * y, 2) << "row " << y;
  }
  EXPECT_EQ(picture.attachments().boolean(platform::kCVImageBufferAlphaChannelIsOpaque), true);
  EXPECT_EQ(source.sourceInfo()->width, 320);
}

TEST_F(ScreenCaptureX11Test, DisplayListHasTheWholeScreen) {
  const auto service = port();
  const auto displays = ScreenCaptureDisplay::availableDisplays(service.get());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "Display " + std::to_string(displays[0].displayID) + " (640x360) (Main)");
  EXPECT_EQ(displays[0].scaleFactor(), 1.0);
  EXPECT_TRUE(ScreenRecordingPermission::isGranted(service.get()));
}

TEST_F(ScreenCaptureX11Test, SystemAudioComesFromTheOutputMonitor) {
  const auto* pulse = test::PulseTestServer::shared();
  if (!pulse) GTEST_SKIP() << test::PulseTestServer::skipReason();
  ASSERT_TRUE(test::sharedOutputTone(pulse->serverString()));
  const auto service = screen::makeX11ScreenCapturePort(
      {server->display(), nullptr,
       systemAudioTapFactory(platform::audio::makePulseCaptureBackend(pulse->serverString()))});
  ScreenCaptureSource source(0, 0, 0, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30, service);
  source.setCaptureSystemAudio(true);
  ASSERT_TRUE(source.start());
  std::size_t floats = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An empty result from nextSamples is not an error, so the loop tries again and the deadline
  // alone ends a run without sound. The target of 9600 floats is 48000 x 2 / 10.
  while (floats < 9600 && std::chrono::steady_clock::now() < until) {
    const auto block = source.nextSamples();
    if (!block) continue;
    ASSERT_EQ(block->format, core::AudioSampleFormat::float32);
    ASSERT_EQ(block->sampleRate, 48000);
    ASSERT_EQ(block->channelCount, 2);
    floats += core::bytesOf(block->data).size() / 4;
  }
  EXPECT_GE(floats, 9600u);  // a tenth of a second of stereo
  EXPECT_TRUE(source.captureFrame());
  source.stop();
}

// Runs xrandr on `display`; false when it fails.
bool xrandr(const std::string& display, const std::string& arguments) {
  // The arguments reach a shell unquoted, so callers must quote characters it would expand, as in
  // '*RIGHT'. Only an exit status of 0 counts as success, so a shell that can't find xrandr gives
  // false too.
  return std::system(("DISPLAY=" + display + " xrandr " + arguments + " >/dev/null 2>&1").c_str()) == 0;
}

std::uint32_t atomOf(XClient& client, const std::string& name) {
  // The 1 asks for an existing atom only: an unknown name gives 0 instead of being created, so a
  // non-zero result proves the server knows it. A failed request gives 0 as well. The reply is
  // malloc'd by xcb and freed here.
  auto* reply = xcb_intern_atom_reply(
      client.connection(),
      xcb_intern_atom(client.connection(), 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const std::uint32_t atom = reply ? reply->atom : 0;
  std::free(reply);
  return atom;
}

// Two monitors side by side, the right one primary; then the left one goes
// away while it is being captured.
TEST(ScreenCaptureX11MonitorsTest, TwoMonitorsAreListedCapturedAndLost) {
  if (std::system("command -v xrandr >/dev/null 2>&1") != 0) GTEST_SKIP() << "xrandr is not installed";
  std::string reason;
  const auto server = XvfbServer::start("640x360x24", reason);
  if (!server) GTEST_SKIP() << reason;
  XClient client(server->display());
  ASSERT_TRUE(client.ok());
  client.fillRoot(pattern24);
  client.movePointer(kWidth - 1, kHeight - 1);
  // Each monitor is 320 pixels (80 mm) wide and 360 pixels (90 mm) high, followed by its offset.
  // LEFT takes the output named screen, RIGHT takes none, and the asterisk makes RIGHT the primary
  // one.
  ASSERT_TRUE(xrandr(server->display(), "--setmonitor LEFT 320/80x360/90+0+0 screen"));
  ASSERT_TRUE(xrandr(server->display(), "--setmonitor '*RIGHT' 320/80x360/90+320+0 none"));
  // The atoms of the monitor names serve as display identifiers: the names listed below and the
  // sources opened later are both checked against them.
  const auto left = atomOf(client, "LEFT"), right = atomOf(client, "RIGHT");
  ASSERT_NE(left, 0u);
  ASSERT_NE(right, 0u);

  const auto service = screen::makeX11ScreenCapturePort({server->display(), nullptr, nullptr});
  auto displays = ScreenCaptureDisplay::availableDisplays(service.get());
  ASSERT_EQ(displays.size(), 2u);
  std::sort(displays.begin(), displays.end(), [&](const auto& a, const auto&) { return a.displayID == left; });
  EXPECT_EQ(displays[0].name, "Display " + std::to_string(left) + " (320x360)");
  EXPECT_EQ(displays[1].name, "Display " + std::to_string(right) + " (320x360) (Main)");

  // An ASSERT in here leaves just the lambda, so the calls after it still run. originX maps
  // picture columns to the screen; the unknown identifier expects 320 because the main display is
  // the right half. The margin again avoids the parked pointer.
  const auto firstFrame = [&](std::uint32_t displayID, int originX) {
    ScreenCaptureSource source(displayID, 0, 0, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30,
                               service);
    ASSERT_TRUE(source.start());
    const auto frame = source.captureFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->pixelBuffer->width(), 320);
    int wrong = 0;
    for (int y = 0; y < kHeight - 64; ++y) {
      for (int x = 0; x < 320 - 64; ++x) {
        wrong += colourAt(*frame->pixelBuffer, x, y) != pattern24(x + originX, y);
      }
    }
    EXPECT_EQ(wrong, 0) << "display " << displayID;
    source.stop();
  };
  firstFrame(left, 0);
  firstFrame(right, 320);
  firstFrame(424242, 320);  // not active: the main display

  // Created after the three runs above, so the messages counted below belong to the stream that
  // loses its monitor.
  const test_support::LogCapture log(platform::logger("qel.capture.screen"));
  ScreenCaptureSource source(left, 0, 0, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30, service);
  ASSERT_TRUE(source.start());
  // A frame before the monitor is removed proves the capture was running, so the halt can't be
  // mistaken for a failed start.
  ASSERT_TRUE(source.captureFrame());
  ASSERT_TRUE(xrandr(server->display(), "--delmonitor LEFT"));
  // The source halts: the ring empties, then none.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (source.captureFrame() && std::chrono::steady_clock::now() < until) {}
  // Tells the two ways out of the loop apart: before the deadline, captureFrame returned none,
  // which is the halt being tested.
  ASSERT_LT(std::chrono::steady_clock::now(), until);
  const auto& lines = log.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Screen capture stream error: display " + std::to_string(left) + " was disconnected"),
            1);
  source.stop();
}

TEST(ScreenCaptureX11DepthTest, DepthThirtyGivesTenBitWords) {
  std::string reason;
  const auto server = XvfbServer::start("640x360x30", reason);
  if (!server) GTEST_SKIP() << reason;
  XClient client(server->display());
  ASSERT_TRUE(client.ok());
  // The ten-bit words of pattern30 fit a depth-30 root only, so the depth is confirmed before
  // anything is drawn.
  ASSERT_EQ(client.screen().root_depth, 30);
  client.fillRoot(pattern30);
  const auto picture = capturePicture(server->display(), false, fourCC("l10r"));
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->pixelFormat(), fourCC("l10r"));
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) wrong += colourAt(*picture, x, y) != pattern30(x, y);
  }
  EXPECT_EQ(wrong, 0);
  // Asked for 8 bits, the same screen gives each sample's top 8.
  const auto eight = capturePicture(server->display(), false, fourCC("BGRA"));
  ASSERT_TRUE(eight);
  ASSERT_EQ(eight->pixelFormat(), fourCC("BGRA"));
  // At (5, 7) the samples are 35, 77 and 50. Dropping two bits from each gives 8, 19 and 12, so
  // the expected colour is 0x08130C; the shift by 22 is red's position of 20 plus those two bits.
  const auto word = pattern30(5, 7);
  EXPECT_EQ(colourAt(*eight, 5, 7),
            (((word >> 22) & 0xFF) << 16) | (((word >> 12) & 0xFF) << 8) | ((word >> 2) & 0xFF));
}

TEST(ScreenCaptureX11LossTest, KilledServerHaltsTheSource) {
  std::string reason;
  auto server = XvfbServer::start("640x360x24", reason);
  if (!server) GTEST_SKIP() << reason;
  const test_support::LogCapture log(platform::logger("qel.capture.screen"));
  ScreenCaptureSource source(0, 0, 0, std::string(platform::kCGColorSpaceSRGB), false, true, false, 30,
                             screen::makeX11ScreenCapturePort({server->display(), nullptr, nullptr}));
  std::mutex errorsLock;
  std::vector<core::SourceError> errors;
  // The callback may come from another thread than the test's, so the list is guarded both here
  // and where it is read.
  source.setOnStreamError([&](const core::SourceError& error) {
    const std::lock_guard guard(errorsLock);
    errors.push_back(error);
  });
  ASSERT_TRUE(source.start());
  ASSERT_TRUE(source.captureFrame());
  // A write to the dead server must fail, not end the process.
  struct sigaction broken {};
  // With a null new action the call just reports the current handler, so the test changes nothing.
  // Ignoring SIGPIPE turns such a write into an ordinary error.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &broken), 0);
  EXPECT_EQ(broken.sa_handler, SIG_IGN);
  // Let the ring fill, then take the server away under the capture thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The pause before this is about twelve frames at 30 fps, more than the four the ring may hold
  // below. The one after it gives the capture thread time to notice the loss.
  server->kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  int left = 0;
  while (source.captureFrame()) ++left;
  // Frames already in the ring stay readable after the halt, and then captureFrame returns none.
  // At least one must have survived, and no more than four.
  EXPECT_GE(left, 1);
  EXPECT_LE(left, 4);
  // Losing the connection must end the stream as an error and not be taken for the SDR fallback,
  // which has its own flag.
  EXPECT_FALSE(source.stoppedForSDRFallback());
  const auto& lines = log.messages();
  // Only the start of the line is compared, leaving the rest of the message open, but it must
  // appear exactly once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Screen capture stream error: X connection lost");
                          }),
            1);
  {
    // The owner hears of the halt once, in the stream's words.
    const std::lock_guard guard(errorsLock);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, "X11ScreenCapture");
    EXPECT_TRUE(errors[0].message.starts_with("X connection lost"));
  }
  // A start while halted stops the halted stream first, then fails: there
  // is no server any more.
  const auto restarted = source.start();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().domain, "X11ScreenCapture");
  // Stopping after a failed restart has to be harmless too.
  source.stop();
}

}  // namespace screen_x11_test
}  // namespace qel::capture
