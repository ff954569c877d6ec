// The player's video road end to end: tools/relay and tools/publish as
// child processes on 127.0.0.1, a relay receiver wired by the pipeline
// fixture, ingest, the decode queue, the real decoder, the playout buffer
// and the display link on a 60 Hz fake display, with a frame sink that
// reads each shown picture's burnt-in frame number.
//
// What is asserted holds on a loaded machine: order, check bytes, counts,
// nothing after stop, and bounds only a fault breaks. The share of pictures
// shown is printed here and measured against its goal by bench/app_join;
// the playout chain's share is asserted on virtual time
// (tests/media/playout_chain_test.cpp).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gpu_player_renderer.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app/video_road/player_video_road.hpp"
#include "app/session/player_session.hpp"
#include "app_e2e/e2e_display.hpp"
#include "app_e2e/video_road_frame_sink.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "media/system_display_link_provider.hpp"
#include "media/video_presenter.hpp"
#include "platform/display/display_tick_source.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/drawable_pixels.hpp"
#include "support/future_wait.hpp"
#include "support/gpu_test_context.hpp"
#include "support/temporary_folder.hpp"
#include "support/video_material.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM)

namespace qel::app {
namespace {

using namespace std::chrono_literals;

class VideoRoadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", folder_.path().c_str(), 1), 0);
    ASSERT_EQ(qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder_.path() / "cert"), "");
    port_ = qel::test::freeLoopbackUdpPort();
    relay_ = std::make_unique<qel::test::ChildProcess>(
        qel::test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", port_), folder_.path() / "relay");
    ASSERT_TRUE(relay_->started());
    sink_->setRefreshTarget([display = display_] { return display->refreshTarget(); });
    mainThread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return sink_; };
    decodeLoop_ = runtime.mediaIngressQueue;
    model_ = test_support::runOnLoop(main_, [&] {
      return test::PlayerModelParts::create(runtime, "https://service.test",
                                     std::make_shared<platform::MemoryKeyValueStore>());
    });
  }

  void TearDown() override {
    stopPipeline();
    if (proxy_) proxyQueue_.sync([&] { proxy_->stop(); });
    proxy_.reset();
    test_support::runOnLoop(main_, [this] {
      model_.reset();
      return 0;
    });
    decodeLoop_.reset();
    main_.stop();
    if (mainThread_.joinable()) mainThread_.join();
    if (relay_) {
      relay_->signal(SIGTERM);
      EXPECT_EQ(relay_->wait(), 0) << relay_->err();
    }
  }

  // The receiver reaches the relay directly, or through a proxy that loses
  // `lossRate` of the datagrams each way.
  void startViewer(double lossRate = 0) {
    std::uint16_t quicPort = port_;
    if (lossRate > 0) {
      const auto listen = qel::test::freeLoopbackUdpPort();
      proxy_ = proxyQueue_.sync([&] {
        return platform::quic::UdpFaultProxy::start(
                   proxyQueue_, *platform::quic::QuicAddress::parse("127.0.0.1", listen),
                   *platform::quic::QuicAddress::parse("127.0.0.1", port_), {.lossRate = lossRate, .seed = 7})
            .value();
      });
      quicPort = listen;
    }
    receiver_ = test::viewerRelayReceiver(main_);
    pipeline_ = std::make_unique<test::PlaybackPipelineFixture>(model_);
    test_support::runOnLoop(main_, [this] {
      const auto attempt = platform::Uuid::generate();
      model_->session().setActiveConnectionAttempt(attempt);
      pipeline_->start(attempt, display_->makeLink());
      pipeline_->wireRelayReceiver(receiver_);
      return 0;
    });
    receiver_->connect("https://127.0.0.1:" + std::to_string(quicPort - 1), "dev-viewer", "dev");
    ASSERT_TRUE(
        qel::test::eventually([&] { return receiver_->state() == transport::QUICRelayReceiverState::connected; }));
  }

  std::unique_ptr<qel::test::ChildProcess> publish(std::vector<std::string> extra, const char* name = "publish") {
    std::vector<std::string> arguments{QEL_PUBLISH_PROGRAM,
                                       "--relay",
                                       "https://127.0.0.1:" + std::to_string(port_ - 1),
                                       "--size",
                                       "640x360",
                                       "--rate",
                                       "60",
                                       "--keyframe-interval",
                                       "60",
                                       "--threads",
                                       "1",
                                       "--no-audio"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_.path() / name);
  }

  void stopPipeline() {
    if (receiver_) receiver_->disconnect();
    if (pipeline_)
      test_support::runOnLoop(main_, [this] {
        pipeline_->stop();
        return 0;
      });
    pipeline_.reset();
    receiver_.reset();
  }

  std::uint64_t ticks() {
    return model_->videoRoad().presenter().counters().displayLinkTicks;
  }

  platform::gpu::testing::TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  qel::test::TrustAnchorsRestorer anchors_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  platform::MainExecutor main_;
  std::thread mainThread_;
  std::shared_ptr<platform::RunLoop> decodeLoop_;  // where the decode worker runs
  std::shared_ptr<E2EDisplay> display_ = std::make_shared<E2EDisplay>();
  std::shared_ptr<VideoRoadFrameSink> sink_ = std::make_shared<VideoRoadFrameSink>();
  std::shared_ptr<test::PlayerModelParts> model_;
  platform::SerialQueue proxyQueue_{"com.qel.test.fault-proxy"};
  std::shared_ptr<platform::quic::UdpFaultProxy> proxy_;
  std::shared_ptr<transport::QUICRelayReceiver> receiver_;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline_;
};

