// An NDI source on the network as a whole sending session: the stand-in
// NDI runtime hands out 8-bit 4:2:2 pictures at 25 frames/s whose colour
// element declares BT.2020 with HLG, with timecodes and planar sound -> the
// NDI capture source -> the session orchestrator with the real encoders ->
// the transport service's stream sender -> the local relay -> a relay
// receiver, whose pictures decode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/ndi/ndi_source.hpp"
#include "capture/ndi_test_runtime.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "sender_e2e/ndi_network_sender.hpp"
#include "sender_e2e/orchestrator_relay_rig.hpp"
#include "streamer/real_encoder_frames.hpp"

namespace qel::transport {
namespace ndi_capture_relay_e2e_test {

using namespace sender_e2e;
using namespace std::chrono_literals;
namespace pf = platform;

constexpr std::int32_t kWidth = 320;
constexpr std::int32_t kHeight = 180;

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
  NdiNetworkSender sender_side_{runtime_};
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
