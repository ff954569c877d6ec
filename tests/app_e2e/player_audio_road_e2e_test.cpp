// The audio road end to end: the relay and the development publisher as
// programs on 127.0.0.1, a relay receiver handing stream descriptions and
// Opus packets to the view model, and the speaker output on the virtual
// device, which records every sample with the time it reaches the converter.
// The device refuses its first two starts, so the run also shows the
// "Audio output unavailable: " line once, the retries, and its clearing.
//
// What is asserted holds on a loaded machine: the clicks' spacing in the
// programme as played, counts, the output's shape. The A/V offset is
// printed here; its goal is held by bench/app_join (av-offset-ms) and on
// virtual time (tests/media/audio_player_sync_test.cpp).
#include <gtest/gtest.h>

#ifdef QEL_PUBLISH_PROGRAM

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/support/serial_queue_player_runtime.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app_e2e/audio_e2e_click_log.hpp"
#include "app_e2e/audio_e2e_flash_sink.hpp"
#include "app_e2e/audio_e2e_receiver_forwarding.hpp"
#include "app_e2e/e2e_display.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/player_model_parts.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"
#include "support/video_material.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The relay program on a free loopback port, with a development certificate
// this process trusts for the length of the test.
class PlayerAudioRoadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder.path() / "cert"), "");
    const auto port = qel::test::freeLoopbackUdpPort();
    relayUrl = "https://127.0.0.1:" + std::to_string(port - 1);
    relay.emplace(qel::test::devRelayArguments(QEL_RELAY_PROGRAM, folder.path() / "cert", port),
                  folder.path() / "relay");
    ASSERT_TRUE(relay->started());
  }

  platform::gpu::testing::TemporaryFolder folder;
  qel::test::TrustAnchorsRestorer anchors;
  std::string relayUrl;
  std::optional<qel::test::ChildProcess> relay;
};