TEST_F(VideoRoadEndToEnd, H264PlaysInOrderRecoversFromAStalledDecoderAndStopsClean) {
  startViewer();
  auto publisher = publish({"--codec", "h264"});
  // Four seconds of pictures, after the first second (the start-up settles
  // the clock).
  ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= 60 + 240; }, 60s))
      << publisher->err() << "pictures shown: " << sink_->count();
  auto clean = summariseShownFrames(sink_->shown(), 60);
  EXPECT_TRUE(clean.everyCodeRead);
  EXPECT_EQ(sink_->wrongChecks(), 0U);
  EXPECT_TRUE(clean.strictlyRising);
  std::printf("video road: %zu of %u pictures shown (%.1f %%)\n", clean.distinct, clean.last - clean.first + 1,
              clean.share() * 100.0);
  // A quarter: a road that shows only the keyframes, or one picture in
  // several refreshes, falls below it. A loaded machine's late ticks skip
  // pictures too (55 % was measured with this suite on two cores shared
  // with eight builds; 78 to 93 % beside one other suite on the bare
  // timer).
  EXPECT_GE(clean.share(), 0.25) << clean.distinct << " of " << clean.first << ".." << clean.last << ": "
                                 << describeShownGaps(sink_->shown());

  // A decode worker held for 300 ms overflows the queue; the keyframe
  // request reaches the publisher and the picture resumes.
  const auto before = sink_->count();
  decodeLoop_->post([] { std::this_thread::sleep_for(300ms); });
  ASSERT_TRUE(
      qel::test::eventually([&] { return model_->videoDecodeQueue().snapshot().pressureRecoveries >= 1; }, 30s));
  ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= before + 60; }, 30s));
  const auto after = summariseShownFrames(sink_->shown());
  EXPECT_TRUE(after.everyCodeRead);
  EXPECT_TRUE(after.strictlyRising);
  EXPECT_EQ(sink_->wrongChecks(), 0U);

  publisher->signal(SIGTERM);
  EXPECT_EQ(publisher->wait(), 0) << publisher->err();
  // The status lines count keyframe requests; the last one has them all.
  const std::regex requests(R"(\(requests ([0-9]+)\))");
  const auto out = publisher->out();
  int lastCount = -1;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), requests); it != std::sregex_iterator(); ++it)
    lastCount = std::stoi((*it)[1].str());
  EXPECT_GE(lastCount, 1) << out;

  // Stopping leaves no tick and no decode work behind.
  stopPipeline();
  const auto stoppedAt = ticks();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks(), stoppedAt);
  EXPECT_TRUE(qel::test::eventually([&] { return !model_->videoDecodeQueue().hasWorker(); }, 20s));
  EXPECT_EQ(model_->videoDecodeQueue().snapshot().pendingFrames, 0);
}

