// The DeckLink input bridge on the simulated card: opening and its refusals,
// following a detected signal, giving up after failed restarts, the input's
// queries, and releasing a bridge whose capture is still open.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "capture/decklink/cpu_converter_backend.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "decklink_input_fixture.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace input_device_test {

using namespace input_fixture;

// Drives the bridge through its public calls while the simulated card plays the hardware, then
// checks three views of the outcome: the card's input state, its journal of calls, and what the
// delegate received. The shared base fixture supplies the card, the delegate and a way to make
// bridges; openBridge adds a CPU converter and starts capture. Signal changes are handled on
// another thread, so tests wait on the delegate before reading results. For the release test, a
// device wrapper passes calls to the real simulated device but substitutes an input that records
// the name of the thread calling StopStreams.
std::string currentThreadName() {
  // Linux limits a thread name to 15 characters and a terminator, so 16 bytes hold any name,
  // including the 14 characters of "decklink.input".
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The card's input, noting the thread each StopStreams comes from.
class ThreadNotingInput final : public dl::Input {
 public:
  explicit ThreadNotingInput(std::shared_ptr<dl::Input> input) : input_(std::move(input)) {}
  dl::DeckLinkResult DoesSupportVideoMode(std::int64_t connection, std::int64_t mode, std::uint32_t format,
                                          std::uint32_t conversion, std::uint32_t flags, std::int64_t& actual,
                                          bool& supported) override {
    return input_->DoesSupportVideoMode(connection, mode, format, conversion, flags, actual, supported);
  }
  dl::DeckLinkResult GetDisplayModeIterator(std::shared_ptr<dl::DisplayModeIterator>& iterator) override {
    return input_->GetDisplayModeIterator(iterator);
  }
  dl::DeckLinkResult SetCallback(std::shared_ptr<dl::InputSink> sink) override { return input_->SetCallback(sink); }
  dl::DeckLinkResult SetScreenPreviewCallback(std::shared_ptr<dl::ScreenPreviewSink> sink) override {
    return input_->SetScreenPreviewCallback(sink);
  }
  dl::DeckLinkResult EnableVideoInput(std::int64_t mode, std::uint32_t format, std::uint32_t flags) override {
    return input_->EnableVideoInput(mode, format, flags);
  }
  dl::DeckLinkResult DisableVideoInput() override { return input_->DisableVideoInput(); }
  dl::DeckLinkResult EnableAudioInput(std::uint32_t rate, std::uint32_t type, std::uint32_t channels) override {
    return input_->EnableAudioInput(rate, type, channels);
  }
  dl::DeckLinkResult DisableAudioInput() override { return input_->DisableAudioInput(); }
  dl::DeckLinkResult StartStreams() override { return input_->StartStreams(); }
  dl::DeckLinkResult StopStreams() override {
    // The call can come from the control queue while the test thread reads the list, so both sides
    // take this lock. The name is recorded before forwarding and is kept whatever the real call
    // returns.
    std::lock_guard hold(lock);
    stoppedOn.push_back(currentThreadName());
    return input_->StopStreams();
  }

  std::mutex lock;
  std::vector<std::string> stoppedOn;

 private:
  std::shared_ptr<dl::Input> input_;
};

// A card whose input notes its threads.
class ThreadNotingDevice final : public dl::Device {
 public:
  // Members are initialised in declaration order, so device_ must stay declared above input: the
  // input is built by querying device_, and the parameter has already been moved from by then.
  explicit ThreadNotingDevice(std::shared_ptr<dl::Device> device)
      : device_(std::move(device)), input(std::make_shared<ThreadNotingInput>(device_->QueryInput())) {}
  // Forwarding the identity makes the wrapper compare equal to the card's own device wherever
  // identities are compared.
  const void* identity() const noexcept override { return device_->identity(); }
  dl::DeckLinkResult GetDisplayName(std::string& name) override { return device_->GetDisplayName(name); }
  dl::DeckLinkResult GetModelName(std::string& name) override { return device_->GetModelName(name); }
  std::shared_ptr<dl::ProfileAttributes> QueryProfileAttributes() override { return device_->QueryProfileAttributes(); }
  std::shared_ptr<dl::LegacyAttributes> QueryLegacyAttributes() override { return device_->QueryLegacyAttributes(); }
  std::shared_ptr<dl::Configuration> QueryConfiguration() override { return device_->QueryConfiguration(); }
  std::shared_ptr<dl::Output> QueryOutput() override { return device_->QueryOutput(); }
  bool HasInput() override { return true; }
  // Returns the same recording input on every query, so stops made by successive bridges collect
  // in one list that the test can read.
  std::shared_ptr<dl::Input> QueryInput() override { return input; }
  std::shared_ptr<dl::HDMIInputEDID> QueryHDMIInputEDID() override { return device_->QueryHDMIInputEDID(); }
  std::shared_ptr<dl::Status> QueryStatus() override { return device_->QueryStatus(); }

 private:
  std::shared_ptr<dl::Device> device_;

 public:
  std::shared_ptr<ThreadNotingInput> input;
};

// Matches a whole log line exactly, so a line that merely contains the text does not count.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

class QELDeckLinkInputDeviceTest : public DeckLinkInputTest {
 protected:
  // Starts capture with a delegate already set, so nothing delivered from the first frame on is
  // missed. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value.
  std::shared_ptr<QELDeckLinkInputDevice> openBridge(std::int64_t mode = kMode1080p25) {
    QELDeckLinkInputEnvironment environment;
    environment.gpuConverter = [this] { return cpu_.get(); };
    auto bridge = makeBridge(std::move(environment));
    bridge->setDelegate(delegate);
    EXPECT_TRUE(bridge->startCapture(mode, dl::kPixelFormat10BitYUV, true, true, true, 48000, 16));
    return bridge;
  }

  // The callback given to the bridge reads this pointer when called, so the converter must stay
  // alive as long as a bridge may convert.
  std::unique_ptr<QELGpuConverter> cpu_ = QELGpuConverter::create(std::make_unique<CpuConverterBackend>(2));
};

TEST_F(QELDeckLinkInputDeviceTest, OpensOnceAndRefusesWhatTheInputCannotTake) {
  auto bridge = openBridge();
  // The second start must fail without disturbing the first, which is why the state and a frame
  // delivery are checked after it.
  const auto again = bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (BridgeError{"QELDeckLink", 1, "Capture already running"}));
  EXPECT_TRUE(bridge->isCapturing());
  EXPECT_TRUE(card->inputState(kCaptureCard).streaming);
  EXPECT_TRUE(card->deliverInput(kCaptureCard, inputFrame(), dl::SimulatedAudioPacket{{}, 0, {}}));
  bridge->stopCapture();
  EXPECT_FALSE(bridge->isCapturing());
  const auto state = card->inputState(kCaptureCard);
  // Joining the four flags with "or" requires every one to be off: stopping has to remove the
  // callback as well as the streams and both inputs.
  EXPECT_FALSE(state.streaming || state.videoEnabled || state.audioEnabled || state.hasSink);

  // Clearing the journal drops the successful open, so the count below covers the refused attempts
  // alone.
  card->clearJournal();
  // Two 12-bit RGB formats in a valid mode, then a mode that does not exist with a valid format,
  // so each half of the request is refused on its own.
  const struct {
    std::int64_t mode;
    std::uint32_t format;
  } refused[] = {{kMode1080p25, dl::kPixelFormat12BitRGB},
                 {kMode1080p25, dl::fourCC("R12L")},
                 {dl::fourCC("none"), dl::kPixelFormat10BitYUV}};
  for (const auto& c : refused) {
    const auto opened = bridge->startCapture(c.mode, c.format, true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, 12);
    EXPECT_EQ(opened.error().description,
              "Requested capture mode/format is unsupported; 12-bit preservation is not enabled");
  }
  // The refusal comes before the card is touched: neither the video input nor the callback was
  // set.
  EXPECT_EQ(callsNamed("EnableVideoInput") + callsNamed("SetCallback"), 0);

  // The same bridge opens again after a stop and three refusals, so none of them leaves it stuck.
  EXPECT_TRUE(bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true));
  EXPECT_TRUE(card->inputState(kCaptureCard).streaming);
}

