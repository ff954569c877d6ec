// The DeckLink capture source on the simulated card: which card and mode a
// start picks, what reaches the buffers and sourceInfo, audio blocks, a
// lost capture, stop, and the stored selection's JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "capture/decklink/blackmagic_source.hpp"
#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "decklink_input_fixture.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::capture {
namespace blackmagic_source_test {

using namespace input_fixture;
namespace p = platform;

// Takes the rate as frames per second, numerator first. The simulated modes take the frame
// duration first and the time scale second, so the same rate is written the other way round there.
BlackmagicDisplayMode preferred(std::int64_t width, std::int64_t height, std::int32_t numerator,
                                std::int32_t denominator) {
  return {DeckLinkVideoFormat::progressive(width, height, numerator, denominator)};
}

// The converter lives in the fixture and sources get only a raw pointer to it, so no source may be
// used after its test has ended.
class BlackmagicSourceTest : public DeckLinkInputTest {
 protected:
  // The source takes the card that `card` points to at this moment. A test that wants another card
  // must replace it before calling this.
  std::shared_ptr<BlackmagicSource> makeSource(
      BlackmagicInputSelection selection = BlackmagicInputSelection::automatic(),
      BlackmagicDisplayMode mode = preferred(1920, 1080, 25, 1)) {
    QELDeckLinkInputEnvironment environment;
    environment.api = card;
    environment.gpuConverter = [this] { return cpu_.get(); };
    return BlackmagicSource::create("Blackmagic", mode, std::move(selection), std::move(environment));
  }

  std::unique_ptr<QELGpuConverter> cpu_ = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2));
};

// The second start reports success without touching the card again, which the single
// EnableVideoInput call proves.
TEST_F(BlackmagicSourceTest, StartsOnceInTheProgressiveCandidate) {
  auto source = makeSource();
  EXPECT_FALSE(source->captureFrame());
  ASSERT_TRUE(source->start());
  ASSERT_TRUE(source->start());
  EXPECT_EQ(callsNamed("EnableVideoInput"), 1);
  const auto state = card->inputState(kCaptureCard);
  EXPECT_EQ(state.displayMode, kMode1080p25);
  EXPECT_EQ(state.pixelFormat, dl::kPixelFormat10BitYUV);
  EXPECT_EQ(state.videoFlags, dl::kVideoInputEnableFormatDetection);
  EXPECT_EQ(state.audioChannels, 16u);
  EXPECT_EQ(source->channelCount(), 16);
  // A running source has nothing to report until a frame has arrived: the chosen mode alone does
  // not fill sourceInfo.
  EXPECT_FALSE(source->sourceInfo());
  EXPECT_FALSE(source->captureFrame());
  source->stop();
  EXPECT_FALSE(card->inputState(kCaptureCard).streaming);
}

// Each refusal is checked through its full text, so a start that fails for another reason does not
// pass.
TEST_F(BlackmagicSourceTest, RefusesWhatItCannotOpen) {
  const struct {
    const char* name;
    bool captureCard;
    BlackmagicInputSelection selection;
    std::vector<dl::SimulatedMode> modes;
    std::string text;
  } cases[] = {
      {"no card", false, BlackmagicInputSelection::automatic(), {}, "No Blackmagic device found"},
      {"absent card",
       true,
       BlackmagicInputSelection::device("P99"),
       {},
       "The selected Blackmagic input is unavailable. Reconnect it or select another input."},
      {"needs selection",
       true,
       BlackmagicInputSelection::needsSelection(),
       {},
       "Select your Blackmagic input again to confirm the device."},
      {"no modes",
       true,
       BlackmagicInputSelection::device("P51"),
       {},
       "Failed to start capture: No supported Blackmagic input mode on Capture Sim."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's card, so a case starts with no devices but those added here.
    card = std::make_shared<dl::SimulatedDeckLink>();
    auto description = captureCard();
    // The mode list is empty in each case, but only the last one gets far enough for that to
    // matter. The others fail on the device or the selection.
    description.modes = c.modes;
    if (c.captureCard) card->addDevice(description);
    // The playout card is always present, so "no card" also shows that a card which cannot capture
    // does not count as a device found.
    card->addDevice(playoutCard());
    const auto started = makeSource(c.selection)->startCapture();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().description(), c.text);
  }
}

