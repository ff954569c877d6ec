// Ending a playback session end to end: tools/service, tools/relay and
// tools/publish as child processes on 127.0.0.1, shared by every case; each
// session is admitted by the view model's own admission against the
// service, joins a loopback call room, starts the pipeline, plays the
// relay's programme through a relay receiver wired by the pipeline fixture,
// and has its conference services and call gate attached. Each case ends the
// session in its own way and then checks that nothing of it is left: no
// receiver, room, decoder, playout buffer, display link or speaker player
// alive, no subscriber at the relay, and as many threads and sockets as
// before it began. One case instead holds the programme frame for review
// through the real GPU renderer while a session plays.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/player_view_model.hpp"
#include "app/audio_road/player_audio_road.hpp"
#include "app/gpu_player_renderer.hpp"
#include "app/support/frame_sink_renderer.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app_e2e/e2e_display.hpp"
#include "app_e2e/relay_log_reading.hpp"
#include "conference/call/conference_manager.hpp"
#include "conference/call/participant_tracker.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/review/http_session_review_transport.hpp"
#include "conference/review/session_review_controller.hpp"
#include "conference/review/verified_session_review_image.hpp"
#include "media/audio_player.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/data/base64.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/connection_service.hpp"
#include "services/curl_http_transport.hpp"
#include "services/viewer_admission.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/gpu_test_context.hpp"
#include "support/room_event_recorder.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && defined(QEL_SERVICE_PROGRAM)

namespace qel::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTeardownE2ERoom = "dev";
constexpr const char* kTeardownE2ECallRoom = "call";
// Short enough that the refresh loop's first refresh comes 3 s into a
// session (the lifetime less the loop's 5 s safety margin).
constexpr int kTeardownE2ECredentialSeconds = 8;

// Threads and sockets of this process now.
struct TeardownE2EResources {
  std::size_t threads = 0;
  std::size_t sockets = 0;
  bool operator==(const TeardownE2EResources&) const = default;
  bool leavesNothingBeyond(const TeardownE2EResources& before) const {
    return threads == before.threads && sockets <= before.sockets;
  }
};

// The names of this process's threads, for a failure message.
std::string teardownE2EThreadNames() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names += name + " ";
  }
  return names;
}

// Queues the codec and playback layers start on first use and keep for the
// life of the process, whichever session came first (the last one asks
// logind for the session's inhibitor).
constexpr std::string_view kTeardownE2EProcessQueues[] = {"decoder-teardn", "probes", "inhibitor"};

// The socket inodes of this process's TCP connections to `port` (the HTTP
// client's kept-alive connections to the service).
std::vector<std::string> teardownE2ETcpInodesTo(std::uint16_t port) {
  std::vector<std::string> inodes;
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (peer.ends_with(remote)) inodes.push_back("socket:[" + inode + "]");
    }
  }
  return inodes;
}

TeardownE2EResources teardownE2EResources(std::uint16_t servicePort) {
  TeardownE2EResources now;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (std::ranges::find(kTeardownE2EProcessQueues, name) == std::end(kTeardownE2EProcessQueues)) ++now.threads;
  }
  const auto service = teardownE2ETcpInodesTo(servicePort);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("socket:") &&
        std::ranges::find(service, target.string()) == service.end())
      ++now.sockets;
  }
  return now;
}

// The renderer's place: counts the pictures shown and, once given the real
// GPU renderer, hands it each picture and the review captures, remembering
// the still it encoded last.
class TeardownE2EPictureSink final : public test::FrameSinkRenderer {
 public:
  std::uint64_t count() const { return shown_.load(); }
  void forwardTo(std::shared_ptr<GpuPlayerRenderer> renderer) {
    const std::lock_guard lock(mutex_);
    gpu_ = std::move(renderer);
  }
  void submit(std::shared_ptr<platform::PixelBuffer> buffer) override {
    shown_.fetch_add(1);
    if (const auto gpu = forwarded()) gpu->submit(std::move(buffer));
  }
  std::uint64_t presentedFrameTotal() const override { return count(); }
  asio::awaitable<ReviewCaptureResult> captureReviewFrame() override {
    const auto gpu = forwarded();
    if (!gpu) co_return co_await FrameSinkRenderer::captureReviewFrame();
    auto capture = gpu->captureReviewFrame();
    auto captured = co_await std::move(capture);
    if (captured) {
      const std::lock_guard lock(mutex_);
      lastStill_ = platform::base64Decode(captured->imageBase64);
    }
    co_return captured;
  }
  std::optional<std::vector<std::uint8_t>> lastStill() const {
    const std::lock_guard lock(mutex_);
    return lastStill_;
  }

 private:
  std::shared_ptr<GpuPlayerRenderer> forwarded() const {
    const std::lock_guard lock(mutex_);
    return gpu_;
  }

