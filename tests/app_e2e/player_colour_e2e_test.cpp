// The colour state end to end: tools/relay and tools/publish (HEVC 10-bit
// PQ, 1280x720, 59.94 frames/s, Opus) on 127.0.0.1, a relay receiver whose
// descriptions reach the view model through the stream-description handler,
// the pipeline started by the view model on a 60 Hz fake display, and a
// frame sink that reports the pixel format it samples to the scope handler
// as the renderer does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/player_view_model.hpp"
#include "app/support/frame_sink_renderer.hpp"
#include "app/support/manual_player_runtime.hpp"
#include "app/player_colour_publications.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app/session/player_session.hpp"
#include "app_e2e/e2e_display.hpp"
#include "media/color_revision_attachments.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/display/display_tick_source.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM)

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The renderer's place: keeps each shown picture's colour stamp and reports
// a changed pixel format to the scope handler.
class ColourE2EFrameSink final : public test::FrameSinkRenderer {
 public:
  std::vector<std::optional<media::MediaColorRevisionStamp>> stamps() const {
    const std::lock_guard lock(mutex_);
    return stamps_;
  }
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    std::function<void(platform::FourCharCode)> report;
    {
      const std::lock_guard lock(mutex_);
      stamps_.push_back(media::readColorRevisionAttachments(*buffer));
      if (lastFormat_ != buffer->pixelFormat()) {
        lastFormat_ = buffer->pixelFormat();
        report = onPixelFormat_;
      }
    }
    if (report) report(buffer->pixelFormat());
  }
  void setOnScopePixelFormat(std::function<void(platform::FourCharCode)> handler) override {
    const std::lock_guard lock(mutex_);
    onPixelFormat_ = std::move(handler);
  }
  std::uint64_t presentedFrameTotal() const override { return stamps().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<media::MediaColorRevisionStamp>> stamps_;
  std::optional<platform::FourCharCode> lastFormat_;
  std::function<void(platform::FourCharCode)> onPixelFormat_;
};