TEST_F(PlayerAudioRoadEndToEnd, OpusClicksReachTheSpeakerOneSecondApartAfterARefusedDeviceRecovers) {
  auto main = std::make_shared<platform::SerialQueue>("com.qel.test.audio-main", "audio-main");
  auto stateQueue = std::make_shared<platform::SerialQueue>("com.qel.test.audio-state", "audio-state");
  auto device = std::make_unique<platform::audio::VirtualAudioDevice>(
      *stateQueue, platform::audio::VirtualAudioDeviceOptions{.acceptsAnyFormat = true});
  AudioE2EClickLog clicks;
  AudioE2EPlayerSlot speaker;  // the speaker output the view model made last
  clicks.droppedFrames = [&speaker] { return speaker.droppedFrames(); };
  test_support::runOnLoop(*stateQueue, [&] {
    device->setCaptureSink([&clicks](const auto& block) { clicks.take(block); });
    device->refuseStarts(2);
  });

  auto runtime = test::serialQueuePlayerRuntime(main);
  runtime.makeAudioPlayer = [stateQueue, devicePointer = device.get(),
                             &speaker](const media::AudioPlayer::Options& options) {
    return speaker.keep(media::AudioPlayer::create(options, {stateQueue, devicePointer, nullptr, {}}));
  };
  const auto attempt = platform::Uuid::generate();
  std::uint64_t generation = 0;
  std::vector<std::optional<std::string>> errors;
  platform::Subscription errorWatch;
  auto vm = test_support::runOnLoop(*main, [&] {
    auto made =
        test::PlayerModelParts::create(runtime, "https://service.test", std::make_shared<platform::MemoryKeyValueStore>());
    generation = made->session().beginNewPipelineGeneration(attempt);
    made->session().setActiveConnectionAttempt(attempt);
    made->audioRoad().setAudioIdentity(generation, attempt);
    errorWatch = made->published().errorMessage.subscribe([&errors](const auto& value) { errors.push_back(value); });
    return made;
  });

  auto receiver = test::viewerRelayReceiver(
      *main, {.backend = transport::QUICRelayReceiverBackend::automatic, .programmeFeedback = true});
  std::vector<platform::Subscription> wiring;
  test_support::runOnLoop(*main, [&] {
    wireAudioE2EReceiver(receiver, *vm, generation, attempt, wiring);
    return 0;
  });
  receiver->connect(relayUrl, "dev-viewer", "dev");
  ASSERT_TRUE(qel::test::eventually([&] { return receiver->state() == transport::QUICRelayReceiverState::connected; }));

  qel::test::ChildProcess publisher(
      {QEL_PUBLISH_PROGRAM, "--relay", relayUrl, "--size", "320x180", "--threads", "1", "--duration", "7", "--quiet"},
      folder.path() / "publish");
  EXPECT_EQ(publisher.wait(90s), 0) << publisher.err();
  // The speaker plays what it still holds.
  EXPECT_TRUE(qel::test::eventually([&] { return speaker.drained(); }, 20s));

  receiver->disconnect();
  receiver.reset();
  const auto seen = test_support::runOnLoop(*main, [&] {
    struct Seen {
      std::int64_t channels, programmeChannels;
      std::optional<std::string> error;
      std::vector<std::optional<std::string>> errors;
    };
    const auto& state = vm->published();
    return Seen{state.audioChannelCount.value(), state.audioProgrammeChannelCount.value(), state.errorMessage.value(),
                errors};
  });
  const auto player = vm->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
  if (player) player->stop();
  test_support::runOnLoop(*main, [&] {
    errorWatch = {};
    vm.reset();
  });
  speaker.reset();
  test_support::runOnLoop(*stateQueue, [&] { device.reset(); });
  relay->signal(SIGTERM);
  EXPECT_EQ(relay->wait(), 0) << relay->err();

  EXPECT_EQ(seen.channels, 2);
  EXPECT_EQ(seen.programmeChannels, 2);
  EXPECT_EQ(seen.error, std::nullopt);
  const auto unavailable = std::count_if(seen.errors.begin(), seen.errors.end(), [](const auto& text) {
    return text && text->starts_with(kAudioOutputUnavailablePrefix);
  });
  EXPECT_EQ(unavailable, 1);

  const std::lock_guard lock(clicks.mutex);
  // The first click may still fall in the output's first second, while the
  // player trims its start-up latency; from the second on the spacing holds.
  ASSERT_GE(clicks.clickSeconds.size(), 4U) << "clicks heard: " << clicks.clickSeconds.size();
  // Spacing in the programme as played: the player's latency corrections
  // (drops and held silence when packets come in bursts) taken out.
  const auto all = clicks.programmeGaps(48000);
  const auto gaps = summariseAudioE2EGaps(std::vector<double>(all.begin() + 1, all.end()));
  std::printf("audio road: click gaps in ms: %s\n", gaps.text.c_str());
  EXPECT_EQ(gaps.lengthened, 0U) << gaps.text;
  EXPECT_NEAR(gaps.median, 1.0, 0.020 + 1e-3) << gaps.text;
}

