// The publisher's audio formats through the audio road end to end: the relay
// and the development publisher as programs on 127.0.0.1, one relay
// receiver handing stream descriptions and audio packets to one view model,
// and the speaker output on the virtual device, which records every sample
// with the time it reaches the converter. One session serves every check;
// each check runs one short publisher per format.
#include <gtest/gtest.h>

#ifdef QEL_PUBLISH_PROGRAM

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/support/serial_queue_player_runtime.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app_e2e/audio_e2e_click_log.hpp"
#include "app_e2e/audio_e2e_receiver_forwarding.hpp"
#include "audio/audio_channel_route.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// What the view model published, read on its main loop.
struct AudioFormatsSeen {
  std::int64_t channels = 0;
  std::int64_t programmeChannels = 0;
  std::int64_t speakerChannels = 0;
  std::optional<std::string> error;
};

// What the speaker played beyond the programme's tone (0.1): a click is
// 2 ms of square wave at 0.8, one a second. A packet of one format read as
// another is noise: loud for longer than a click (a run of loud samples
// less than 1 ms apart), or louder than a click ever is (the peak).
struct AudioE2ELoudRuns {
  static constexpr double kLoud = 0.5;  // the click log's level
  std::mutex mutex;
  double runStart = -10;
  double lastLoud = -10;
  double longestSeconds = 0;
  std::int64_t loudSamples = 0;
  double peak = 0;

  void take(const platform::audio::VirtualAudioDevice::Block& block) {
    const std::lock_guard lock(mutex);
    const double start = std::chrono::duration<double>(block.firstDacTime.time_since_epoch()).count();
    for (std::int64_t frame = 0; frame < block.frames; ++frame) {
      for (std::int64_t channel = 0; channel < block.channels; ++channel)
        peak = std::max(peak, static_cast<double>(std::fabs(block.samples[frame * block.channels + channel])));
      if (std::fabs(block.samples[frame * block.channels]) < kLoud) continue;
      const double at = start + static_cast<double>(frame) * block.secondsPerFrame;
      if (at - lastLoud > 0.001) runStart = at;
      lastLoud = at;
      ++loudSamples;
      longestSeconds = std::max(longestSeconds, at - runStart);
    }
  }
  void clear() {
    const std::lock_guard lock(mutex);
    runStart = lastLoud = -10;
    longestSeconds = 0;
    loudSamples = 0;
    peak = 0;
  }
};

// The relay, its receiver, the view model and the virtual device, made once
// for the suite.
struct AudioFormatsSession {
  platform::gpu::testing::TemporaryFolder folder;
  std::filesystem::path certFolder;
  std::unique_ptr<qel::test::ChildProcess> relay;
  std::string relayUrl;
  std::shared_ptr<platform::SerialQueue> main =
      std::make_shared<platform::SerialQueue>("com.qel.test.audio-formats-main", "audio-formats-main");
  std::shared_ptr<platform::SerialQueue> stateQueue =
      std::make_shared<platform::SerialQueue>("com.qel.test.audio-formats-state", "audio-formats-state");
  std::unique_ptr<platform::audio::VirtualAudioDevice> device;
  AudioE2EClickLog clicks;
  AudioE2ELoudRuns loudRuns;
  AudioE2EPlayerSlot player;  // the speaker output the view model made last
  PlayerRuntime runtime;
  std::shared_ptr<test::PlayerModelParts> vm;
  std::shared_ptr<transport::QUICRelayReceiver> receiver;
  platform::Uuid attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::vector<platform::Subscription> subscriptions;
  int publishers = 0;

