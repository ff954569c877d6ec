// The NDI receive bridge against the stand-in runtime. The capture thread and
// the runtime's 33 ms waits are real; the host clock that keep-alive and
// untimed frames read is a manual one the test moves. Pictures go through a
// conversion of the test's own, which keeps what the receiver relies on.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi/qel_ndi_receiver.hpp"
#include "capture/ndi_log.hpp"
#include "log_capture.hpp"
#include "ndi_receive_test_support.hpp"
#include "ndi_test_runtime.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/manual_clocks.hpp"

namespace qel::capture {
namespace {

using testing_ndi_input::pumpUntil;
using testing_ndi_input::secondsSince;

// The runtime counts in 100 ns ticks, so this is the timescale for each expected MediaTime here: a
// frame timestamp of 10'000'000 is exactly 1 s.
constexpr std::int32_t kTicksPerSecond = 10'000'000;

// UYVY pictures are taken; anything else counts as rejected.
std::optional<NDIReceiverVideoFrame> takeUYVY(const platform::NDIVideoFrameV2& frame) {
  // An empty result is how a conversion refuses a picture. The rejected-picture case gets here by
  // pushing an RGBA frame through the same path as the good ones.
  if (frame.fourCC != platform::kNDIFourCCUYVY || frame.data == nullptr) return std::nullopt;
  NDIReceiverVideoFrame picture;
  picture.width = frame.width;
  picture.height = frame.height;
  picture.frameRateN = frame.frameRateNumerator;
  picture.frameRateD = frame.frameRateDenominator;
  // The timestamp is carried over unscaled, so the tests can compare repeats tick for tick. No
  // pixel buffer is filled in, because the cases using this conversion only look at times and
  // counts.
  picture.timestamp = platform::MediaTime(frame.timestamp, kTicksPerSecond);
  return picture;
}

// Stores what the receiver reports so the test thread can poll it. Each callback and each getter
// takes the same mutex, so a count or list can be read while deliveries are still coming in,
// whichever thread makes them.
class ReceiverRecorder final : public QELNDIReceiverDelegate {
 public:
  void ndiReceiverDidReceiveVideoFrame(QELNDIReceiver&, std::shared_ptr<const NDIReceiverVideoFrame> frame) override {
    const std::lock_guard lock(mutex_);
    // Only the time is kept. Repeats of one picture differ in nothing else the tests check, and
    // the size of this list doubles as the delivery count.
    videoTimes_.push_back(frame->timestamp);
  }
  void ndiReceiverDidReceiveAudioFrame(QELNDIReceiver&, std::shared_ptr<const QELNDIAudioFrame> frame) override {
    const std::lock_guard lock(mutex_);
    audio_.push_back(std::move(frame));
  }
  void ndiReceiverDidEncounterError(QELNDIReceiver&, const BridgeError& error) override {
    const std::lock_guard lock(mutex_);
    errors_.push_back(error);
  }
  void ndiReceiverDidConnect(QELNDIReceiver&) override {
    const std::lock_guard lock(mutex_);
    ++connects_;
  }
  void ndiReceiverDidDisconnect(QELNDIReceiver&) override {
    const std::lock_guard lock(mutex_);
    ++disconnects_;
  }

