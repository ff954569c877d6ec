// The statistics task end to end, in one session that every check shares:
// tools/relay and tools/publish (one timecode per frame) on 127.0.0.1, the
// viewer's relay receiver through a fault proxy losing 2 % of the datagrams,
// the pipeline fixture, the real decoder and the display link on a 60 Hz
// fake display, and the statistics task started as the join starts it.
// The publisher is paused by stopping its process; the relay is restarted
// near the end. A loopback room carries the mute requests and the
// permission change.
//
// The rules' windows (playing within a step of the first picture, not
// playing 2.0 to 2.1 s after the last, the timecode placeholder 1.5 to
// 2.5 s after the last timecode, a summary each 10 s) are asserted on
// virtual time (tests/app/player_statistics_test.cpp,
// tests/app/player_audio_road_test.cpp); here they are measured and
// printed, their real-time figures held to their goals by bench/app_join,
// and only what holds on a loaded machine is asserted: their order, and
// that none comes early.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/call/player_call.hpp"
#include "app/support/frame_sink_renderer.hpp"
#include "app/support/playback_pipeline_fixture.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app/session/player_session.hpp"
#include "app_e2e/e2e_display.hpp"
#include "color/timecode_message.hpp"
#include "conference/call/session_control_service.hpp"
#include "conference/editorial/editorial_control_wire_event.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "core/diagnostic_report.hpp"
#include "platform/quic/udp_fault_proxy.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

#if defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM)

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The renderer's place: counts pictures and keeps when the last one came.
class StatsE2ERenderer final : public test::FrameSinkRenderer {
 public:
  std::uint64_t count() const { return count_.load(); }
  Clock::time_point lastAt() const {
    const std::lock_guard lock(mutex_);
    return lastAt_;
  }
  void submit(std::shared_ptr<platform::PixelBuffer>) override {
    const std::lock_guard lock(mutex_);
    lastAt_ = Clock::now();
    ++count_;
  }
  std::uint64_t presentedFrameTotal() const override { return count(); }

 private:
  mutable std::mutex mutex_;
  Clock::time_point lastAt_{};
  std::atomic<std::uint64_t> count_{0};
};

// The room's permission changes of the local participant, hopped to the
// main loop as the join hands them to the view model.
class StatsE2EPermissionObserver final : public platform::room::RoomDelegate {
 public:
  StatsE2EPermissionObserver(std::weak_ptr<test::PlayerModelParts> model, std::weak_ptr<platform::room::Room> room,
                             platform::Uuid attempt, platform::RunLoop& main)
      : model_(std::move(model)), room_(std::move(room)), attempt_(attempt), main_(main) {}
  void participantDidUpdatePermissions(platform::room::Room&,
                                       const std::shared_ptr<platform::room::Participant>& participant) override {
    if (!participant->isLocal()) return;
    main_.post([model = model_, room = room_, attempt = attempt_] {
      if (const auto self = model.lock()) self->session().refreshDataPublishPermission(room, attempt);
    });
  }

 private:
  std::weak_ptr<test::PlayerModelParts> model_;
  std::weak_ptr<platform::room::Room> room_;
  platform::Uuid attempt_;
  platform::RunLoop& main_;
};

class StatisticsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", folder_.path().c_str(), 1), 0);
    ASSERT_EQ(qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, folder_.path() / "cert"), "");
    port_ = qel::test::freeLoopbackUdpPort();
    startRelay("relay");
    mainThread_ = std::thread([this] { main_.run(); });
    auto runtime = test_support::runOnLoop(main_, [this] { return PlayerRuntime::standard(main_); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<PlayerRenderer> { return renderer_; };
    model_ = test_support::runOnLoop(main_, [&] {
      return test::PlayerModelParts::create(runtime, "https://service.test",
                                     std::make_shared<platform::MemoryKeyValueStore>());
    });
  }

  void TearDown() override {
    if (publisher_) {
      publisher_->signal(SIGCONT);
      publisher_->signal(SIGTERM);
      (void)publisher_->wait(10s);
    }
    if (receiver_) receiver_->disconnect();
    test_support::runOnLoop(main_, [this] {
      if (model_->session().state().statsTask) model_->session().state().statsTask->cancel();
      model_->sessionControlService().onMuteRequest = {};
      model_->sessionControlService().detach();
      model_->session().state().quicRelayReceiver.reset();
      model_->session().state().room.reset();
      if (pipeline_) pipeline_->stop();
      subscriptions_.clear();
      return 0;
    });
    pipeline_.reset();
    if (proxy_) proxyQueue_.sync([&] { proxy_->stop(); });
    proxy_.reset();
    test_support::runOnLoop(main_, [this] {
      for (auto& room : rooms_) room->disconnect([](auto&&...) {});
      model_.reset();
      return 0;
    });
    receiver_.reset();
    test_support::runOnLoop(main_, [this] {
      rooms_.clear();
      return 0;
    });
    main_.stop();
    if (mainThread_.joinable()) mainThread_.join();
    if (relay_) {
      relay_->signal(SIGTERM);
      (void)relay_->wait(10s);
    }
  }

  void startRelay(const char* name) {
    relay_ = std::make_unique<qel::test::ChildProcess>(
        qel::test::devRelayArguments(QEL_RELAY_PROGRAM, folder_.path() / "cert", port_), folder_.path() / name);
    ASSERT_TRUE(relay_->started());
  }

  // The viewer through a proxy losing 2 % each way, wired as the join wires
  // it: video, descriptions, timecodes, state, and the statistics task.
  void startViewer() {
    const auto listen = qel::test::freeLoopbackUdpPort();
    proxy_ = proxyQueue_.sync([&] {
      return platform::quic::UdpFaultProxy::start(proxyQueue_, *platform::quic::QuicAddress::parse("127.0.0.1", listen),
                                                  *platform::quic::QuicAddress::parse("127.0.0.1", port_),
                                                  {.lossRate = 0.02, .seed = 11})
          .value();
    });
    receiver_ = test::viewerRelayReceiver(main_);
    pipeline_ = std::make_unique<test::PlaybackPipelineFixture>(model_);
    test_support::runOnLoop(main_, [this] {
      model_->session().setActiveConnectionAttempt(attempt_);
      generation_ = pipeline_->start(attempt_, display_.makeLink());
      pipeline_->wireRelayReceiver(receiver_);
      model_->session().state().quicRelayReceiver = receiver_;
      model_->published().roomType.set(core::SessionType::editorial);
      // When the last timecode arrived, beside the wiring that delivers it.
      subscriptions_.push_back(receiver_->timecodeReceived().subscribe([this](const color::TimecodeMessage&) {
        const std::lock_guard lock(mutex_);
        lastTimecodeAt_ = Clock::now();
      }));
      model_->session().startStatsTask(generation_, attempt_);
      statsStartedAt_ = Clock::now();
      return 0;
    });
    receiver_->connect("https://127.0.0.1:" + std::to_string(listen - 1), "dev-viewer", "dev");
  }

  std::shared_ptr<platform::room::Room> joinRoom(const std::string& identity, const std::string& role) {
    platform::room::LoopbackGrant grant{.room = "studio", .identity = identity, .name = identity + " name"};
    grant.attributes = {{"qel.role", role}};
    roomService_->registerGrant("token-" + identity, grant);
    auto room = test_support::runOnLoop(main_, [&] { return platform::room::Room::create(roomLink_, &main_); });
    auto connect = [room, identity]() -> asio::awaitable<void> {
      auto operation = room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {.autoSubscribe = false});
      co_await std::move(operation);
    };
    const auto task = test_support::runOnLoop(main_, [&] { return platform::spawn(main_, std::move(connect)); });
    EXPECT_TRUE(qel::test::eventually([&] { return task.isDone(); }, 30s));
    rooms_.push_back(room);
    return room;
  }

  // As joinRoom, on the room's own strand instead of the main loop.
  std::shared_ptr<platform::room::Room> joinRoomOnOwnStrand(const std::string& identity, const std::string& role) {
    platform::room::LoopbackGrant grant{.room = "studio", .identity = identity, .name = identity + " name"};
    grant.attributes = {{"qel.role", role}};
    roomService_->registerGrant("token-" + identity, grant);
    auto room = platform::room::Room::create(roomLink_);
    auto connect = [room, identity]() -> asio::awaitable<void> {
      auto operation = room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {.autoSubscribe = false});
      co_await std::move(operation);
    };
    const auto task = test_support::runOnLoop(main_, [&] { return platform::spawn(main_, std::move(connect)); });
    EXPECT_TRUE(qel::test::eventually([&] { return task.isDone(); }, 30s));
    rooms_.push_back(room);
    return room;
  }

  template <class F>
  auto onMain(F&& work) {
    return test_support::runOnLoop(main_, std::forward<F>(work));
  }
  bool isPlaying() {
    return onMain([this] { return model_->published().isPlaying.value(); });
  }
  std::string timecode() {
    return onMain([this] { return model_->published().currentTimecodeDisplay.value(); });
  }
  PlayerPlaybackDiagnostics stats() {
    return onMain([this] { return model_->published().playbackStats.value(); });
  }
  // Seconds from `from` until `done` holds, polled every 10 ms; none if it
  // did not hold within `limit`.
  template <class Predicate>
  std::optional<double> secondsUntil(Clock::time_point from, Predicate done, std::chrono::seconds limit) {
    if (!qel::test::eventually(done, limit)) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - from).count();
  }

  std::unique_ptr<qel::test::ChildProcess> publish() {
    return std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_PUBLISH_PROGRAM, "--relay", "https://127.0.0.1:" + std::to_string(port_ - 1),
                                 "--size", "640x360", "--rate", "60", "--keyframe-interval", "60", "--threads", "1",
                                 "--codec", "h264", "--no-audio"},
        folder_.path() / "publish");
  }

  platform::gpu::testing::TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  qel::test::TrustAnchorsRestorer anchors_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
  platform::MainExecutor main_;
  std::thread mainThread_;
  E2EDisplay display_;
  std::shared_ptr<StatsE2ERenderer> renderer_ = std::make_shared<StatsE2ERenderer>();
  std::shared_ptr<test::PlayerModelParts> model_;
  platform::SerialQueue proxyQueue_{"com.qel.test.stats-proxy"};
  std::shared_ptr<platform::quic::UdpFaultProxy> proxy_;
  std::shared_ptr<transport::QUICRelayReceiver> receiver_;
  std::unique_ptr<test::PlaybackPipelineFixture> pipeline_;
  std::vector<platform::Subscription> subscriptions_;
  std::shared_ptr<platform::room::LoopbackRoom> roomService_ = [] {
    auto service = std::make_shared<platform::room::LoopbackRoom>();
    service->createRoom("studio");
    return service;
  }();
  platform::room::LoopbackRoomLink roomLink_{roomService_};
  std::vector<std::shared_ptr<platform::room::Room>> rooms_;
  platform::Uuid attempt_ = platform::Uuid::generate();
  std::uint64_t generation_ = 0;
  Clock::time_point statsStartedAt_;
  std::mutex mutex_;
  Clock::time_point lastTimecodeAt_;
};

