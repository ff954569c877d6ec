// The port's capture side as the input code relies on it, on the simulator
// in process and through the port library loaded at run time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::platform::decklink {
namespace {

constexpr std::int64_t kMode1080p25 = fourCC("Hp25");
constexpr std::int64_t kMode720p50 = fourCC("hp50");
constexpr std::int64_t kSDI = 1, kHDMI = 2;

SimulatedDeviceDescription inputCard() {
  SimulatedDeviceDescription card;
  card.displayName = "Sim Capture";
  card.hasOutput = false;
  card.hasInput = true;
  card.hasHDMIInputEDID = true;
  card.maximumAudioChannels = 8;
  card.modes = {{kMode1080p25, "1080p25", 1920, 1080, 1000, 25000, kFieldDominanceProgressive},
                {kMode720p50, "720p50", 1280, 720, 1000, 50000, kFieldDominanceProgressive}};
  // 10-bit RGB only over SDI.
  card.inputSupports = [](std::int64_t connection, std::int64_t, std::uint32_t format, std::uint32_t) {
    return format != kPixelFormat10BitRGB || connection != kHDMI;
  };
  return card;
}

struct CaptureRecorder final : InputSink {
  struct Change {
    std::uint32_t events;
    std::int64_t mode;
    std::int64_t width;
    std::uint32_t flags;
  };
  std::vector<std::shared_ptr<VideoInputFrame>> frames;
  std::vector<std::shared_ptr<AudioInputPacket>> packets;
  std::vector<Change> changes;
  DeckLinkResult VideoInputFrameArrived(std::shared_ptr<VideoInputFrame> frame,
                                        std::shared_ptr<AudioInputPacket> audio) noexcept override {
    frames.push_back(std::move(frame));
    packets.push_back(std::move(audio));
    return kResultOk;
  }
  DeckLinkResult VideoInputFormatChanged(std::uint32_t events, std::shared_ptr<DisplayMode> mode,
                                         std::uint32_t flags) noexcept override {
    changes.push_back({events, mode->GetDisplayMode(), mode->GetWidth(), flags});
    return kResultOk;
  }
};

enum class CaptureRoute { inProcess, portLibrary };

class SimulatedInput : public ::testing::TestWithParam<CaptureRoute> {
 protected:
  void SetUp() override {
    if (GetParam() == CaptureRoute::inProcess) {
      auto simulator = std::make_shared<SimulatedDeckLink>();
      api_ = simulator;
      simulator_ = simulator.get();
    } else {
      api_ = DeckLinkRuntime::loadPortLibrary(QEL_FAKE_DECKLINK);
      ASSERT_TRUE(api_);
      simulator_ = static_cast<SimulatedDeckLink*>(api_.get());
    }
    simulator_->addDevice(inputCard());
    device_ = simulator_->device(0);
    input_ = device_->QueryInput();
    ASSERT_TRUE(input_);
  }

