// The screen source on the scripted capture service: display choice and
// capture size, the configuration it asks for, the ring and the sound list,
// the HDR gate with its SDR fallback, and the stream's own stop. The
// service here delivers what X never does (HDR pictures, planar sound,
// incomplete frames) on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "capture/screen_capture_source.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/log.hpp"
#include "platform/screen/scripted_screen_capture_port.hpp"
#include "support/log_capture.hpp"

namespace qel::capture {
namespace screen_source_test {

namespace screen = platform::screen;
using platform::fourCC;
using screen::ScriptedScreenCapturePort;
using screen::StreamOutputType;

// Two displays: 1 (main, 1920x1080) and 2 (1280x720).
ScriptedScreenCapturePort::Script twoDisplays() {
  ScriptedScreenCapturePort::Script script;
  script.content.displays = {{1, 1920, 1080, 0, 0}, {2, 1280, 720, 1920, 0}};
  script.mainDisplayID = 1;
  script.activeDisplays = {1, 2};
  // The modes equal the sizes in points, so both displays have scale 1 until a test changes the
  // script.
  script.modes = {{1, {1920, 1080}}, {2, {1280, 720}}};
  return script;
}

// Each call makes a new 16x8 buffer, so tests can tell pictures apart by pointer. The result of
// create is dereferenced at once, so the format has to be one that create accepts.
std::shared_ptr<platform::PixelBuffer> picture(platform::FourCharCode format = fourCC("BGRA")) {
  return *platform::PixelBuffer::create(format, 16, 8);
}

// By default the sample carries one frame info marked complete, which passes the complete-frames
// filter. Passing std::nullopt gives a sample without attachments, which is not the same input as
// an empty list.
screen::StreamSample videoSample(std::shared_ptr<platform::PixelBuffer> image,
                                 std::optional<std::vector<screen::FrameInfo>> info = std::vector<screen::FrameInfo>{
                                     {screen::kFrameStatusComplete}}) {
  screen::StreamSample sample;
  sample.imageBuffer = std::move(image);
  sample.frameInfo = std::move(info);
  sample.presentationTime = {1, 60};
  return sample;
}

// The floats are copied bit for bit, four bytes each, in the order given. The interleaved flag
// describes that order and rearranges nothing, so a planar block has to be written plane by plane.
// A rate or channel count of 0 plays a block that does not state one.
screen::StreamSample audioSample(std::vector<float> values, double rate, std::uint32_t channels, bool interleaved) {
  screen::StreamSample sample;
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  sample.audioData = std::move(bytes);
  sample.audioFormat = screen::AudioSampleFormat{rate, channels, interleaved};
  sample.presentationTime = {0, 48000};
  return sample;
}

// Without a matrix the key stays unset, which the HDR check can accept, unlike a matrix it does
// not know how to take.
std::shared_ptr<platform::PixelBuffer> hdrPicture(platform::FourCharCode format, std::string_view transfer,
                                                  std::string_view primaries, std::optional<std::string_view> matrix) {
  auto image = picture(format);
  image->attachments().set(platform::kCVImageBufferTransferFunctionKey, std::string(transfer));
  image->attachments().set(platform::kCVImageBufferColorPrimariesKey, std::string(primaries));
  if (matrix) image->attachments().set(platform::kCVImageBufferYCbCrMatrixKey, std::string(*matrix));
  return image;
}

// The defaults ask for the main display at its own size. Tests name only what they change, with
// designated initializers, which must follow the order of these fields; reordering the fields can
// break the callers.
struct SourceOptions {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool tenBit = false;
  bool completeFramesOnly = false;
  bool requestHDR = false;
  double frameRate = 60;
};

// The source under test shares the scripted port, so a test can change the script or reach the
// newest stream while the source runs. make reads port when it is called, so a test that replaces
// the port has to do that first.
class ScreenCaptureSourceTest : public testing::Test {
 protected:
  std::unique_ptr<ScreenCaptureSource> make(SourceOptions options = {}) {
    return std::make_unique<ScreenCaptureSource>(
        options.displayID, options.width, options.height, std::string(platform::kCGColorSpaceSRGB), options.tenBit,
        options.completeFramesOnly, options.requestHDR, options.frameRate, port);
  }

