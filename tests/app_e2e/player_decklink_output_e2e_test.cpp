// The DeckLink output end to end: the join suite's programs (service, relay
// and the development publisher at 640x360 and 60 frames/s, switching to
// 960x540 at 4 s and restarting its stream at 9 s), the view model on a
// MainExecutor thread with the program's queues, and the simulated DeckLink
// API in real time with two cards: A (SDI and HDMI, HDR metadata) and B
// (without). One session: automatic configuration on A, the card's frames
// and audio, the size switch and its restart, the stream restart's jump,
// unplugging B, the output test taking A over, unplugging A, and teardown.

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM)

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/outputs/player_outputs.hpp"
#include "app/support/player_model_parts.hpp"
#include "app/support/frame_sink_renderer.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/decklink_rows.hpp"
#include "support/future_wait.hpp"
#include "support/video_material.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
namespace dl = platform::decklink;

// The playback log's lines, read while the player's threads still write:
// every reader takes a copy under the sink's own lock.
class DeckLinkE2ELog final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool has(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    return std::ranges::any_of(lines_, [&](const std::string& line) { return line.starts_with(prefix); });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    lines_.emplace_back(message.payload.begin(), message.payload.end());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Counts the pictures the renderer is handed by pixel format: the decoded
// programme's and the output test's differ (the test pattern is made in the
// card's own format), while both may show a readable frame number.
class DeckLinkE2ESink final : public test::FrameSinkRenderer {
 public:
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    const auto format = std::uint32_t(buffer->pixelFormat());
    const std::lock_guard lock(mutex_);
    ++submitted_[format];
  }
  std::uint64_t presentedFrameTotal() const override {
    const std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& [format, count] : submitted_) total += count;
    return total;
  }
  std::map<std::uint32_t, std::uint64_t> counts() const {
    const std::lock_guard lock(mutex_);
    return submitted_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::uint64_t> submitted_;
};

class DeckLinkE2EPlayer {
 public:
  explicit DeckLinkE2EPlayer(const std::string& baseURL) {
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return sink; };
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      environment.stateQueue = speakerQueue_;
      environment.backend = &speaker_;
      return media::AudioPlayer::create(options, std::move(environment));
    };
    model = test_support::runOnLoop(main_, [&] {
      return test::PlayerModelParts::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
    });
  }
  ~DeckLinkE2EPlayer() {
    test_support::runOnLoop(main_, [this] {
      model->session().disconnect();
      model.reset();
      return 0;
    });
    std::this_thread::sleep_for(50ms);
    main_.stop();
    thread_.join();
  }

  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main_, std::move(work));
  }
  void join() {
    onMain([this] {
      model->published().roomKey.set("dev");
      model->published().streamCode.set("1234");
      model->session().connect();
      return 0;
    });
  }
  bool playing() {
    return onMain([this] {
      const auto& state = model->published();
      return !state.isConnectingToStream.value() && !model->session().state().connectionTask &&
             state.connectionState.value() == core::ConnectionState::connected();
    });
  }
  PlayerPublishedState& state() { return model->published(); }

  std::shared_ptr<DeckLinkE2ESink> sink = std::make_shared<DeckLinkE2ESink>();
  std::shared_ptr<test::PlayerModelParts> model;

 private:
  platform::MainExecutor main_;
  std::thread thread_;
  std::shared_ptr<platform::SerialQueue> speakerQueue_ =
      std::make_shared<platform::SerialQueue>("com.qel.test.decklink-speaker");
  platform::audio::VirtualAudioDevice speaker_{*speakerQueue_};
};