  std::atomic<std::uint64_t> shown_{0};
  mutable std::mutex mutex_;
  std::shared_ptr<GpuPlayerRenderer> gpu_;              // guarded by mutex_
  std::optional<std::vector<std::uint8_t>> lastStill_;  // guarded by mutex_
};

// One session as the join would leave it, and weak handles on what it owns.
struct TeardownE2ESession {
  platform::Uuid attempt;
  std::uint64_t generation = 0;
  services::RoomInfo room;
  std::weak_ptr<services::ConnectionService> service;
  std::weak_ptr<transport::QUICRelayReceiver> receiver;
  std::weak_ptr<platform::room::Room> callRoom;
};

// What a session owned, taken just before it ends.
struct TeardownE2EOwned {
  std::weak_ptr<transport::QUICRelayReceiver> receiver;
  std::weak_ptr<platform::room::Room> callRoom;
  std::weak_ptr<media::PlayerVideoDecoder> decoder;
  std::weak_ptr<media::VideoPlayoutBuffer> playoutBuffer;
  std::weak_ptr<media::DisplayLinkProvider> displayLink;
  std::weak_ptr<media::AudioPlayer> audioPlayer;
  std::weak_ptr<services::ConnectionService> service;
};

// The child processes every case shares.
struct TeardownE2EProcesses {
  platform::gpu::testing::TemporaryFolder folder;
  qel::test::TrustAnchorsRestorer anchors;
  std::uint16_t relayPort = 0;
  std::string relayURL;
  std::string serviceURL;
  std::uint16_t servicePort = 0;
  std::filesystem::path tokenFile;
  std::unique_ptr<qel::test::ChildProcess> service;
  std::unique_ptr<qel::test::ChildProcess> relay;
  std::unique_ptr<qel::test::ChildProcess> publisher;
  int relayRuns = 0;
  int publisherRuns = 0;
  bool relayDown = false;
  bool ready = false;

  void startRelay(const std::filesystem::path& tokens) {
    auto arguments = qel::test::devRelayArguments(QEL_RELAY_PROGRAM, folder.path() / "cert", relayPort);
    // Subscribers joining and leaving are logged at info.
    arguments.back() = "info";
    arguments.insert(arguments.end(), {"--token-file", tokens.string()});
    relay =
        std::make_unique<qel::test::ChildProcess>(arguments, folder.path() / ("relay-" + std::to_string(++relayRuns)));
  }

  // After a case stopped the relay: the relay again on its port, with a
  // publisher (which gives up once its relay is gone).
  // `refused`: a subscriber token the relay no longer takes.
  void restartRelayAndPublisher(const std::optional<std::string>& refused = std::nullopt) {
    relay->signal(SIGTERM);
    relay->wait(std::chrono::seconds(10));
    auto tokens = tokenFile;
    if (refused) {
      tokens = folder.path() / "relay-tokens-rotated";
      std::ifstream all(tokenFile);
      std::ofstream kept(tokens);
      for (std::string line; std::getline(all, line);)
        if (!line.ends_with(" " + *refused)) kept << line << "\n";
    }
    startRelay(tokens);
    startPublisher();
    relayDown = refused.has_value();
  }

  // A publisher still running is killed and reaped when it is replaced.
  void startPublisher() {
    publisher = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_PUBLISH_PROGRAM, "--relay", relayURL, "--codec", "h264", "--size", "320x180",
                                 "--rate", "30", "--keyframe-interval", "30", "--threads", "1", "--quiet"},
        folder.path() / ("publish-" + std::to_string(++publisherRuns)));
  }
};

class SessionTeardownEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    processes = new TeardownE2EProcesses;
    auto& shared = *processes;
    const auto& folder = shared.folder.path();
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder / "cert").empty()) return;

    shared.relayPort = qel::test::freeLoopbackUdpPort();
    shared.relayURL = "https://127.0.0.1:" + std::to_string(shared.relayPort - 1);
    shared.tokenFile = folder / "relay-tokens";
    {
      std::ofstream rooms(folder / "rooms.json");
      rooms << R"({"rooms": [{"key": "dev", "id": "6f1c2a4e-3b5d-4c7e-9a8b-0d1e2f3a4b5c", "name": "Teardown room",)"
            << R"( "review_presenter_roles": ["player"],)"
            << R"( "live": true, "stream_codes": ["1234"], "relay_url": ")" << shared.relayURL
            << R"(", "credential_lifetime_seconds": )" << kTeardownE2ECredentialSeconds << "}]}";
    }
    // The first credential refresh is refused; every later one is answered.
    shared.service = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_SERVICE_PROGRAM, "--rooms", (folder / "rooms.json").string(), "--cert",
                                 (folder / "cert" / "relay-cert.pem").string(), "--key",
                                 (folder / "cert" / "relay-key.pem").string(), "--port", "0", "--token-file",
                                 shared.tokenFile.string(), "--fault", "refresh-token=1*error:503", "--log-level",
                                 "warn"},
        folder / "service");
    static const std::regex listening(R"(listening on (https://127\.0\.0\.1:([0-9]+)))");
    const bool listens = qel::test::eventually(
        [&] {
          const auto out = shared.service->out();
          std::smatch found;
          if (!std::regex_search(out, found, listening) || !std::filesystem::exists(shared.tokenFile)) return false;
          shared.serviceURL = found[1].str();
          shared.servicePort = static_cast<std::uint16_t>(std::stoi(found[2].str()));
          return true;
        },
        30s);
    if (!listens) return;
    http = std::make_shared<services::CurlHttpTransport>();
    if (!serviceAnswers(shared.serviceURL)) return;
    shared.startRelay(shared.tokenFile);
    shared.startPublisher();
    shared.ready = shared.relay->started() && shared.publisher->started();
  }

  // The service's first answer can take a while on a busy machine; a
  // session's admission should not pay for it.
  static bool serviceAnswers(const std::string& url) {
    platform::SerialQueue loop("com.qel.test.teardown-service-probe");
    const auto service = services::ConnectionService::create(loop, url, 10, http);
    return qel::test::eventually(
        [&] {
          auto probe = platform::spawn(loop, [service]() -> asio::awaitable<bool> {
            auto asking = service->fetchLiveSessionStatus(kTeardownE2ERoom);
            const auto live = co_await std::move(asking);
            co_return live.has_value();
          });
          probe.join();
          return probe.result().value();
        },
        60s);
  }

  static void TearDownTestSuite() {
    auto& shared = *processes;
    for (auto* child : {shared.publisher.get(), shared.relay.get(), shared.service.get()}) {
      if (!child) continue;
      child->signal(SIGTERM);
      EXPECT_TRUE(child->wait(20s).has_value());
    }
    unsetenv("XDG_DATA_HOME");
    http.reset();
    delete processes;
    processes = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(processes && processes->ready) << (processes && processes->service ? processes->service->err() : "");
    if (processes->relayDown) processes->restartRelayAndPublisher();
    mainThread_ = std::thread([this] { main_.run(); });
    device_ = std::make_unique<platform::audio::VirtualAudioDevice>(
        *audioQueue_, platform::audio::VirtualAudioDeviceOptions{.acceptsAnyFormat = true});
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [sink = sink_]() -> std::shared_ptr<PlayerRenderer> { return sink; };
    runtime.makeAudioPlayer = [queue = audioQueue_,
                               device = device_.get()](const media::AudioPlayer::Options& options) {
      return media::AudioPlayer::create(options, {queue, device, nullptr, {}});
    };
    runtime_ = std::make_unique<PlayerRuntime>(std::move(runtime));
    model_ = test_support::runOnLoop(main_, [this] {
      auto model =
          test::PlayerModelParts::create(*runtime_, processes->serviceURL, std::make_shared<platform::MemoryKeyValueStore>());
      roomService_->createRoom(kTeardownE2ECallRoom);
      states_ = model->published().connectionState.subscribe([this](const core::ConnectionState& state) {
        const std::lock_guard lock(seenMutex_);
        seenStates_.push_back(state);
      });
      errors_ = model->published().errorMessage.subscribe([this](const std::optional<std::string>& message) {
        const std::lock_guard lock(seenMutex_);
        seenErrors_.push_back(message);
      });
      return model;
    });
    listener_ = joinCallRoom("listener");
    listener_->addDelegate(roomEvents_);
    // The display link's shared queues and the HTTP layer start once per
    // process; a first session opens them before anything is counted.
    (void)media::DisplayLinkQueues::shared();
  }

  void TearDown() override {
    std::weak_ptr<test::PlayerModelParts> weakModel = model_;
    if (model_) {
      test_support::runOnLoop(main_, [this] {
        model_->session().disconnect();
        states_ = {};
        errors_ = {};
        return 0;
      });
    }
    releasePipeline();
    if (listener_) {
      auto leaving = test_support::runOnLoop(main_, [this] {
        return platform::spawn(main_, [room = listener_]() -> asio::awaitable<void> {
          auto disconnecting = room->disconnect();
          co_await std::move(disconnecting);
        });
      });
      leaving.join();
      listener_.reset();
    }
    test_support::runOnLoop(main_, [this] {
      model_.reset();
      runtime_.reset();
      return 0;
    });
    EXPECT_TRUE(qel::test::eventually([&] { return weakModel.expired(); }, 10s)) << "the view model outlived its owner";
    main_.stop();
    if (mainThread_.joinable()) mainThread_.join();
    test_support::runOnLoop(*audioQueue_, [this] { device_.reset(); });
  }

  std::shared_ptr<platform::room::Room> joinCallRoom(const std::string& identity) {
    auto task = test_support::runOnLoop(main_, [&] {
      const std::string token = "token-" + identity;
      platform::room::LoopbackGrant grant;
      grant.room = kTeardownE2ECallRoom;
      grant.identity = identity;
      grant.name = identity;
      roomService_->registerGrant(token, grant);
      auto room = platform::room::Room::create(roomLink_, &main_);
      return platform::spawn(main_, [room, token]() -> asio::awaitable<std::shared_ptr<platform::room::Room>> {
        auto connecting = room->connect(platform::room::LoopbackRoom::kUrl, token, {.autoSubscribe = false});
        co_await std::move(connecting);
        co_return room;
      });
    });
    task.join();
    return task.result().value();
  }

  // A session as the join leaves it: admitted by the service, in the call
  // room, the pipeline started, the receiver connecting to the relay (with
  // `subscriberToken` in place of the service's when given) and, when asked,
  // the credential refresh loop running.
  TeardownE2ESession startSession(const std::string& identity, std::optional<std::string> subscriberToken = {},
                                  bool refreshCredentials = false) {
    TeardownE2ESession session;
    const auto service = test_support::runOnLoop(main_, [this] {
      auto service = services::ConnectionService::create(main_, processes->serviceURL, 10, http);
      model_->session().state().connectionService = service;
      return service;
    });
    session.service = service;
    auto admission = test_support::runOnLoop(main_, [this, service] {
      return platform::spawn(
          main_, [model = model_, service]() -> asio::awaitable<services::ServiceResult<services::RoomInfo>> {
            auto admitting = model->viewerAdmission().admit(
                {.connectionService = service, .roomKey = kTeardownE2ERoom, .role = "player", .streamCode = "1234"});
            co_return co_await std::move(admitting);
          });
    });
    admission.join();
    // A busy machine's service can miss the 5 s bound of the live-session
    // lookup; the join would fail that attempt, the case tries once more.
    if (!admission.result().value()) {
      admission = test_support::runOnLoop(main_, [this, service] {
        return platform::spawn(
            main_, [model = model_, service]() -> asio::awaitable<services::ServiceResult<services::RoomInfo>> {
              auto admitting = model->viewerAdmission().admit(
                  {.connectionService = service, .roomKey = kTeardownE2ERoom, .role = "player", .streamCode = "1234"});
              co_return co_await std::move(admitting);
            });
      });
      admission.join();
    }
    const auto& admitted = admission.result().value();
    EXPECT_TRUE(admitted.has_value()) << (admitted ? "" : services::describe(admitted.error()));
    if (!admitted) return session;
    session.room = *admitted;
    const auto callRoom = joinCallRoom(identity);
    session.callRoom = callRoom;

    auto receiver = test::viewerRelayReceiver(main_);
    session.receiver = receiver;
    pipeline_ = std::make_unique<test::PlaybackPipelineFixture>(model_);
    test_support::runOnLoop(main_, [&] {
      auto& model = *model_;
      auto& state = model.published();
      const auto& room = session.room;
      session.attempt = platform::Uuid::generate();
      model.session().state().connectionAttemptLifecycle.begin(session.attempt);
      // A new attempt starts without the last one's outcome.
      state.errorMessage.set(std::nullopt);
      state.connectionState.set(core::ConnectionState::connecting());
      {
        const std::lock_guard lock(seenMutex_);
        seenStates_.clear();
        seenErrors_.clear();
      }
      state.roomKey.set(kTeardownE2ERoom);
      state.streamCode.set("1234");
      session.generation = pipeline_->start(session.attempt, display_.makeLink());
      pipeline_->wireRelayReceiver(receiver, {.room = callRoom, .onCleanStartRequest = {}, .endedByTeardown = true});
      model.session().state().quicRelayReceiver = receiver;
      model.session().state().room = callRoom;
      model.participantTracker().attach(callRoom);
      model.chatService().attach(callRoom);
      model.chatService().configureCommentStore(processes->serviceURL, room.roomID, room.token);
      model.sessionReview().configure(callRoom, processes->serviceURL, room.roomID, room.token);
      model.conferenceManager().attach(callRoom);
      model.callAudioGate().configure(callRoom, false, [](const std::shared_ptr<platform::room::Room>&) {});
      state.isConferencingAvailable.set(true);
      state.isPlaying.set(true);
      if (refreshCredentials)
        model.session().scheduleCredentialRefresh(service, session.room, session.attempt, session.generation);
      return 0;
    });
    receiver->connect(*session.room.relayURL, subscriberToken.value_or(*session.room.relaySubscriberToken),
                      kTeardownE2ERoom);
    return session;
  }

  // Threads and sockets now, but for the HTTP client's connections.
  static TeardownE2EResources resources() { return teardownE2EResources(processes->servicePort); }

  // The fixture's stop reaches main-loop state.
  void releasePipeline() {
    test_support::runOnLoop(main_, [this] {
      pipeline_.reset();
      return 0;
    });
  }

  core::ConnectionState connectionState() {
    return test_support::runOnLoop(main_, [this] { return model_->published().connectionState.value(); });
  }

  bool waitForPictures(std::uint64_t more, std::chrono::seconds limit = 20s) {
    const auto from = sink_->count();
    return qel::test::eventually([&] { return sink_->count() >= from + more; }, limit);
  }

  // What the session owns now, through the view model as the join leaves it.
  TeardownE2EOwned owned(const TeardownE2ESession& session) {
    return test_support::runOnLoop(main_, [&] {
      TeardownE2EOwned owned;
      auto& model = *model_;
      owned.receiver = session.receiver;
      owned.callRoom = session.callRoom;
      owned.service = session.service;
      owned.displayLink = model.mainState().displayLink;
      model.videoRoad().state().with([&](PlayerVideoState& video) {
        owned.decoder = video.decoder;
        owned.playoutBuffer = video.playoutBuffer;
      });
      owned.audioPlayer = model.audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer; });
      return owned;
    });
  }

  // After a session ended: nothing it owned is alive, the relay counts no
  // subscriber, and the process has the threads and sockets it had before.
  void expectNothingLeft(TeardownE2EOwned owned, const TeardownE2EResources& before) {
    // The pipeline fixture stands in for the join's locals, which end with it.
    releasePipeline();
    const auto gone = [&] {
      return owned.receiver.expired() && owned.callRoom.expired() && owned.decoder.expired() &&
             owned.playoutBuffer.expired() && owned.displayLink.expired() && owned.audioPlayer.expired() &&
             owned.service.expired();
    };
    EXPECT_TRUE(qel::test::eventually(gone, 10s))
        << "alive: receiver " << !owned.receiver.expired() << ", room " << !owned.callRoom.expired() << ", decoder "
        << !owned.decoder.expired() << ", playout buffer " << !owned.playoutBuffer.expired() << ", display link "
        << !owned.displayLink.expired() << ", speaker player " << !owned.audioPlayer.expired() << ", service "
        << !owned.service.expired();
    EXPECT_TRUE(
        qel::test::eventually([&] { return relayLogSubscriberCount(processes->relay->err()).value_or(0) == 0; }, 10s))
        << processes->relay->err();
    // A socket of an earlier session may still have been closing when
    // `before` was taken: fewer sockets than then is no leak.
    EXPECT_TRUE(qel::test::eventually([&] { return resources().leavesNothingBeyond(before); }, 10s))
        << "threads " << before.threads << " -> " << resources().threads << ", sockets " << before.sockets << " -> "
        << resources().sockets << "; threads now: " << teardownE2EThreadNames();
  }

  std::vector<core::ConnectionState> seenStates() {
    const std::lock_guard lock(seenMutex_);
    return seenStates_;
  }
  std::vector<std::optional<std::string>> seenErrors() {
    const std::lock_guard lock(seenMutex_);
    return seenErrors_;
  }

  static inline TeardownE2EProcesses* processes = nullptr;
  // One HTTP client for the whole run, as the player keeps one for all its
  // sessions; its kept-alive connection to the service is not a session's.
  static inline std::shared_ptr<services::CurlHttpTransport> http;
  platform::MainExecutor main_;
  std::thread mainThread_;
  std::shared_ptr<platform::SerialQueue> audioQueue_ =
      std::make_shared<platform::SerialQueue>("com.qel.test.teardown-audio", "teardown-audio");
  std::unique_ptr<platform::audio::VirtualAudioDevice> device_;
  E2EDisplay display_;
  std::shared_ptr<TeardownE2EPictureSink> sink_ = std::make_shared<TeardownE2EPictureSink>();
  std::unique_ptr<PlayerRuntime> runtime_;
  std::shared_ptr<test::PlayerModelParts> model_;
  std::shared_ptr<platform::room::LoopbackRoom> roomService_ = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink roomLink_{roomService_};
  std::shared_ptr<platform::room::Room> listener_;
  std::shared_ptr<test_support::RoomEventRecorder> roomEvents_ = std::make_shared<test_support::RoomEventRecorder>();
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline_;
  std::mutex seenMutex_;
  std::vector<core::ConnectionState> seenStates_;
  std::vector<std::optional<std::string>> seenErrors_;
  platform::Subscription states_;
  platform::Subscription errors_;
};