  // Returns a copy made under the lock. Callers index into it after the lock is gone, which a
  // reference would not allow while pictures keep arriving.
  std::vector<platform::MediaTime> videoTimes() const {
    const std::lock_guard lock(mutex_);
    return videoTimes_;
  }
  std::vector<std::shared_ptr<const QELNDIAudioFrame>> audio() const {
    const std::lock_guard lock(mutex_);
    return audio_;
  }
  std::vector<BridgeError> errors() const {
    const std::lock_guard lock(mutex_);
    return errors_;
  }
  int connects() const {
    const std::lock_guard lock(mutex_);
    return connects_;
  }
  int disconnects() const {
    const std::lock_guard lock(mutex_);
    return disconnects_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::MediaTime> videoTimes_;
  std::vector<std::shared_ptr<const QELNDIAudioFrame>> audio_;
  std::vector<BridgeError> errors_;
  int connects_ = 0;
  int disconnects_ = 0;
};

// Ticks of the runtime's 100 ns clock from `from` to `to`.
std::int64_t ticksBetween(platform::MediaTime from, platform::MediaTime to) {
  // The conversion can fail, and -1 then stands for "no answer". The offsets the cases expect are
  // all positive, so a failed conversion cannot pass for a match.
  const auto difference = (to - from).converted(kTicksPerSecond);
  return difference ? difference->value : -1;
}

class NdiReceiverTest : public testing::Test {
 protected:
  // Builds a receiver on the fixture's main loop with the test's own conversion. The clock is
  // passed as a bare pointer, so whoever supplies one decides how long it lives; without one the
  // fixture's manual clock is used.
  std::shared_ptr<QELNDIReceiver> makeReceiver(const platform::Clocks* clocks = nullptr) {
    auto receiver = QELNDIReceiver::create(
        "QEL NDI Receiver", mainLoop,
        {.tables = {}, .clocks = clocks != nullptr ? clocks : &hostClock, .videoConversion = takeUYVY});
    // Set before any connect, so the first connect callback is not missed. It takes whatever
    // recorder the fixture holds now, so a test that wants a new one must replace it before
    // calling this.
    receiver->setDelegate(recorder);
    return receiver;
  }

  void pushPicture(std::int64_t timestamp, std::int32_t rateN = 25, std::int32_t rateD = 1,
                   std::uint32_t fourCC = platform::kNDIFourCCUYVY) const {
    platform::NDIVideoFrameV2 frame;
    frame.width = 320;
    frame.height = 180;
    frame.fourCC = fourCC;
    frame.frameRateNumerator = rateN;
    frame.frameRateDenominator = rateD;
    frame.timestamp = timestamp;
    frame.data = pixels.data();
    frame.lineStrideInBytes = 640;
    fake.pushVideo(frame, pixels.size());
  }

  // Waits for at least this many pictures, so it does not hang when one more arrives between two
  // polls. It gives up after pumpUntil's default of 5 s.
  bool waitForVideo(std::size_t count) {
    return pumpUntil(mainLoop, [&] { return recorder->videoTimes().size() >= count; });
  }

  // A few capture rounds of the real thread (each waits up to 33 ms).
  static void letCaptureRun() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  // Fetched anew for each test. Receivers are locals of the test bodies, so they are gone before
  // the main loop and the clock below are destroyed.
  const test::FakeNdiClient& fake = testing_ndi::freshFakeRuntime();
  platform::ManualExecutor mainLoop;
  // Moves only when a test advances it, which makes the 500 ms keep-alive limit exact. It starts
  // at 1000 s, the value the untimed audio blocks are checked against.
  platform::ManualClocks hostClock;
  std::shared_ptr<ReceiverRecorder> recorder = std::make_shared<ReceiverRecorder>();
  // Mutable because pushPicture is const yet has to put a writable pointer into the frame record.
  mutable std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(640 * 180, 0x80);
  QELNDISource source{"HOST (Cam)", "10.0.0.9:5961"};
};

TEST_F(NdiReceiverTest, ConnectCreatesTheInstanceAsAskedAndIsConnectedBeforeAnyFrame) {
  const test_support::LogCapture logs(ndiInputLogger());
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  // Both flags are checked before the main loop has run once, so they are set by the connect call
  // itself. The delegate's callback is posted and needs the pumping below.
  EXPECT_TRUE(receiver->isConnected());
  EXPECT_TRUE(receiver->isReceiving());
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return recorder->connects() == 1; }));

  auto seen = fake.snapshot();
  ASSERT_EQ(seen.receivers.size(), 1u);
  EXPECT_EQ(seen.receivers[0].sourceName, "HOST (Cam)");
  EXPECT_EQ(seen.receivers[0].sourceUrl, "10.0.0.9:5961");
  EXPECT_EQ(seen.receivers[0].colorFormat, 101);
  EXPECT_EQ(seen.receivers[0].bandwidth, 100);
  EXPECT_FALSE(seen.receivers[0].allowVideoFields);
  EXPECT_EQ(seen.receivers[0].name, "QEL NDI Receiver");

