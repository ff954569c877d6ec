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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_test_support.hpp"
#include "app/player_view_model.hpp"
#include "codecs/hardware_format_probes.hpp"
#include "core/qel_bench_config.hpp"
#include "core/qel_bench_selected_media.hpp"
#include "core/qel_local_automation.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receiver/quic_relay_receiver.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The suite's programs: service, relay and publisher.
class JoinE2ESession {
 public:
  JoinE2ESession() {
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    const auto cert = folder.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    relayPort = qel::test::freeLoopbackUdpPort();
    relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    writeRooms();
    const auto tokens = (folder.path() / "relay-tokens").string();
    service = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_SERVICE_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--rooms", (folder.path() / "rooms.json").string(),
                                 "--port", "0", "--token-file", tokens},
        folder.path() / "service");
    if (!qel::test::eventually([&] { return service->out().contains("listening on "); }, 20s)) return;
    const auto out = service->out();
    const auto from = out.find("listening on ") + 13;
    baseURL = out.substr(from, out.find(',', from) - from);
    startRelay();
    publisher = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_PUBLISH_PROGRAM, "--relay", relayURL, "--room", "dev", "--token", "dev-publisher",
                                 "--codec", "h264", "--size", "640x360", "--rate", "60", "--keyframe-interval", "60",
                                 "--threads", "1", "--quiet"},
        folder.path() / "publish");
  }

  ~JoinE2ESession() {
    for (auto* child : {publisher.get(), relay.get(), service.get()})
      if (child) {
        child->signal(SIGTERM);
        child->wait(10s);
      }
  }

  void startRelay() {
    const auto cert = folder.path() / "cert";
    relay = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_RELAY_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--port", std::to_string(relayPort),
                                 "--token-file", (folder.path() / "relay-tokens").string(), "--publisher-token",
                                 "dev=dev-publisher", "--log-level", "warn"},
        folder.path() / ("relay-" + std::to_string(++relayRuns)));
  }

  bool ready() const { return !baseURL.empty() && relay && relay->started() && publisher && publisher->started(); }

  // How many requests the service has logged for an endpoint.
  std::size_t serviceRequests(const std::string& endpoint) const {
    const auto log = service->err();
    std::size_t count = 0;
    for (std::size_t at = log.find(endpoint); at != std::string::npos; at = log.find(endpoint, at + 1)) ++count;
    return count;
  }

  platform::gpu::testing::TemporaryFolder folder;
  std::uint16_t relayPort = 0;
  int relayRuns = 0;
  std::string relayURL;
  std::string baseURL;
  std::unique_ptr<qel::test::ChildProcess> service;
  std::unique_ptr<qel::test::ChildProcess> relay;
  std::unique_ptr<qel::test::ChildProcess> publisher;

 private:
  void writeRooms() {
    const std::string loopback = "loopback://room-service/";
    const auto room = [&](const std::string& key, const std::string& extra, const std::string& server = "dev") {
      return R"({"key":")" + key + R"(","name":"Room )" + key + R"(","live":true,"stream_codes":["1234"],)" +
             R"("relay_room":"dev","server_url":")" + loopback + server + "\"" + extra + "}";
    };
    const std::string relay = R"(,"relay_url":")" + relayURL + "\"";
    std::ofstream(folder.path() / "rooms.json")
        << R"({"rooms":[)" << room("dev", relay) << "," << room("locked", relay + R"(,"password":"secret")") << ","
        << room("viewers", relay + R"(,"viewer_roles":["viewer"])") << "," << room("norelay", "") << ","
        << room("badtoken", relay, "elsewhere") << "," << room("colour", relay + R"(,"type":"colour")") << "]}";
  }
};

JoinE2ESession* joinSession = nullptr;

// One player: the view model on its own main-loop thread with the program's
// queues, a recording renderer and a virtual speaker.
class JoinE2EPlayer {
 public:
  explicit JoinE2EPlayer(const std::string& baseURL) {
    thread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return renderer; };
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      environment.stateQueue = media::AudioPlayer::makeStateQueue();
      environment.backend = &speaker_;
      return media::AudioPlayer::create(options, std::move(environment));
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
      return !state.isConnectingToStream.value() && !model->mainState().connectionTask;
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

 private:
  platform::MainExecutor main_;
  std::thread thread_;
  platform::SerialQueue speakerQueue_{"com.qel.test.join-speaker"};
  platform::audio::VirtualAudioDevice speaker_{speakerQueue_};
  std::mutex mutex_;
  std::vector<core::ConnectionState> states_;
  platform::Subscription watch_;
};

std::size_t joinE2EThreadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