// Keyframes only when asked (one each 10 s otherwise), so that each gap
// ends with the keyframe the receiver asks for: on a quiet machine each gap
// lasts at most one keyframe round trip (and one retry interval when the
// request itself was lost), the round trip measured in the same run with a
// request of the test's own (request to the answering picture shown). That
// is printed; what is asserted is the bound a gap left to the periodic
// keyframe breaks.
TEST_F(VideoRoadEndToEnd, AtTwoPercentLossOnlyWholeFramesSkipAndThePictureResumes) {
  startViewer(0.02);
  auto publisher = publish({"--codec", "h264", "--keyframe-interval", "600"});
  ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= 30 + 240; }, 60s))
      << publisher->err() << "pictures shown: " << sink_->count();
  const auto shown = summariseShownFrames(sink_->shown());
  EXPECT_TRUE(shown.everyCodeRead);
  EXPECT_TRUE(shown.strictlyRising);
  EXPECT_EQ(sink_->wrongChecks(), 0U);
  // Gaps end: pictures keep coming to the end.
  const auto count = sink_->count();
  ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= count + 30; }, 20s));

  // The round trip: a request of our own, answered by the frame the
  // publisher names in its log, until that frame is shown.
  const auto requestLines = [&] {
    const std::regex line(R"(keyframe request from a viewer \(stream [0-9]+\) after ([0-9]+) frames)");
    const auto out = publisher->out();
    std::vector<std::uint32_t> frames;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
      frames.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
    return frames;
  };
  std::optional<platform::Duration> roundTrip;
  for (int attempt = 0; attempt < 5 && !roundTrip; ++attempt) {
    const auto linesBefore = requestLines().size();
    const auto asked = VideoRoadFrameSink::Clock::now();
    receiver_->requestKeyframe("round trip");
    if (!qel::test::eventually([&] { return requestLines().size() > linesBefore; }, 5s)) continue;  // throttled
    const std::uint32_t answering = requestLines()[linesBefore];
    if (!qel::test::eventually([&] {
          const auto numbers = sink_->shown();
          return !numbers.empty() && numbers.back() && *numbers.back() >= answering;
        }, 10s))
      continue;
    const auto numbers = sink_->shown();
    const auto times = sink_->times();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] && *numbers[i] >= answering && times[i] >= asked) {
        roundTrip = times[i] - asked;
        break;
      }
    }
  }
  ASSERT_TRUE(roundTrip.has_value()) << "no keyframe round trip measured";
  const auto numbers = sink_->shown();
  const auto times = sink_->times();
  // A skip of more than a few frames is a loss gap (one or two frames are
  // a late tick's skip). The request that ends a gap crosses the lossy leg
  // too: one lost on the way is sent again by the receiver's retry 500 ms
  // later. Four seconds: a gap that no request ends lasts until the next
  // periodic keyframe, up to ten; a loaded machine stretches a round trip
  // by far less.
  std::size_t gaps = 0;
  std::size_t beyondRoundTrip = 0;
  platform::Duration longest{0};
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (!numbers[i] || !numbers[i - 1] || *numbers[i] <= *numbers[i - 1] + 3) continue;
    ++gaps;
    const auto gap = times[i] - times[i - 1];
    longest = std::max<platform::Duration>(longest, gap);
    if (gap > *roundTrip + 500ms + 100ms) ++beyondRoundTrip;
    EXPECT_LE(gap, 4s) << "gap " << *numbers[i - 1] << "->" << *numbers[i] << " against a round trip of "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(*roundTrip).count() << " ms";
  }
  const auto ms = [](platform::Duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("keyframe round trip %lld ms, %zu loss gaps, longest %lld ms, %zu beyond a round trip and a retry\n",
              ms(*roundTrip), gaps, ms(longest), beyondRoundTrip);
  publisher->signal(SIGTERM);
  EXPECT_EQ(publisher->wait(), 0) << publisher->err();
}