// One relay, one viewer with the pipeline started and the stream
// descriptions wired to the view model, per test; the publisher is started
// by the test with its own arguments.
class ColourEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", folder.path().c_str(), 1), 0);
    ASSERT_EQ(qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder.path() / "cert"), "");
    port = qel::test::freeLoopbackUdpPort();
    relay = std::make_unique<qel::test::ChildProcess>(
        qel::test::devRelayArguments(QEL_RELAY_PROGRAM, folder.path() / "cert", port), folder.path() / "relay");
    ASSERT_TRUE(relay->started());

    mainThread = std::thread([&] { main.run(); });
    device = std::make_unique<platform::audio::VirtualAudioDevice>(
        *stateQueue, platform::audio::VirtualAudioDeviceOptions{.acceptsAnyFormat = true});
    runtime = test_support::runOnLoop(main, [&] { return PlayerRuntime::standard(main); });
    test::useLocalP2P(runtime);
    runtime.makeRenderer = [sink = sink]() -> std::shared_ptr<PlayerRenderer> { return sink; };
    runtime.makeAudioPlayer = [stateQueue = stateQueue,
                               devicePointer = device.get()](const media::AudioPlayer::Options& options) {
      return media::AudioPlayer::create(options, {stateQueue, devicePointer, nullptr, {}});
    };
    model = test_support::runOnLoop(main, [&] {
      return test::PlayerModelParts::create(runtime, "https://service.test",
                                     std::make_shared<platform::MemoryKeyValueStore>());
    });

    receiver = test::viewerRelayReceiver(main);
    pipeline = std::make_unique<test::PlaybackPipelineFixture>(model);
    test_support::runOnLoop(main, [&] {
      const auto attempt = platform::Uuid::generate();
      model->session().setActiveConnectionAttempt(attempt);
      pipeline->start(attempt, display.makeLink());
      pipeline->wireRelayReceiver(receiver, {.room = nullptr, .onCleanStartRequest = [this](const std::string& reason) {
                                     const std::lock_guard lock(requestsMutex);
                                     cleanStartRequests.push_back(reason);
                                     cleanStartRequestTimes.push_back(std::chrono::steady_clock::now());
                                   }});
      return 0;
    });
    receiver->connect("https://127.0.0.1:" + std::to_string(port - 1), "dev-viewer", "dev");
    ASSERT_TRUE(
        qel::test::eventually([&] { return receiver->state() == transport::QUICRelayReceiverState::connected; }));
  }

  void TearDown() override {
    if (publisher && publisher->started()) {
      publisher->signal(SIGTERM);
      EXPECT_EQ(publisher->wait(), 0) << publisher->err();
    }
    if (receiver) receiver->disconnect();
    if (model) {
      test_support::runOnLoop(main, [&] {
        extraSubscriptions.clear();
        pipeline->stop();
        model->audioRoad().state().with([](PlayerAudioState& audio) {
          if (audio.audioOutputRetryTask) audio.audioOutputRetryTask->cancel();
        });
        return 0;
      });
      const auto player = model->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
      if (player) player->stop();
    }
    pipeline.reset();
    receiver.reset();
    if (mainThread.joinable()) {
      test_support::runOnLoop(main, [&] {
        model.reset();
        return 0;
      });
      runtime = {};
      main.stop();
      mainThread.join();
    }
    if (relay) {
      relay->signal(SIGTERM);
      EXPECT_EQ(relay->wait(), 0) << relay->err();
    }
  }

  void startPublisher(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {QEL_PUBLISH_PROGRAM, "--relay", "https://127.0.0.1:" + std::to_string(port - 1)});
    publisher = std::make_unique<qel::test::ChildProcess>(arguments, folder.path() / "publish");
    ASSERT_TRUE(publisher->started());
  }

  // The join asks for a clean start; while the keyframe has not come, each
  // repeated description may ask again, at most once a second (a loaded
  // machine can keep the first keyframe waiting that long).
  void expectCleanStartRequestsPaced() {
    const std::lock_guard lock(requestsMutex);
    EXPECT_GE(cleanStartRequests.size(), 1U);
    for (std::size_t i = 1; i < cleanStartRequestTimes.size(); ++i) {
      // Measured where the request is handed on, a little after the
      // model's own stamp: half the interval is the margin.
      EXPECT_GE(cleanStartRequestTimes[i] - cleanStartRequestTimes[i - 1], std::chrono::milliseconds(500)) << i;
    }
  }

  platform::gpu::testing::TemporaryFolder folder;
  qel::test::TrustAnchorsRestorer anchors;
  std::uint16_t port = 0;
  std::unique_ptr<qel::test::ChildProcess> relay;
  platform::MainExecutor main;
  std::thread mainThread;
  std::shared_ptr<platform::SerialQueue> stateQueue =
      std::make_shared<platform::SerialQueue>("com.qel.test.colour-audio", "colour-audio");
  std::unique_ptr<platform::audio::VirtualAudioDevice> device;
  E2EDisplay display;
  std::shared_ptr<ColourE2EFrameSink> sink = std::make_shared<ColourE2EFrameSink>();
  PlayerRuntime runtime;
  std::shared_ptr<test::PlayerModelParts> model;
  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline;
  std::mutex requestsMutex;
  std::vector<std::string> cleanStartRequests;                                // guarded by requestsMutex
  std::vector<std::chrono::steady_clock::time_point> cleanStartRequestTimes;  // guarded by requestsMutex
  // What the extra subscriptions record (they may outlive a test's body).
  std::mutex recordsMutex;
  // Each decoded-format record with the number of pictures shown by then.
  std::vector<std::pair<std::size_t, DecodedFormatRecord>> records;  // guarded by recordsMutex
  std::vector<std::string> timecodeTexts;                                                      // main loop only
  std::vector<platform::Subscription> extraSubscriptions;
  std::unique_ptr<qel::test::ChildProcess> publisher;
};

