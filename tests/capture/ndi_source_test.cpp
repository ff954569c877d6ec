// The NDI capture source against the stand-in runtime. Pictures and sound
// are handed to it the way its receiver does (on the calling thread here);
// reconnection runs on a loop on virtual time, except in the race with stop,
// which needs a real thread.
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi/ndi_source.hpp"
#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "log_capture.hpp"
#include "ndi_receive_test_support.hpp"
#include "ndi_test_runtime.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_clocks.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {
namespace {

using testing_ndi_input::pumpUntil;
using testing_ndi_input::secondsSince;

// Builds a 320x180 picture as the receiver would deliver it. The timestamp is in 100 ns ticks, and
// the caller states the bit depths, which are not derived from the format.
std::shared_ptr<const QELNDIVideoFrame> picture(platform::FourCharCode format, std::int32_t bitDepth,
                                                std::int32_t storageBitDepth, std::int64_t timestamp) {
  auto frame = std::make_shared<QELNDIVideoFrame>();
  frame->width = 320;
  frame->height = 180;
  frame->frameRateN = 30000;
  frame->frameRateD = 1001;
  frame->bitDepth = bitDepth;
  frame->storageBitDepth = storageBitDepth;
  // value() throws if the buffer cannot be made, which ends the test instead of handing on a null
  // picture.
  frame->pixelBuffer = platform::PixelBuffer::create(format, 320, 180).value();
  frame->timecode = "01:01:01:12";
  frame->timestamp = platform::MediaTime(timestamp, 10'000'000);
  return frame;
}

std::shared_ptr<const QELNDIAudioFrame> audioBlock(std::int32_t rate, std::int32_t channels, std::int32_t samples) {
  // Four bytes a sample: 2 channels of 480 samples make 3840 zero bytes, and 0 samples make an
  // empty block. The counts are widened before they are multiplied.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t(channels) * std::size_t(samples) * 4);
  return std::make_shared<const QELNDIAudioFrame>(rate, channels, samples, std::move(bytes),
                                                  platform::MediaTime(1, 10'000'000));
}

// Gives each test a reset runtime and loops that move only when the test pumps or advances them.
// Sources are local to the tests and so are destroyed before the loops and the clock they point
// to.
class NdiSourceTest : public testing::Test {
 protected:
  // The environment holds plain pointers, so a manager passed in must outlive the source. With
  // null the source still finds a usable runtime, as the other tests rely on.
  std::shared_ptr<NDISource> makeSource(QELNDIManager* manager = nullptr) {
    NDISourceEnvironment environment;
    environment.manager = manager;
    environment.receiver.clocks = &hostClock;
    environment.reconnectLoop = &reconnectLoop;
    return NDISource::create("NDI", mainLoop, std::move(environment));
  }

  std::shared_ptr<NDISource> startedSource() {
    auto source = makeSource();
    // The selection has to come first, because start fails when nothing is selected.
    source->selectSource(QELNDISource("HOST (Cam)", std::nullopt));
    EXPECT_TRUE(source->start().has_value());
    return source;
  }