  bool start() {
    certFolder = folder.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, certFolder).empty()) return false;
    const auto port = qel::test::freeLoopbackUdpPort();
    relayUrl = "https://127.0.0.1:" + std::to_string(port - 1);
    // Every sample of each programme is counted: the relay keeps what a
    // viewer on a loaded machine has not read yet.
    relay = std::make_unique<qel::test::ChildProcess>(
        qel::test::devRelayArguments(QEL_RELAY_PROGRAM, certFolder, port, qel::test::DevRelayQueue::keepEveryRecord),
        folder.path() / "relay");
    if (!relay->started()) return false;

    device = std::make_unique<platform::audio::VirtualAudioDevice>(
        *stateQueue, platform::audio::VirtualAudioDeviceOptions{.acceptsAnyFormat = true});
    clicks.droppedFrames = [this] { return player.droppedFrames(); };
    test_support::runOnLoop(*stateQueue, [&] {
      device->setCaptureSink([this](const auto& block) {
        clicks.take(block);
        loudRuns.take(block);
      });
    });
    runtime = test::serialQueuePlayerRuntime(main);
    runtime.makeAudioPlayer = [this, devicePointer = device.get()](const media::AudioPlayer::Options& o) {
      return player.keep(media::AudioPlayer::create(o, {stateQueue, devicePointer, nullptr, {}}));
    };
    vm = test_support::runOnLoop(*main, [&] {
      auto made =
          test::PlayerModelParts::create(runtime, "https://service.test", std::make_shared<platform::MemoryKeyValueStore>());
      generation = made->session().beginNewPipelineGeneration(attempt);
      made->session().setActiveConnectionAttempt(attempt);
      made->audioRoad().setAudioIdentity(generation, attempt);
      return made;
    });

    receiver = test::viewerRelayReceiver(
        *main, {.backend = transport::QUICRelayReceiverBackend::automatic, .programmeFeedback = true});
    // The receiver's stream numbers hold a changed stream's audio back until
    // its description has configured the output, as the join wires them.
    test_support::runOnLoop(*main, [&] {
      wireAudioE2EReceiver(receiver, *vm, generation, attempt, subscriptions);
      return 0;
    });
    receiver->connect(relayUrl, "dev-viewer", "dev");
    return qel::test::eventually([&] { return receiver->state() == transport::QUICRelayReceiverState::connected; });
  }

  // Starts a publisher with the format's arguments; the caller waits for it.
  std::unique_ptr<qel::test::ChildProcess> startPublisher(const std::vector<std::string>& format, double seconds) {
    clicks.clear();
    std::vector<std::string> arguments{
        QEL_PUBLISH_PROGRAM, "--relay", relayUrl,  "--size",     "320x180",
        "--threads",         "1",       "--quiet", "--duration", std::to_string(seconds)};
    arguments.insert(arguments.end(), format.begin(), format.end());
    return std::make_unique<qel::test::ChildProcess>(arguments,
                                                     folder.path() / ("publish-" + std::to_string(publishers++)));
  }

  // Runs a publisher to its end.
  void publish(const std::vector<std::string>& format, double seconds) {
    auto publisher = startPublisher(format, seconds);
    finish(*publisher);
  }
  // The speaker plays what it still holds, so that no click of this
  // programme is heard in the next.
  void finish(qel::test::ChildProcess& publisher) {
    EXPECT_EQ(publisher.wait(60s), 0) << publisher.err();
    EXPECT_TRUE(qel::test::eventually([&] { return player.drained(); }, 10s)) << "the speaker kept its audio";
    std::this_thread::sleep_for(300ms);  // the buffers already scheduled
  }

  AudioFormatsSeen seen() {
    return test_support::runOnLoop(*main, [&] {
      const auto& state = vm->published();
      return AudioFormatsSeen{state.audioChannelCount.value(), state.audioProgrammeChannelCount.value(),
                              vm->audioRoad().state().with([](PlayerAudioState& a) { return a.speakerPlaybackChannels; }),
                              state.errorMessage.value()};
    });
  }

  void setRoute(audio::AudioRouteMode mode) {
    test_support::runOnLoop(*main, [&] {
      vm->audioRoad().setSpeakerRoute(audio::AudioChannelRoute().withMode(mode, audio::AudioProgramLayout::surround51));
      return 0;
    });
  }

  // The clicks recorded since the publisher started: one a second of the
  // programme as played (the player's latency corrections taken out), at
  // the rate the output runs at. The first gap is left out: the player
  // settles its start-up latency meanwhile. The relay keeps every record, so
  // what is missing is what the player itself let go: packets that came too
  // late to play on a loaded machine shorten a gap by whole packets. None
  // comes long (nothing is played twice or added), and the median is a
  // second within one 20 ms packet: a programme played at the wrong rate or
  // read in the wrong format has no whole gap.
  void expectClicksOneSecondApart(std::size_t atLeast, double sampleRate) {
    const std::lock_guard lock(clicks.mutex);
    ASSERT_GE(clicks.clickSeconds.size(), atLeast) << "clicks heard: " << clicks.clickSeconds.size();
    EXPECT_NEAR(clicks.lastSecondsPerFrame, 1.0 / sampleRate, 1e-9) << "the output's rate";
    const auto all = clicks.programmeGaps(sampleRate);
    const auto gaps = summariseAudioE2EGaps(std::vector<double>(all.begin() + 1, all.end()));
    std::string converter;
    for (std::size_t i = 1; i < clicks.clickSeconds.size(); ++i)
      converter += std::to_string(std::lround((clicks.clickSeconds[i] - clicks.clickSeconds[i - 1]) * 1000)) + " ";
    const std::string text = "gaps in ms of the programme: " + gaps.text + "(converter time: " + converter + ")";
    EXPECT_EQ(gaps.lengthened, 0U) << text;
    EXPECT_NEAR(gaps.median, 1.0, 0.020 + 1e-3) << text;
  }

  void stop() {
    if (receiver) receiver->disconnect();
    subscriptions.clear();
    receiver.reset();
    if (vm) {
      const auto player = vm->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
      if (player) player->stop();
      test_support::runOnLoop(*main, [&] {
        vm.reset();
        return 0;
      });
    }
    player.reset();
    if (device) test_support::runOnLoop(*stateQueue, [&] { device.reset(); });
    if (relay) {
      relay->signal(SIGTERM);
      EXPECT_EQ(relay->wait(), 0) << relay->err();
    }
  }
};

class PlayerAudioFormatsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new AudioFormatsSession();
    if (!session_->start()) TearDownTestSuite();
  }
  static void TearDownTestSuite() {
    if (session_) {
      session_->stop();
      delete session_;
      session_ = nullptr;
    }
    unsetenv("QEL_QUIC_EXTRA_TRUST_ANCHORS");
  }
  void SetUp() override { ASSERT_NE(session_, nullptr) << "the relay, receiver or view model did not start"; }

  static AudioFormatsSession* session_;
};

AudioFormatsSession* PlayerAudioFormatsEndToEnd::session_ = nullptr;

// The programmes below run a second longer than their three clicks need: on a
// loaded machine the speaker may start after the first click has gone by.
TEST_F(PlayerAudioFormatsEndToEnd, AACPlaysWithItsClicksOneSecondApart) {
  auto& s = *session_;
  s.publish({"--audio-codec", "aac"}, 4.2);
  const auto seen = s.seen();
  EXPECT_EQ(seen.channels, 2);
  EXPECT_EQ(seen.programmeChannels, 2);
  EXPECT_EQ(seen.error, std::nullopt);
  s.expectClicksOneSecondApart(3, 48000);
}

// 16-bit PCM at 44.1 kHz: the speaker runs at the stream's rate and the
// clicks keep their one-second spacing in it.
TEST_F(PlayerAudioFormatsEndToEnd, SixteenBitPCMAt44100PlaysAtItsRate) {
  auto& s = *session_;
  s.publish({"--audio-codec", "pcm16", "--audio-rate", "44100"}, 4.2);
  const auto seen = s.seen();
  EXPECT_EQ(seen.channels, 2);
  EXPECT_EQ(seen.error, std::nullopt);
  s.expectClicksOneSecondApart(3, 44100);
}