std::size_t joinE2ESocketCount() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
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
  JoinE2EPlayer player(joinSession->baseURL);
  player.join(" dev \n");
  ASSERT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
  const auto states = player.states();
  ASSERT_GE(states.size(), 2U);
  EXPECT_EQ(states.front(), core::ConnectionState::connecting());
  EXPECT_TRUE(std::ranges::find(states, core::ConnectionState::connected()) != states.end());
  ASSERT_TRUE(qel::test::eventually([&] { return player.renderer->submitted >= 30; }, 30s))
      << "pictures shown: " << player.renderer->submitted;
  const auto shown = player.renderer->submitted.load();
  ASSERT_TRUE(qel::test::eventually([&] { return player.renderer->submitted > shown + 10; }, 20s));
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
      10s));

  player.disconnect();
  player.onMain([&] {
    const auto& state = player.model->published();
    const auto& main = player.model->mainState();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
    EXPECT_EQ(state.apiConnectionState.value(), core::ConnectionState::disconnected());
    EXPECT_FALSE(state.isConnectingToStream.value());
    EXPECT_FALSE(state.isPlaying.value());
    EXPECT_FALSE(state.roomType.value());
    EXPECT_FALSE(state.streamCodecName.value());
    EXPECT_EQ(state.currentTimecodeDisplay.value(), "--:--:--:--");
    EXPECT_EQ(state.audioChannelCount.value(), 0);
    EXPECT_FALSE(main.quicRelayReceiver);
    EXPECT_FALSE(main.colourStreamReceiver);
    EXPECT_FALSE(main.room);
    EXPECT_FALSE(main.connectionService);
    EXPECT_FALSE(main.displayLink);
    EXPECT_FALSE(main.metadataRequestTask);
    EXPECT_FALSE(main.mediaSessionActivity);
    EXPECT_TRUE(main.cancellables.empty());
    EXPECT_FALSE(main.connectionAttemptLifecycle.activeAttemptID);
    player.model->videoState().with([](PlayerVideoState& video) {
      EXPECT_FALSE(video.decoder);
      EXPECT_FALSE(video.playoutBuffer);
    });
    player.model->audioState().with([](PlayerAudioState& audio) { EXPECT_FALSE(audio.audioPlayer); });
  });
  const auto shownAtDisconnect = player.renderer->submitted.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(player.renderer->submitted.load(), shownAtDisconnect + 1);

  // Join and disconnect again and again: the threads and sockets the
  // session opened go with it.
  const auto cycle = [&] {
    player.join("dev");
    EXPECT_TRUE(qel::test::eventually([&] { return player.settled(); }, 30s));
    EXPECT_TRUE(player.onMain([&] { return player.model->published().connectionState.value() !=
                                           core::ConnectionState::disconnected(); }));
    player.disconnect();
    EXPECT_TRUE(qel::test::eventually(
        [&] { return player.onMain([&] { return !player.model->mainState().roomDisconnectTask; }); }, 10s));
  };
  cycle();
  std::this_thread::sleep_for(300ms);
  const auto threads = joinE2EThreadCount();
  const auto sockets = joinE2ESocketCount();
  for (int i = 0; i < 19; ++i) cycle();
  EXPECT_TRUE(qel::test::eventually([&] { return joinE2EThreadCount() <= threads + 1; }, 5s))
      << joinE2EThreadCount() << " threads, " << threads << " after the first cycle";
  EXPECT_TRUE(qel::test::eventually([&] { return joinE2ESocketCount() <= sockets; }, 5s))
      << joinE2ESocketCount() << " sockets, " << sockets << " after the first cycle";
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
        EXPECT_TRUE(player.model->mainState().colourStreamReceiver);
        EXPECT_FALSE(player.model->mainState().quicRelayReceiver);
      }
    });
    if (c.challenge == Kind::passwordRequired) EXPECT_EQ(joinSession->serviceRequests("connect"), connectsBefore);
    if (c.roomKey == "viewers") EXPECT_GE(joinSession->serviceRequests("connect"), connectsBefore + 2);
    if (c.roomKey == "colour") {
      const auto shown = player.renderer->submitted.load();
      EXPECT_TRUE(qel::test::eventually([&] { return player.renderer->submitted > shown + 5; }, 20s));
    }
    player.disconnect();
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
    EXPECT_FALSE(player.model->mainState().quicRelayReceiver);
    EXPECT_FALSE(player.model->mainState().room);
    EXPECT_FALSE(player.model->mainState().connectionAttemptLifecycle.activeAttemptID);
  });
}

// The automation hooks on a real join: the service the player creates from
// its switches, driven through its jobs as a tool's commands would be.
class JoinE2EAutomation {
 public:
  using Outcome = core::QELLocalAutomation::JobOutcome;
  explicit JoinE2EAutomation(JoinE2EPlayer& player) : player_(player) {
    service_ = player_.onMain([this] {
      const char* arguments[] = {"qel_play", "--qel-automation-control"};
      core::QELLocalAutomation::recordProcessArguments(2, arguments);
      player_.model->startLocalAutomationIfEnabled();
      return player_.model->mainState().localAutomation;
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
      if (!accepted) ended->set_value({core::QELLocalAutomation::JobStatus::failed, accepted.error().message});
    });
    return test_support::awaitFuture(result, 40s);
  }

  core::QELJSONValue::Object snapshot() {
    return player_.onMain([this] { return service_->sample(); });
  }

  std::shared_ptr<core::QELLocalAutomation> service() const { return service_; }

 private:
  JoinE2EPlayer& player_;
  std::shared_ptr<core::QELLocalAutomation> service_;
};

std::vector<std::string> joinE2ETraceLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST_F(PlayerJoinEndToEnd, AutomationConfiguresStartsObservesAndStopsARealJoin) {
  using Json = core::QELJSONValue;
  using Status = core::QELLocalAutomation::JobStatus;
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
    player.model->applyBenchConfig(bench);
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

  const auto media = player.onMain([&] { return player.model->benchSelectedMedia(); });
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
  // The statistics task writes a "diagnostic" sample once a second of play.
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        for (const auto& line : joinE2ETraceLines(trace))
          if (line.find(R"("event":"diagnostic")") != std::string::npos) return true;
        return false;
      },
      10s));
  EXPECT_EQ(automation.run("stop").status, Status::completed);
  player.onMain([&] {
    const auto& state = player.model->published();
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
    EXPECT_EQ(state.roomPassword.value(), "");
    EXPECT_FALSE(player.model->mainState().mediaSessionActivity);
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
  std::printf("automation e2e: configure, start, observe, refusals and stop took %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace qel::app

#endif