  // The first member, so the runtime is loaded and cleared before the receiver below is created.
  const test::FakeNdiClient& fake = testing_ndi::freshFakeRuntime();
  platform::ManualExecutor mainLoop;
  // Separate from mainLoop, so a test can let the reconnection delays pass without running
  // anything else.
  platform::ManualExecutor reconnectLoop;
  platform::ManualClocks hostClock;
  // Stands in for the receiver that calls the source.
  std::shared_ptr<QELNDIReceiver> caller = QELNDIReceiver::create("caller", mainLoop);
  const test_support::LogCapture logs{ndiInputLogger()};
};

TEST_F(NdiSourceTest, AFourthPictureReplacesTheOldestAndAnEmptyBufferWaitsOnlyWhileRunning) {
  auto source = makeSource();
  auto start = std::chrono::steady_clock::now();
  // Before start there is nothing to wait for, so the call must come back at once.
  EXPECT_FALSE(source->captureFrame().has_value());
  EXPECT_LT(secondsSince(start), 0.05);

  source->selectSource(QELNDISource("HOST (Cam)", std::nullopt));
  ASSERT_TRUE(source->start().has_value());
  std::vector<std::string> timecodes;
  // The loop is never pumped in this test, so the four timecodes can only be counted if the
  // callback runs on the delivering thread.
  source->setOnTimecodeUpdate([&](const std::string& text) { timecodes.push_back(text); });
  for (int i = 1; i <= 4; ++i) {
    source->ndiReceiverDidReceiveVideoFrame(*caller, picture(platform::kCVPixelFormatType_422YpCbCr8, 8, 8, i));
  }
  // Frames are numbered on arrival, so the gap at 1 shows which picture was pushed out of the
  // three places. Its timecode was reported all the same.
  std::vector<std::uint64_t> numbers;
  while (auto frame = source->captureFrame()) numbers.push_back(frame->frameNumber);
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(timecodes.size(), 4u);

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->captureFrame().has_value());
  // The bound shows that an empty buffer makes a running source wait before giving up; there is no
  // upper limit here.
  EXPECT_GE(secondsSince(start), 0.08);
}

TEST_F(NdiSourceTest, AP216SourceIsReportedAsTenBitFourTwoTwoAndItsSignalLoggedOnce) {
  auto source = startedSource();
  // Being started is not enough: the details come from the first picture.
  EXPECT_FALSE(source->sourceInfo().has_value());
  const auto frame = picture(platform::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 10, 16, 5);
  source->ndiReceiverDidReceiveVideoFrame(*caller, frame);
  // The same picture again must not repeat the signal line, which is counted below.
  source->ndiReceiverDidReceiveVideoFrame(*caller, frame);

  core::VideoSourceInfo expected;
  expected.width = 320;
  expected.height = 180;
  expected.frameRate = 30000.0 / 1001.0;
  expected.pixelFormat = platform::kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange;
  // The 10 bits that carry picture and the 16 bits each sample occupies are reported apart.
  expected.detectedBitDepth = 10;
  expected.detectedChroma = core::ChromaSubsampling::yuv422;
  expected.nativeBitDepth = std::nullopt;
  expected.storageBitDepth = 16;
  EXPECT_EQ(source->sourceInfo(), expected);
  const auto messages = logs.messages();
  // The format is printed in hex, 0x78343232 for x422, and the rate as 30000 / 1001 unrounded.
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "NDI signal: 320x180 @ 29.97002997002997fps 10-bit fmt=0x78343232"),
      1);
  source->stop();
  EXPECT_FALSE(source->sourceInfo().has_value());
}

TEST_F(NdiSourceTest, AnAudioFormatChangeIsLoggedOnceAndEmptyBlocksOnlyUpdateTheFormat) {
  auto source = startedSource();
  // Kept in a variable so that the delivered data can be compared with this very block.
  const auto block = audioBlock(44100, 2, 480);
  source->ndiReceiverDidReceiveAudioFrame(*caller, block);
  source->ndiReceiverDidReceiveAudioFrame(*caller, audioBlock(44100, 2, 480));
  // No samples, so nothing is queued, yet the rate and channel count still take effect.
  source->ndiReceiverDidReceiveAudioFrame(*caller, audioBlock(32000, 1, 0));
  EXPECT_EQ(source->sampleRate(), 32000);
  EXPECT_EQ(source->channelCount(), 1);

  const auto first = source->nextSamples();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, block->interleavedBytes());  // shared, not copied
  // A queued block keeps the rate it arrived with, although the source by now reports 32000.
  EXPECT_EQ(first->sampleRate, 44100);
  EXPECT_TRUE(source->nextSamples().has_value());
  source->stop();
  EXPECT_FALSE(source->nextSamples().has_value());
  const auto messages = logs.messages();
  // The first change is measured against the starting format of two channels at 48000 Hz, and the
  // second 44100 Hz block adds no line.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "NDI audio format: 2ch @ 44100Hz (was 2ch @ 48000Hz)"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "NDI audio format: 1ch @ 32000Hz (was 2ch @ 44100Hz)"), 1);
}