  std::shared_ptr<ScriptedScreenCapturePort> port = std::make_shared<ScriptedScreenCapturePort>(twoDisplays());
  test_support::LogCapture log{platform::logger("qel.capture.screen")};
};

TEST_F(ScreenCaptureSourceTest, ChoosesTheDisplayAndTheCaptureSize) {
  // The wanted display must be active, otherwise the main one is taken, and if the content does
  // not list the main one, the first listed is used. A requested size counts only when both sides
  // are set: 0x1080 yields the display's own 1280x720.
  struct Case {
    const char* name;
    std::uint32_t displayID;
    std::int64_t width, height;
    std::set<std::uint32_t> active;
    std::uint32_t mainID;
    std::uint32_t chosen;
    std::int64_t capturedWidth, capturedHeight;
  };
  const Case cases[] = {
      {"zero is the main display", 0, 0, 0, {1, 2}, 1, 1, 1920, 1080},
      {"an active display", 2, 0, 0, {1, 2}, 1, 2, 1280, 720},
      {"an inactive display is the main one", 2, 0, 0, {1}, 1, 1, 1920, 1080},
      {"an unknown display is the main one", 77, 0, 0, {1, 2}, 1, 1, 1920, 1080},
      {"a main display the content lacks: the first listed", 0, 0, 0, {1, 2}, 9, 1, 1920, 1080},
      {"a requested size", 2, 640, 360, {1, 2}, 1, 2, 640, 360},
      {"a side of 0 is no size", 2, 0, 1080, {1, 2}, 1, 2, 1280, 720},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The display and its size are chosen from the script as it stands at start, so the changes go
    // in before that. One port serves the whole table, and each round sets both fields so that
    // nothing is left over from the round before.
    port->update([&](auto& script) {
      script.activeDisplays = c.active;
      script.mainDisplayID = c.mainID;
    });
    auto source = make({.displayID = c.displayID, .width = c.width, .height = c.height});
    ASSERT_TRUE(source->start());
    const auto stream = port->lastStream();
    EXPECT_EQ(stream->filter().display.displayID, c.chosen);
    EXPECT_EQ(stream->configuration().width, c.capturedWidth);
    EXPECT_EQ(stream->configuration().height, c.capturedHeight);
    const auto info = source->sourceInfo().value();
    EXPECT_EQ(info.width, c.capturedWidth);
    EXPECT_EQ(info.height, c.capturedHeight);
    source->stop();
  }
}

TEST_F(ScreenCaptureSourceTest, SizeFallsBackThroughFilterModeAndPixels) {
  // Points 1512x982 at scale 2 with no mode: the filter's 3024x1964.
  port->update([](auto& script) {
    script.content.displays = {{1, 1512, 982, 0, 0}};
    script.modes.clear();
    script.pointPixelScale = 2;
  });
  auto source = make();
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->lastStream()->configuration().width, 3024);
  EXPECT_EQ(port->lastStream()->configuration().height, 1964);
  source->stop();
  // Nothing usable anywhere: 1920x1080.
  port->update([](auto& script) {
    script.content.displays = {{1, 0, 0, 0, 0}};
    script.pointPixelScale = 1;
  });
  // The same source started again gives a new size, so the size is worked out at each start and
  // not kept from the first. The modes are still empty from the first half, and zero points times
  // scale 1 give nothing to use.
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->lastStream()->configuration().width, 1920);
  EXPECT_EQ(port->lastStream()->configuration().height, 1080);
}