TEST_F(SessionTeardownEndToEnd, ARefusedSubscriberTokenFailsTheSessionOnceWithTheReceiversText) {
  const auto before = resources();
  auto session = startSession("viewer-refused", "not-a-subscriber-token");
  // Held here only to read its failure text once the session has failed.
  auto receiver = session.receiver.lock();
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(
      qel::test::eventually([&] { return connectionState().kind() == core::ConnectionState::Kind::failed; }, 20s))
      << processes->relay->err();
  const auto failure = receiver->latestFailure();
  ASSERT_TRUE(failure.has_value());
  const auto owned = this->owned(session);
  receiver.reset();

  struct Seen {
    core::ConnectionState state;
    std::optional<std::string> error;
    std::optional<std::string> lastError;
    bool playing;
  };
  const auto read = [&] {
    return test_support::runOnLoop(main_, [&] {
      const auto& state = model_->published();
      return Seen{state.connectionState.value(), state.errorMessage.value(), state.playbackStats.value().lastError,
                  state.isPlaying.value()};
    });
  };
  const auto first = read();
  EXPECT_EQ(first.state, core::ConnectionState::failed(failure->message));
  EXPECT_EQ(first.error, failure->message);
  EXPECT_EQ(first.lastError, failure->message);
  EXPECT_FALSE(first.playing);
  // A second report of the same attempt changes nothing.
  test_support::runOnLoop(main_, [&] {
    model_->session().handleRelayFailure(transport::QUICRelayReceiverState::failed, session.generation, session.attempt,
                                         "a later failure");
    model_->session().failConnection(session.generation, session.attempt, "a later failure");
    return 0;
  });
  const auto second = read();
  EXPECT_EQ(second.state, first.state);
  EXPECT_EQ(second.error, first.error);
  EXPECT_EQ(second.lastError, first.lastError);
  expectNothingLeft(owned, before);
}