TEST_F(QELDeckLinkInputDeviceTest, AFailedOpenSaysWhichStepFailedAndLeavesNothingEnabled) {
  // The steps are listed in the order they run, so a later failure has more to undo: when
  // StartStreams fails, video and audio are already enabled.
  const struct {
    const char* call;
    std::int64_t code;
    const char* text;
  } cases[] = {{"EnableVideoInput", 2, "Failed to enable video input"},
               {"EnableAudioInput", 3, "Failed to enable audio input"},
               {"StartStreams", 4, "Failed to start streams"}};
  // One bridge serves all the cases, so each case after the first also shows that a failed open
  // can be followed by another.
  auto bridge = makeBridge();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A new capture for each case keeps the access-denied line of the first from being found in
    // the later ones.
    const test_support::LogCapture log(deckLinkInputLogger());
    card->injectFailure(c.call, static_cast<dl::DeckLinkResult>(0x80000009u));
    const auto opened = bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true, true, 48000, 2);
    // The failure is removed before any assertion can end the test or the next case begins, so
    // just one step fails at a time.
    card->clearFailures();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), (BridgeError{"QELDeckLink", c.code, c.text}));
    const auto state = card->inputState(kCaptureCard);
    EXPECT_FALSE(state.streaming || state.videoEnabled || state.audioEnabled || state.hasSink);
    // All three steps fail with the same result code, but the hint about a device in use is
    // expected only when enabling video fails.
    EXPECT_EQ(contains(log.messages(), "   Error: E_ACCESSDENIED - Access denied (device already in use?)"),
              c.code == 2);
  }
  EXPECT_TRUE(bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true));
}