TEST_F(ScreenCaptureSourceTest, AsksForTheConfiguredStreamAndWritesTheStartLine) {
  // The frame interval is 1'000'000 over the timescale, so the timescale is the rate times a
  // million: 59.94 gives 59'940'000, an interval of 1/59.94 s. A rate of 0 is taken as 60.
  struct Case {
    double rate;
    std::int32_t timescale;
    double reportedRate;
    const char* line;
  };
  const Case cases[] = {
      {60, 60'000'000, 60, "Screen capture started: 1920x1080 @ 60.0fps, display=1"},
      {0, 60'000'000, 60, "Screen capture started: 1920x1080 @ 60.0fps, display=1"},
      {59.94, 59'940'000, 59.94, "Screen capture started: 1920x1080 @ 59.94fps, display=1"},
      // Past 2147 the timescale would overflow: the rate is held at 1000.
      {5000, 1'000'000'000, 1000, "Screen capture started: 1920x1080 @ 1000.0fps, display=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // All rounds share one log. Clearing it drops the lines of the previous round, so that the
    // count of one below covers this start alone.
    log.messages().clear();
    // The ten-bit option has to show as 'l10r' both in the stream's configuration and in the
    // source's own info.
    auto source = make({.tenBit = true, .frameRate = c.rate});
    ASSERT_TRUE(source->start());
    const auto& configuration = port->lastStream()->configuration();
    EXPECT_EQ(configuration.minimumFrameInterval.value, 1'000'000);
    EXPECT_EQ(configuration.minimumFrameInterval.timescale, c.timescale);
    EXPECT_EQ(configuration.pixelFormat, fourCC("l10r"));
    EXPECT_EQ(configuration.colorSpaceName, platform::kCGColorSpaceSRGB);
    EXPECT_TRUE(configuration.showsCursor);
    EXPECT_EQ(configuration.queueDepth, 4);
    EXPECT_TRUE(configuration.scalesToFit);
    EXPECT_FALSE(configuration.capturesAudio);
    EXPECT_EQ(source->sourceInfo()->frameRate, c.reportedRate);
    EXPECT_EQ(source->sourceInfo()->pixelFormat, fourCC("l10r"));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], c.line);
  }
}

TEST_F(ScreenCaptureSourceTest, StartFailures) {
  const screen::StreamError serviceError{"Scripted", 7, "refused"};
  struct Case {
    const char* name;
    std::function<void(ScriptedScreenCapturePort::Script&)> script;
    core::SourceError expected;
  };
  // Errors of the service pass through with domain, code and message unchanged, while missing
  // displays get the source's own error. Its text names the requested id, 0, and not the id of the
  // main display, which is 1 in this script.
  const Case cases[] = {
      {"content without displays",
       [](auto& s) { s.content.displays.clear(); },
       {"ScreenCaptureSource", 1, "Display 0 not found"}},
      {"content request fails", [&](auto& s) { s.contentFailure = serviceError; }, {"Scripted", 7, "refused"}},
      {"adding the output fails", [&](auto& s) { s.addOutputFailure = serviceError; }, {"Scripted", 7, "refused"}},
      {"starting capture fails", [&](auto& s) { s.startFailure = serviceError; }, {"Scripted", 7, "refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new port, so that a failure scripted for one does not carry over to the
    // next.
    port = std::make_shared<ScriptedScreenCapturePort>(twoDisplays());
    port->update(c.script);
    auto source = make();
    const auto started = source->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
    // A failed start leaves the source not running, so a consumer gets no frame.
    EXPECT_FALSE(source->captureFrame());
  }
}

TEST_F(ScreenCaptureSourceTest, PermissionIsCheckedAndAskedFor) {
  port->update([](auto& script) {
    script.preflight = false;
    script.requestAnswer = false;
  });
  auto source = make();
  // The argument false means check without asking: the request count stays 0, the caller gets the
  // error, and no stream is created.
  const auto withoutAsking = source->start(false);
  ASSERT_FALSE(withoutAsking);
  EXPECT_EQ(port->requestCount(), 0u);
  EXPECT_EQ(withoutAsking.error().domain, "ScreenCaptureSource");
  EXPECT_EQ(withoutAsking.error().code, 2);
  EXPECT_EQ(withoutAsking.error().message,
            "Screen Recording permission required. Grant in System Settings > Privacy & Security > Screen & System "
            "Audio Recording, then quit and relaunch the app.");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Screen recording permission not granted"});
  EXPECT_TRUE(port->streams().empty());

  // The preflight answer is still no, so it is the reply to the request that lets this start go
  // on.
  port->update([](auto& script) { script.requestAnswer = true; });
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->requestCount(), 1u);
  // A second start while running changes nothing.
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->streams().size(), 1u);
}