  receiver->disconnect();
  // The second call is deliberate: it logs its line again but must not tell the delegate again,
  // hence two log lines and one disconnect callback below.
  receiver->disconnect();
  // Runs everything posted so far, so the count of one is final and not merely the first of two
  // still waiting.
  mainLoop.runUntilIdle();
  EXPECT_FALSE(receiver->isConnected());
  EXPECT_FALSE(receiver->isReceiving());
  EXPECT_EQ(recorder->disconnects(), 1);
  seen = fake.snapshot();
  EXPECT_TRUE(seen.receivers[0].destroyed);
  EXPECT_EQ(seen.capturesWithMetadataRecord, 0);
  const auto messages = logs.messages();
  EXPECT_EQ(messages.front(), "[NDI Receiver] Connected to: HOST (Cam)");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[NDI Receiver] Disconnected"), 2);
}

TEST_F(NdiReceiverTest, ConnectFailuresCarryTheirCodesAndDisconnectWithoutAConnectionOnlyLogs) {
  auto withoutRuntime = QELNDIReceiver::create(
      "r", mainLoop, {.tables = [] { return nullptr; }, .clocks = nullptr, .videoConversion = {}});
  // A table source that answers null is the same as having no runtime, and connect stops there
  // with -1.
  EXPECT_EQ(withoutRuntime->connectToSource(source).error(),
            (BridgeError{"QELNDIReceiver", -1, "NDI runtime not loaded"}));
  auto receiver = makeReceiver();
  EXPECT_EQ(receiver->connectToSource(QELNDISource("refuse", std::nullopt)).error(),
            (BridgeError{"QELNDIReceiver", -2, "Failed to create NDI receiver"}));
  EXPECT_FALSE(receiver->isConnected());

  // Capturing starts only after the failed connects, so the single expected line can come only
  // from the disconnect.
  const test_support::LogCapture logs(ndiInputLogger());
  receiver->disconnect();
  mainLoop.runUntilIdle();
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[NDI Receiver] Disconnected"}));
  EXPECT_EQ(recorder->disconnects(), 0);
}

// Source rate and the distance of the first and second repeat from the one real frame. Both
// offsets count from that frame, not from the repeat before.
struct KeepaliveCase {
  std::int32_t rateN;
  std::int32_t rateD;
  std::int64_t firstOffset;  // ticks after the fresh frame
  std::int64_t secondOffset;
};

// A source that falls silent is repeated every 500 ms, stamped with the time
// since its last frame less one frame; a source slower than 2 frames a
// second gets the 1-tick floor.
TEST_F(NdiReceiverTest, ASilentSourceIsRepeatedEveryHalfSecondWithGrowingTimestamps) {
  // At 25 fps a frame is 400'000 ticks, so the repeats come at 5'000'000 - 400'000 = 4'600'000 and
  // 10'000'000 - 400'000 = 9'600'000. At 1 fps a frame is 10'000'000 ticks, which gives -5'000'000
  // and 0; both are raised to 1.
  const std::vector<KeepaliveCase> cases = {{25, 1, 4'600'000, 9'600'000}, {1, 1, 1, 1}};
  for (const auto& [rateN, rateD, firstOffset, secondOffset] : cases) {
    SCOPED_TRACE(rateN);
    // A new recorder for each case, so the counts start from zero again. It must come before
    // makeReceiver, which hands it to the receiver.
    recorder = std::make_shared<ReceiverRecorder>();
    auto receiver = makeReceiver();
    ASSERT_TRUE(receiver->connectToSource(source).has_value());
    const std::int64_t fresh = 36'615'000'000;
    pushPicture(fresh, rateN, rateD);
    ASSERT_TRUE(waitForVideo(1));

    // Checks the limit from both sides: at 499 ms no repeat is due, and 1 ms more reaches exactly
    // 500 ms. The real capture thread needs a few rounds in between to look at the moved clock.
    hostClock.advance(std::chrono::milliseconds(499));
    letCaptureRun();
    EXPECT_EQ(recorder->videoTimes().size(), 1u);
    hostClock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitForVideo(2));
    hostClock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(waitForVideo(3));

    const auto times = recorder->videoTimes();
    EXPECT_EQ(ticksBetween(times[0], times[1]), firstOffset);
    EXPECT_EQ(ticksBetween(times[0], times[2]), secondOffset);
    receiver.reset();
    // Past the disconnect's wait, a capture thread still inside the runtime is
    // let go and ends on its own: the next case's picture must not reach it.
    ASSERT_TRUE(pumpUntil(mainLoop, [&] {
      return std::ranges::all_of(fake.snapshot().receivers, [](const auto& r) { return r.destroyed; });
    }));
    // Repeats are made without taking further frames from the runtime, so the one pushed frame
    // must have been given back by now.
    EXPECT_EQ(fake.snapshot().framesOutstanding, 0);
  }
}