// 1080i50 and 1080p25 share size and frame rate, so being progressive decides. Rates are compared
// by value: 30000/1001 equals 60000/2002, about 29.97. For 640x480 the only match is refused by
// the card, and the choice falls back to a mode of another size.
TEST_F(BlackmagicSourceTest, ChoosesTheModeByPreferredSizeAndRate) {
  const struct {
    const char* name;
    BlackmagicDisplayMode mode;
    std::int64_t chosen;
  } cases[] = {
      {"1080p25 over 1080i50", preferred(1920, 1080, 25, 1), kMode1080p25},
      {"30000/1001 matches 60000/2002", preferred(1280, 720, 30000, 1001), dl::fourCC("7p30")},
      {"the only candidate cannot be captured: the first capturable", preferred(640, 480, 60000, 1001), kMode1080p25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    card = std::make_shared<dl::SimulatedDeckLink>();
    auto description = captureCard();
    description.modes.push_back(mode(dl::fourCC("7p30"), "720p29.97", 1280, 720, 2002, 60000));
    description.modes.push_back(mode(dl::fourCC("480i"), "NTSC", 640, 480, 1001, 60000, false));
    // The interlaced modes cannot be captured in 10-bit 4:2:2 here.
    description.inputSupports = [](std::int64_t, std::int64_t mode, std::uint32_t, std::uint32_t) {
      // Refusing 1080i50 as well leaves 1080p25 as the mode the fallback has to reach.
      return mode != kMode1080i50 && mode != dl::fourCC("480i");
    };
    card->addDevice(description);
    auto source = makeSource(BlackmagicInputSelection::automatic(), c.mode);
    ASSERT_TRUE(source->startCapture());
    EXPECT_EQ(card->inputState(kCaptureCard).displayMode, c.chosen);
  }
}

// Four frames go into a buffer of three, so frame 1 is lost and 2, 3 and 4 come out in order. Had
// the frame without a signal been kept, it would have pushed out frame 2 too.
TEST_F(BlackmagicSourceTest, KeepsTheNewestThreeFramesAndReportsWhatItSaw) {
  auto source = makeSource();
  ASSERT_TRUE(source->start());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame()));
  // A frame without an input signal is neither kept nor measured.
  ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame(dl::kPixelFormat8BitYUV, dl::kFrameHasNoInputSource)));
  for (std::uint64_t expected : {2u, 3u, 4u}) {
    const auto frame = source->captureFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameNumber, expected);
  }

  // The depth counts the bits that carry picture, the storage depth the bits each sample takes up.
  // They differ only for 10-bit RGB, which is delivered as biplanar 4:4:4 with 10 bits in 16.
  const struct {
    std::uint32_t captured;
    p::FourCharCode delivered;
    core::ChromaSubsampling chroma;
    std::int64_t depth;
    std::int64_t storage;
  } cases[] = {
      {dl::kPixelFormat10BitYUV, p::kCVPixelFormatType_422YpCbCr10, core::ChromaSubsampling::yuv422, 10, 10},
      {dl::kPixelFormat10BitRGB, p::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange, core::ChromaSubsampling::yuv444,
       10, 16},
      {dl::kPixelFormat8BitYUV, p::kCVPixelFormatType_422YpCbCr8, core::ChromaSubsampling::yuv422, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(p::fourCCText(c.captured));
    auto frame = inputFrame(c.captured);
    // The byte count follows from the frame's own row length, which depends on the pixel format.
    frame.bytes.assign(static_cast<std::size_t>(frame.rowBytes * frame.height), 0);
    ASSERT_TRUE(card->deliverInput(kCaptureCard, frame));
    // The frames of this loop are never taken. sourceInfo describes the latest one delivered, so
    // the buffer need not be emptied between cases.
    const auto info = source->sourceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pixelFormat, c.delivered);
    EXPECT_EQ(info->detectedChroma, c.chroma);
    EXPECT_EQ(info->detectedBitDepth, c.depth);
    EXPECT_EQ(info->storageBitDepth, c.storage);
    // The width is that of the delivered frame, not the 1920 of the chosen mode.
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->frameRate, 25.0);
  }
}

TEST_F(BlackmagicSourceTest, CopiesEachAudioPacketIntoABlock) {
  auto source = makeSource();
  ASSERT_TRUE(source->start());
  // Every sample has a different value, so the memcmp below would notice swapped channels or
  // frames.
  std::vector<std::int32_t> samples(1600 * 16);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i);
  ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame(), dl::SimulatedAudioPacket{samples, 1600, {}}));
  // A packet with no samples is dropped.
  ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame(), dl::SimulatedAudioPacket{{}, 0, {}}));
  const auto block = source->nextSamples();
  ASSERT_TRUE(block);
  // 1600 frames x 16 channels x 4 bytes make 102,400 bytes.
  EXPECT_EQ(block->data->size(), 102'400u);
  EXPECT_EQ(block->format, core::AudioSampleFormat::int32);
  EXPECT_EQ(block->channelCount, 16);
  EXPECT_EQ(block->sampleRate, 48000);
  EXPECT_EQ(std::memcmp(block->data->data(), samples.data(), block->data->size()), 0);
  // The second packet was delivered before the first block was taken, so an empty queue here means
  // that it left no block.
  EXPECT_FALSE(source->nextSamples());
}