TEST_F(NdiSourceTest, DiscoveredSourcesAreSelectedByPositionWithinTheList) {
  auto source = makeSource();
  fake.setSources({{"A (1)", "10.0.0.1:5961"}, {"B (2)", nullptr}});
  std::vector<NDISourceInfo> reported;
  source->setOnSourcesUpdated([&](const std::vector<NDISourceInfo>& list) { reported = list; });
  // discoverSources blocks its caller, so it runs on another thread while this one pumps the main
  // loop it depends on.
  auto waited = std::async(std::launch::async, [&] { return source->discoverSources(5.0); });
  ASSERT_TRUE(
      pumpUntil(mainLoop, [&] { return waited.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }));
  // The ids follow the position in the list, and a source without an address is reported with an
  // empty one.
  const std::vector<NDISourceInfo> expected = {{"ndi-0", "A (1)", "10.0.0.1:5961"}, {"ndi-1", "B (2)", ""}};
  EXPECT_EQ(waited.get(), expected);
  EXPECT_TRUE(reported.empty());  // the update during the wait only woke the caller

  // The nearest positions on either side of a list of two.
  for (const std::int64_t outside : {std::int64_t(-1), std::int64_t(2)}) {
    EXPECT_EQ(source->selectSource(outside).error().description(), "No NDI source selected");
    EXPECT_FALSE(source->source(outside).has_value());
  }
  ASSERT_TRUE(source->selectSource(1).has_value());
  ASSERT_TRUE(source->start().has_value());
  // Position 1 must lead to the second source, and at() fails the test if no receiver was made.
  EXPECT_EQ(fake.snapshot().receivers.at(0).sourceName, "B (2)");
  EXPECT_EQ(fake.snapshot().receivers.at(0).name, "QEL NDI Receiver");
  source->stopDiscovery();
}

TEST_F(NdiSourceTest, StartNeedsARuntimeThenASelection) {
  QELNDIManager missing;
  missing.setCandidatesForTesting({"/nonexistent/libndi.so.6"});
  auto withoutRuntime = makeSource(&missing);
  // A source is selected here, so the error can only be about the runtime.
  withoutRuntime->selectSource(QELNDISource("HOST (Cam)", std::nullopt));
  EXPECT_EQ(withoutRuntime->start().error().message, "NDI runtime not available");
  EXPECT_TRUE(withoutRuntime->discoverSources(0.01).empty());

  // The runtime is present this time, so the missing selection is what gets reported.
  EXPECT_EQ(makeSource()->start().error().message, "No NDI source selected");
  auto refused = makeSource();
  refused->selectSource(QELNDISource("refuse", std::nullopt));
  EXPECT_EQ(refused->start().error().message, "NDI connection failed: refuse");
  // A refused connection must leave neither a receiver nor the running state behind, or a later
  // start would find the source half started.
  EXPECT_FALSE(refused->hasReceiver());
  EXPECT_FALSE(refused->isRunning());
}

TEST_F(NdiSourceTest, StopWakesAWaitingConsumer) {
  auto source = startedSource();
  auto waiting = std::async(std::launch::async, [&] { return source->captureFrame(); });
  // Gives the other thread time to begin waiting. An empty buffer holds it for at least 80 ms, so
  // the stop falls within that wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  source->stop();
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(source->hasReceiver());
  EXPECT_TRUE(fake.snapshot().receivers.at(0).destroyed);
}