TEST_F(SessionTeardownEndToEnd, DisconnectDuringPlayResetsTheSessionAndLeavesNothingRunning) {
  const auto before = resources();
  auto session = startSession("viewer-disconnect");
  ASSERT_TRUE(waitForPictures(5)) << processes->publisher->err();
  ASSERT_TRUE(qel::test::eventually([&] {
    return test_support::runOnLoop(main_, [&] {
      return model_->published().streamResolution.value().has_value() &&
             model_->audioRoad().state().with([](PlayerAudioState& audio) { return audio.audioPlayer != nullptr; });
    });
  }));
  const auto owned = this->owned(session);
  test_support::runOnLoop(main_, [&] {
    auto& state = model_->published();
    state.roomPassword.set("room-password");
    state.isAdmin.set(true);
    state.pinnedIds.set({"speaker"});
    model_->audioRoad().setRequestedAudioDelay(120);
    model_->session().disconnect();
    EXPECT_EQ(state.roomKey.value(), kTeardownE2ERoom);
    EXPECT_EQ(state.streamCode.value(), "1234");
    EXPECT_EQ(state.roomPassword.value(), "");
    EXPECT_EQ(state.connectionState.value(), core::ConnectionState::disconnected());
    EXPECT_EQ(state.apiConnectionState.value(), core::ConnectionState::disconnected());
    EXPECT_FALSE(state.isPlaying.value());
    EXPECT_FALSE(state.isConnectingToStream.value());
    EXPECT_FALSE(state.isConferencingAvailable.value());
    EXPECT_FALSE(state.isAdmin.value());
    EXPECT_TRUE(state.pinnedIds.value().empty());
    EXPECT_EQ(state.requestedAudioDelayMs.value(), 0);
    EXPECT_EQ(state.streamResolution.value(), std::nullopt);
    EXPECT_EQ(state.streamCodecName.value(), std::nullopt);
    EXPECT_EQ(state.streamAudioCodecName.value(), std::nullopt);
    EXPECT_EQ(state.audioChannelCount.value(), 0);
    EXPECT_EQ(state.videoAspectRatio.value(), kDefaultVideoAspectRatio);
    EXPECT_EQ(state.errorMessage.value(), std::nullopt);
    EXPECT_FALSE(model_->session().state().connectionAttemptLifecycle.activeAttemptID.has_value());
    return 0;
  });
  // No picture is shown once the session has ended.
  const auto shown = sink_->count();
  expectNothingLeft(owned, before);
  EXPECT_EQ(sink_->count(), shown);
}