  std::shared_ptr<Api> api_;
  SimulatedDeckLink* simulator_ = nullptr;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Input> input_;
  std::shared_ptr<CaptureRecorder> sink_ = std::make_shared<CaptureRecorder>();
};

TEST_P(SimulatedInput, CapturesFramesAndAudioOnlyWhileItsStreamsRun) {
  std::int64_t actual = 0;
  bool supported = true;
  ASSERT_EQ(input_->DoesSupportVideoMode(kHDMI, kMode1080p25, kPixelFormat10BitRGB, 0, 0, actual, supported),
            kResultOk);
  EXPECT_FALSE(supported);
  ASSERT_EQ(input_->DoesSupportVideoMode(kSDI, kMode1080p25, kPixelFormat10BitRGB, 0, 0, actual, supported), kResultOk);
  EXPECT_TRUE(supported);
  EXPECT_EQ(actual, kMode1080p25);
  EXPECT_EQ(input_->EnableVideoInput(fourCC("none"), kPixelFormat8BitYUV, 0), kResultInvalidArgument);
  EXPECT_EQ(input_->EnableAudioInput(48000, kAudioSampleType32BitInteger, 9), kResultInvalidArgument);

  ASSERT_EQ(input_->SetCallback(sink_), kResultOk);
  ASSERT_EQ(input_->EnableVideoInput(kMode1080p25, kPixelFormat10BitYUV, kVideoInputEnableFormatDetection), kResultOk);
  ASSERT_EQ(input_->EnableAudioInput(48000, kAudioSampleType32BitInteger, 2), kResultOk);
  EXPECT_FALSE(simulator_->deliverInput(0, SimulatedInputFrame{}));
  ASSERT_EQ(input_->StartStreams(), kResultOk);

  SimulatedInputFrame frame;
  frame.pixelFormat = kPixelFormat10BitYUV;
  frame.streamTime = SimulatedTime{3, 25};
  frame.frameDuration = 1;
  frame.intItems = {{item::kColorspace, kColorspaceRec709}};
  frame.floatItems = {{item::kMaxDisplayMasteringLuminance, 1000.0}};
  frame.timecodes = {{kTimecodeRP188LTC, {"01:00:00:00", kTimecodeFlagDropFrame, false}}};
  ASSERT_TRUE(simulator_->deliverInput(0, frame, SimulatedAudioPacket{{1, -1, 2, -2}, 2, SimulatedTime{960, 48000}}));

  ASSERT_EQ(sink_->frames.size(), 1u);
  auto& captured = *sink_->frames[0];
  EXPECT_EQ(captured.GetRowBytes(), 896);  // 'v210' at 320 pixels: seven 128-byte blocks
  EXPECT_EQ(captured.GetBufferSize(), 896u * 180);
  std::int64_t time = 0, duration = 0;
  ASSERT_EQ(captured.GetStreamTime(time, duration, 1'000'000'000), kResultOk);
  EXPECT_EQ(time, 120'000'000);
  EXPECT_EQ(duration, 40'000'000);
  auto metadata = captured.QueryMetadataExtensions();
  std::int64_t colorspace = 0;
  double peak = 0;
  ASSERT_EQ(metadata->GetInt(item::kColorspace, colorspace), kResultOk);
  EXPECT_EQ(colorspace, kColorspaceRec709);
  EXPECT_EQ(metadata->GetFloat(item::kMaxDisplayMasteringLuminance, peak), kResultOk);
  EXPECT_NE(metadata->GetFloat(item::kMinDisplayMasteringLuminance, peak), kResultOk);
  std::shared_ptr<Timecode> timecode;
  EXPECT_NE(captured.GetTimecode(kTimecodeVITC, timecode), kResultOk);
  ASSERT_EQ(captured.GetTimecode(kTimecodeRP188LTC, timecode), kResultOk);
  std::string text;
  ASSERT_EQ(timecode->GetString(text), kResultOk);
  EXPECT_EQ(text, "01:00:00:00");
  EXPECT_EQ(timecode->GetFlags(), kTimecodeFlagDropFrame);

  ASSERT_TRUE(sink_->packets[0]);
  EXPECT_EQ(sink_->packets[0]->GetSampleFrameCount(), 2);
  void* samples = nullptr;
  ASSERT_EQ(sink_->packets[0]->GetBytes(samples), kResultOk);
  EXPECT_EQ(static_cast<const std::int32_t*>(samples)[3], -2);
  std::int64_t packetTime = 0;
  ASSERT_EQ(sink_->packets[0]->GetPacketTime(packetTime, 48000), kResultOk);
  EXPECT_EQ(packetTime, 960);

  const auto state = simulator_->inputState(0);
  EXPECT_TRUE(state.streaming);
  EXPECT_EQ(state.videoFlags, kVideoInputEnableFormatDetection);
  EXPECT_EQ(state.audioChannels, 2u);
  ASSERT_EQ(input_->StopStreams(), kResultOk);
  EXPECT_FALSE(simulator_->deliverInput(0, frame));
  EXPECT_EQ(sink_->frames.size(), 1u);
}

TEST_P(SimulatedInput, FormatChangesReachTheSinkAndTheStatusAndTheEdidIsWritten) {
  ASSERT_EQ(input_->SetCallback(sink_), kResultOk);
  EXPECT_FALSE(simulator_->changeInputFormat(0, kVideoInputDisplayModeChanged, fourCC("none"), 0));
  ASSERT_TRUE(simulator_->changeInputFormat(0, kVideoInputDisplayModeChanged | kVideoInputColorspaceChanged,
                                            kMode720p50, kDetectedVideoInputRGB444 | kDetectedVideoInput10BitDepth));
  ASSERT_EQ(sink_->changes.size(), 1u);
  EXPECT_EQ(sink_->changes[0].mode, kMode720p50);
  EXPECT_EQ(sink_->changes[0].width, 1280);
  EXPECT_EQ(sink_->changes[0].events, kVideoInputDisplayModeChanged | kVideoInputColorspaceChanged);

  auto status = device_->QueryStatus();
  ASSERT_TRUE(status);
  std::int64_t mode = 0, flags = 0;
  ASSERT_EQ(status->GetInt(item::kDetectedVideoInputMode, mode), kResultOk);
  ASSERT_EQ(status->GetInt(item::kDetectedVideoInputFormatFlags, flags), kResultOk);
  EXPECT_EQ(mode, kMode720p50);
  EXPECT_EQ(flags, kDetectedVideoInputRGB444 | kDetectedVideoInput10BitDepth);
  bool locked = true;
  EXPECT_NE(status->GetFlag(item::kVideoInputSignalLocked, locked), kResultOk);
  simulator_->setStatus(0, item::kVideoInputSignalLocked, 1);
  ASSERT_EQ(status->GetFlag(item::kVideoInputSignalLocked, locked), kResultOk);
  EXPECT_TRUE(locked);

  auto edid = device_->QueryHDMIInputEDID();
  ASSERT_TRUE(edid);
  ASSERT_EQ(edid->SetInt(item::kHDMIInputEDIDDynamicRange, kDynamicRangeSDR | kDynamicRangeHDRStaticPQ), kResultOk);
  EXPECT_TRUE(simulator_->inputState(0).edid.empty());
  ASSERT_EQ(edid->WriteToEDID(), kResultOk);
  EXPECT_EQ(simulator_->inputState(0).edid.at(item::kHDMIInputEDIDDynamicRange), kDynamicRangeHDRStaticPQ);
  EXPECT_EQ(simulator_->inputState(0).edidWrites, 1);
}

TEST_P(SimulatedInput, EveryInputCallCanFailAndIsJournalled) {
  struct Case {
    const char* call;
    std::function<DeckLinkResult()> run;
  };
  auto frame = simulator_->makeInputFrame({});
  const Case cases[] = {
      {"SetCallback", [&] { return input_->SetCallback(sink_); }},
      {"EnableVideoInput", [&] { return input_->EnableVideoInput(kMode1080p25, kPixelFormat8BitYUV, 0); }},
      {"EnableAudioInput", [&] { return input_->EnableAudioInput(48000, kAudioSampleType32BitInteger, 2); }},
      {"StartStreams", [&] { return input_->StartStreams(); }},
      {"StopStreams", [&] { return input_->StopStreams(); }},
      {"SetScreenPreviewCallback", [&] { return input_->SetScreenPreviewCallback(nullptr); }},
      {"GetStreamTime",
       [&] {
         std::int64_t t = 0, d = 0;
         return frame->GetStreamTime(t, d, 1000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    simulator_->clearJournal();
    simulator_->injectFailure(c.call, static_cast<DeckLinkResult>(0x80000009u));
    EXPECT_EQ(c.run(), static_cast<DeckLinkResult>(0x80000009u));
    EXPECT_EQ(simulator_->callsNamed(c.call).size(), 1u);
    simulator_->clearFailures();
  }
  EXPECT_EQ(simulator_->callsNamed("StopStreams").size(), 0u);
  simulator_->injectFailure("QueryInput", kResultFail);
  EXPECT_FALSE(device_->QueryInput());
}

TEST_P(SimulatedInput, TheConverterWritesBGRAOrAnswersAsScriptedAndThePreviewEntriesAnswerNone) {
  EXPECT_FALSE(api_->CreateGpuScreenPreviewHelper());
  EXPECT_FALSE(api_->CreateDesktopScreenPreview(nullptr));
  auto converter = api_->CreateVideoConversionInstance();
  ASSERT_TRUE(converter);

  SimulatedInputFrame grey;
  grey.width = 4;
  grey.height = 2;
  grey.bytes.assign(16, 0x80);
  grey.bytes[1] = 200;
  SimulatedInputFrame target = grey;
  target.pixelFormat = kPixelFormat8BitBGRA;
  target.bytes.clear();
  auto destination = simulator_->makeInputFrame(target);
  ASSERT_EQ(converter->ConvertFrame(simulator_->makeInputFrame(grey), destination), kResultOk);
  auto buffer = destination->QueryVideoBuffer();
  void* bytes = nullptr;
  ASSERT_EQ(buffer->StartAccess(kBufferAccessRead), kResultOk);
  ASSERT_EQ(buffer->GetBytes(bytes), kResultOk);
  EXPECT_EQ(static_cast<const std::uint8_t*>(bytes)[0], 200);
  EXPECT_EQ(static_cast<const std::uint8_t*>(bytes)[4], 0x80);
  buffer->EndAccess(kBufferAccessRead);
  EXPECT_EQ(converter->ConvertFrame(destination, destination), kResultInvalidArgument);

  simulator_->setVideoConversion([](VideoFrame&, VideoFrame&) { return static_cast<DeckLinkResult>(0x80000123u); });
  EXPECT_EQ(converter->ConvertFrame(simulator_->makeInputFrame(grey), destination),
            static_cast<DeckLinkResult>(0x80000123u));
  simulator_->setVideoConversionAvailable(false);
  EXPECT_FALSE(api_->CreateVideoConversionInstance());
}

INSTANTIATE_TEST_SUITE_P(Routes, SimulatedInput, ::testing::Values(CaptureRoute::inProcess, CaptureRoute::portLibrary),
                         [](const auto& info) {
                           return info.param == CaptureRoute::inProcess ? "InProcess" : "PortLibrary";
                         });

}  // namespace
}  // namespace qel::platform::decklink
