// The screen as a sending source, on an X server of the suite's own: the
// source's configuration is the screen's, its pictures follow a window the
// test moves, its sound is the tone the machine plays (on a PulseAudio
// server of the test's own), and a server that dies loses the source once.
// Skips where Xvfb or PulseAudio are missing, as the capture suites do.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/xvfb_test_server.hpp"
#include "core/shared_bytes.hpp"
#include "platform/audio/audio_capture_backend.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "services/streamer/screen_sending_source.hpp"
#include "support/child_process.hpp"
#include "support/pulse_test_server.hpp"
#include "support/pulse_tone.hpp"

namespace qel::services::streamer {
namespace screen_sending_source_test {

using capture::xvfb_test::XClient;
using capture::xvfb_test::XvfbServer;

// Equals what wordAt returns for a pure red pixel, whose top byte is masked off, and differs from
// the grey 0x202020 that SetUp paints on the root.
constexpr std::uint32_t kRed = 0xFF0000;

// Reads one four-byte pixel from plane 0; memcpy keeps the read valid at any alignment. The mask
// drops the top byte, so whatever fills it cannot upset a comparison with kRed. x and y must lie
// inside the picture, since nothing here checks them.
std::uint32_t wordAt(const platform::PixelBuffer& picture, int x, int y) {
  std::uint32_t word;
  std::memcpy(&word, picture.row(0, y).data() + 4 * x, 4);
  return word & 0xFFFFFF;
}

// Takes pictures until one satisfies `seen`; false after ten seconds.
bool pictureShows(core::VideoSource& source, const std::function<bool(const platform::PixelBuffer&)>& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // A null frame, or one without a pixel buffer, just means another try. The loop does not
    // sleep, so its pace is that of captureFrame, and the deadline is looked at only between
    // captures.
    const auto frame = source.captureFrame();
    if (frame && frame->pixelBuffer && seen(*frame->pixelBuffer)) return true;
  }
  return false;
}

// What the source told its road.
struct Told {
  // Guards lost and formatChanges, which the callbacks write while the test reads them.
  std::mutex lock;
  std::vector<std::string> lost;
  int formatChanges = 0;