TEST_F(StatisticsEndToEnd, OneSessionPlaysPausesCountsAndLogs) {
  const test_support::LogCapture capture(platform::logger("qel.app.playback"));
  startViewer();
  publisher_ = publish();

  // Playing after the first picture (within one step on a quiet machine).
  ASSERT_TRUE(qel::test::eventually([&] { return renderer_->count() > 0; }, 30s)) << publisher_->err();
  const auto firstPicture = renderer_->lastAt();
  const auto playingAfter = secondsUntil(firstPicture, [&] { return isPlaying(); }, 20s);
  ASSERT_TRUE(playingAfter.has_value());

  // Timecodes follow the publisher's: 60 fps counts without drop frames.
  ASSERT_TRUE(qel::test::eventually([&] { return timecode() != kTimecodePlaceholder; }, 20s));
  EXPECT_TRUE(std::regex_match(timecode(), std::regex(R"(01:00:[0-5][0-9]:[0-5][0-9])"))) << timecode();

  // The room: a permission change and two mute requests, one honoured.
  auto viewerRoom = joinRoom("viewer", "viewer");
  auto ownerRoom = joinRoom("owner-1", "owner");
  auto guestRoom = joinRoom("guest-1", "viewer");
  auto observer = std::make_shared<StatsE2EPermissionObserver>(model_, viewerRoom, attempt_, main_);
  onMain([&] {
    viewerRoom->addDelegate(observer);
    model_->session().state().room = viewerRoom;
    model_->session().refreshDataPublishPermission(viewerRoom, attempt_);
    auto& control = model_->sessionControlService();
    control.attach(viewerRoom);
    const std::weak_ptr<platform::room::Room> weakRoom = viewerRoom;
    control.onMuteRequest = [this, weakRoom](const std::string& identity, const std::string& name) {
      model_->call().handleRemoteMuteRequest(identity, name, weakRoom, generation_, attempt_);
    };
    return 0;
  });
  EXPECT_TRUE(onMain([&] { return model_->published().canPublishEditorialData.value(); }));
  roomService_->setPermissions("studio", "viewer", {.canPublishData = false});
  EXPECT_TRUE(qel::test::eventually(
      [&] { return !onMain([&] { return model_->published().canPublishEditorialData.value(); }); }, 20s));

  auto micOn = [&] {
    const auto task = onMain([&] {
      return platform::spawn(main_, [room = viewerRoom]() -> asio::awaitable<void> {
        auto operation = room->localParticipant()->setSourceEnabled(platform::room::TrackSource::microphone, true);
        (void)co_await std::move(operation);
      });
    });
    EXPECT_TRUE(qel::test::eventually([&] { return task.isDone(); }, 20s));
    onMain([&] {
      model_->published().isMicOn.set(true);
      return 0;
    });
  };
  // Real control packets: the guest's is dropped by the viewer's service,
  // the owner's turns the microphone off through the view model's handler.
  auto sendMuteRequest = [&](const std::shared_ptr<platform::room::Room>& from) {
    const auto packet = conference::encodeEditorialMuteRequest("viewer");
    ASSERT_TRUE(packet);
    from->localParticipant()->publishData(*packet,
                                          {.topic = std::string(conference::kEditorialControlTopic),
                                           .reliable = true,
                                           .destinationIdentities = {"viewer"}},
                                          [](platform::room::RoomResult<void>) {});
  };
  micOn();
  sendMuteRequest(guestRoom);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(onMain([&] { return model_->published().isMicOn.value(); }));
  EXPECT_EQ(onMain([&] { return model_->published().lastMuteRequestBy.value(); }), std::nullopt);
  sendMuteRequest(ownerRoom);
  EXPECT_TRUE(
      qel::test::eventually([&] { return !onMain([&] { return model_->published().isMicOn.value(); }); }, 20s));
  EXPECT_EQ(onMain([&] { return model_->published().lastMuteRequestBy.value(); }), "owner-1 name");
  const auto microphone = viewerRoom->localParticipant()->trackPublication(platform::room::TrackSource::microphone);
  EXPECT_TRUE(!microphone || microphone->isMuted());

  // A viewer's keyframe request reaches the streamer's service, whose room
  // runs on a strand of its own.
  const auto streamerRoom = joinRoomOnOwnStrand("streamer-1", "streamer");
  ASSERT_TRUE(qel::test::eventually([&] { return viewerRoom->remoteParticipant("streamer-1") != nullptr; }, 20s));
  roomService_->setPermissions("studio", "viewer", {});  // taken away above
  ASSERT_TRUE(qel::test::eventually([&] { return viewerRoom->localParticipant()->permissions().canPublishData; }, 20s));
  std::atomic<int> keyframeRequests = 0;
  const auto streamerControl = onMain([&] {
    auto control = conference::SessionControlService::create(main_, conference::EditorialInboundAdmission::create());
    control->onKeyframeRequest = [&keyframeRequests] { ++keyframeRequests; };
    control->attach(streamerRoom);
    model_->sessionControlService().requestKeyframe();
    return control;
  });
  EXPECT_TRUE(qel::test::eventually([&] { return keyframeRequests.load() == 1; }, 20s));
  EXPECT_EQ(onMain([&] { return model_->sessionControlService().lastError.value(); }), std::nullopt);
  onMain([&] {
    streamerControl->detach();
    streamerControl->onKeyframeRequest = {};
    return 0;
  });

  // A 3 s pause of the publisher: not playing 2.0 to 2.1 s after the last
  // picture, the timecode back to the placeholder 1.5 to 2.5 s after the
  // last one (on a quiet machine), playing again after. A loaded machine
  // only makes them later; the waits' limits catch a rule that never ends.
  ASSERT_TRUE(qel::test::eventually([&] { return renderer_->count() > 120; }, 30s));
  publisher_->signal(SIGSTOP);
  const auto pausedAt = Clock::now();
  ASSERT_TRUE(qel::test::eventually([&] { return !isPlaying(); }, 10s));
  const auto stoppedPlaying = Clock::now();
  const double notPlayingAfter = std::chrono::duration<double>(stoppedPlaying - renderer_->lastAt()).count();
  // Not early: a window shorter than two seconds breaks it. The display
  // tick stamps the picture just before it hands it over, so a tick
  // pre-empted between the two reads a little early: 1.9 s.
  EXPECT_GE(notPlayingAfter, 1.9);
  ASSERT_TRUE(qel::test::eventually([&] { return timecode() == kTimecodePlaceholder; }, 10s));
  const double placeholderAfter = [&] {
    const std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(Clock::now() - lastTimecodeAt_).count();
  }();
  // Not early: the main loop takes each timecode after it arrived here.
  EXPECT_GE(placeholderAfter, 1.5);
  std::this_thread::sleep_until(pausedAt + 3s);
  publisher_->signal(SIGCONT);
  EXPECT_TRUE(qel::test::eventually([&] { return isPlaying(); }, 20s));

  // The counts agree with each other; the loss shows as drops by cause (the
  // relay's QUIC stream sends lost datagrams again, so on a quick machine a
  // loss may cost no frame, only time: then the frames come too late to
  // show); a wait for a keyframe goes with a request for one; the tier and
  // signal lines name the relay. Read once a published second shows both
  // pictures and drops.
  const auto dropped = [](const PlayerPlaybackDiagnostics& sample) {
    return sample.drops.incompleteRelay + sample.drops.keyframeWait + sample.drops.decodeQueue +
           sample.drops.playoutLate;
  };
  EXPECT_TRUE(qel::test::eventually(
      [&] {
        const auto sample = stats();
        return sample.rendered > 0 && dropped(sample) > 0;
      },
      20s));
  const auto counted = stats();
  EXPECT_GT(counted.rendered, 0u);
  EXPECT_LE(counted.rendered, counted.decoded + 1);
  EXPECT_LE(counted.decoded, counted.received);
  EXPECT_GT(dropped(counted), 0u) << counted.drops.summaryText();
  if (counted.drops.keyframeWait > 0) EXPECT_GT(counted.keyframeRequests, 0u);
  // The decoder is not asked while loss has it waiting for a keyframe: a
  // later second has its view.
  ASSERT_TRUE(qel::test::eventually([&] { return stats().decodedVideo.has_value(); }, 20s));
  EXPECT_EQ(stats().decodedVideo->width, 640);
  EXPECT_EQ(onMain([&] { return model_->published().transportTierLabel.value(); }), "QUIC RELAY");
  EXPECT_EQ(counted.signal, "editorial \u00B7 QUIC RELAY \u00B7 640x360 \u00B7 60fps \u00B7 H.264/AVC");
  const auto report = onMain([&] { return model_->published().diagnosticReport.value(); });
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->transportMode, 2);
  EXPECT_GT(report->currentBitrateKbps, 0u);

  // A relay restart is counted among the reconnect reasons.
  relay_->signal(SIGTERM);
  ASSERT_EQ(relay_->wait(10s), 0);
  startRelay("relay-again");
  EXPECT_TRUE(qel::test::eventually([&] { return !stats().reconnectReasons.empty(); }, 30s));

  // The summary is logged 1 s after the start, then at 10 s and 20 s of
  // steps (each step sleeps 100 ms after the last, so a loaded machine
  // drifts late, never early): the third is seen no earlier than 20 s after
  // the start (less the moment between the task's start and the reading of
  // the clock after it), and then alone with the first two. Read on the
  // main loop, where the task writes.
  auto summaries = [&] {
    return onMain([&] {
      std::size_t lines = 0;
      for (const auto& message : capture.messages()) lines += message.find(" | ") != std::string::npos;
      return lines;
    });
  };
  const auto thirdSummary = secondsUntil(statsStartedAt_, [&] { return summaries() >= 3; }, 60s);
  ASSERT_TRUE(thirdSummary.has_value()) << summaries() << " summaries";
  EXPECT_GE(*thirdSummary, 19.9);
  EXPECT_EQ(summaries(), 3u);
  const auto elapsed = std::chrono::duration<double>(Clock::now() - statsStartedAt_).count();
  std::printf("[ statistics ] session %.1f s; playing %.3f s after the first picture, not playing %.3f s after the "
              "last, placeholder %.3f s after the last timecode, third summary seen after %.1f s; %s\n",
              elapsed, *playingAfter, notPlayingAfter, placeholderAfter, *thirdSummary,
              counted.drops.summaryText().c_str());
}

}  // namespace
}  // namespace qel::app

#endif
