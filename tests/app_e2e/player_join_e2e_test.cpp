// The join end to end: the local service, the relay and the development
// publisher as programs on 127.0.0.1 (one set for the whole suite), the view
// model on a MainExecutor thread with the program's queues, a recording
// renderer and the virtual audio device. The player joins with a room key
// and stream code through the service, plays, and disconnects; the
// service's answers (password, role, missing relay values, a relay that
// refuses the token, a colour room) each end as the user would see them.
#include <gtest/gtest.h>

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_SERVICE_PROGRAM)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_test_support.hpp"
#include "app/automation/player_automation.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/support/player_model_parts.hpp"
#include "app_e2e/audio_e2e_click_log.hpp"
#include "app_e2e/audio_e2e_flash_sink.hpp"
#include "app_e2e/join_e2e_session.hpp"
#include "app_e2e/relay_log_reading.hpp"
#include "app_e2e/video_road_frame_sink.hpp"
#include "codecs/hardware_format_probes.hpp"
#include "core/diagnostic_report.hpp"
#include "core/qel_bench_config.hpp"
#include "core/qel_bench_receiver_metrics.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "core/process_arguments.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "media/audio_player.hpp"
#include "media/system_display_link_provider.hpp"
#include "platform/display/fake_display_tick_source.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/curl_http_transport.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

JoinE2ESession* joinSession = nullptr;

// One player: the view model on its own main-loop thread with the program's
// queues, a recording renderer and a virtual speaker. With a frame sink it
// plays to that sink on a 60 Hz display (refresh ticks on the display
// link's queue, each naming its refresh's presentation time, as a window's
// frame swaps would), not on the link's bare timer, and the speaker's
// output goes to the click log given.
class JoinE2EPlayer {
 public:
  explicit JoinE2EPlayer(const std::string& baseURL, std::shared_ptr<VideoRoadFrameSink> sink = nullptr,
                         AudioE2EClickLog* clicks = nullptr)
      : sink_(std::move(sink)) {
    if (clicks) {
      clicks->droppedFrames = [this] { return speakerPlayer.droppedFrames(); };
      test_support::runOnLoop(*speakerQueue_, [&] {
        speaker_.setCaptureSink([clicks](const auto& block) { clicks->take(block); });
        return 0;
      });
    }
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    test::useLocalP2P(runtime);
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> {
      if (sink_) return sink_;
      return renderer;
    };
    if (sink_) {
      auto display = std::make_shared<platform::FakeDisplayTickSourceFactory>(
          media::DisplayLinkQueues::shared().ticks, std::vector<platform::FakeDisplay>{{.id = {1}}});
      runtime.makeDisplayLink = [display, links = links_]() -> std::shared_ptr<media::DisplayLinkProvider> {
        auto link = std::make_shared<media::SystemDisplayLinkProvider>(display, media::DisplayLinkQueues::shared());
        const std::lock_guard lock(links->mutex);
        links->latest = link;
        return link;
      };
      sink_->setRefreshTarget([links = links_] { return links->refreshTarget(); });
    }
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      // The speaker's queue: the click log reads the player's planned drops
      // during the device's callback, which on another queue would wait for
      // the player while the player's stop waits for the callback.
      environment.stateQueue = speakerQueue_;
      environment.backend = &speaker_;
      return speakerPlayer.keep(media::AudioPlayer::create(options, std::move(environment)));
    };
    model = test_support::runOnLoop(main_, [&] {
      auto created = PlayerViewModel::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
      watch_ = created->published().connectionState.subscribe([this](const core::ConnectionState& state) {
        const std::lock_guard lock(mutex_);
        states_.push_back(state);
      });
      return created;
    });
  }

  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main_, [&] {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        work();
        return 0;
      } else {
        return work();
      }
    });
  }

  ~JoinE2EPlayer() {
    onMain([this] {
      model->disconnect();
      watch_.cancel();
      model.reset();
      speakerPlayer.reset();
    });
    // The room disconnect and the receiver's last callbacks drain.
    std::this_thread::sleep_for(50ms);
    main_.stop();
    thread_.join();
  }

  void join(const std::string& roomKey, const std::string& password = "", const std::string& streamCode = "1234") {
    {
      const std::lock_guard lock(mutex_);
      states_.clear();
    }
    onMain([&] {
      model->published().roomKey.set(roomKey);
      model->published().streamCode.set(streamCode);
      model->published().roomPassword.set(password);
      model->connect();
    });
  }

  // True once the join ended: connected, failed, or a password challenge.
  bool settled() {
    return onMain([this] {
      const auto& state = model->published();
      return !state.isConnectingToStream.value() && !model->session().state().connectionTask;
    });
  }

  bool connectedOnce() {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(states_, core::ConnectionState::connected()) != states_.end();
  }

  std::vector<core::ConnectionState> states() {
    const std::lock_guard lock(mutex_);
    return states_;
  }

  void disconnect() {
    onMain([this] { model->disconnect(); });
  }

  std::shared_ptr<test::RecordingRenderer> renderer = std::make_shared<test::RecordingRenderer>();
  std::shared_ptr<PlayerViewModel> model;
  AudioE2EPlayerSlot speakerPlayer;  // the speaker output the view model made last

 private:
  // The display link the session made last, for the sink's refresh targets
  // (read on the tick's thread during the tick).
  struct DisplayLinks {
    std::mutex mutex;
    std::weak_ptr<media::DisplayLinkProvider> latest;
    std::optional<double> refreshTarget() {
      const std::lock_guard lock(mutex);
      const auto link = latest.lock();
      if (!link) return std::nullopt;
      const auto target = link->targetTimestamp();
      return target.isNumeric() ? std::optional(target.seconds()) : std::nullopt;
    }
  };

  std::shared_ptr<VideoRoadFrameSink> sink_;
  std::shared_ptr<DisplayLinks> links_ = std::make_shared<DisplayLinks>();
  platform::MainExecutor main_;
  std::thread thread_;
  std::shared_ptr<platform::SerialQueue> speakerQueue_ =
      std::make_shared<platform::SerialQueue>("com.qel.test.join-speaker");
  platform::audio::VirtualAudioDevice speaker_{*speakerQueue_};
  std::mutex mutex_;
  std::vector<core::ConnectionState> states_;
  platform::Subscription watch_;
};