TEST_F(ColourEndToEnd, HevcTenBitPQPublishesItsLabelsStampsItsPicturesAndMeasuresTheScopeRange) {
  test_support::runOnLoop(main, [&] {
    model->model()->setInputDataLevels(color::InputDataLevels::full);
    return 0;
  });
  startPublisher({"--codec", "hevc", "--transfer", "pq", "--bit-depth", "10", "--size", "1280x720", "--rate", "59.94",
                  "--keyframe-interval", "60", "--threads", "1", "--fast", "--duration", "20"});

  const auto labelled = [&] {
    return test_support::runOnLoop(main, [&] {
      const auto& state = model->published();
      return state.isHDRActive.value() && state.streamAudioCodecName.value().has_value() &&
             model->scopes().feed().signal().value().has_value() && model->published().detectedInputDataRange.value();
    });
  };
  // The publisher's HEVC encoder sets the pace: on a loaded machine it sent
  // thirty pictures in a minute.
  ASSERT_TRUE(qel::test::eventually([&] { return labelled() && sink->stamps().size() >= 30; }, 180s))
      << publisher->err() << " shown " << sink->stamps().size();

  test_support::runOnLoop(main, [&] {
    const auto& state = model->published();
    EXPECT_EQ(state.streamResolution.value(), "1280x720");
    EXPECT_EQ(state.streamFPS.value(), "59.94fps");
    EXPECT_EQ(state.streamCodecName.value(), "H.265/HEVC");
    EXPECT_EQ(state.streamChroma.value(), "4:2:0");
    EXPECT_EQ(state.streamBitDepth.value(), 10);
    EXPECT_EQ(state.streamTransferFunction.value(), "PQ (ST.2084)");
    EXPECT_EQ(state.streamColorPrimaries.value(), "Rec. 2020");
    EXPECT_EQ(state.streamAudioCodecName.value(), "Opus");
    EXPECT_EQ(state.streamAudioSampleRate.value(), 48000);
    EXPECT_TRUE(state.isHDRActive.value());
    // 10-bit video range, input levels forced to full.
    const auto& signal = model->scopes().feed().signal().value();
    EXPECT_EQ(signal->measuredRange, core::SignalRange::full);
    EXPECT_EQ(state.detectedInputDataRange.value(), core::SignalRange::video);
    return 0;
  });
  // Every shown picture carries a stamp, never one ahead of the state and
  // never going back (each repeated description stamps anew).
  const auto current =
      model->videoRoad().state().with([](const PlayerVideoState& video) { return video.colorRevisionPolicy.current; });
  const auto stamps = sink->stamps();
  std::uint64_t previous = 0;
  for (const auto& stamp : stamps) {
    ASSERT_TRUE(stamp.has_value());
    EXPECT_GE(stamp->colorState, previous);
    EXPECT_LE(stamp->colorState, current.colorState);
    previous = stamp->colorState;
  }
  EXPECT_GE(previous, 1U);
  expectCleanStartRequestsPaced();
}