TEST_F(QELDeckLinkInputDeviceTest, FollowsTheDetectedSignal) {
  auto bridge = openBridge();
  // Zero means that no signal has been detected yet; opening a 10-bit capture does not set it.
  EXPECT_EQ(bridge->nativeSignalBitDepth(), 0);
  card->clearJournal();

  // 12-bit Y'CbCr is not followed (had it been, it would have run first);
  // the running mode and format are told, not restarted.
  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged, kMode2160p50,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput12BitDepth);
  card->changeInputFormat(kCaptureCard, dl::kVideoInputColorspaceChanged, kMode1080p25,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput10BitDepth);
  // The change is handled on another thread, so the test waits for the delegate before it looks at
  // the journal.
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->formatChanges.size() == 1; }));
  EXPECT_EQ(delegate->read([&] { return delegate->formatChanges.back().name; }), "1080p25");
  // The detected mode and format match the running ones, so the delegate is told but the streams
  // are not stopped.
  EXPECT_EQ(callsNamed("StopStreams"), 0);
  EXPECT_EQ(bridge->nativeSignalBitDepth(), 10);

  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged | dl::kVideoInputColorspaceChanged,
                          kMode2160p50, dl::kDetectedVideoInputRGB444 | dl::kDetectedVideoInput12BitDepth);
  ASSERT_TRUE(delegate->waitFor([&] { return delegate->formatChanges.size() == 2; }));
  EXPECT_EQ(delegate->read([&] { return delegate->formatChanges.back().name; }), "2160p50");
  const auto state = card->inputState(kCaptureCard);
  EXPECT_EQ(state.displayMode, kMode2160p50);
  // A 12-bit RGB signal is captured as 10-bit RGB, in keeping with the refusal of 12-bit formats
  // at opening.
  EXPECT_EQ(state.pixelFormat, dl::kPixelFormat10BitRGB);
  EXPECT_TRUE(state.streaming);
  // Counted since the journal was cleared after opening, so this is the restart's own call. The
  // restart enables the new mode without first disabling the input.
  EXPECT_EQ(callsNamed("EnableVideoInput"), 1);
  EXPECT_EQ(callsNamed("DisableVideoInput"), 0);
  // Reports the depth of the signal, 12, and not that of the 10-bit capture format.
  EXPECT_EQ(bridge->nativeSignalBitDepth(), 12);

  auto frame = inputFrame(dl::kPixelFormat10BitRGB);
  // The buffer is sized from the frame's own row length and height, so the conversion has a full
  // frame of zeros to read.
  frame.bytes.assign(static_cast<std::size_t>(frame.rowBytes * frame.height), 0);
  ASSERT_TRUE(card->deliverInput(kCaptureCard, frame));
  // No wait is needed here: the frame has reached the delegate by the time deliverInput returns.
  const auto delivered = delegate->read([&] { return delegate->frames.back(); });
  ASSERT_TRUE(delivered->pixelBuffer());
  EXPECT_EQ(delivered->pixelBuffer()->pixelFormat(), platform::kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange);
  EXPECT_EQ(delivered->rawPixelFormat(), dl::kPixelFormat10BitRGB);
}