TEST_F(ScreenCaptureSourceTest, RingKeepsTheNewestFourFrames) {
  auto source = make();
  ASSERT_TRUE(source->start());
  const auto stream = port->lastStream();
  std::vector<std::shared_ptr<platform::PixelBuffer>> images;
  // Five pictures go into four places, so number 1 is pushed out and numbers 2 to 5 remain.
  // Numbers are given on delivery and start at 1, while the vector starts at 0, hence
  // images[expected - 1] below.
  for (int i = 0; i < 5; ++i) {
    images.push_back(picture());
    ASSERT_EQ(stream->deliver(videoSample(images.back()), StreamOutputType::screen), 1u);
  }
  for (std::uint64_t expected = 2; expected <= 5; ++expected) {
    const auto frame = source->captureFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frameNumber, expected);
    EXPECT_EQ(frame->pixelBuffer, images[expected - 1]);  // by reference, never copied
  }
  source->stop();
  // The total counts the frames taken from the stream, including the one that was pushed out
  // unread.
  EXPECT_EQ(log.messages().back(), "Screen capture stopped. Total frames: 5");
  // The count is never reset: the next run goes on from 5.
  ASSERT_TRUE(source->start());
  port->lastStream()->deliver(videoSample(picture()), StreamOutputType::screen);
  EXPECT_EQ(source->captureFrame()->frameNumber, 6u);
}