// The real GPU renderer draws the road's pictures into an off-screen view
// port; the block code read back from each drawable keeps its check byte
// and its numbers never go back.
TEST_F(VideoRoadEndToEnd, TheGpuRendererDrawsThePicturesWithTheirCodeIntact) {
  const auto gpu = GpuPlayerRenderer::create();
  if (!gpu) {
    if (platform::gpu::testing::gpuRequired()) FAIL() << "no headless OpenGL context";
    GTEST_SKIP() << "no EGL device for OpenGL";
  }
  const auto& renderer = gpu->renderer();
  renderer->waitForPipelines();
  ASSERT_TRUE(renderer->pipelinesReady());
  sink_->forwardTo(renderer);
  startViewer();
  auto publisher = publish({"--codec", "h264"});
  ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= 30; })) << publisher->err();

  // Half size: the renderer scales the picture down, the code with it (its
  // blocks are as the pattern draws them at that width), and the read-back
  // costs a quarter.
  media::OffscreenVideoViewPort port(renderer->commandQueue(), media::DrawableSize{320, 180});
  std::vector<std::uint32_t> drawn;
  std::size_t wrongChecks = 0;
  std::uint64_t presents = 0;
  // Draws until eight new pictures were presented (three quarters of a
  // second on a quiet machine); the limit only catches a road that stops.
  for (int draw = 0; draw < 400 && drawn.size() < 8; ++draw) {
    renderer->render(port);
    renderer->commandQueue()->sync([] {});
    if (port.presentedCount() != presents) {
      presents = port.presentedCount();
      const auto pixels = test_support::readDrawablePixels(*renderer->commandQueue(), *port.lastPresentedTexture());
      const auto code = test_support::drawableCheckedFrameCode(pixels);
      ASSERT_TRUE(code.has_value()) << "draw " << draw;
      if (!code->checkRight()) ++wrongChecks;
      drawn.push_back(code->number);
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(drawn.size(), 8U);
  EXPECT_EQ(wrongChecks, 0U);
  EXPECT_TRUE(std::ranges::is_sorted(drawn));
  // Each drawn number is one the road handed over.
  const auto handed = sink_->shown();
  for (const auto number : drawn) EXPECT_NE(std::ranges::find(handed, std::optional(number)), handed.end()) << number;
  publisher->signal(SIGTERM);
  EXPECT_EQ(publisher->wait(), 0) << publisher->err();
  stopPipeline();
  sink_->forwardTo(nullptr);
}

TEST_F(VideoRoadEndToEnd, HevcTenBitAndAV1PlayTheSameWay) {
  struct Case {
    std::vector<std::string> arguments;
    bool available;
  };
  const std::vector<Case> cases{{{"--codec", "hevc", "--bit-depth", "10"}, true},
                                {{"--codec", "av1"}, codecs::isHardwareAV1DecodeSupported()}};
  for (const auto& c : cases) {
    if (!c.available) continue;
    SCOPED_TRACE(c.arguments[1]);
    startViewer();
    const auto from = sink_->count();
    auto publisher = publish(c.arguments, "publish-codec");
    // The publisher's encoder on one thread is what sets the pace: on a
    // loaded machine a second of HEVC took it a minute.
    ASSERT_TRUE(qel::test::eventually([&] { return sink_->count() >= from + 60; }, 240s))
        << publisher->err() << publisher->out() << sink_->count() - from;
    const auto shown = summariseShownFrames(sink_->shown(), from);
    EXPECT_TRUE(shown.everyCodeRead);
    EXPECT_TRUE(shown.strictlyRising);
    EXPECT_EQ(sink_->wrongChecks(), 0U);
    publisher->signal(SIGTERM);
    EXPECT_EQ(publisher->wait(), 0) << publisher->err();
    stopPipeline();
  }
}

}  // namespace
}  // namespace qel::app

#endif