std::size_t deckLinkE2EThreadsNamed(const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

dl::SimulatedDeviceDescription deckLinkE2ECard(std::string name, std::int64_t id, bool hdr) {
  dl::SimulatedDeviceDescription card;
  card.displayName = std::move(name);
  card.persistentID = id;
  card.videoOutputConnections = 1 | 2;
  card.supportsHDRMetadata = hdr;
  card.maximumAudioChannels = 8;
  std::int64_t code = id << 8;
  for (const auto& [width, height] : {std::pair{640, 360}, std::pair{960, 540}}) {
    const auto size = std::to_string(height) + "p";
    card.modes.push_back({++code, size + "50", width, height, 1, 50});
    card.modes.push_back({++code, size + "59.94", width, height, 1001, 60000});
    card.modes.push_back({++code, size + "60", width, height, 1, 60});
  }
  return card;
}

// The frames that left card `device`: their width (by size), stream time in
// seconds and frame number.
struct AiredE2EFrame {
  int width = 0;
  double seconds = 0;
  std::optional<std::uint32_t> number;
};

std::vector<AiredE2EFrame> deckLinkE2EAired(const std::vector<dl::SimulatedAiredFrame>& airedFrames) {
  std::vector<AiredE2EFrame> frames;
  const auto v210 = static_cast<std::uint32_t>(capture::DeckLinkPixelFormat::yuv10);
  for (const auto& aired : airedFrames) {
    AiredE2EFrame frame;
    frame.seconds = aired.timeScale > 0 ? double(aired.displayTime) / double(aired.timeScale) : 0;
    for (const auto& [width, height] : {std::pair{640, 360}, std::pair{960, 540}}) {
      const auto rowBytes = std::size_t(dl::simulatedRowBytes(v210, width));
      if (aired.bytes.size() != rowBytes * std::size_t(height)) continue;
      frame.width = width;
      if (const auto picture = test_support::unpackV210Rows(aired.bytes, rowBytes, width, height))
        frame.number = test_support::readFrameNumber(*picture);
    }
    frames.push_back(frame);
  }
  return frames;
}

// Stream times (seconds) of the clicks in the card's audio: the first loud
// sample after half a second of quiet.
std::vector<double> deckLinkE2EClicks(const std::map<std::int64_t, std::vector<std::int32_t>>& airedAudio,
                                      int channels) {
  std::vector<double> clicks;
  double lastLoud = -10;
  for (const auto& [streamTime, samples] : airedAudio) {
    for (std::size_t i = 0; i + std::size_t(channels) <= samples.size(); i += std::size_t(channels)) {
      if (std::abs(double(samples[i])) < 0.5 * 2147483647.0) continue;
      const double at = double(streamTime + std::int64_t(i / std::size_t(channels))) / 48000.0;
      if (at - lastLoud > 0.5) clicks.push_back(at);
      lastLoud = at;
    }
  }
  return clicks;
}

// |click - flash| in seconds for each click: where its flash frame goes on
// the card, read from the numbered frame that aired nearest to the click
// (within half a second) and the programme's 60 frames a second with a
// flash every 60th frame. Frames that never reached the card still have
// their place: the flash's own frame need not have aired.
std::vector<double> deckLinkE2EClickOffsets(const std::vector<double>& clicks,
                                            const std::vector<AiredE2EFrame>& frames) {
  std::vector<double> offsets;
  for (const double click : clicks) {
    const AiredE2EFrame* nearest = nullptr;
    for (const auto& frame : frames)
      if (frame.number && (!nearest || std::abs(frame.seconds - click) < std::abs(nearest->seconds - click)))
        nearest = &frame;
    if (!nearest || std::abs(nearest->seconds - click) > 0.5) continue;
    const double number = double(*nearest->number) + (click - nearest->seconds) * 60.0;
    const double flash = std::round(number / 60.0) * 60.0;
    offsets.push_back(std::abs(click - (nearest->seconds + (flash - double(*nearest->number)) / 60.0)));
  }
  return offsets;
}

// In real time the card takes a frame only while its slot is still ahead
// when the frame has been packed, and the timeline keeps frames one to two
// frames ahead of the card's clock (read in whole frames). A sanitizer build
// on a busy machine packs a 640x360 frame in one to three frame times, so
// many frames miss their slots: the checks ask for frames on air, not for
// all of them, and measure the audio against the frames that did air.
TEST(PlayerDeckLinkOutputEndToEnd, TheProgrammeReachesTheCardThroughChangesTestSignalAndUnplugging) {
  const auto sim = std::make_shared<dl::SimulatedDeckLink>();
  const auto installation = dl::DeckLinkRuntime::install(sim);
  sim->keepFrameBytes(true);
  const auto cardA = sim->addDevice(deckLinkE2ECard("Card A", 0xA1, true));
  const auto cardB = sim->addDevice(deckLinkE2ECard("Card B", 0xB2, false));
  sim->startRealTime();
  const auto playbackLog = platform::logger("qel.app.playback");
  const auto lines = std::make_shared<DeckLinkE2ELog>();
  playbackLog->sinks().push_back(lines);
  const auto logged = [&](const std::string& prefix) { return lines->has(prefix); };

  JoinE2ESession session;
  ASSERT_TRUE(session.ready());
  session.publisherOptions = {"--size",    "640x360", "--rate",  "60",   "--keyframe-interval", "60",
                              "--threads", "1",       "--quiet", "--at", "4:size=960x540",      "--at",
                              "9:restart"};
  session.startPublisher();
  std::weak_ptr<test::PlayerModelParts> weakModel;
  {
    DeckLinkE2EPlayer player(session.baseURL);
    weakModel = player.model;
    player.join();
    ASSERT_TRUE(qel::test::eventually([&] { return player.playing(); }, 15s));
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          return player.model->videoRoad().state().with(
              [](PlayerVideoState& video) { return video.reviewSourceReference.has_value(); });
        },
        5s));

    // Automatic configuration on card A: 640x360p60 in 'v210'.
    player.onMain([&] {
      player.model->outputs().refreshDeckLinkDevices();
      const auto& devices = player.state().deckLinkOutputDevices.value();
      for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].displayName() == "Card A") player.model->outputs().selectDeckLinkDevice(std::int64_t(i));
      player.model->outputs().enableDeckLinkOutput();
      return 0;
    });
    ASSERT_TRUE(player.onMain([&] { return player.state().isDeckLinkOutputEnabled.value(); }))
        << player.onMain([&] { return player.state().errorMessage.value(); }).value_or("");
    EXPECT_EQ(player.onMain([&] { return player.state().selectedPixelFormat.value(); }),
              capture::DeckLinkPixelFormat::yuv10);
    const auto modeName = player.onMain([&] {
      const auto& modes = player.state().deckLinkDisplayModes.value();
      return modes[std::size_t(player.state().selectedDisplayModeIndex.value())].name;
    });
    EXPECT_EQ(modeName, "360p60");

    // Playback starts once three frames wait on the card.
    ASSERT_TRUE(qel::test::eventually([&] { return !sim->callsNamed("StartScheduledPlayback").empty(); }, 5s));
    std::size_t scheduledBeforeStart = 0;
    for (const auto& entry : sim->journal()) {
      if (entry.call == "StartScheduledPlayback") break;
      if (entry.call == "ScheduleVideoFrame") ++scheduledBeforeStart;
    }
    EXPECT_EQ(scheduledBeforeStart, 3U);

    // What card A played in 640x360, read until the output has restarted in
    // the new size (the next output's stream times start at 0 again and its
    // audio takes the same places on the card). The restart runs on the main
    // loop: a reading with the old mode in force before and after it holds
    // the first output only.
    const auto restarted = [&] {
      return player.onMain([&] { return player.state().selectedDisplayModeIndex.value() == 5; });
    };
    std::vector<dl::SimulatedAiredFrame> firstFrames;
    std::map<std::int64_t, std::vector<std::int32_t>> firstAudio;
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          if (restarted()) return true;
          auto frames = sim->airedFrames(cardA);
          auto audio = sim->airedAudio(cardA);
          if (restarted()) return true;
          firstFrames = std::move(frames);
          firstAudio = std::move(audio);
          std::this_thread::sleep_for(200ms);
          return false;
        },
        20s));
    EXPECT_TRUE(
        logged("[Player] Reconfiguring Blackmagic output for stream change 640x360@60 fps \u2192 "
               "960x540@60 fps"));

    // The card's frames in 640x360, with rising frame numbers.
    const auto first = deckLinkE2EAired(firstFrames);
    // A loaded machine airs only a few before the stream changes; two are
    // enough to see the numbers rise.
    ASSERT_GE(first.size(), 2U);
    std::optional<std::uint32_t> last;
    std::size_t numbered = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(first[i].width, 640) << "frame " << i;
      if (!first[i].number) continue;
      ++numbered;
      if (last) EXPECT_GT(*first[i].number, *last) << "frame " << i;
      last = first[i].number;
    }
    EXPECT_GT(numbered, first.size() / 2);
    const auto firstClicks = deckLinkE2EClicks(firstAudio, 2);
    auto offsets = deckLinkE2EClickOffsets(firstClicks, first);

    // Then 960x540 only. The second output's audio is read past where the
    // first one's may lie (both start at stream time 0).
    const double firstAudioEnd = firstAudio.empty() ? 0.0 : double(firstAudio.rbegin()->first) / 48000.0 + 1.0;
    std::vector<AiredE2EFrame> aired;
    std::vector<AiredE2EFrame> large;
    std::vector<double> laterOffsets;
    std::size_t clickCount = 0;
    qel::test::eventually(
        [&] {
          std::this_thread::sleep_for(1s);
          aired = deckLinkE2EAired(sim->airedFrames(cardA));
          large.clear();
          for (const auto& frame : aired)
            if (frame.width == 960) large.push_back(frame);
          std::vector<double> clicks;
          for (const double click : deckLinkE2EClicks(sim->airedAudio(cardA), 2))
            if (click > firstAudioEnd) clicks.push_back(click);
          clickCount = clicks.size();
          laterOffsets = deckLinkE2EClickOffsets(clicks, large);
          return clickCount >= 1 && laterOffsets.size() + offsets.size() >= 3;
        },
        12s);
    const auto firstLarge =
        std::ranges::find_if(aired, [](const AiredE2EFrame& frame) { return frame.width == 960; }) - aired.begin();
    ASSERT_LT(std::size_t(firstLarge), aired.size());
    for (std::size_t i = 0; i < aired.size(); ++i)
      EXPECT_EQ(aired[i].width, std::ptrdiff_t(i) < firstLarge ? 640 : 960) << "frame " << i;

    // The audio went to the card at 48 kHz, clicks and all. Each click lies
    // within 1 ms of where its flash frame goes, for most clicks measured: one
    // written just before the timeline moved its origin (a late run) is
    // measured against a frame placed after the move. A sanitizer build on a
    // busy machine gets few frames on air, and a click is measured only with
    // a numbered frame on air within half a second of it.
    EXPECT_FALSE(sim->callsNamed("EnableAudioOutput").empty());
    EXPECT_TRUE(std::ranges::all_of(sim->callsNamed("EnableAudioOutput"), [](const auto& entry) {
      return entry.arguments.starts_with("48000 ");
    }));
    // The alignment holds for an output that gets the programme's frames:
    // when most are refused as late (a sanitizer build on a busy machine
    // packs a frame in more than a frame's time), the timeline keeps moving
    // the video's origin, while the audio already on the card (about a
    // quarter of a second of it, written as it arrives) stays where the
    // origin before put it. A click written before such a move is off by the
    // move, in whole frames (0.283 s, 17 frames, in two busy runs). The
    // 960x540 output packs each frame in more than twice the time and may air
    // a few frames a second while the first airs 30 or more: each output's
    // clicks count only when that output aired at least 30 frames a second.
    // A rate needs a second of frames on air: two frames in neighbouring
    // slots alone would read as 60 a second.
    const auto airedPerSecond = [](const std::vector<AiredE2EFrame>& frames) {
      const double span = frames.size() < 2 ? 0.0 : frames.back().seconds - frames.front().seconds;
      return span >= 1.0 ? double(frames.size() - 1) / span : 0.0;
    };
    const double firstRate = airedPerSecond(first);
    const double laterRate = airedPerSecond(large);
    if (firstRate < 30) offsets.clear();
    if (laterRate >= 30) offsets.insert(offsets.end(), laterOffsets.begin(), laterOffsets.end());
    std::ranges::sort(offsets);
    std::printf("[ decklink ] %.1f and %.1f frames/s on air in the two sizes; %zu and %zu clicks heard, "
                "%zu measured against them\n",
                firstRate, laterRate, firstClicks.size(), clickCount, offsets.size());
    // An output that keeps up carries the programme's clicks: a second and a
    // half of its audio holds at least one. An output far behind its
    // programme also drops the audio too far from its video, so only those
    // that aired 30 frames a second are asked. A click is measured only
    // against a numbered frame that aired within half a second of it, and an
    // output can average 30 a second with a stall across its one click: the
    // alignment is judged over the clicks that could be measured.
    const double firstAudioSpan =
        firstAudio.empty() ? 0.0 : double(firstAudio.rbegin()->first - firstAudio.begin()->first) / 48000.0;
    if (firstRate >= 30 && firstAudioSpan >= 1.5) EXPECT_GE(firstClicks.size(), 1U);
    if (laterRate >= 30) EXPECT_GE(clickCount, 1U);
    if (!offsets.empty()) EXPECT_LE(offsets[(offsets.size() - 1) / 2], 0.001) << offsets.size() << " clicks";
    EXPECT_EQ(player.onMain([&] { return player.model->published().audioChannelCount.value(); }), 2);

    // A jump in presentation time re-anchors the timeline and flushes the
    // card's audio. The stream restart reaches the output without one (the
    // receiver keeps presentation time running across it), so a jump comes
    // only from a stall long enough to count as one.
    if (logged("[Player] Blackmagic timeline re-anchored after a timestamp jump to "))
      EXPECT_FALSE(sim->callsNamed("FlushBufferedAudioSamples").empty());

    // Unplugging card B changes nothing.
    sim->unplug(cardB);
    sim->waitForHotPlug();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(player.onMain([&] { return player.state().isDeckLinkOutputEnabled.value(); }));

    // The programme's pixel format in the preview (the decoder's).
    const auto programmeFormat = [&] {
      const auto counts = player.sink->counts();
      return std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; })->first;
    }();

    // The output test takes card A over; the preview then shows only its
    // frames.
    player.onMain([&] {
      player.model->outputs().startOutputTest();
      return 0;
    });
    ASSERT_TRUE(player.onMain([&] { return player.state().isOutputTestActive.value(); }))
        << player.onMain([&] { return player.state().errorMessage.value(); }).value_or("");
    EXPECT_FALSE(player.onMain([&] { return player.state().isDeckLinkOutputEnabled.value(); }));
    // The programme's pictures stop reaching the preview; the test's come.
    std::this_thread::sleep_for(300ms);
    const auto before = player.sink->counts();
    std::this_thread::sleep_for(2s);
    const auto after = player.sink->counts();
    std::uint64_t testFrames = 0;
    for (const auto& [format, count] : after) {
      const auto earlier = before.find(format);
      const auto added = count - (earlier == before.end() ? 0 : earlier->second);
      if (format == programmeFormat) {
        EXPECT_EQ(added, 0U) << "programme pictures in the preview";
      } else {
        testFrames += added;
      }
    }
    EXPECT_GE(testFrames, 2U);

    // Programme output again; unplugging card A stops it with its text.
    player.onMain([&] {
      player.model->outputs().stopOutputTest();
      player.model->outputs().enableDeckLinkOutput();
      return 0;
    });
    ASSERT_TRUE(player.onMain([&] { return player.state().isDeckLinkOutputEnabled.value(); }));
    sim->unplug(cardA);
    sim->waitForHotPlug();
    ASSERT_TRUE(qel::test::eventually(
        [&] { return !player.onMain([&] { return player.state().isDeckLinkOutputEnabled.value(); }); }, 5s));
    EXPECT_EQ(player.onMain([&] { return player.state().errorMessage.value(); }),
              "Card A disconnected. Reconnect it or select another DeckLink device.");
  }
  sim->stopRealTime();
  std::erase(playbackLog->sinks(), lines);
  // Teardown left no delivery queue running.
  EXPECT_TRUE(weakModel.expired());
  EXPECT_TRUE(qel::test::eventually([&] { return deckLinkE2EThreadsNamed("external-") == 0; }, 10s));
}

}  // namespace
}  // namespace qel::app

#endif