// The callbacks may run on another thread than the test, so `events` is only touched under the
// lock. Both are set before the start so that no change can go unreported.
TEST_F(BlackmagicSourceTest, FollowsAFormatChangeAndStopsOnceCaptureIsLost) {
  auto source = makeSource();
  std::mutex lock;
  std::vector<std::string> events;
  source->onFormatChange = [&](std::int32_t width, std::int32_t height, double rate) {
    std::lock_guard hold(lock);
    events.push_back(fmt::format("format {}x{}@{}", width, height, rate));
  };
  source->onCaptureError = [&](const std::string& message) {
    std::lock_guard hold(lock);
    events.push_back("error " + message);
  };
  auto eventCount = [&] {
    std::lock_guard hold(lock);
    return events.size();
  };
  ASSERT_TRUE(source->start());
  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged, kMode2160p50,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput10BitDepth);
  // The restart is not finished when changeInputFormat returns, so the test polls for its event,
  // for up to about 1000 x 10 ms = 10 s.
  for (int i = 0; i < 1000 && eventCount() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The failure may only be set once the first change has been reported, or it could hit that
  // restart instead of the second one.
  card->injectFailure("StartStreams", dl::kResultFail);
  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged, kMode1080p25,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput10BitDepth);
  for (int i = 0; i < 1000 && eventCount() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Losing the capture empties the source: neither a frame nor the last known format remains.
  EXPECT_FALSE(source->captureFrame());
  EXPECT_FALSE(source->sourceInfo());
  // Leaves time for a surplus event, such as a second error, which the exact comparison would then
  // reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard hold(lock);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "format 3840x2160@50",
                        "error Could not restart Blackmagic capture at 1080p25 (HRESULT 0x80004005).",
                    }));
}

// No frame is delivered, so each call comes back empty and the consumer goes round until the card
// has stopped streaming. `taken` starts with a value, so only a finished call can empty it, and it
// is read only after the join.
TEST_F(BlackmagicSourceTest, StopWakesAWaitingConsumer) {
  auto source = makeSource();
  ASSERT_TRUE(source->start());
  std::optional<core::CapturedVideoFrame> taken{core::CapturedVideoFrame{}};
  std::thread consumer([&] {
    // Waits in turn until the stop empties the source.
    do {
      taken = source->captureFrame();
    } while (!taken && card->inputState(kCaptureCard).streaming);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  source->stop();
  consumer.join();
  EXPECT_FALSE(taken);
  EXPECT_FALSE(source->captureFrame());
}

// Each kind is stored as an object with one key named after it, and the device's identifier sits
// one level deeper under "_0". Writing and reading are both checked, so selections already stored
// stay readable.
TEST(BlackmagicInputSelectionTest, ReadsAndWritesItsStoredForm) {
  const struct {
    BlackmagicInputSelection selection;
    const char* json;
  } cases[] = {{BlackmagicInputSelection::automatic(), R"({"automatic":{}})"},
               {BlackmagicInputSelection::device("P51/1"), R"({"device":{"_0":"P51/1"}})"},
               {BlackmagicInputSelection::needsSelection(), R"({"needsSelection":{}})"}};
  for (const auto& c : cases) {
    EXPECT_EQ(p::dumpJson(c.selection.toJson()), c.json);
    EXPECT_EQ(BlackmagicInputSelection::fromJson(*p::parseJson(c.json)), c.selection);
  }
  // Two known keys are ambiguous, so reading fails instead of preferring one of them.
  const auto twoKeys = BlackmagicInputSelection::fromJson(*p::parseJson(R"({"automatic":{},"device":{"_0":"x"}})"));
  ASSERT_FALSE(twoKeys);
  EXPECT_EQ(twoKeys.error().kind, p::JsonError::Kind::typeMismatch);
  EXPECT_EQ(twoKeys.error().description(), "Invalid number of keys found, expected one.");
  EXPECT_FALSE(BlackmagicInputSelection::fromJson(*p::parseJson(R"({"other":{}})")));
  // Unknown keys are passed over before the keys are counted, whatever their value: "other" beside
  // "automatic" is accepted, while "other" alone leaves no key and fails.
  EXPECT_TRUE(BlackmagicInputSelection::fromJson(*p::parseJson(R"({"other":1,"automatic":{}})")));
}

}  // namespace blackmagic_source_test
}  // namespace qel::capture