TEST_F(ScreenCaptureSourceTest, ConsumersReturnAtOnceBeforeStartAndWakeOnStop) {
  auto source = make();
  // A wait would take the full 0.1 s.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->captureFrame());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
  began = std::chrono::steady_clock::now();
  EXPECT_FALSE(source->nextSamples());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));

  ASSERT_TRUE(source->start());
  // This consumer runs on its own thread and finds an empty ring. The sleep gives it time to be
  // inside captureFrame before stop is called, and 250 ms is also longer than the 0.1 s of a
  // single wait.
  auto waiting = std::async(std::launch::async, [&] { return source->captureFrame(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  began = std::chrono::steady_clock::now();
  source->stop();
  // The state is checked before get, which has no time limit of its own, so a consumer that stop
  // did not wake is reported here.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
}

TEST_F(ScreenCaptureSourceTest, NeverStartedStopLogsZeroFrames) {
  auto source = make();
  // Stopping a source that was not started is allowed and still writes the closing line.
  source->stop();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Screen capture stopped. Total frames: 0"});
}

TEST_F(ScreenCaptureSourceTest, CompleteFramesOnlyDropsEverythingElse) {
  using Info = std::optional<std::vector<screen::FrameInfo>>;
  struct Case {
    const char* name;
    Info info;
    bool kept;
  };
  // Only a sample whose frame info states complete is kept, here status 0. Missing attachments, an
  // empty list and a missing status say nothing about the picture and are dropped just like idle,
  // here status 1.
  const Case cases[] = {
      {"complete", std::vector<screen::FrameInfo>{{0}}, true},
      {"no attachments", std::nullopt, false},
      {"an empty list", std::vector<screen::FrameInfo>{}, false},
      {"no status", std::vector<screen::FrameInfo>{{std::nullopt}}, false},
      {"idle", std::vector<screen::FrameInfo>{{1}}, false},
  };
  auto source = make({.completeFramesOnly = true});
  ASSERT_TRUE(source->start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tested = picture(), marker = picture();
    port->lastStream()->deliver(videoSample(tested, c.info), StreamOutputType::screen);
    port->lastStream()->deliver(videoSample(marker), StreamOutputType::screen);
    // While the source runs a consumer waits for a picture: the complete
    // marker behind the tested sample tells whether it was taken.
    EXPECT_EQ(source->captureFrame()->pixelBuffer == tested, c.kept);
    // A kept sample leaves the marker behind it in the ring. Taking it out lets the next case
    // start with an empty ring.
    if (c.kept) EXPECT_EQ(source->captureFrame()->pixelBuffer, marker);
  }
}

TEST_F(ScreenCaptureSourceTest, FramesOfAnEarlierStreamAreNotTaken) {
  auto source = make();
  ASSERT_TRUE(source->start());
  // The stopped stream is held on to so that a late delivery from it can be played after the
  // restart. The source then has to tell the two streams apart by the stream handed in with the
  // sample.
  const auto first = port->lastStream();
  source->stop();
  ASSERT_TRUE(source->start());
  EXPECT_EQ(first->outputCount(StreamOutputType::screen), 0u);
  // Even handed straight to the source, the stale stream's picture is dropped.
  source->handleVideoSample(videoSample(picture()), *first);
  port->lastStream()->deliver(videoSample(picture()), StreamOutputType::screen);
  // Number 1 shows that the stale picture was neither stored nor counted.
  EXPECT_EQ(source->captureFrame()->frameNumber, 1u);
}

TEST_F(ScreenCaptureSourceTest, AudioBlocksArePassedOnAsDelivered) {
  auto source = make();
  // Both settings are made before start, where they go into the stream's configuration and lead to
  // an audio output being added.
  source->setCaptureSystemAudio(true);
  source->setAudioSampleRate(44100);
  ASSERT_TRUE(source->start());
  const auto stream = port->lastStream();
  const auto& configuration = stream->configuration();
  EXPECT_TRUE(configuration.capturesAudio);
  EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
  EXPECT_EQ(configuration.sampleRate, 44100);
  EXPECT_EQ(configuration.channelCount, 2);
  EXPECT_EQ(stream->outputCount(StreamOutputType::audio), 1u);

  // A planar stereo block: left plane, then right plane, untouched.
  const std::vector<float> planar = {0.1F, 0.2F, 0.3F, -0.1F, -0.2F, -0.3F};
  // Six floats are two planes of three. The source does not interleave them, so a consumer that
  // needs the channels mixed sample by sample has to do that itself.
  ASSERT_EQ(stream->deliver(audioSample(planar, 48000, 2, false), StreamOutputType::audio), 1u);
  const auto block = source->nextSamples();
  ASSERT_TRUE(block);
  const auto bytes = core::bytesOf(block->data);
  ASSERT_EQ(bytes.size(), planar.size() * 4);
  EXPECT_EQ(std::memcmp(bytes.data(), planar.data(), bytes.size()), 0);
  EXPECT_EQ(block->format, core::AudioSampleFormat::float32);
  EXPECT_EQ(block->channelCount, 2);
  EXPECT_EQ(block->sampleRate, 48000);     // the block's own rate...
  EXPECT_EQ(source->sampleRate(), 44100);  // ...the source reports the configured one
  EXPECT_FALSE(block->formatDescription);

  // The 33rd block drops the first.
  for (int i = 0; i < 33; ++i)
    stream->deliver(audioSample({static_cast<float>(i)}, 0, 0, true), StreamOutputType::audio);
  std::vector<float> firsts;
  while (auto next = source->nextSamples()) {
    float value;
    std::memcpy(&value, core::bytesOf(next->data).data(), 4);
    firsts.push_back(value);
    EXPECT_EQ(next->sampleRate, 44100);  // no rate delivered: the configured one
    EXPECT_EQ(next->channelCount, 2);
  }
  // The planar block was already taken, so only the numbered blocks were in the list. The values 0
  // to 32 went in as 33 blocks and 32 stayed: block 0 is gone, the first one read is 1 and the
  // last is 32.
  ASSERT_EQ(firsts.size(), 32u);
  EXPECT_EQ(firsts.front(), 1.0F);
  EXPECT_EQ(firsts.back(), 32.0F);
}

TEST_F(ScreenCaptureSourceTest, WithoutSystemAudioNoSoundIsTaken) {
  auto source = make();
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->lastStream()->outputCount(StreamOutputType::audio), 0u);
  // The setting has to hold on both paths: no audio output is registered with the stream, and a
  // block handed straight to the source is dropped as well.
  source->handleAudioSample(audioSample({0.5F, 0.5F}, 48000, 2, true));
  EXPECT_FALSE(source->nextSamples());
}

TEST_F(ScreenCaptureSourceTest, SupportedHDRSignals) {
  using namespace platform;
  struct Case {
    const char* name;
    FourCharCode format;
    std::string_view transfer;
    std::string_view primaries;
    std::optional<std::string_view> matrix;
    bool supported;
  };
  // The second row is the reference. The first, fourth and fifth rows each change one property of
  // it, the format, the transfer or the primaries, and that alone causes the refusal. P3 with the
  // D65 white point is taken while the DCI variant is not. A missing matrix is accepted, and so is
  // the BT.2020 one.
  const Case cases[] = {
      {"PQ in 'BGRA'", fourCC("BGRA"), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       kCVImageBufferColorPrimaries_ITU_R_2020, std::nullopt, false},
      {"PQ 'x420', BT.2020, no matrix", fourCC("x420"), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       kCVImageBufferColorPrimaries_ITU_R_2020, std::nullopt, true},
      {"HLG 'l10r' P3", fourCC("l10r"), kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       kCVImageBufferColorPrimaries_P3_D65, std::nullopt, true},
      {"SDR transfer", fourCC("x420"), kCVImageBufferTransferFunction_ITU_R_709_2,
       kCVImageBufferColorPrimaries_ITU_R_2020, std::nullopt, false},
      {"DCI primaries", fourCC("x420"), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
       kCVImageBufferColorPrimaries_DCI_P3, std::nullopt, false},
      {"a SMPTE 240M matrix", fourCC("xf44"), kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       kCVImageBufferColorPrimaries_ITU_R_709_2, kCVImageBufferYCbCrMatrix_SMPTE_240M_1995, false},
      {"a BT.2020 matrix", fourCC("x422"), kCVImageBufferTransferFunction_ITU_R_2100_HLG,
       kCVImageBufferColorPrimaries_ITU_R_2020, kCVImageBufferYCbCrMatrix_ITU_R_2020, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScreenCaptureSource::isSupportedHDRSignal(*hdrPicture(c.format, c.transfer, c.primaries, c.matrix)),
              c.supported);
  }
}

TEST_F(ScreenCaptureSourceTest, UnsupportedHDRFallsBackToSDR) {
  // The preset plays the HDR configuration that the service offers. The source takes the pixel
  // format and the dynamic range from it instead of its own SDR choices; with no preset it
  // captures SDR, as a later test shows.
  screen::StreamConfiguration preset;
  preset.pixelFormat = fourCC("x420");
  preset.colorSpaceName = std::string(platform::kCGColorSpaceITUR_2100_PQ);
  preset.captureDynamicRange = screen::CaptureDynamicRange::hdrCanonicalDisplay;
  port->update([&](auto& script) { script.hdrPreset = preset; });
  auto source = make({.requestHDR = true});
  ASSERT_TRUE(source->start());
  const auto hdrStream = port->lastStream();
  EXPECT_EQ(hdrStream->configuration().pixelFormat, fourCC("x420"));
  EXPECT_EQ(hdrStream->configuration().captureDynamicRange, screen::CaptureDynamicRange::hdrCanonicalDisplay);
  EXPECT_TRUE(source->sourceInfo()->isHDR);
  EXPECT_EQ(source->sourceInfo()->pixelFormat, fourCC("x420"));

  using namespace platform;
  hdrStream->deliver(videoSample(hdrPicture(fourCC("x420"), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
                                            kCVImageBufferColorPrimaries_ITU_R_2020, std::nullopt)),
                     StreamOutputType::screen);
  // Taking the supported picture shows that the HDR stream works and empties the ring, so the
  // missing frame further down is due to the halt.
  EXPECT_TRUE(source->captureFrame());
  log.messages().clear();
  const auto unsupported = hdrPicture(fourCC("BGRA"), kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ,
                                      kCVImageBufferColorPrimaries_ITU_R_2020, std::nullopt);
  hdrStream->deliver(videoSample(unsupported), StreamOutputType::screen);
  // The second delivery meets a source that has already halted, so it adds no second line. The
  // message prints the format as a decimal number: 1111970369 is 0x42475241, the four letters
  // 'BGRA'.
  hdrStream->deliver(videoSample(unsupported), StreamOutputType::screen);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"HDR screen capture delivered unsupported signal (format 1111970369, transfer "
                                     "kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ); capture stopped, next start "
                                     "uses SDR"});
  // The two flags last for different times. stoppedForSDRFallback describes the halted run and is
  // cleared by the next start, while hdrCaptureUnsupported stays set across it.
  EXPECT_TRUE(source->stoppedForSDRFallback());
  EXPECT_TRUE(source->hdrCaptureUnsupported());
  EXPECT_TRUE(source->sourceInfo()->isHDR);  // until stop
  EXPECT_FALSE(source->captureFrame());

  source->stop();
  EXPECT_FALSE(source->sourceInfo()->isHDR);
  // The source still has its HDR request and the script still offers the preset, so it is the
  // remembered refusal that makes this start use SDR.
  ASSERT_TRUE(source->start());
  const auto& sdr = port->lastStream()->configuration();
  EXPECT_EQ(sdr.pixelFormat, fourCC("BGRA"));
  EXPECT_EQ(sdr.colorSpaceName, platform::kCGColorSpaceSRGB);
  EXPECT_EQ(sdr.captureDynamicRange, screen::CaptureDynamicRange::sdr);
  EXPECT_FALSE(source->sourceInfo()->isHDR);
  EXPECT_FALSE(source->stoppedForSDRFallback());
  EXPECT_TRUE(source->hdrCaptureUnsupported());
}