TEST_F(SessionTeardownEndToEnd, ThreeTeardownsInARowLeaveTheirRoomsInTurnAndNothingBehind) {
  for (const auto* identity : {"viewer-1", "viewer-2", "viewer-3"}) {
    SCOPED_TRACE(identity);
    const auto before = resources();
    auto session = startSession(identity);
    ASSERT_TRUE(qel::test::eventually([&] { return connectionState() == core::ConnectionState::connected(); }, 20s));
    const auto owned = this->owned(session);
    test_support::runOnLoop(main_, [&] {
      model_->session().tearDownPlayback();
      return 0;
    });
    expectNothingLeft(owned, before);
  }
  std::vector<std::string> left;
  for (const auto& line : roomEvents_->take())
    if (line.starts_with("left ")) left.push_back(line);
  EXPECT_EQ(left, (std::vector<std::string>{"left viewer-1", "left viewer-2", "left viewer-3"}));
}

TEST_F(SessionTeardownEndToEnd, CredentialRefreshesAndARelayLostMidPlay) {
  constexpr std::string_view kRetrying = "Token refresh failed; retrying: ";
  const std::string expired = "Session relay credentials expired before they could be refreshed.";
  {
    // The service refuses the first refresh; the credential runs out before
    // a second one is due.
    const auto before = resources();
    auto session = startSession("viewer-refresh-refused", std::nullopt, true);
    ASSERT_TRUE(qel::test::eventually([&] { return connectionState() == core::ConnectionState::failed(expired); },
                                      std::chrono::seconds(kTeardownE2ECredentialSeconds + 5)));
    const auto errors = seenErrors();
    ASSERT_GE(errors.size(), 2U);
    ASSERT_TRUE(errors[errors.size() - 2].has_value());
    EXPECT_TRUE(errors[errors.size() - 2]->starts_with(kRetrying)) << *errors[errors.size() - 2];
    EXPECT_EQ(errors.back(), expired);
    expectNothingLeft(owned(session), before);
  }

  const auto before = resources();
  auto session = startSession("viewer-refreshed", std::nullopt, true);
  ASSERT_TRUE(waitForPictures(5)) << processes->publisher->err();
  ASSERT_EQ(connectionState(), core::ConnectionState::connected());
  // The refresh hands out a new service token, which review and chat take,
  // and a new subscriber token, which the receiver keeps for its next
  // subscription.
  const auto serviceToken = [&] {
    return test_support::runOnLoop(main_, [&] { return model_->sessionReview().configuredToken(); });
  };
  ASSERT_TRUE(qel::test::eventually([&] { return serviceToken() != session.room.token; },
                                    std::chrono::seconds(kTeardownE2ECredentialSeconds)));
  EXPECT_EQ(test_support::runOnLoop(main_, [&] { return model_->chatService().commentStore()->token; }),
            serviceToken());
  EXPECT_EQ(test_support::runOnLoop(main_, [&] { return model_->published().errorMessage.value(); }), std::nullopt);

  // The relay goes away mid-play: reconnecting, never failed (a receiver
  // with programme feedback that has connected never gives up).
  const auto lossEpoch = [&] {
    return model_->videoRoad().state().with([](PlayerVideoState& video) { return video.decodeRecovery.lossEpoch; });
  };
  const auto epochBefore = lossEpoch();
  processes->relayDown = true;
  processes->relay->signal(SIGTERM);
  ASSERT_TRUE(processes->relay->wait(10s).has_value());
  ASSERT_TRUE(qel::test::eventually([&] { return connectionState() == core::ConnectionState::reconnecting(1); }, 10s));
  // It comes back accepting every subscriber token but the session's first:
  // the receiver is let in again only with the refreshed one.
  processes->restartRelayAndPublisher(*session.room.relaySubscriberToken);
  ASSERT_TRUE(qel::test::eventually([&] { return connectionState() == core::ConnectionState::connected(); }, 20s))
      << processes->relay->err();
  // The reset runs on the media-ingress queue once the receiver is back.
  EXPECT_TRUE(qel::test::eventually([&] { return lossEpoch() > epochBefore; }, 5s))
      << "the decode pipeline was not reset on reconnecting";
  ASSERT_TRUE(waitForPictures(5)) << processes->publisher->err();
  for (const auto& state : seenStates()) EXPECT_NE(state.kind(), core::ConnectionState::Kind::failed);

  const auto owned = this->owned(session);
  test_support::runOnLoop(main_, [&] {
    model_->session().disconnect();
    return 0;
  });
  expectNothingLeft(owned, before);
}