std::size_t joinE2EThreadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The process's sockets by inode, each described by the kernel's socket
// tables (protocol and addresses), so a count that grows names what grew.
std::map<std::string, std::string> joinE2ESockets() {
  std::map<std::string, std::string> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.starts_with("socket:[") && target.ends_with("]"))
      sockets[target.substr(8, target.size() - 9)] = "unknown";
  }
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "unix"}) {
    std::ifstream file(std::string("/proc/self/net/") + table);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::vector<std::string> columns{std::istream_iterator<std::string>(fields), {}};
      const bool isUnix = std::string_view(table) == "unix";
      const std::size_t inodeColumn = isUnix ? 6 : 9;
      if (columns.size() <= inodeColumn) continue;
      const auto found = sockets.find(columns[inodeColumn]);
      if (found == sockets.end()) continue;
      found->second = isUnix ? std::string("unix ") + (columns.size() > 7 ? columns[7] : "")
                           : std::string(table) + " " + columns[1] + " -> " + columns[2] + " state " + columns[3];
    }
  }
  return sockets;
}

std::size_t joinE2ESocketCount() { return joinE2ESockets().size(); }

// The process's TCP and UDP sockets: a joined session's own (its HTTP
// client's idle connection to the service, its QUIC sockets).
std::size_t joinE2ENetworkSocketCount() {
  const auto sockets = joinE2ESockets();
  return static_cast<std::size_t>(std::ranges::count_if(sockets, [](const auto& socket) {
    return socket.second.starts_with("tcp") || socket.second.starts_with("udp");
  }));
}

// The sockets in `now` that `before` did not hold, one per line.
std::string joinE2ENewSockets(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& now) {
  std::string added;
  for (const auto& [inode, description] : now)
    if (!before.contains(inode)) added += "  " + description + "\n";
  return added;
}

// What the sending side does as it starts: its connect to the service,
// which puts the room live. The reply's status, if one came.
std::optional<std::int64_t> joinE2EStreamerConnect(const std::string& baseURL, const std::string& roomKey) {
  platform::SerialQueue loop("com.qel.test.join-streamer");
  auto http = std::make_shared<services::CurlHttpTransport>();
  auto sending = platform::spawn(loop, [&]() -> asio::awaitable<std::optional<std::int64_t>> {
    services::HttpRequest request;
    request.method = "POST";
    request.url = baseURL + "/api/v1/public/streamer/connect";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"key":"join-streamer","room_key":")" + roomKey + R"("})";
    request.timeout = 10s;
    auto sent = http->send(std::move(request));
    const auto reply = co_await std::move(sent);
    co_return reply ? reply->status : std::nullopt;
  });
  sending.join();
  return sending.result().value();
}

class PlayerJoinEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { joinSession = new JoinE2ESession(); }
  static void TearDownTestSuite() {
    delete joinSession;
    joinSession = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(joinSession && joinSession->ready()); }
};