TEST_F(QELDeckLinkInputDeviceTest, ThreeFailedRestartsCloseCaptureAndReportOneError) {
  auto bridge = openBridge();
  // The failure is set after the capture has opened, so it affects only the restarts, and it stays
  // in force for each of them.
  card->injectFailure("StartStreams", dl::kResultFail);
  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged, kMode2160p50,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput10BitDepth);
  ASSERT_TRUE(delegate->waitFor([&] { return !delegate->errors.empty(); }));
  // Checked without a further wait, which requires the bridge to close capture before it reports
  // the error.
  EXPECT_FALSE(bridge->isCapturing());
  const auto state = card->inputState(kCaptureCard);
  EXPECT_FALSE(state.streaming || state.videoEnabled || state.audioEnabled || state.hasSink);
  // One call from the successful open and three from the failed restarts.
  EXPECT_EQ(callsNamed("StartStreams"), 4);
  const auto errors = delegate->read([&] { return delegate->errors; });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].description, "Could not restart Blackmagic capture at 2160p50 (HRESULT 0x80004005).");
  // The mode that could not be started must not be announced as a format change.
  EXPECT_TRUE(delegate->read([&] { return delegate->formatChanges.empty(); }));
}

TEST_F(QELDeckLinkInputDeviceTest, AnswersQuestionsAboutTheInput) {
  const test_support::LogCapture log(deckLinkInputLogger());
  auto bridge = makeBridge();
  // The EDID is written when the bridge is made, before any capture starts, so the log and the
  // card show it straight away.
  EXPECT_TRUE(contains(log.messages(), "[QELDeckLinkInput] HDMI EDID configured for SDR/HDR support"));
  EXPECT_EQ(card->inputState(kCaptureCard).edid.at(dl::item::kHDMIInputEDIDDynamicRange), 0x60000000);
  EXPECT_EQ(bridge->maximumAudioChannels(), 16);
  EXPECT_TRUE(bridge->isVideoInputSignalLocked());
  EXPECT_EQ(bridge->currentVideoInputConnection(), 1);
  EXPECT_TRUE(bridge->setVideoInputConnection(2));
  // Read back through the bridge after the write, so the setting has to have taken effect and not
  // merely been accepted.
  EXPECT_EQ(bridge->currentVideoInputConnection(), 2);
  EXPECT_TRUE(contains(log.messages(), "[QELDeckLink] Verified connection is now: 0x2"));
  const auto modes = bridge->getSupportedDisplayModes();
  ASSERT_EQ(modes.size(), 4u);
  EXPECT_EQ(modes[0].name, "1080i50");
  EXPECT_FALSE(modes[0].isProgressive);

  // The EDID only affects what a source is told, so failing to write it costs a log line and the
  // bridge is still made.
  card->injectFailure("WriteToEDID", dl::kResultFail);
  EXPECT_TRUE(makeBridge());
  EXPECT_TRUE(
      contains(log.messages(), "[QELDeckLinkInput] HDMI HDR EDID configuration failed; no HDR handshake guarantee"));
}