// One publisher run with a schedule: PQ, then BT.709 SDR, then a larger
// picture, then a restart of the same stream with a new start time.
TEST_F(ColourEndToEnd, MidRunColourAndSizeSwitchesAndARestartReachTheLabelsStampsAndTimecode) {
  test_support::runOnLoop(main, [&] {
    extraSubscriptions.push_back(
        PlayerColourPublications(*model->model()).decodedFormatRecorded().subscribe([&](const DecodedFormatRecord& record) {
          const std::lock_guard lock(recordsMutex);
          records.emplace_back(sink->stamps().size(), record);
        }));
    extraSubscriptions.push_back(model->published().currentTimecodeDisplay.subscribe(
        [&](const std::string& text) { timecodeTexts.push_back(text); }));
    return 0;
  });
  // Small and at 30 frames/s: the changes, not the load, are under test.
  startPublisher({"--codec", "hevc", "--transfer", "pq", "--bit-depth", "10", "--size", "320x180", "--rate", "30",
                  "--keyframe-interval", "30", "--threads", "1", "--duration", "30", "--at", "1.5:transfer=sdr", "--at",
                  "2.5:size=640x360", "--at", "3.5:restart"});
  const auto onMain = [&](auto&& read) { return test_support::runOnLoop(main, read); };
  const auto colourState = [&] {
    return model->videoRoad().state().with([](const PlayerVideoState& video) { return video.colorRevisionPolicy.current; });
  };

  // PQ first.
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        return onMain([&] {
          const auto& state = model->published();
          return state.isHDRActive.value() && state.streamTransferFunction.value() == "PQ (ST.2084)";
        });
      },
      120s))
      << publisher->err();
  const auto pqStamp = colourState();

  // The switch to BT.709 SDR: the SDR labels, HDR off, a new stamp on the
  // pictures, and detection on frames 1 to 10 of the new revision (ten
  // samples within a few pictures shown, not one every 60th).
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        return onMain([&] {
          const auto& state = model->published();
          return !state.isHDRActive.value() && state.streamTransferFunction.value() == "Gamma 2.4";
        });
      },
      120s))
      << publisher->out() << onMain([&] {
           const auto& state = model->published();
           return state.streamTransferFunction.value().value_or("none") + (state.isHDRActive.value() ? " HDR " : " SDR ") +
                  state.streamResolution.value().value_or("none");
         });
  onMain([&] {
    const auto& state = model->published();
    EXPECT_EQ(state.streamColorPrimaries.value(), "Rec. 709");
    EXPECT_EQ(state.streamColorMatrix.value(), "BT.709");
    EXPECT_FALSE(state.streamHDRMode.value().has_value());
    EXPECT_EQ(state.streamResolution.value(), "320x180");
    return 0;
  });
  const auto sdrStamp = colourState();
  EXPECT_GT(sdrStamp.colorState, pqStamp.colorState);
  const auto sdrSamples = [&] {
    const std::lock_guard lock(recordsMutex);
    std::vector<std::size_t> shownBy;
    for (const auto& [shown, record] : records)
      if (!record.color.isHDR()) shownBy.push_back(shown);
    return shownBy;
  };
  ASSERT_TRUE(qel::test::eventually([&] { return sdrSamples().size() >= 10; }, 120s)) << sdrSamples().size();
  {
    // The records reach the main loop a little after their pictures (on a
    // loaded machine, some refreshes after): sampled only each sixtieth
    // frame, the tenth would come 540 pictures after the first.
    const auto shownBy = sdrSamples();
    std::printf("colour e2e: frames 1 to 10 of the new revision recorded within %zu pictures\n",
                shownBy[9] - shownBy[0]);
    EXPECT_LT(shownBy[9] - shownBy[0], 180U) << "frames 1 to 10 of the new revision are each sampled";
  }
  ASSERT_TRUE(qel::test::eventually([&] {
    const auto stamps = sink->stamps();
    return !stamps.empty() && stamps.back() && stamps.back()->colorState >= sdrStamp.colorState;
  }));

  // The resolution switch.
  ASSERT_TRUE(qel::test::eventually(
      [&] { return onMain([&] { return model->published().streamResolution.value() == "640x360"; }); }, 120s))
      << publisher->out();

  // The restart: the same stream with a new start time clears the
  // timecode display until the next label (and nothing before it did).
  const auto clearedAfterLive = [&] {
    return onMain([&] {
      // Placeholders that follow a live label (the first value is the
      // placeholder the display starts with).
      int count = 0;
      bool live = false;
      for (const auto& text : timecodeTexts) {
        if (text != kTimecodePlaceholder)
          live = true;
        else if (live)
          ++count;
      }
      return count;
    });
  };
  EXPECT_EQ(clearedAfterLive(), 0);
  ASSERT_TRUE(qel::test::eventually([&] { return clearedAfterLive() >= 1; }, 120s)) << publisher->out();
  EXPECT_TRUE(qel::test::eventually(
      [&] { return onMain([&] { return !timecodeTexts.empty() && timecodeTexts.back() != kTimecodePlaceholder; }); }));

  // The clean-start keyframe request reached the publisher.
  expectCleanStartRequestsPaced();
  EXPECT_NE(publisher->out().find("keyframe request from a viewer"), std::string::npos) << publisher->out();
}

}  // namespace
}  // namespace qel::app

#endif