// An outage runs from the first error to the next good picture. Errors inside it are counted once,
// and the last picture must not be repeated while it lasts.
TEST_F(NdiReceiverTest, ErrorsAreReportedOncePerOutageAndStopKeepAlive) {
  const test_support::LogCapture logs(ndiInputLogger());
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  pushPicture(10'000'000);
  ASSERT_TRUE(waitForVideo(1));
  fake.pushEvent(platform::NDIFrameType::error);
  fake.pushEvent(platform::NDIFrameType::error);
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return fake.snapshot().scriptedLeft == 0; }));
  letCaptureRun();
  // No repeats while the connection is down, however long it stays down.
  hostClock.advance(std::chrono::seconds(2));
  letCaptureRun();
  mainLoop.runUntilIdle();
  EXPECT_EQ(recorder->errors().size(), 1u);
  EXPECT_EQ(recorder->videoTimes().size(), 1u);
  // An error does not undo the connection: the receiver stays connected and takes up the next
  // picture by itself.
  EXPECT_TRUE(receiver->isConnected());

  // The good picture ends the first outage, so the error after it is reported as a new one.
  pushPicture(20'000'000);
  fake.pushEvent(platform::NDIFrameType::error);
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return recorder->errors().size() == 2; }));
  EXPECT_EQ(recorder->errors().back(), (BridgeError{"QELNDIReceiver", -3, "NDI connection lost"}));
  const auto messages = logs.messages();
  // Three error events were pushed but only two outages took place, and the log follows the
  // outages.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[NDI Receiver] Connection error"), 2);
}

TEST_F(NdiReceiverTest, RejectedPicturesAreFreedAndEndKeepAlive) {
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  pushPicture(10'000'000);
  ASSERT_TRUE(waitForVideo(1));
  // One frame later at 25 fps (400'000 ticks), in a format takeUYVY refuses.
  pushPicture(10'400'000, 25, 1, platform::kNDIFourCCRGBA);
  // Two frees mean that the refused picture went back to the runtime as well as the accepted one.
  // Nothing is delivered for it, so the free count is the sign that it was handled.
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return fake.snapshot().videoFrees == 2; }));
  // A full second would be time for two repeats if the first picture were still being kept alive.
  hostClock.advance(std::chrono::seconds(1));
  letCaptureRun();
  EXPECT_EQ(recorder->videoTimes().size(), 1u);
  EXPECT_EQ(fake.snapshot().framesOutstanding, 0);
}