TEST_F(PlayerJoinEndToEnd, JoinPlaysAndDisconnectLeavesNothingRunningOverRepeatedCycles) {
  const auto start = std::chrono::steady_clock::now();
  auto sink = std::make_shared<VideoRoadFrameSink>();
  AudioE2EClickLog clicks;
  JoinE2EPlayer player(joinSession->baseURL, sink, &clicks);
  player.join(" dev \n");
  ASSERT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
  const auto states = player.states();
  ASSERT_GE(states.size(), 2U);
  EXPECT_EQ(states.front(), core::ConnectionState::connecting());
  EXPECT_TRUE(std::ranges::find(states, core::ConnectionState::connected()) != states.end());
  // The first second settles the playout clock and the output latency; the
  // sound then follows the clock quietly (after a stall at the start it may
  // take some seconds to stretch back). How long that took is printed: a
  // loaded machine may keep it from settling, and the A/V figures are held
  // to their goals by bench/app_join and on virtual time
  // (tests/media/audio_player_sync_test.cpp).
  ASSERT_TRUE(qel::test::eventually([&] { return sink->count() >= 60; }, 30s)) << "pictures shown: " << sink->count();
  const auto settling = std::chrono::steady_clock::now();
  const bool quiet = qel::test::eventually([&] { return player.speakerPlayer.followingQuietly(); }, 20s);
  std::printf("join e2e: the sound %s the playback clock quietly after %.1f s\n", quiet ? "follows" : "does not follow",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - settling).count());

  // Ten seconds of the programme: every picture's code and check byte
  // right, in order; the clicks a second apart in the programme as played,
  // each paired with the refresh that shows its flash frame.
  const auto playedFrom = sink->count();
  const double clicksFrom =
      std::chrono::duration<double>(platform::SystemClocks::instance().monotonicNow().time_since_epoch()).count();
  const auto clicksHeard = [&] {
    const std::lock_guard lock(clicks.mutex);
    return std::ranges::count_if(clicks.clickSeconds, [&](double at) { return at >= clicksFrom; });
  };
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        const auto shown = summariseShownFrames(sink->shown(), playedFrom);
        return shown.distinct > 0 && shown.last - shown.first >= 600 && clicksHeard() >= 10;
      },
      60s))
      << "pictures shown: " << sink->count() - playedFrom << ", clicks heard: " << clicksHeard();
  // Playing (a loaded machine may hold the pictures back past the two
  // seconds that end it for a moment).
  EXPECT_TRUE(qel::test::eventually(
      [&] { return player.onMain([&] { return player.model->published().isPlaying.value(); }); }, 30s));
  const auto played = summariseShownFrames(sink->shown(), playedFrom);
  EXPECT_TRUE(played.everyCodeRead);
  EXPECT_TRUE(played.strictlyRising);
  EXPECT_EQ(sink->wrongChecks(), 0U);
  EXPECT_GE(played.last - played.first, 540U);
  // A quarter: a road that shows only the keyframes, or one picture in
  // several refreshes, falls below it; a loaded machine's late ticks skip
  // fewer (90 % was measured on two cores shared with eight builds). The
  // share's goal (97 %) is held by bench/app_join and, for the playout
  // chain, on virtual time (tests/media/playout_chain_test.cpp).
  EXPECT_GE(played.share(), 0.25) << played.distinct << " of " << played.first << ".." << played.last << ": "
                                  << describeShownGaps(sink->shown());
  std::vector<double> heard;
  std::vector<double> gaps;
  {
    const std::lock_guard lock(clicks.mutex);
    const auto all = clicks.programmeGaps(48000);
    for (std::size_t i = 0; i < clicks.clickSeconds.size(); ++i) {
      if (clicks.clickSeconds[i] < clicksFrom) continue;
      heard.push_back(clicks.clickSeconds[i]);
      if (i > 0 && clicks.clickSeconds[i - 1] >= clicksFrom) gaps.push_back(all[i - 1]);
    }
  }
  ASSERT_GE(heard.size(), 8U) << "clicks heard in ten seconds of the programme";
  // A click falls on a packet boundary: one packet late or early, with a
  // sample of rounding either side, is a whole second; on a loaded machine
  // a gap may come short by packets that came too late to play.
  const auto spacing = summariseAudioE2EGaps(gaps);
  std::printf("join e2e: click gaps in ms: %s\n", spacing.text.c_str());
  EXPECT_EQ(spacing.lengthened, 0U) << spacing.text;
  EXPECT_NEAR(spacing.median, 1.0, 0.020 + 1e-3) << spacing.text;
  // A flash frame the playout skipped leaves its click unpaired: half of
  // the clicks heard is the bound.
  auto offsets = audioE2EClickFlashOffsets(heard, sink->flashSeconds(60));
  ASSERT_GE(offsets.size(), heard.size() / 2) << "clicks paired with their flash frames";
  ASSERT_FALSE(offsets.empty());
  std::ranges::nth_element(offsets, offsets.begin() + offsets.size() / 2);
  const double median = offsets[offsets.size() / 2];
  std::printf("join e2e: %zu of %u pictures shown in ten seconds; median A/V offset %.1f ms over %zu clicks\n",
              played.distinct, played.last - played.first + 1, median * 1000.0, offsets.size());
  // A quarter of a second: sound not tied to the playback clock at all, or
  // placed a packet buffer off, breaks it; a loaded machine moves the
  // median by tens of milliseconds. Its goal, two frame intervals, is held
  // by bench/app_join (av-offset-ms) and on virtual time.
  EXPECT_LE(median, 0.25) << "median A/V offset";
  // The labels follow the stream description, which may come after the
  // first pictures (it is sent once a second and on request).
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        return player.onMain([&] {
          const auto& state = player.model->published();
          return state.streamCodecName.value() == "H.264/AVC" && state.streamAudioChannels.value() == 2 &&
                 state.currentTimecodeDisplay.value() != "--:--:--:--";
        });
      },
      30s));

  player.disconnect();
  player.onMain([&] {
    const auto& state = player.model->published();
    const auto& main = test::PlayerModelParts(player.model).mainState();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
    EXPECT_EQ(state.apiConnectionState.value(), core::ConnectionState::disconnected());
    EXPECT_FALSE(state.isConnectingToStream.value());
    EXPECT_FALSE(state.isPlaying.value());
    EXPECT_FALSE(state.roomType.value());
    EXPECT_FALSE(state.streamCodecName.value());
    EXPECT_EQ(state.currentTimecodeDisplay.value(), "--:--:--:--");
    EXPECT_EQ(state.audioChannelCount.value(), 0);
    const auto& session = player.model->session().state();
    EXPECT_FALSE(session.quicRelayReceiver);
    EXPECT_FALSE(session.colourStreamReceiver);
    EXPECT_FALSE(session.room);
    EXPECT_FALSE(session.connectionService);
    EXPECT_FALSE(main.displayLink);
    EXPECT_FALSE(session.metadataRequestTask);
    EXPECT_FALSE(session.mediaSessionActivity);
    EXPECT_TRUE(session.cancellables.empty());
    EXPECT_FALSE(session.connectionAttemptLifecycle.activeAttemptID);
    player.model->videoRoad().state().with([](PlayerVideoState& video) {
      EXPECT_FALSE(video.decoder);
      EXPECT_FALSE(video.playoutBuffer);
    });
    player.model->audioRoad().state().with([](PlayerAudioState& audio) { EXPECT_FALSE(audio.audioPlayer); });
  });
  const auto shownAtDisconnect = sink->count();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(sink->count(), shownAtDisconnect + 1);
  EXPECT_TRUE(qel::test::eventually(
      [&] { return relayLogSubscriberCount(joinSession->relay->err()) == std::optional(0); }, 30s))
      << "the relay still counts a subscriber";

  // Join and disconnect again and again: the threads and sockets the
  // session opened go with it.
  const auto cycle = [&] {
    player.join("dev");
    EXPECT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
    EXPECT_TRUE(player.onMain([&] { return player.model->published().connectionState.value() !=
                                           core::ConnectionState::disconnected(); }));
    player.disconnect();
    EXPECT_TRUE(qel::test::eventually(
        [&] { return player.onMain([&] { return !player.model->session().state().roomDisconnectTask; }); }, 30s));
  };
  cycle();
  std::this_thread::sleep_for(300ms);
  const auto threads = joinE2EThreadCount();
  // A session's TCP and UDP sockets (its HTTP client's idle connection to
  // the service, its QUIC socket) close a little after the disconnect, not
  // with it: the count is taken once they have, so that what is left is the
  // process's own and any socket more after the cycles is one they left.
  EXPECT_TRUE(qel::test::eventually([] { return joinE2ENetworkSocketCount() == 0; }, 30s))
      << "sockets after the first cycle:\n"
      << joinE2ENewSockets({}, joinE2ESockets());
  const auto socketsAfterFirst = joinE2ESockets();
  const auto sockets = socketsAfterFirst.size();
  for (int i = 0; i < 19; ++i) cycle();
  EXPECT_TRUE(qel::test::eventually([&] { return joinE2EThreadCount() <= threads + 1; }, 30s))
      << joinE2EThreadCount() << " threads, " << threads << " after the first cycle";
  EXPECT_TRUE(qel::test::eventually([&] { return joinE2ESocketCount() <= sockets; }, 30s))
      << joinE2ESocketCount() << " sockets, " << sockets << " after the first cycle; new:\n"
      << joinE2ENewSockets(socketsAfterFirst, joinE2ESockets());
  EXPECT_TRUE(qel::test::eventually(
      [&] { return relayLogSubscriberCount(joinSession->relay->err()) == std::optional(0); }, 30s))
      << "the relay still counts a subscriber after the cycles";
  std::printf("join e2e: join, play, disconnect and 20 cycles took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(PlayerJoinEndToEnd, TheServiceAnswersEndEachJoinAsTheUserSeesThem) {
  const auto start = std::chrono::steady_clock::now();
  JoinE2EPlayer player(joinSession->baseURL);
  using Kind = services::ConnectionError::Kind;
  struct Case {
    const char* name;
    std::string roomKey;
    std::string password;
    bool connects;
    std::optional<Kind> challenge;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"password room, no password", "locked", "", false, Kind::passwordRequired, std::nullopt},
      {"password room, wrong password", "locked", "wrong", false, Kind::invalidPassword, std::nullopt},
      {"password room, right password", "locked", "secret", true, std::nullopt, std::nullopt},
      {"room for viewers only", "viewers", "", true, std::nullopt, std::nullopt},
      {"no relay values", "norelay", "", false, std::nullopt, "This session requires relay subscriber credentials"},
      {"colour room", "colour", "", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connectsBefore = joinSession->serviceRequests("connect");
    player.join(c.roomKey, c.password);
    ASSERT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
    player.onMain([&] {
      const auto& state = player.model->published();
      EXPECT_EQ(player.connectedOnce(), c.connects);
      EXPECT_EQ(state.roomPasswordChallenge.value() ? std::optional(state.roomPasswordChallenge.value()->kind)
                                                    : std::nullopt,
                c.challenge);
      EXPECT_EQ(state.errorMessage.value(), c.error);
      if (c.challenge == Kind::invalidPassword)
        EXPECT_EQ(player.model->roomPasswordErrorText(), "Wrong password. Try again.");
      if (c.roomKey == "colour") {
        EXPECT_FALSE(state.isConferencingAvailable.value());
        EXPECT_TRUE(player.model->session().state().colourStreamReceiver);
        EXPECT_FALSE(player.model->session().state().quicRelayReceiver);
      }
    });
    if (c.challenge == Kind::passwordRequired) EXPECT_EQ(joinSession->serviceRequests("connect"), connectsBefore);
    if (c.roomKey == "viewers") EXPECT_EQ(joinSession->serviceRequests("connect"), connectsBefore + 2);
    if (c.roomKey == "colour") {
      const auto shown = player.renderer->submitted.load();
      EXPECT_TRUE(qel::test::eventually([&] { return player.renderer->submitted > shown + 5; }, 60s));
    }
    player.disconnect();
  }

  // A room without its streamer: the player waits, showing the room's
  // name, until the sending side's connect puts the room live.
  {
    SCOPED_TRACE("waiting for the streamer");
    player.join("waiting");
    ASSERT_TRUE(qel::test::eventually(
        [&] {
          return player.onMain(
              [&] { return player.model->published().waitingForStreamerRoom.value() == "Room waiting"; });
        },
        20s));
    EXPECT_FALSE(player.connectedOnce());
    EXPECT_EQ(joinE2EStreamerConnect(joinSession->baseURL, "waiting"), 200);
    ASSERT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
    EXPECT_TRUE(player.connectedOnce());
    EXPECT_FALSE(player.onMain([&] { return player.model->published().waitingForStreamerRoom.value(); }));
    const auto shown = player.renderer->submitted.load();
    EXPECT_TRUE(qel::test::eventually([&] { return player.renderer->submitted > shown + 5; }, 60s));
    player.disconnect();
  }

  // A service that cannot confirm viewer watermarking: refused once, never
  // retried under the other role.
  {
    SCOPED_TRACE("watermark refusal");
    auto refusing = joinSession->startService("service-watermark", {"--fault", "connect=watermark-unavailable"});
    const auto refusingURL = JoinE2ESession::serviceURL(*refusing);
    ASSERT_FALSE(refusingURL.empty());
    JoinE2EPlayer watermarked(refusingURL);
    watermarked.join("dev");
    ASSERT_TRUE(qel::test::eventually([&] { return watermarked.settled(); }, 30s));
    EXPECT_FALSE(watermarked.connectedOnce());
    EXPECT_EQ(watermarked.onMain([&] { return watermarked.model->published().errorMessage.value(); }),
              "Viewer watermarking is required for this session, but could not be confirmed.");
    EXPECT_EQ(JoinE2ESession::serviceRequests(*refusing, "connect"), 1U);
    refusing->signal(SIGTERM);
    refusing->wait(10s);
  }
  std::printf("join e2e: the service's answers took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(PlayerJoinEndToEnd, ARelayThatRefusesTheTokenFailsTheSessionWithTheReceiversText) {
  JoinE2EPlayer player(joinSession->baseURL);
  player.join("badtoken");
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        return player.onMain([&] {
          return player.model->published().connectionState.value().kind() == core::ConnectionState::Kind::failed;
        });
      },
      30s));
  player.onMain([&] {
    const auto& state = player.model->published();
    ASSERT_TRUE(state.errorMessage.value());
    EXPECT_FALSE(state.errorMessage.value()->empty());
    EXPECT_FALSE(player.model->session().state().quicRelayReceiver);
    EXPECT_FALSE(player.model->session().state().room);
    EXPECT_FALSE(player.model->session().state().connectionAttemptLifecycle.activeAttemptID);
  });
}