  // The callbacks hold a bare `this`, so the Told must stay at its address for as long as the
  // source may still call them.
  SendingSourceSignals signals() {
    return {.lost =
                [this](const std::string& reason) {
                  const std::lock_guard guard(lock);
                  lost.push_back(reason);
                },
            .ended = {},
            .formatChanged =
                [this] {
                  const std::lock_guard guard(lock);
                  ++formatChanges;
                }};
  }
  std::size_t losses() {
    const std::lock_guard guard(lock);
    return lost.size();
  }
};

class ScreenSendingSourceTest : public testing::Test {
 protected:
  // One server serves the whole suite. Where it cannot start, the pointer stays null and
  // skipReason holds the text each test then skips with.
  static void SetUpTestSuite() { server = XvfbServer::start("640x360x24", skipReason).release(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (!server) GTEST_SKIP() << skipReason;
    client = std::make_unique<XClient>(server->display());
    ASSERT_TRUE(client->ok());
    client->fillRoot([](int, int) { return 0x202020U; });
    // The far corner of the 640x360 screen, well away from the points (90, 80) and (400, 250) that
    // the picture test probes.
    client->movePointer(639, 359);
  }

  ScreenSendingSourceOptions options() const {
    ScreenSendingSourceOptions options;
    options.display = server->display();
    options.frameRate = 30;
    options.video.bitrate = 2'000'000;
    // Filled in even for a source without sound; the picture test relies on this to show that
    // audioSettings stays empty all the same.
    options.audio = {.format = core::AudioFormat::opus, .sampleRate = 48'000, .bitrate = 128'000};
    return options;
  }

  static inline XvfbServer* server = nullptr;
  static inline std::string skipReason;
  std::unique_ptr<XClient> client;
};

TEST_F(ScreenSendingSourceTest, PicturesAreTheScreensAndFollowAMovingWindow) {
  auto opened = openScreenSendingSource(options());
  ASSERT_TRUE(opened) << opened.error();
  auto& source = *opened;
  EXPECT_EQ(source.videoConfig.width, 640);
  EXPECT_EQ(source.videoConfig.height, 360);
  EXPECT_EQ(source.videoConfig.frameRate, 30);
  EXPECT_EQ(source.videoConfig.bitrate, 2'000'000);
  EXPECT_EQ(source.audio, nullptr);
  EXPECT_FALSE(source.audioSettings);
  EXPECT_EQ(source.description, "screen " + server->display());
  EXPECT_TRUE(source.live);
  Told told;
  // Connected before start, so that a loss during the start would be counted too.
  source.connect(told.signals());

  ASSERT_TRUE(source.video->start());
  // Covers x 40 to 139 and y 40 to 119: the probe at (90, 80) falls inside, the one at (400, 250)
  // outside.
  const auto window = client->createWindow(40, 40, 100, 80, kRed);
  EXPECT_TRUE(pictureShows(*source.video, [](const platform::PixelBuffer& picture) {
    // The width is tested first, so a picture of another width is turned down before its pixels
    // are read.
    return picture.width() == 640 && wordAt(picture, 90, 80) == kRed && wordAt(picture, 400, 250) != kRed;
  }));
  // Now x 380 to 479 and y 220 to 299, so the two probes swap colours. Asking for both rules out a
  // picture that still shows the window at its old place.
  client->moveWindow(window, 380, 220);
  EXPECT_TRUE(pictureShows(*source.video, [](const platform::PixelBuffer& picture) {
    return wordAt(picture, 90, 80) != kRed && wordAt(picture, 400, 250) == kRed;
  }));
  source.video->stop();
  EXPECT_EQ(told.losses(), 0u);
}

TEST_F(ScreenSendingSourceTest, SoundIsTheMachinesOrANamedInput) {
  const auto* pulse = test::PulseTestServer::shared();
  if (!pulse) GTEST_SKIP() << test::PulseTestServer::skipReason();
  ASSERT_TRUE(test::sharedOutputTone(pulse->serverString()));
  auto withSound = options();
  withSound.soundServer = platform::audio::makePulseCaptureBackend(pulse->serverString());

  // An input by the server's name of it, or none of that name.
  const struct {
    const char* input;
    // Null where the input is expected to open.
    const char* error;
  } inputs[] = {{"qel_sine", nullptr}, {"No Such Input", "no sound input named \"No Such Input\""}};
  for (const auto& c : inputs) {
    withSound.sound = ScreenSound::input;
    withSound.inputDevice = c.input;
    const auto opened = openScreenSendingSource(withSound);
    if (c.error) {
      ASSERT_FALSE(opened) << c.input;
      EXPECT_EQ(opened.error(), c.error);
    } else {
      ASSERT_TRUE(opened) << opened.error();
      ASSERT_NE(opened->audio, nullptr);
      EXPECT_EQ(opened->audio->name(), c.input);
      EXPECT_EQ(opened->audioSettings, withSound.audio);
    }
  }

  // The machine's sound: the tone the output plays.
  withSound.sound = ScreenSound::system;
  // inputDevice still holds "No Such Input" from the loop's last round, so this opening also shows
  // that the name has no bearing on system sound.
  auto opened = openScreenSendingSource(withSound);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_NE(opened->audio, nullptr);
  EXPECT_EQ(opened->audioSettings, withSound.audio);
  auto& sound = *opened->audio;
  ASSERT_TRUE(sound.start());
  std::vector<float> left;
  std::size_t skipped = 0;  // a quarter second to settle, then half a second measured
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Looked at only between blocks, so `left` may end up longer than 24000. If too little sound
  // comes, the deadline ends the loop and the size check below fails instead of the test hanging.
  while (left.size() < 24000 && std::chrono::steady_clock::now() < until) {
    const auto block = sound.nextSamples();
    if (!block) continue;
    ASSERT_EQ(block->format, core::AudioSampleFormat::float32);
    ASSERT_EQ(block->channelCount, 2);
    const auto bytes = core::bytesOf(block->data);
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    // Samples are interleaved left and right, so each step of two is one moment in time and
    // `skipped` counts moments, not values: 12000 of them are a quarter second at 48 kHz.
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      if (skipped < 12000) {
        ++skipped;
      } else {
        left.push_back(values[i]);
      }
    }
  }
  sound.stop();
  ASSERT_GE(left.size(), 24000u);
  const auto tone = test::readTone(left);
  EXPECT_LT(std::fabs(tone.levelDb), 0.5) << tone.levelDb << " dB from the played tone";
  EXPECT_GT(tone.purity, 100);
}

TEST_F(ScreenSendingSourceTest, AnXServerThatCannotBeReachedIsOneLine) {
  auto elsewhere = options();
  elsewhere.display = ":4242";
  const auto opened = openScreenSendingSource(elsewhere);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("cannot open X display :4242: ")) << opened.error();
  EXPECT_EQ(opened.error().find('\n'), std::string::npos);
}

// Uses a server of its own rather than the fixture's, because killing the shared one would take it
// from the other tests.
TEST(ScreenSendingSourceLossTest, AServerThatDiesLosesTheSourceOnce) {
  std::string reason;
  auto server = XvfbServer::start("640x360x24", reason);
  if (!server) GTEST_SKIP() << reason;
  ScreenSendingSourceOptions options;
  options.display = server->display();
  auto opened = openScreenSendingSource(options);
  ASSERT_TRUE(opened) << opened.error();
  Told told;
  opened->connect(told.signals());
  ASSERT_TRUE(opened->video->start());
  // A picture before the kill proves the connection worked, so what follows is a loss and not a
  // failed start.
  ASSERT_TRUE(opened->video->captureFrame());
  server->kill();
  ASSERT_TRUE(test::eventually([&] { return told.losses() > 0; }));
  // Stopped before counting, so that a second report made up to this point is in the list as well.
  opened->video->stop();
  // Held to the end of the test, hence the direct reads of `lost`: calling losses() here would
  // lock the same mutex twice.
  const std::lock_guard guard(told.lock);
  ASSERT_EQ(told.lost.size(), 1u);
  EXPECT_TRUE(told.lost[0].starts_with("X connection lost")) << told.lost[0];
  EXPECT_EQ(told.formatChanges, 0);
}

}  // namespace screen_sending_source_test
}  // namespace qel::services::streamer