// Without an injected conversion the receiver uses the picture converter: a
// runtime UYVY frame arrives as a '2vuy' buffer with its size, rate and
// timecode.
TEST_F(NdiReceiverTest, ARuntimePictureGoesThroughThePictureConverter) {
  auto receiver =
      QELNDIReceiver::create("QEL NDI Receiver", mainLoop, {.tables = {}, .clocks = &hostClock, .videoConversion = {}});
  std::mutex mutex;
  std::shared_ptr<const NDIReceiverVideoFrame> delivered;
  class Keep final : public QELNDIReceiverDelegate {
   public:
    Keep(std::mutex& mutex, std::shared_ptr<const NDIReceiverVideoFrame>& into) : mutex_(mutex), into_(into) {}
    void ndiReceiverDidReceiveVideoFrame(QELNDIReceiver&, std::shared_ptr<const NDIReceiverVideoFrame> f) override {
      const std::lock_guard lock(mutex_);
      // Keeps the first picture only, so a later delivery cannot replace the one under test.
      if (!into_) into_ = std::move(f);
    }
    void ndiReceiverDidReceiveAudioFrame(QELNDIReceiver&, std::shared_ptr<const QELNDIAudioFrame>) override {}
    void ndiReceiverDidEncounterError(QELNDIReceiver&, const BridgeError&) override {}
    void ndiReceiverDidConnect(QELNDIReceiver&) override {}
    void ndiReceiverDidDisconnect(QELNDIReceiver&) override {}

   private:
    std::mutex& mutex_;
    std::shared_ptr<const NDIReceiverVideoFrame>& into_;
  };
  const auto keep = std::make_shared<Keep>(mutex, delivered);
  receiver->setDelegate(keep);
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  platform::NDIVideoFrameV2 frame;
  frame.width = 320;
  frame.height = 180;
  frame.fourCC = platform::kNDIFourCCUYVY;
  frame.frameRateNumerator = 25;
  frame.frameRateDenominator = 1;
  // Timecode and timestamp differ so that mixing them up would show. The timecode is 3661.5 s, or
  // 1 h 1 min 1 s and 12.5 frames at 25 fps, cut to frame 12 in the text; the timestamp of 1 s
  // becomes the media time.
  frame.timecode = 36'615'000'000;
  frame.timestamp = 10'000'000;
  frame.data = pixels.data();
  frame.lineStrideInBytes = 640;
  fake.pushVideo(frame, pixels.size());
  ASSERT_TRUE(pumpUntil(mainLoop, [&] {
    const std::lock_guard lock(mutex);
    return delivered != nullptr;
  }));
  // Disconnects before taking the mutex, so a callback that still wants the lock is not held up
  // while disconnect waits for the capture thread.
  receiver->disconnect();
  const std::lock_guard lock(mutex);
  ASSERT_NE(delivered->pixelBuffer, nullptr);
  EXPECT_EQ(delivered->pixelBuffer->pixelFormat(), platform::kCVPixelFormatType_422YpCbCr8);
  EXPECT_EQ(delivered->width, 320);
  EXPECT_EQ(delivered->timecode, std::optional<std::string>("01:01:01:12"));
  EXPECT_EQ(delivered->timestamp, platform::MediaTime(10'000'000, kTicksPerSecond));
}

// One audio block layout and whether the conversion should take it.
struct AudioCase {
  const char* what;
  std::int32_t channels;
  std::int32_t samples;
  std::int32_t strideBytes;  // 0: tightly packed
  bool taken;
};