// Video and Opus stereo through both roads on one playback clock, on a 60 Hz
// display: each click reaches the converter near the refresh that shows its
// flash frame (within two frame intervals on a quiet machine, the median
// over the run). The clock keeps the two in step only for what reaches the
// player in time: on starved cores the publisher makes the programme slower
// than real time, both roads fall behind the clock, each plays as soon as it
// can, and the clicks and flashes part by what each road takes then (a
// third of a second was seen). The offset is judged over the clicks heard
// while the sound followed the clock.
TEST_F(PlayerAudioRoadEndToEnd, ClicksMeetTheirFlashFrames) {
  auto main = std::make_shared<platform::SerialQueue>("com.qel.test.av-main", "av-main");
  auto stateQueue = std::make_shared<platform::SerialQueue>("com.qel.test.av-state", "av-state");
  auto device = std::make_unique<platform::audio::VirtualAudioDevice>(
      *stateQueue, platform::audio::VirtualAudioDeviceOptions{.acceptsAnyFormat = true});
  AudioE2EClickLog clicks;
  test_support::runOnLoop(*stateQueue,
                          [&] { device->setCaptureSink([&clicks](const auto& block) { clicks.take(block); }); });
  auto sink = std::make_shared<AudioE2EFlashSink>();
  auto display = std::make_shared<E2EDisplay>();
  sink->setRefreshTarget([display] { return display->refreshTarget(); });
  AudioE2EPlayerSlot speaker;  // the speaker output the view model made last
  clicks.onClock = [&speaker] { return speaker.onClock(); };

  auto runtime = test::serialQueuePlayerRuntime(main);
  runtime.makeRenderer = [sink]() -> std::shared_ptr<PlayerRenderer> { return sink; };
  runtime.makeAudioPlayer = [stateQueue, devicePointer = device.get(),
                             &speaker](const media::AudioPlayer::Options& options) {
    return speaker.keep(media::AudioPlayer::create(options, {stateQueue, devicePointer, nullptr, {}}));
  };
  auto vm = test_support::runOnLoop(*main, [&] {
    return test::PlayerModelParts::create(runtime, "https://service.test", std::make_shared<platform::MemoryKeyValueStore>());
  });
  auto receiver = test::viewerRelayReceiver(*main);
  auto pipeline = std::make_unique<test::PlaybackPipelineFixture>(vm);
  const auto attempt = platform::Uuid::generate();
  test_support::runOnLoop(*main, [&] {
    vm->session().setActiveConnectionAttempt(attempt);
    pipeline->start(attempt, display->makeLink());
    pipeline->wireRelayReceiver(receiver);
    return 0;
  });
  receiver->connect(relayUrl, "dev-viewer", "dev");
  ASSERT_TRUE(qel::test::eventually([&] { return receiver->state() == transport::QUICRelayReceiverState::connected; }));
  qel::test::ChildProcess publisher({QEL_PUBLISH_PROGRAM, "--relay", relayUrl, "--size", "320x180", "--rate", "30",
                                     "--codec", "h264", "--threads", "1", "--duration", "6", "--quiet"},
                                    folder.path() / "publish");
  EXPECT_EQ(publisher.wait(90s), 0) << publisher.err();
  EXPECT_TRUE(qel::test::eventually([&] { return speaker.drained(); }, 20s));

  receiver->disconnect();
  test_support::runOnLoop(*main, [&] {
    pipeline->stop();
    return 0;
  });
  pipeline.reset();
  receiver.reset();
  const auto player = vm->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
  if (player) player->stop();
  test_support::runOnLoop(*main, [&] {
    vm.reset();
    return 0;
  });
  speaker.reset();
  test_support::runOnLoop(*stateQueue, [&] { device.reset(); });
  relay->signal(SIGTERM);
  EXPECT_EQ(relay->wait(), 0) << relay->err();

  const auto flashes = sink->flashSeconds();
  std::vector<double> offsets;  // every click with a flash to pair with
  std::vector<double> onClock;  // those heard while the sound followed the clock
  {
    const std::lock_guard lock(clicks.mutex);
    for (std::size_t i = 0; i < clicks.clickSeconds.size(); ++i) {
      const auto offset = audioE2EClickFlashOffset(clicks.clickSeconds[i], flashes);
      const bool followed = clicks.clickOnClock[i];
      std::printf("audio road: click %zu: %s, sound %s the clock\n", i + 1,
                  offset ? ("A/V offset " + std::to_string(std::lround(*offset * 1000.0)) + " ms").c_str()
                         : "no flash within half a second",
                  followed ? "on" : "behind or not yet on");
      if (!offset) continue;
      offsets.push_back(*offset);
      if (followed) onClock.push_back(*offset);
    }
  }
  ASSERT_GE(offsets.size(), 3U) << "flashes " << flashes.size() << ", clicks " << clicks.clickSeconds.size();
  const auto median = [](std::vector<double> values) {
    std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
    return values[values.size() / 2];
  };
  RecordProperty("medianAVOffsetMicroseconds", static_cast<int>(median(offsets) * 1e6));
  RecordProperty("pairedClicks", static_cast<int>(offsets.size()));
  std::printf("audio road: median A/V offset %.1f ms over %zu clicks\n", median(offsets) * 1000.0, offsets.size());
  if (onClock.size() < 3) {
    std::printf("audio road: %zu clicks heard on the clock, too few to judge the offset\n", onClock.size());
    return;
  }
  std::printf("audio road: median A/V offset %.1f ms over the %zu clicks heard on the clock\n",
              median(onClock) * 1000.0, onClock.size());
  // A quarter of a second: sound not tied to the playback clock at all, or
  // placed a packet buffer off, breaks it; a loaded machine moves the
  // median by tens of milliseconds.
  EXPECT_LE(median(onClock), 0.25) << "median A/V offset of the clicks heard on the clock";
}

}  // namespace
}  // namespace qel::app

#endif  // QEL_PUBLISH_PROGRAM