TEST_F(NdiSourceTest, AFailingSourceIsRetriedEveryFourSecondsUntilItConnects) {
  auto source = startedSource();
  // Changes the selection under a running source. The existing receiver stays until the error, and
  // the attempts after it use the new name.
  source->selectSource(QELNDISource("refuse", std::nullopt));
  source->ndiReceiverDidEncounterError(*caller, BridgeError{"QELNDIReceiver", -3, "NDI connection lost"});
  // The receiver is let go as soon as the error arrives, not when the next attempt is made.
  EXPECT_FALSE(source->hasReceiver());
  const auto failures = [&] {
    const auto messages = logs.messages();
    return std::count(messages.begin(), messages.end(),
                      "NDI reconnect failed: Failed to create NDI receiver, retrying in 3s");
  };
  // The first attempt is due after exactly one second, checked a millisecond to either side.
  reconnectLoop.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(failures(), 0);
  reconnectLoop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(failures(), 1);
  // The message names 3 s, but the next attempt comes 4 s after the failure, which equals those 3
  // s plus the one-second delay seen before the first attempt.
  reconnectLoop.advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(failures(), 1);
  reconnectLoop.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(failures(), 2);

  // Picked up by the attempt already scheduled; the retries need no restart.
  source->selectSource(QELNDISource("HOST (Cam)", std::nullopt));
  reconnectLoop.advance(std::chrono::seconds(4));
  EXPECT_TRUE(source->hasReceiver());
  // The first receiver and the reconnected one. The refused attempts left no record.
  EXPECT_EQ(fake.snapshot().receivers.size(), 2u);
  const auto messages = logs.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "NDI reconnected to: HOST (Cam)"), messages.end());
}

TEST_F(NdiSourceTest, AnAttemptScheduledBeforeStopDoesNothing) {
  auto source = startedSource();
  source->ndiReceiverDidEncounterError(*caller, BridgeError{"QELNDIReceiver", -3, "NDI connection lost"});
  source->stop();
  // Well past the one second after which the attempt falls due, so it had its chance to run.
  reconnectLoop.advance(std::chrono::seconds(10));
  EXPECT_FALSE(source->hasReceiver());
  EXPECT_EQ(fake.snapshot().receivers.size(), 1u);
}

// A reconnection attempt on its own thread against stop(): whichever wins,
// no connected receiver may be left once both are done.
TEST_F(NdiSourceTest, StopRacingAReconnectLeavesNoReceiver) {
  // Shortens the fake's idle captures, so that a thousand rounds of starting and stopping stay
  // quick.
  fake.setIdleCaptureLimitMs(1);
  // A queue with a thread of its own, declared before the source so that it outlives the pointer
  // the source holds.
  platform::SerialQueue attempts("qel.test.ndi-reconnect");
  NDISourceEnvironment environment;
  environment.receiver.clocks = &hostClock;
  environment.reconnectLoop = &attempts;
  // With no delay an attempt is due at once and can overlap the stop on this thread.
  environment.reconnectDelay = platform::Duration::zero();
  environment.retryDelay = platform::Duration::zero();
  auto source = NDISource::create("NDI", mainLoop, std::move(environment));
  source->selectSource(QELNDISource("HOST (Cam)", std::nullopt));
  const BridgeError lost{"QELNDIReceiver", -3, "NDI connection lost"};
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(source->start().has_value());
    source->ndiReceiverDidEncounterError(*caller, lost);
    // Odd rounds give the attempt a head start and even rounds stop straight away, so both orders
    // get a chance.
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    source->stop();
    ASSERT_FALSE(source->hasReceiver());
  }
  // The queue runs its work in order, so an empty task that is waited for shows that the attempts
  // queued earlier have finished.
  attempts.sync([] {});
  EXPECT_FALSE(source->hasReceiver());
  const auto seen = fake.snapshot();
  // A receiver made by an attempt that lost the race must have been destroyed as well, not merely
  // forgotten by the source.
  EXPECT_TRUE(std::all_of(seen.receivers.begin(), seen.receivers.end(), [](const auto& r) { return r.destroyed; }));
}

}  // namespace
}  // namespace qel::capture
