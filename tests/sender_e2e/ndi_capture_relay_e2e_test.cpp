// An NDI source on the network as a whole sending session: the stand-in
// NDI runtime hands out 8-bit 4:2:2 pictures at 25 frames/s whose colour
// element declares BT.2020 with HLG, with timecodes and planar sound -> the
// NDI capture source -> the session orchestrator with the real encoders ->
// the transport service's stream sender -> the local relay -> a relay
// receiver, whose pictures decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "capture/ndi/ndi_source.hpp"
#include "capture/ndi_test_runtime.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace ndi_capture_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
namespace pf = platform;

constexpr std::int32_t kWidth = 320;
constexpr std::int32_t kHeight = 180;
constexpr std::int32_t kSamplesPerFrame = 48'000 / 25;
constexpr std::int64_t kTicksPerFrame = 10'000'000 / 25;  // NDI time is in 100 ns
constexpr std::int64_t kTenOClock = 10LL * 3600 * 10'000'000;

// The sender's side of the network source, in real time from a thread of
// its own: a picture and its sound every 40 ms, queued in the runtime for
// whichever receiver captures next.
class NetworkSender {
 public:
  explicit NetworkSender(const test::FakeNdiClient& runtime) : runtime_(runtime) {}
  ~NetworkSender() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // Grey in 'UYVY': Cb Y Cr Y.
    std::vector<std::uint8_t> picture(std::size_t{kWidth} * 2 * kHeight);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
      picture[i] = 128;
      picture[i + 1] = 120;
      picture[i + 2] = 128;
      picture[i + 3] = 120;
    }
    const std::string colour = capture::QELNDIHDRColorInfoXML(false);
    std::vector<float> sound(std::size_t{kSamplesPerFrame} * 2);
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t frame = 0; running_; ++frame) {
      pf::NDIVideoFrameV2 video;
      video.width = kWidth;
      video.height = kHeight;
      video.fourCC = pf::kNDIFourCCUYVY;
      video.frameRateNumerator = 25;
      video.frameRateDenominator = 1;
      video.timecode = kTenOClock + frame * kTicksPerFrame;
      video.timestamp = (frame + 1) * kTicksPerFrame;
      video.data = picture.data();
      video.lineStrideInBytes = kWidth * 2;
      video.metadata = colour.c_str();
      runtime_.pushVideo(video, picture.size());

      for (std::int32_t i = 0; i < kSamplesPerFrame; ++i) {
        const double phase = 2 * std::numbers::pi * 440.0 * double(frame * kSamplesPerFrame + i) / 48'000.0;
        sound[std::size_t(i)] = sound[std::size_t(kSamplesPerFrame + i)] = static_cast<float>(0.5 * std::sin(phase));
      }
      pf::NDIAudioFrameV2 audio;
      audio.sampleRate = 48'000;
      audio.channels = 2;
      audio.samples = kSamplesPerFrame;
      audio.timecode = video.timecode;
      audio.timestamp = video.timestamp;
      audio.data = sound.data();
      audio.channelStrideInBytes = kSamplesPerFrame * static_cast<std::int32_t>(sizeof(float));
      runtime_.pushAudio(audio, sound.size() * sizeof(float));

      next += 40ms;
      std::this_thread::sleep_until(next);
    }
  }

  const test::FakeNdiClient& runtime_;
  std::thread thread_;
  std::atomic<bool> running_{true};
};

struct SourceColour {
  std::optional<std::string> primaries, transfer, matrix;
  friend bool operator==(const SourceColour&, const SourceColour&) = default;
};

class NdiCaptureRelayE2ETest : public OrchestratorRelayRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(runtime_.valid() && runtime_.canScriptReceive());
    OrchestratorRelayRig::SetUp();
    services::SessionOrchestratorCallbacks callbacks;
    callbacks.onSourceFrame = [this](const codecs::PixelBufferRef& picture) {
      const auto& tags = picture->attachments();
      SourceColour colour{tags.text(pf::kCVImageBufferColorPrimariesKey),
                          tags.text(pf::kCVImageBufferTransferFunctionKey),
                          tags.text(pf::kCVImageBufferYCbCrMatrixKey)};
      const std::lock_guard lock(mutex_);
      sourceColours_.push_back(std::move(colour));
    };
    wireToSender(std::move(callbacks));
  }
  // The source posts to the NDI main loop until it is gone: it goes first.
  void TearDown() override {
    OrchestratorRelayRig::TearDown();
    orchestrator_.reset();
    source_.reset();
    ndiMain_.sync([] {});
    sender_side_.stop();
  }

  const test::FakeNdiClient& runtime_ = capture::testing_ndi::freshFakeRuntime();
  NetworkSender sender_side_{runtime_};
  pf::SerialQueue ndiMain_{"com.qel.test.ndi-main", "test-ndi-main"};
  std::shared_ptr<capture::NDISource> source_ = capture::NDISource::create("NDI", ndiMain_);
  std::vector<std::string> timecodes_;       // mutex_
  std::vector<SourceColour> sourceColours_;  // mutex_: the colour of each picture the session took
};

TEST_F(NdiCaptureRelayE2ETest, TheSourcesPicturesReachTheViewerWithTheirDeclaredColourAndTimecodes) {
  auto& source = source_;
  source->selectSource(capture::QELNDISource("HOST (Cam)", std::nullopt));
  source->setOnTimecodeUpdate([this](const std::string& timecode) {
    const std::lock_guard lock(mutex_);
    timecodes_.push_back(timecode);
  });
  sender_side_.start();

  const auto video = test_video_pipeline::realConfig(core::VideoCodec::h264, core::ChromaSubsampling::yuv420,
                                                     core::BitDepth::bit8, kWidth, kHeight, 1'000'000);
  const core::AudioEncodingSettings opus{.format = core::AudioFormat::opus,
                                         .channelLayout = core::AudioChannelLayout::stereo,
                                         .sampleRate = 48'000,
                                         .bitrate = 128'000,
                                         .quality = 0.8};
  ASSERT_TRUE(orchestrator_->start(source, source, video, opus));
  ASSERT_TRUE(streaming(description(AudioConfig(SMAudioCodec::opus, 48'000, 2, 16))));
  ASSERT_TRUE(eventually([&] { return count(pictures_) >= 20 && count(audio_) >= 10; }));

  // The pictures the session took carry what the colour element declared.
  const SourceColour declared{std::string(pf::kCVImageBufferColorPrimaries_ITU_R_2020),
                              std::string(pf::kCVImageBufferTransferFunction_ITU_R_2100_HLG),
                              std::string(pf::kCVImageBufferYCbCrMatrix_ITU_R_2020)};
  {
    const std::lock_guard lock(mutex_);
    ASSERT_FALSE(sourceColours_.empty());
    EXPECT_TRUE(std::ranges::all_of(sourceColours_, [&](const SourceColour& colour) { return colour == declared; }));
    // The pictures' timecodes, in order, from ten o'clock on.
    ASSERT_GE(timecodes_.size(), 20U);
    EXPECT_TRUE(std::ranges::is_sorted(timecodes_));
    EXPECT_TRUE(timecodes_.front().starts_with("10:00:0"));
  }
  const auto sizes = decodedSizes(receivedPictures());
  EXPECT_GE(sizes.size(), 10U);
  EXPECT_TRUE(std::ranges::all_of(sizes, [](PictureSize size) { return size == PictureSize{kWidth, kHeight}; }));
}

}  // namespace ndi_capture_relay_e2e_test
}  // namespace qel::transport