TEST_F(NdiReceiverTest, AudioIsInterleavedByTheStrideRuleAndOversizedBlocksAreRefused) {
  // At 48 kHz, 10 s are 480'000 samples, so 480'001 is the first count over the limit. With stride
  // 0 a plane is as long as its samples: 1024 * 4 = 4096 bytes.
  const std::vector<AudioCase> cases = {
      {"two channels, stride 0 reads 4096-byte planes", 2, 1024, 0, true},
      {"padded planes", 3, 5, 64, true},
      {"no channels", 0, 16, 0, false},
      {"no samples", 2, 0, 0, false},
      {"more than 10 s", 1, 480'001, 0, false},
      {"too many channels", 257, 4, 0, false},
  };
  for (const auto& [what, channels, samples, strideBytes, taken] : cases) {
    SCOPED_TRACE(what);
    // Distance between channel starts, in floats. For the padded case 64 / 4 = 16, of which 5 are
    // samples and 11 are padding.
    const std::size_t plane = strideBytes != 0 ? std::size_t(strideBytes) / 4 : std::size_t(samples);
    // Padding keeps the value -1, which no sample has, so reading it breaks the comparison. At
    // least one float is allocated, so the cases with no samples or channels still have storage
    // and are refused for their counts.
    std::vector<float> planar(std::max<std::size_t>(1, plane * std::size_t(std::max(channels, 1))), -1.0f);
    for (int c = 0; c < channels; ++c) {
      for (int k = 0; k < samples && plane * std::size_t(c) + std::size_t(k) < planar.size(); ++k) {
        // The value names its own place: channel 1, sample 3 is 10003. The accepted cases have at
        // most 1024 samples, so no two channels share a value.
        planar[plane * std::size_t(c) + std::size_t(k)] = float(c * 10000 + k);
      }
    }
    platform::NDIAudioFrameV2 record;
    record.sampleRate = 48000;
    record.channels = channels;
    record.samples = samples;
    record.data = planar.data();
    record.channelStrideInBytes = strideBytes;
    record.timestamp = 0;  // none: the host clock's time
    const auto block = QELNDIReceiver::convertAudioFrame(record, hostClock);
    ASSERT_EQ(block != nullptr, taken);
    if (!block) continue;
    EXPECT_EQ(block->channelCount(), channels);
    EXPECT_EQ(block->sampleCount(), samples);
    EXPECT_EQ(block->timestamp().seconds(), 1000.0);
    bool interleaved = true;
    for (int k = 0; k < samples; ++k) {
      // Interleaved order puts all channels of one sample side by side. With 3 channels, sample 4
      // of channel 2 sits at 4 * 3 + 2 = 14 and must be 20004.
      for (int c = 0; c < channels; ++c)
        interleaved &= block->interleavedSamples()[k * channels + c] == float(c * 10000 + k);
    }
    EXPECT_TRUE(interleaved);
  }
}

TEST_F(NdiReceiverTest, AudioFromTheRuntimeIsDeliveredWithItsTimeAndFreed) {
  auto receiver = makeReceiver();
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  std::vector<float> planar(2 * 480);
  // Each float holds its own index, so channel 1, which starts after 480 samples, begins with 480.
  for (std::size_t i = 0; i < planar.size(); ++i) planar[i] = float(i);
  platform::NDIAudioFrameV2 record;
  record.sampleRate = 44100;
  record.channels = 2;
  record.samples = 480;
  record.data = planar.data();
  record.channelStrideInBytes = 0;
  // A timestamp other than zero is used as it stands, here 2.5 s, instead of the host clock's
  // time.
  record.timestamp = 25'000'000;
  fake.pushAudio(record, planar.size() * sizeof(float));
  ASSERT_TRUE(pumpUntil(mainLoop, [&] { return recorder->audio().size() == 1; }));
  const auto block = recorder->audio()[0];
  EXPECT_EQ(block->sampleRate(), 44100);
  EXPECT_EQ(block->timestamp(), platform::MediaTime(25'000'000, kTicksPerSecond));
  EXPECT_EQ(block->interleavedSamples()[1], 480.0f);  // channel 1's first sample
  EXPECT_EQ(fake.snapshot().audioFrees, 1);
  EXPECT_EQ(fake.snapshot().framesOutstanding, 0);
}

// The capture thread is inside a runtime call that outlasts disconnect's
// 500 ms wait: the instance must not be destroyed under it (the stand-in
// touches it when the call resumes), so the thread destroys it on leaving;
// and the clock it was lent may be gone by then (it is destroyed here right
// after the disconnect, as a test's or a component's clock may be), so the
// thread must not read it when the call comes back.
TEST_F(NdiReceiverTest, DisconnectDuringASlowCaptureLeavesTheInstanceToTheCaptureThread) {
  // Owned by the test rather than the fixture, so it can be destroyed while the capture call is
  // still running.
  auto lentClock = std::make_unique<platform::ManualClocks>();
  auto receiver = makeReceiver(lentClock.get());
  ASSERT_TRUE(receiver->connectToSource(source).has_value());
  pushPicture(10'000'000);
  ASSERT_TRUE(waitForVideo(1));  // keep-alive reads the clock after every call from here on
  // Much longer than disconnect's 500 ms wait. With the 100 ms sleep below, about 1400 ms of the
  // call are left when disconnect starts.
  fake.setCaptureDelayMs(1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the next capture call has begun
  const auto start = std::chrono::steady_clock::now();
  receiver->disconnect();
  const double seconds = secondsSince(start);
  // The lower bound shows that disconnect did wait for the thread, the upper one that it gave up
  // before the slow call could end.
  EXPECT_GE(seconds, 0.45);
  EXPECT_LT(seconds, 1.2);
  EXPECT_FALSE(receiver->isConnected());
  EXPECT_FALSE(fake.snapshot().receivers.at(0).destroyed);
  lentClock.reset();
  receiver.reset();
  // The destroy can only come once the slow call returns, about 0.9 s after disconnect gave up,
  // well inside the 5 s limit.
  EXPECT_TRUE(pumpUntil(mainLoop, [&] { return fake.snapshot().receivers.at(0).destroyed; }));
}

}  // namespace
}  // namespace qel::capture