// The player holds the programme frame for the room through its real
// renderer: the GPU copy of a drawn picture goes to the service as the
// still. A second participant's controller, which hears of it only through
// its 1 s reconcile (the service program sends no notices), shows the same
// still, and the player shows no live programme until it resumes.
TEST_F(SessionTeardownEndToEnd, ThePlayersHoldReachesAnotherParticipantAsTheRenderersStill) {
  media::GpuVideoRenderer::Options options;
  options.mainLoop = &main_;
  const auto gpu = GpuPlayerRenderer::create(std::move(options));
  if (!gpu) {
    if (platform::gpu::testing::gpuRequired()) FAIL() << "no headless OpenGL context";
    GTEST_SKIP() << "no EGL device for OpenGL";
  }
  const auto& renderer = gpu->renderer();
  renderer->waitForPipelines();
  ASSERT_TRUE(renderer->pipelinesReady());
  sink_->forwardTo(gpu);

  auto session = startSession("presenter");
  ASSERT_TRUE(waitForPictures(5)) << processes->publisher->err();
  const auto onMain = [this](auto work) { return test_support::runOnLoop(main_, std::move(work)); };
  // The join would take the room's type from the admission.
  onMain([&] {
    model_->published().roomType.set(session.room.roomType);
    return 0;
  });
  const auto review = [&](auto read) { return onMain([&] { return read(model_->sessionReview()); }); };
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        return onMain([&] {
          const bool described = model_->videoRoad().state().with(
              [](PlayerVideoState& video) { return video.reviewSourceReference.has_value(); });
          return described && model_->sessionReview().snapshot.value().has_value();
        });
      },
      20s));
  ASSERT_TRUE(onMain([&] { return model_->model()->isShowingLiveProgramme(); }));

  // The other participant: its own admission, in the call room as the
  // listener.
  auto admission = onMain([this] {
    auto service = services::ConnectionService::create(main_, processes->serviceURL, 10, http);
    return platform::spawn(main_, [service]() -> asio::awaitable<services::ServiceResult<services::RoomInfo>> {
      auto connecting = service->connect({.roomKey = kTeardownE2ERoom, .role = "viewer", .streamCode = "1234"});
      co_return co_await std::move(connecting);
    });
  });
  admission.join();
  const auto& viewerRoom = admission.result().value();
  ASSERT_TRUE(viewerRoom.has_value());
  const auto viewer = onMain([&] {
    auto controller = conference::SessionReviewController::create(
        {.loop = main_,
         .transport = std::make_shared<conference::HttpSessionReviewTransport>(http),
         .reconcileIntervalSeconds = 1});
    controller->configure(listener_, processes->serviceURL, viewerRoom->roomID, viewerRoom->token);
    return controller;
  });
  // The view's draws on the main loop, as a window's would come, until the
  // case ends: the renderer serves a capture request only from there.
  media::OffscreenVideoViewPort port(renderer->commandQueue(), media::DrawableSize{320, 180});
  std::jthread draws([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      onMain([&] {
        renderer->render(port);
        return 0;
      });
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto cleanUp = [&] {
    draws.request_stop();
    draws.join();
    onMain([&] {
      viewer->detach();
      return 0;
    });
    sink_->forwardTo(nullptr);
  };

  // A capture waits a few seconds for a drawn frame; a loaded machine can
  // miss that, and the player then asks the user to try again, as here.
  std::optional<std::vector<std::uint8_t>> still;
  for (int attempt = 0; attempt < 3 && !still; ++attempt) {
    auto hold = onMain([&] { return platform::spawn(main_, model_->model()->holdSharedFrame()); });
    hold.join();
    still = sink_->lastStill();
  }
  if (!still) cleanUp();
  ASSERT_TRUE(still) << review([](auto& held) { return held.errorMessage.value().value_or(""); });
  const auto digest = conference::reviewSHA256Hex(*still);
  const auto shownDigest = [](const conference::SessionReviewController& shown) {
    const auto& image = shown.currentFrameImage.value();
    return shown.isPresentingStill() && image ? image->sha256 : std::string();
  };
  EXPECT_EQ(review([&](auto& held) { return shownDigest(held); }), digest);
  EXPECT_FALSE(onMain([&] { return model_->model()->isShowingLiveProgramme(); }));
  EXPECT_TRUE(qel::test::eventually([&] { return onMain([&] { return shownDigest(*viewer); }) == digest; }, 10s));
  const auto heldFrame = [](const conference::SessionReviewController& shown) {
    const auto& snapshot = shown.snapshot.value();
    return snapshot && snapshot->currentFrame ? snapshot->currentFrame->frameId : std::string();
  };
  EXPECT_EQ(onMain([&] { return heldFrame(*viewer); }), review([&](auto& held) { return heldFrame(held); }));
  // Still held, whatever the reconciles meanwhile brought.
  EXPECT_FALSE(onMain([&] { return model_->model()->isShowingLiveProgramme(); }));

  auto resume = onMain([&] { return platform::spawn(main_, model_->sessionReview().resumeLiveVideo()); });
  resume.join();
  EXPECT_TRUE(resume.result().value_or(false));
  EXPECT_TRUE(onMain([&] { return model_->model()->isShowingLiveProgramme(); }));
  EXPECT_TRUE(qel::test::eventually([&] { return onMain([&] { return !viewer->isPresentingStill(); }); }, 10s));
  cleanUp();
}

}  // namespace
}  // namespace qel::app

#endif