// The automation hooks on a real join: the service the player creates from
// its switches, driven through its jobs as a tool's commands would be.
class JoinE2EAutomation {
 public:
  using Outcome = services::QELLocalAutomation::JobOutcome;
  explicit JoinE2EAutomation(JoinE2EPlayer& player) : player_(player) {
    service_ = player_.onMain([this] {
      const char* arguments[] = {"qel_play", "--qel-automation-control"};
      // The first record of this process; its switches are read once.
      core::recordProcessArguments(2, arguments);
      player_.model->automation().startLocalAutomationIfEnabled();
      return player_.model->automation().localAutomation();
    });
  }

  // One command, run to its end; the refusal text when it was not accepted.
  Outcome run(std::string action, core::QELJSONValue::Object arguments = {}) {
    auto ended = std::make_shared<std::promise<Outcome>>();
    auto result = ended->get_future();
    player_.onMain([&] {
      const auto accepted =
          service_->runCommand(std::move(action), std::move(arguments), [ended](Outcome outcome) {
            ended->set_value(std::move(outcome));
          });
      if (!accepted) ended->set_value({services::QELLocalAutomation::JobStatus::failed, accepted.error().message});
    });
    return test_support::awaitFuture(result, 40s);
  }

  core::QELJSONValue::Object snapshot() {
    return player_.onMain([this] { return service_->sample(); });
  }