// 24-bit PCM is refused with its message and no channels, and none of it
// reaches the speaker, from its first packet on: the packets that come
// before its description are held back, not read with the previous
// programme's. The Opus 5.1 publisher after it clears the message, opens six
// output channels on a passthrough route and two on a stereo-pair route.
TEST_F(PlayerAudioFormatsEndToEnd, TwentyFourBitPCMIsRefusedUntilOpus51FollowsOnEitherRoute) {
  auto& s = *session_;
  s.loudRuns.clear();
  auto pcm24 = s.startPublisher({"--audio-codec", "pcm24"}, 2.2);
  EXPECT_TRUE(qel::test::eventually([&] {
    return s.seen().error == std::optional<std::string>(kUnsupportedPCMMessage);
  })) << "no refusal";
  s.finish(*pcm24);
  const auto refused = s.seen();
  EXPECT_EQ(refused.channels, 0);
  EXPECT_EQ(refused.programmeChannels, 0);
  EXPECT_EQ(refused.error, std::optional<std::string>(kUnsupportedPCMMessage));
  {
    const std::lock_guard lock(s.clicks.mutex);
    EXPECT_TRUE(s.clicks.clickSeconds.empty()) << "24-bit PCM reached the speaker";
  }
  {
    const std::lock_guard lock(s.loudRuns.mutex);
    EXPECT_EQ(s.loudRuns.loudSamples, 0) << "24-bit PCM reached the speaker";
  }

  s.setRoute(audio::AudioRouteMode::passthrough());
  auto publisher = s.startPublisher({"--channels", "6"}, 2.2);
  ASSERT_TRUE(qel::test::eventually([&] {
    const std::lock_guard lock(s.clicks.mutex);
    return !s.clicks.clickSeconds.empty();
  })) << "no click on the passthrough route";
  // The speaker plays before the main loop has published its configuration.
  AudioFormatsSeen passthrough = s.seen();
  qel::test::eventually([&] {
    passthrough = s.seen();
    return passthrough.channels == 6 && passthrough.speakerChannels == 6;
  });
  std::int64_t passthroughDeviceChannels = 0;
  {
    const std::lock_guard lock(s.clicks.mutex);
    passthroughDeviceChannels = s.clicks.lastChannels;
  }
  s.setRoute(audio::AudioRouteMode::stereoPair(0));
  s.clicks.clear();
  EXPECT_EQ(publisher->wait(60s), 0) << publisher->err();
  std::this_thread::sleep_for(300ms);  // the buffers already scheduled
  AudioFormatsSeen pair = s.seen();
  qel::test::eventually([&] {
    pair = s.seen();
    return pair.speakerChannels == 2;
  });

  EXPECT_EQ(passthrough.error, std::nullopt);
  EXPECT_EQ(passthrough.channels, 6);
  EXPECT_EQ(passthrough.programmeChannels, 6);
  EXPECT_EQ(passthrough.speakerChannels, 6);
  EXPECT_EQ(passthroughDeviceChannels, 6);
  EXPECT_EQ(pair.channels, 6);
  EXPECT_EQ(pair.speakerChannels, 2);
  const std::lock_guard lock(s.clicks.mutex);
  EXPECT_EQ(s.clicks.lastChannels, 2);
  EXPECT_GE(s.clicks.clickSeconds.size(), 1U) << "no click on the stereo-pair route";
}

// Opus, then 16-bit PCM as soon as the Opus publisher has gone: each
// programme plays its clicks, and no packet of either is read with the
// other's description (noise would be loud for a whole packet, far longer
// than a click).
TEST_F(PlayerAudioFormatsEndToEnd, OpusThenPCMPlaysNoSampleOfGarbage) {
  auto& s = *session_;
  s.loudRuns.clear();
  auto opus = s.startPublisher({"--audio-codec", "opus"}, 2.2);
  EXPECT_EQ(opus->wait(60s), 0) << opus->err();
  std::size_t opusClicks = 0;
  {
    const std::lock_guard lock(s.clicks.mutex);
    opusClicks = s.clicks.clickSeconds.size();
  }
  auto pcm = s.startPublisher({"--audio-codec", "pcm16"}, 2.2);
  s.finish(*pcm);
  const auto seen = s.seen();
  EXPECT_EQ(seen.channels, 2);
  EXPECT_EQ(seen.error, std::nullopt);
  {
    const std::lock_guard lock(s.clicks.mutex);
    EXPECT_GE(s.clicks.clickSeconds.size(), 1U) << "no click of the PCM programme";
  }
  EXPECT_GE(opusClicks, 1U) << "no click of the Opus programme";
  const std::lock_guard lock(s.loudRuns.mutex);
  EXPECT_GT(s.loudRuns.loudSamples, 0);
  EXPECT_LT(s.loudRuns.longestSeconds, 0.006) << "a loud run longer than a click: noise at the speaker";
  EXPECT_LT(s.loudRuns.peak, 0.95) << "louder than any click: noise at the speaker";
}

}  // namespace
}  // namespace qel::app

#endif  // QEL_PUBLISH_PROGRAM