TEST_F(ScreenCaptureSourceTest, HDRWithoutAPresetCapturesSDR) {
  auto source = make({.requestHDR = true});
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->lastStream()->configuration().pixelFormat, fourCC("BGRA"));
  EXPECT_FALSE(source->sourceInfo()->isHDR);
  // The note is written before the line that reports the start, so it is the first message.
  EXPECT_EQ(log.messages().front(), "HDR screen capture needs macOS 15; capturing SDR");
}

TEST_F(ScreenCaptureSourceTest, OverrideNoteIsWrittenOnce) {
  auto source = make();
  // The source is not started here: the note is limited for each source object and does not need a
  // running stream.
  source->noteHDRInputOverrideIgnored();
  source->noteHDRInputOverrideIgnored();
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Ignoring the HDR input colour override: this screen source now captures SDR"});
}

TEST_F(ScreenCaptureSourceTest, StreamErrorHaltsAndAStartStopsTheHaltedStream) {
  auto source = make();
  ASSERT_TRUE(source->start());
  const auto halted = port->lastStream();
  halted->deliver(videoSample(picture()), StreamOutputType::screen);
  halted->deliver(videoSample(picture()), StreamOutputType::screen);
  log.messages().clear();
  // The service ends the stream by itself here, without a stop from the source. The error text is
  // logged, and the fallback flag stays clear because the halt has nothing to do with the HDR
  // signal.
  halted->stopWithError({"Scripted", 3, "the display went to sleep"});
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Screen capture stream error: the display went to sleep"});
  EXPECT_FALSE(source->stoppedForSDRFallback());
  // Frames still in the ring come first, then none.
  EXPECT_EQ(source->captureFrame()->frameNumber, 1u);
  EXPECT_EQ(source->captureFrame()->frameNumber, 2u);
  EXPECT_FALSE(source->captureFrame());

  // Unlike a start while running, which changes nothing, a start after a halt builds a second
  // stream. It also stops the halted one and takes its output away, so that the old stream has no
  // way left to deliver pictures.
  ASSERT_TRUE(source->start());
  EXPECT_EQ(port->streams().size(), 2u);
  EXPECT_EQ(halted->stopCount(), 1u);
  EXPECT_EQ(halted->outputCount(StreamOutputType::screen), 0u);
  EXPECT_TRUE(port->lastStream()->capturing());
}

TEST_F(ScreenCaptureSourceTest, ExcludesItsOwnApplicationWhenListed) {
  port->update([](auto& script) {
    script.ownBundleIdentifier = "org.qel.sender";
    // The own application is second in the list, so it has to be found by its bundle identifier
    // and not by position.
    script.content.applications = {{"org.other"}, {"org.qel.sender"}};
  });
  auto source = make();
  source->setExcludeSelf(true);
  ASSERT_TRUE(source->start());
  // The excluded application is optional and is dereferenced just below, so a filter without one
  // has to end the test here.
  ASSERT_TRUE(port->lastStream()->filter().excludedApplication);
  EXPECT_EQ(port->lastStream()->filter().excludedApplication->bundleIdentifier, "org.qel.sender");
}

}  // namespace screen_source_test
}  // namespace qel::capture