  std::shared_ptr<services::QELLocalAutomation> service() const { return service_; }

 private:
  JoinE2EPlayer& player_;
  std::shared_ptr<services::QELLocalAutomation> service_;
};

std::vector<std::string> joinE2ETraceLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST_F(PlayerJoinEndToEnd, AutomationConfiguresStartsObservesAndStopsARealJoin) {
  using Json = core::QELJSONValue;
  using Status = services::QELLocalAutomation::JobStatus;
  // The codec announcement's format probe runs once per process, on a queue
  // of its own; run it first, so that none is still under way when this
  // short session's loop goes.
  (void)codecs::HardwareVideoFormatProbes::decodable();
  const auto start = std::chrono::steady_clock::now();
  JoinE2EPlayer player(joinSession->baseURL);
  JoinE2EAutomation automation(player);
  ASSERT_TRUE(automation.service());
  const auto trace = joinSession->folder.path() / "automation-trace.jsonl";
  player.onMain([&] {
    core::QELBenchConfig bench;
    bench.tracePath = trace.string();
    bench.roomKey = "dev";
    bench.streamCode = "1234";
    player.model->automation().applyBenchConfig(bench);
  });

  const auto configured = automation.run(
      "configure", {{"roomKey", Json::string("dev")}, {"streamCode", Json::string("1234")},
                    {"audioDelayMs", Json::integer(120)}});
  EXPECT_EQ(configured.status, Status::completed) << configured.error.value_or("");

  // "start" answers once the join has ended.
  const auto started = automation.run("start");
  ASSERT_EQ(started.status, Status::completed) << started.error.value_or("");
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const auto now = automation.snapshot();
        // The relay leg may still report a reconnect right after the join.
        return now.at("connectionState") == Json::string("connected") && now.at("active") == Json::boolean(true) &&
               now.at("receivedMetadata").objectValue()->at("chroma") != Json::null() &&
               player.renderer->submitted > 0;
      },
      20s));
  const auto snapshot = automation.snapshot();
  EXPECT_EQ(snapshot.at("connectionState"), Json::string("connected"));
  EXPECT_EQ(snapshot.at("active"), Json::boolean(true));
  EXPECT_EQ(snapshot.at("starting"), Json::boolean(false));
  EXPECT_EQ(snapshot.at("error"), Json::null());
  const auto& metadata = *snapshot.at("receivedMetadata").objectValue();
  EXPECT_EQ(metadata.at("resolution"), Json::string("640x360"));
  EXPECT_EQ(metadata.at("frameRate"), Json::string("60fps"));
  EXPECT_EQ(metadata.at("codec"), Json::string("H.264/AVC"));
  EXPECT_EQ(metadata.at("chroma"), Json::string("4:2:0"));
  EXPECT_EQ(metadata.at("bitDepth"), Json::integer(8));
  const auto* queue = snapshot.at("decodeQueue").objectValue();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->size(), 4u);
  EXPECT_EQ(queue->at("pendingFrames").kind(), Json::Kind::integer);
  EXPECT_EQ(snapshot.at("mediaSessionActivityHeld"), Json::boolean(true));
  // Whole numbers read back as integers once the snapshot was redacted.
  EXPECT_EQ(snapshot.at("audio").objectValue()->at("requestedDelayMs").doubleValue(), 120.0);
  EXPECT_EQ(snapshot.at("audio").objectValue()->at("measuredAVOffsetMs"), Json::null());

  const auto media = player.onMain([&] { return player.model->automation().benchSelectedMedia(); });
  EXPECT_EQ(media.codecLabel, "H.264/AVC");
  EXPECT_EQ(media.chromaLabel, "4:2:0");
  EXPECT_EQ(media.bitDepth, 8);
  EXPECT_EQ(media.targetFps, 60.0);
  EXPECT_EQ(media.encodedWidth, 640);
  EXPECT_EQ(media.encodedHeight, 360);
  EXPECT_TRUE(media.bitrateKbps);

  // Refusals while connected change nothing.
  struct Refusal {
    core::QELJSONValue::Object arguments;
    std::string text;
  };
  const std::vector<Refusal> refusals{
      {{{"roomKey", Json::string("other")}}, "Disconnect before changing the session"},
      {{{"audioDelayMs", Json::integer(750)}}, "Invalid audioDelayMs"},
      {{{"bitrate", Json::string("x")}, {"roomKey", Json::integer(1)}}, "Unknown configuration field"},
  };
  for (const auto& refusal : refusals) {
    const auto outcome = automation.run("configure", refusal.arguments);
    EXPECT_EQ(outcome.status, Status::failed);
    EXPECT_EQ(outcome.error, refusal.text);
  }
  player.onMain([&] {
    EXPECT_EQ(player.model->published().roomKey.value(), "dev");
    EXPECT_EQ(player.model->published().requestedAudioDelayMs.value(), 120);
  });
  const auto again = automation.run("start");
  EXPECT_EQ(again.error, "Player is already active");

  // "stop" disconnects and forgets the password.
  player.onMain([&] { player.model->published().roomPassword.set("typed"); });
  // The statistics task writes a "diagnostic" sample once a second of play;
  // once the description is in, it names the stream's media.
  platform::Json diagnostic;
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        for (const auto& line : joinE2ETraceLines(trace)) {
          auto sample = platform::parseJson(line);
          if (sample && sample->value("event", "") == "diagnostic" && sample->contains("selected") &&
              sample->at("selected").contains("codecLabel") && sample->contains("receiver")) {
            diagnostic = std::move(*sample);
            return true;
          }
        }
        return false;
      },
      30s));
  for (const char* section : {"diagnosticReport", "player", "transport", "latency", "selected", "receiver"})
    EXPECT_TRUE(diagnostic.contains(section)) << section;
  EXPECT_FALSE(diagnostic.contains("streamer"));
  if (diagnostic.contains("selected")) {
    EXPECT_EQ(diagnostic["selected"].value("codecLabel", ""), "H.264/AVC");
    EXPECT_EQ(diagnostic["selected"].value("encodedWidth", 0), 640);
    EXPECT_EQ(diagnostic["selected"].value("encodedHeight", 0), 360);
    EXPECT_TRUE(core::QELBenchReceiverMetrics::fromJson(diagnostic["receiver"]).has_value()) << diagnostic["receiver"];
    EXPECT_TRUE(core::DiagnosticReport::fromJson(diagnostic["diagnosticReport"]).has_value());
  }
  EXPECT_EQ(automation.run("stop").status, Status::completed);
  player.onMain([&] {
    const auto& state = player.model->published();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
    EXPECT_EQ(state.roomPassword.value(), "");
    EXPECT_FALSE(player.model->session().state().mediaSessionActivity);
  });
  EXPECT_EQ(automation.snapshot().at("connectionState"), Json::string("disconnected"));

  EXPECT_EQ(automation.run("configure", {{"streamCode", Json::string("")}}).status, Status::completed);
  const auto noCode = automation.run("start");
  EXPECT_EQ(noCode.status, Status::failed);
  EXPECT_EQ(noCode.error, "Enter a stream code");

  const auto lines = joinE2ETraceLines(trace);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find(R"("event":"configured")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("event":"connect_started")"), std::string::npos) << lines[2];
  // Neither credential reaches the file: no text holds them (numbers may
  // hold the digits of the stream code, and stay numbers), and the room key
  // is in no byte at all.
  std::ifstream traceFile(trace, std::ios::binary);
  const std::string traceBytes{std::istreambuf_iterator<char>(traceFile), {}};
  EXPECT_EQ(traceBytes.find("dev"), std::string::npos);
  const std::function<void(const platform::Json&)> expectNoCredential = [&](const platform::Json& value) {
    if (value.is_string()) EXPECT_EQ(value.get<std::string>().find("1234"), std::string::npos) << value;
    if (value.is_object()) {
      for (const auto& [name, member] : value.items()) {
        EXPECT_EQ(name.find("1234"), std::string::npos) << name;
        expectNoCredential(member);
      }
    }
    if (value.is_array())
      for (const auto& element : value) expectNoCredential(element);
  };
  for (const auto& line : lines) {
    const auto sample = platform::parseJson(line);
    ASSERT_TRUE(sample.has_value()) << line;
    expectNoCredential(*sample);
  }
  std::printf("automation e2e: configure, start, observe, refusals and stop took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST_F(PlayerJoinEndToEnd, PicturesResumeAfterTheRelayAndThePublisherRestart) {
  const auto start = std::chrono::steady_clock::now();
  JoinE2EPlayer player(joinSession->baseURL);
  player.join("dev");
  ASSERT_TRUE(qel::test::eventually([&] { return player.settled() && player.renderer->submitted >= 10; }, 30s))
      << "pictures shown: " << player.renderer->submitted;
  const auto delivered = [&] {
    return player.onMain([&] {
      const auto& receiver = player.model->session().state().quicRelayReceiver;
      return receiver ? receiver->videoFramesDelivered() : 0;
    });
  };
  const auto statesBefore = player.states().size();

  joinSession->restartRelayAndPublisher();
  const auto kindsSinceRestart = [&] {
    std::vector<core::ConnectionState::Kind> kinds;
    const auto states = player.states();
    for (auto at = states.begin() + static_cast<std::ptrdiff_t>(statesBefore); at != states.end(); ++at)
      kinds.push_back(at->kind());
    return kinds;
  };
  using Kind = core::ConnectionState::Kind;
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const auto kinds = kindsSinceRestart();
        const auto reconnecting = std::ranges::find(kinds, Kind::reconnecting);
        return reconnecting != kinds.end() && std::find(reconnecting, kinds.end(), Kind::connected) != kinds.end();
      },
      60s))
      << joinSession->relay->err();
  EXPECT_EQ(std::ranges::count(kindsSinceRestart(), Kind::failed), 0);

  // The receiver counts the frames of its current connection only.
  const auto shown = player.renderer->submitted.load();
  EXPECT_TRUE(qel::test::eventually([&] { return player.renderer->submitted >= shown + 30; }, 60s))
      << "pictures shown since the reconnect: " << player.renderer->submitted - shown
      << ", frames the receiver delivered on its new connection: " << delivered() << "\n"
      << joinSession->relay->err() << joinSession->publisher->err();
  player.disconnect();
  std::printf("join e2e: pictures after a relay and publisher restart took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A relay killed outright, so that no close reaches the player, and started
// again on its port: the picture watchdog finds the connection silent and
// reconnects, well before the QUIC idle time-out (30 s) would have, and
// pictures come back from the new relay. The publisher's connection died
// with the relay too; a new one publishes to the new relay.
TEST_F(PlayerJoinEndToEnd, ARelayKilledMidPlayIsReconnectedByThePictureWatchdog) {
  const auto start = std::chrono::steady_clock::now();
  JoinE2EPlayer player(joinSession->baseURL);
  std::mutex reconnectingMutex;
  std::optional<std::chrono::steady_clock::time_point> reconnectingAt;
  auto watch = player.onMain([&] {
    return player.model->published().connectionState.subscribe([&](const core::ConnectionState& state) {
      const std::lock_guard lock(reconnectingMutex);
      if (state.kind() == core::ConnectionState::Kind::reconnecting && !reconnectingAt)
        reconnectingAt = std::chrono::steady_clock::now();
    });
  });
  player.join("dev");
  ASSERT_TRUE(qel::test::eventually([&] { return player.settled() && player.renderer->submitted >= 30; }, 30s))
      << "pictures shown: " << player.renderer->submitted;
  {
    const std::lock_guard lock(reconnectingMutex);
    reconnectingAt.reset();  // a reconnect of the join's first seconds is not the one measured
  }

  joinSession->relay->signal(SIGKILL);
  joinSession->relay->wait(10s);
  const auto killedAt = std::chrono::steady_clock::now();
  joinSession->publisher->signal(SIGKILL);
  joinSession->publisher->wait(10s);
  joinSession->startRelay();
  joinSession->startPublisher();

  const auto reconnectingSeen = [&] {
    const std::lock_guard lock(reconnectingMutex);
    return reconnectingAt.has_value();
  };
  // Generous against hangs only: the QUIC idle time-out would show it at 30 s.
  ASSERT_TRUE(qel::test::eventually(reconnectingSeen, 60s)) << joinSession->relay->err();
  const double after = [&] {
    const std::lock_guard lock(reconnectingMutex);
    return std::chrono::duration<double>(*reconnectingAt - killedAt).count();
  }();
  std::printf("join e2e: reconnecting shown %.1f s after the relay was killed\n", after);
  // The watchdog's own limit is 8 s after the last picture (2 s to the
  // keyframe request, 6 s of silence after it), plus its once-a-second
  // sampling; the idle time-out would be 30 s.
  EXPECT_LT(after, 20.0) << "the player waited for the QUIC idle time-out";

  const auto shown = player.renderer->submitted.load();
  EXPECT_TRUE(qel::test::eventually([&] { return player.renderer->submitted >= shown + 30; }, 40s))
      << "pictures shown since the relay was killed: " << player.renderer->submitted - shown << "\n"
      << joinSession->relay->err() << joinSession->publisher->err();
  EXPECT_TRUE(player.onMain(
      [&] { return player.model->published().connectionState.value() == core::ConnectionState::connected(); }));
  player.onMain([&] { watch.cancel(); });
  player.disconnect();
  std::printf("join e2e: pictures after a killed relay took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// A stall at the start: the publisher held for 0.3 s as soon as the speaker
// plays, then its held-up pictures and sound come in a burst. The sound
// after it lands late against the clock; the clock follower drops that
// lateness instead of learning it as the usual lead, so from 5 s after the
// stall the clicks are heard by their flash frames again. The offset is
// printed; its goal, two frame intervals, is a ratio of the join benchmark.
TEST_F(PlayerJoinEndToEnd, AStallAtTheStartLeavesNoLastingAVOffset) {
  auto sink = std::make_shared<VideoRoadFrameSink>();
  AudioE2EClickLog clicks;
  JoinE2EPlayer player(joinSession->baseURL, sink, &clicks);
  const auto speaker = [&] {
    const std::lock_guard lock(player.speakerPlayer.mutex);
    return player.speakerPlayer.player;
  };
  player.join("dev");
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const auto made = speaker();
        return made && made->snapshot().playbackStarted;
      },
      30s))
      << "the speaker never played";

  const auto monotonicSeconds = [] {
    return std::chrono::duration<double>(platform::SystemClocks::instance().monotonicNow().time_since_epoch()).count();
  };
  {
    // Resumed however this block ends: the other cases share the publisher.
    struct Resume {
      qel::test::ChildProcess& publisher;
      ~Resume() { publisher.signal(SIGCONT); }
    } resume{*joinSession->publisher};
    joinSession->publisher->signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
  }
  const double stallEnd = monotonicSeconds();

  // Ten clicks from 5 s after the stall's end, each paired with its flash
  // frame (a loaded machine may drop the odd flash frame: its click is left
  // out).
  const double from = stallEnd + 5;
  const auto pairedSince = [&] {
    std::vector<double> heard;
    {
      const std::lock_guard lock(clicks.mutex);
      for (const double click : clicks.clickSeconds)
        if (click >= from) heard.push_back(click);
    }
    return audioE2EClickFlashOffsets(heard, sink->flashSeconds(60));
  };
  ASSERT_TRUE(qel::test::eventually([&] { return pairedSince().size() >= 10; }, 90s))
      << "clicks paired with their flash frames from 5 s after the stall: " << pairedSince().size();
  auto offsets = pairedSince();
  std::ranges::nth_element(offsets, offsets.begin() + offsets.size() / 2);
  const double median = offsets[offsets.size() / 2];
  const auto follower = speaker()->snapshot().clockFollower;
  std::printf(
      "join e2e: publisher held 0.3 s at the start; from 5 s after, median A/V offset %.1f ms over %zu clicks; "
      "usual lead learnt %.1f ms (%lld warm-up samples)\n",
      median * 1000.0, offsets.size(), follower.baseline * 1000.0, static_cast<long long>(follower.reads));
  // The median is a real-time figure (the join benchmark holds it to two
  // frame intervals); what a loaded machine cannot blur is what the follower
  // learnt: a stall's lateness (150 ms and more) is never its usual lead.
  EXPECT_LE(std::fabs(follower.baseline), 0.080) << "the stall's lateness was learnt as the usual lead";
  player.disconnect();
}

}  // namespace
}  // namespace qel::app

#endif
