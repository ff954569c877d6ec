// A DeckLink input as a sending source, on the simulated card with its
// signal running free: the configuration is the mode the card captures in,
// a card is found by name or not at all, a mode switch is a format change
// and unplugging the card loses the source once.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/decklink/simulated/simulated_capture_card.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/decklink/simulated/simulated_input_signal.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "services/streamer/decklink_sending_source.hpp"
#include "support/child_process.hpp"

namespace qel::services::streamer {
namespace decklink_sending_source_test {

namespace dl = platform::decklink;
using dl::progressive25;

constexpr std::int64_t kSmallMode = dl::fourCC("sm25");
constexpr std::int64_t kLargerMode = dl::fourCC("md25");

class DeckLinkSendingSourceTest : public testing::Test {
 protected:
  // The card gets its device before the signal starts, and a test opens its source only after
  // both. The small mode is the one the signal begins in, the larger one is there to be switched
  // to.
  void SetUp() override {
    card_->addDevice(dl::simulatedCaptureCard(
        {progressive25(kSmallMode, "320p25", 320, 180), progressive25(kLargerMode, "640p25", 640, 360)}));
    signal_.start();
  }
  void TearDown() override { signal_.stop(); }

  // Asks for 320x180 at 25 frames/s, the size and rate of the small mode. An empty device name
  // leaves the choice of card open, and with one card attached that card is opened.
  DeckLinkSendingSourceOptions options(std::string device = {}) const {
    DeckLinkSendingSourceOptions options;
    options.device = std::move(device);
    options.width = 320;
    options.height = 180;
    options.frameRate = 25;
    options.api = card_;
    options.video.bitrate = 2'000'000;
    options.audio = {.format = core::AudioFormat::opus, .sampleRate = 48'000, .bitrate = 128'000};
    return options;
  }

  // Declared before signal_, whose initializer takes this pointer: members are initialized in
  // order of declaration.
  std::shared_ptr<dl::SimulatedDeckLink> card_ = std::make_shared<dl::SimulatedDeckLink>();
  dl::SimulatedInputSignal signal_{card_, {.size = {320, 180}}};
};

TEST_F(DeckLinkSendingSourceTest, TheCardIsFoundByNameWithTheModeItCapturesIn) {
  // A null error means that the source must open; otherwise opening must fail with exactly this
  // text.
  const struct {
    const char* device;
    const char* error;
  } cases[] = {{"", nullptr},
               {"Capture Sim", nullptr},
               {"Studio B", "no DeckLink input named \"Studio B\" (found: Capture Sim)"}};
  for (const auto& c : cases) {
    const auto asked = options(c.device);
    const auto opened = openDeckLinkSendingSource(asked);
    if (c.error) {
      ASSERT_FALSE(opened) << c.device;
      EXPECT_EQ(opened.error(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << c.device << ": " << opened.error();
    EXPECT_EQ(opened->videoConfig.width, 320) << c.device;
    EXPECT_EQ(opened->videoConfig.height, 180) << c.device;
    EXPECT_EQ(opened->videoConfig.frameRate, 25) << c.device;
    EXPECT_EQ(opened->videoConfig.bitrate, asked.video.bitrate) << c.device;
    EXPECT_EQ(opened->audioSettings, asked.audio) << c.device;
    EXPECT_EQ(opened->description, "DeckLink Capture Sim") << c.device;
    EXPECT_TRUE(opened->live);
    // The two pointers have different interface types, so their addresses may differ even within
    // one object. Casting to void dynamically gives the address of the complete object, equal here
    // only if one object supplies both pictures and sound.
    EXPECT_EQ(dynamic_cast<const void*>(opened->video.get()), dynamic_cast<const void*>(opened->audio.get()));
  }
}

TEST_F(DeckLinkSendingSourceTest, AModeSwitchIsAFormatChangeAndUnpluggingLosesTheSourceOnce) {
  auto opened = openDeckLinkSendingSource(options());
  ASSERT_TRUE(opened) << opened.error();
  std::mutex lock;
  std::vector<std::string> lost;
  int formatChanges = 0;
  // Connected before start(), so that no signal of the running source goes unheard.
  opened->connect({.lost =
                       [&](const std::string& reason) {
                         const std::lock_guard guard(lock);
                         lost.push_back(reason);
                       },
                   .ended = {},
                   .formatChanged =
                       [&] {
                         const std::lock_guard guard(lock);
                         ++formatChanges;
                       }});
  // Returns a copy made under the lock, so the caller can compare it after the lock is released.
  const auto heard = [&](auto& what) {
    const std::lock_guard guard(lock);
    return what;
  };
  auto& video = *opened->video;
  ASSERT_TRUE(video.start());
  // A first picture proves that capture runs in the small mode before the switch.
  ASSERT_TRUE(test::eventually([&] { return video.captureFrame().has_value(); }));

  signal_.switchTo(kLargerMode, {640, 360});
  ASSERT_TRUE(test::eventually([&] { return heard(formatChanges) > 0; }));
  // The signal alone does not prove that pictures have changed size, so frames are pulled until
  // one is 640 wide; a call without a frame just tries again.
  ASSERT_TRUE(test::eventually([&] {
    const auto frame = video.captureFrame();
    return frame && frame->pixelBuffer->width() == 640;
  }));
  // Checked before the unplugging, which does report a loss.
  EXPECT_EQ(heard(lost), std::vector<std::string>{});

  card_->unplug(0);
  ASSERT_TRUE(test::eventually([&] { return !heard(lost).empty(); }));
  card_->waitForHotPlug();
  video.stop();
  // Held to the end of the test, so heard() must not be called from here on: it would lock the
  // same non-recursive mutex again.
  const std::lock_guard guard(lock);
  // Comparing the whole list checks the number too: a second report would make it two entries
  // long.
  EXPECT_EQ(lost, std::vector<std::string>{"the DeckLink card \"Capture Sim\" was removed"});
  // The wait above accepted one or more; the exact count shows that neither starting nor
  // unplugging added a format change.
  EXPECT_EQ(formatChanges, 1);
}

}  // namespace decklink_sending_source_test
}  // namespace qel::services::streamer