TEST_F(QELDeckLinkInputDeviceTest, DeliversFramesAndAudioAsTheCardHandsThemOver) {
  auto bridge = openBridge();
  // Samples are interleaved: 1600 sample frames of 16 channels make 25600 values, and the
  // delegate's count below is 1600, not the total.
  const std::vector<std::int32_t> samples(1600 * 16, 7);
  ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame(), dl::SimulatedAudioPacket{samples, 1600, {}}));
  const auto frames = delegate->read([&] { return delegate->frames; });
  ASSERT_EQ(frames.size(), 1u);
  // A 10-bit Y'CbCr frame is handed on as a wrapper around the captured one, whereas an RGB frame
  // arrives converted.
  EXPECT_TRUE(frames[0]->getInternalFramePointer());
  EXPECT_EQ(frames[0]->rawPixelFormat(), dl::kPixelFormat10BitYUV);
  const auto audio = delegate->read([&] { return delegate->audio; });
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].frames, 1600u);
  EXPECT_EQ(audio[0].sampleRate, 48000);
  EXPECT_EQ(audio[0].channels, 16);

  // Without a delegate nothing is wrapped or delivered.
  bridge->setDelegate({});
  // The card still finds its callback and accepts the delivery, because clearing the delegate does
  // not stop capture.
  ASSERT_TRUE(card->deliverInput(kCaptureCard, inputFrame(), dl::SimulatedAudioPacket{samples, 1600, {}}));
  // The total of two is the one frame and one audio packet from before the delegate was removed.
  EXPECT_EQ(delegate->read([&] { return delegate->frames.size() + delegate->audio.size(); }), 2u);
}

TEST_F(QELDeckLinkInputDeviceTest, ReleasingABridgeWithCaptureOpenClosesItOnTheControlQueue) {
  auto device = std::make_shared<ThreadNotingDevice>(card->device(kCaptureCard));
  // Builds the bridge directly so that it uses the wrapped device. Both bridges share that device,
  // so their stops end up in the same list.
  auto open = [&] {
    auto bridge = QELDeckLinkInputDevice::create(QELDeckLinkDevice(device), {card, nullptr, {}});
    bridge->setDelegate(delegate);
    EXPECT_TRUE(bridge->startCapture(kMode1080p25, dl::kPixelFormat10BitYUV, true));
    return bridge;
  };
  auto bridge = open();
  // This releases the last owner on the test's thread, and the state is read at once, so the
  // release must not return until capture is closed.
  bridge.reset();
  auto state = card->inputState(kCaptureCard);
  EXPECT_FALSE(state.streaming || state.videoEnabled || state.hasSink);

  // The last owner lets go inside a delegate call on the control queue.
  auto owner = std::make_shared<std::shared_ptr<QELDeckLinkInputDevice>>(open());
  delegate->onFormatChange = [owner](QELDeckLinkInputDevice&) { owner->reset(); };
  card->changeInputFormat(kCaptureCard, dl::kVideoInputDisplayModeChanged, kMode2160p50,
                          dl::kDetectedVideoInputYCbCr422 | dl::kDetectedVideoInput10BitDepth);
  ASSERT_TRUE(delegate->waitFor([&] { return !delegate->formatChanges.empty(); }));
  // The close follows the delegate call on another thread and signals nothing to the test, so this
  // polls for at most 500 * 10 ms, or 5 seconds. It watches only the sink, so streaming and video
  // must be off by the time the sink is gone.
  for (int i = 0; i < 500 && card->inputState(kCaptureCard).hasSink; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  state = card->inputState(kCaptureCard);
  EXPECT_FALSE(state.streaming || state.videoEnabled || state.hasSink);
  std::lock_guard hold(device->input->lock);
  // The two closes and the restart between them.
  EXPECT_EQ(device->input->stoppedOn, (std::vector<std::string>(3, "decklink.input")));
}

}  // namespace input_device_test
}  // namespace qel::capture
