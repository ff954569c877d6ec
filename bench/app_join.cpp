// The join as a viewer sees it, against the receiver alone.
//
// tools/service, tools/relay and tools/publish (1080p60 H.264 and Opus, from
// its pre-encoded loop so that the publisher costs little) run as programs on
// 127.0.0.1; the view model runs in this process on a MainExecutor thread
// with the program's queues, a recording renderer and the virtual speaker.
//
// join-to-first-picture: connect() until the renderer is handed its first
// picture, against a bare relay receiver's connect() until its first whole
// keyframe on the same relay and publisher in the same run, plus the playout
// latency the pipeline holds (0.2 s) and one frame interval. Rounds
// alternate between the two; medians. Both wait for the publisher's next
// keyframe (one each 0.5 s); each round starts after a random pause within
// one keyframe interval, as rounds that follow each other at a steady pace
// would otherwise meet the keyframes at the same phase each time. The breakdown is read from the view
// model's state by polling its main loop: the room object (preview and
// admission done, pipeline started in the same turn), the room connected,
// the relay receiver connected, its first access unit delivered, the
// connection state "connected", the first picture presented.
//
// cpu-per-played-second: this process's CPU seconds (getrusage) per second
// of play once the first picture is shown, against the CPU seconds per
// second of a bare relay receiver whose video access units go through a
// bare libavcodec H.264 decoder and whose audio packets through a bare
// libopus decoder, on the network loop, on the same stream in the same run.
// Both are broken down by thread name (the threads of one name summed; a
// thread that ended inside the window counts as "(ended threads)"), with
// each name's context switches per second beside its CPU: on a virtual
// machine a wakeup alone costs tens of microseconds. Read from
// /proc/self/task at the window's start and end.
//
// av-offset-ms: a second player, on a 60 Hz display whose refresh ticks
// name their presentation times (as the end-to-end suites play), whose
// renderer notes the refresh that shows each flash frame (one a second) and
// whose virtual speaker notes the output time of each click (sounded at its
// flash frame's time); |click - flash| for the clicks of 5 s of play after
// the first 2 s, median and 95th percentile.
//
// shown-share: the same player's pictures in those 5 s: the programme's
// frames shown (by the number drawn into each) against the frames the
// programme had between the first and the last shown.
//
// playing-after-first-picture-s, not-playing-after-last-picture-s,
// placeholder-after-last-timecode-s: a third player joins; the time from
// its first picture to "playing"; then the publisher is paused (SIGSTOP)
// for 3 s: the time from the last picture to "not playing", and from the
// last timecode shown to the placeholder. The main loop is polled every
// 5 ms.
//
// av-offset-after-stall-ms: the same on another player whose publisher is
// held (SIGSTOP) for 0.3 s as soon as its speaker plays and then resumed:
// the median for the clicks of 5 s of play from 5 s after the stall's end.
// Beside both, the usual lead the speaker's clock follower learnt.
//
// automation-start: the automation "start" command from its arrival to its
// reply, against connect() to "connected" of the rounds above.
//
// Ends with:
//   ratio join-to-first-picture: <join ÷ reference> (goal <= 1.2)
//   ratio cpu-per-played-second: <player ÷ bare decodes> (goal <= 1.15)
//   ratio av-offset-ms: <median |A/V offset| ms> (goal <= 8.3), p95 beside it
//   ratio av-offset-after-stall-ms: <median |A/V offset| ms> (goal <= 33.3)
//   ratio shown-share: <frames shown ÷ frames of the programme> (goal >= 0.97)
//   ratio automation-start: <start ÷ connect> (goal <= 1.1)
//   ratio playing-after-first-picture-s: <seconds> (goal <= 0.25)
//   ratio not-playing-after-last-picture-s: <seconds> (goal 2.0 to 2.2)
//   ratio placeholder-after-last-timecode-s: <seconds> (goal 1.5 to 2.6)
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <opus/opus.h>

#include "app/app_test_support.hpp"
#include "app/support/viewer_relay_receiver.hpp"
#include "app_e2e/audio_e2e_click_log.hpp"
#include "app_e2e/audio_e2e_flash_sink.hpp"
#include "app_e2e/e2e_display.hpp"
#include "app_e2e/video_road_frame_sink.hpp"
#include "app/automation/player_automation.hpp"
#include "app/support/player_model_parts.hpp"
#include "codecs/annex_b_assembly.hpp"
#include "codecs/hardware_format_probes.hpp"
#include "codecs/nalu_parser.hpp"
#include "core/process_arguments.hpp"
#include "services/automation/qel_local_automation.hpp"
#include "media/audio_player.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/child_process.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts and spans are held so that the whole program ends within a minute:
// each join round takes about 1.5 s of real time, each second of span one
// second, and the steps it cannot shorten (the programs' start, settling
// after the first picture and after a stall, the publisher's pause) take
// about 25 s together.
constexpr int kJoinBenchRounds = 5;
constexpr int kJoinBenchJoinRounds = 7;
constexpr auto kJoinBenchKeyframeInterval = 500ms;
constexpr double kJoinBenchPlayoutLatencyMs = 200.0;
constexpr double kJoinBenchFrameIntervalMs = 1000.0 / 60.0;
constexpr auto kJoinBenchCpuSpan = 3s;
constexpr auto kJoinBenchAVSpan = 5s;
// The publisher sends a loop of this many seconds over and over: the frame
// numbers drawn into its pictures start again after each.
constexpr int kJoinBenchLoopSeconds = 4;
constexpr std::uint32_t kJoinBenchLoopFrames = kJoinBenchLoopSeconds * 60;
constexpr auto kJoinBenchPause = 3s;

double joinBenchMs(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double joinBenchMedian(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The service, the relay and the publisher as programs.
class JoinBenchPrograms {
 public:
  JoinBenchPrograms() {
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    const auto cert = folder.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    const auto relayPort = qel::test::freeLoopbackUdpPort();
    // The service hands out the relay's address one below its QUIC port.
    relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    std::ofstream(folder.path() / "rooms.json")
        << R"({"rooms":[{"key":"dev","name":"Room dev","live":true,"stream_codes":["1234"],"relay_room":"dev",)"
        << R"("server_url":"loopback://room-service/dev","relay_url":")" << relayURL << "\"}]}";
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
    auto relayArguments = qel::test::devRelayArguments(QEL_RELAY_PROGRAM, cert, relayPort);
    relayArguments.insert(relayArguments.end() - 2, {"--token-file", tokens});
    relay = std::make_unique<qel::test::ChildProcess>(relayArguments, folder.path() / "relay");
    publisher = std::make_unique<qel::test::ChildProcess>(std::vector<std::string>{QEL_PUBLISH_PROGRAM,
                                                                                   "--relay",
                                                                                   relayURL,
                                                                                   "--room",
                                                                                   "dev",
                                                                                   "--token",
                                                                                   "dev-publisher",
                                                                                   "--codec",
                                                                                   "h264",
                                                                                   "--size",
                                                                                   "1920x1080",
                                                                                   "--rate",
                                                                                   "60",
                                                                                   "--keyframe-interval",
                                                                                   "30",
                                                                                   "--loop",
                                                                                   std::to_string(kJoinBenchLoopSeconds),
                                                                                   "--threads",
                                                                                   "2",
                                                                                   "--quiet"},
                                                          folder.path() / "publish");
  }

  ~JoinBenchPrograms() {
    for (auto* child : {publisher.get(), relay.get(), service.get()})
      if (child) {
        child->signal(SIGTERM);
        child->wait(10s);
      }
  }

  bool ready() const { return !baseURL.empty() && relay && relay->started() && publisher && publisher->started(); }

  platform::gpu::testing::TemporaryFolder folder;
  std::string relayURL;
  std::string baseURL;
  std::unique_ptr<qel::test::ChildProcess> service;
  std::unique_ptr<qel::test::ChildProcess> relay;
  std::unique_ptr<qel::test::ChildProcess> publisher;
};

// One player on its own main loop, as the program builds it.
// With a frame sink it plays to that sink on a 60 Hz display whose ticks
// name their refreshes' presentation times; with a click log too it is the
// A/V player: the log takes what the virtual speaker plays.
class JoinBenchPlayer {
 public:
  explicit JoinBenchPlayer(const std::string& baseURL, std::shared_ptr<app::VideoRoadFrameSink> sink = nullptr,
                           app::AudioE2EClickLog* clicks = nullptr)
      : sink_(std::move(sink)) {
    if (clicks)
      test_support::runOnLoop(speakerQueue_, [&] {
        speaker_.setCaptureSink([clicks](const auto& block) { clicks->take(block); });
        return 0;
      });
    thread_ = std::thread([this] {
      // Named so that the CPU breakdown tells the main loop from the bench's own thread.
      ::pthread_setname_np(::pthread_self(), "player-main");
      main.run();
    });
    auto runtime = test_support::runOnLoop(main, [this] { return app::PlayerRuntime::standard(main); });
    runtime.makeRenderer = [this]() -> std::shared_ptr<app::PlayerRenderer> {
      if (sink_) return sink_;
      return renderer;
    };
    if (sink_) {
      runtime.makeDisplayLink = [display = display_]() -> std::shared_ptr<media::DisplayLinkProvider> {
        return display->makeLink();
      };
      sink_->setRefreshTarget([display = display_] { return display->refreshTarget(); });
    }
    runtime.makeAudioPlayer = [this](const media::AudioPlayer::Options& options) {
      media::AudioPlayer::Environment environment;
      environment.stateQueue = media::AudioPlayer::makeStateQueue();
      environment.backend = &speaker_;
      auto made = media::AudioPlayer::create(options, std::move(environment));
      const std::lock_guard lock(mutex_);
      speakerPlayer_ = made;
      return made;
    };
    model = test_support::runOnLoop(main, [&] {
      auto created = app::test::PlayerModelParts::create(runtime, baseURL, std::make_shared<platform::MemoryKeyValueStore>());
      watch_ = created->published().connectionState.subscribe([this](const core::ConnectionState& state) {
        if (state == core::ConnectionState::connected()) {
          const std::lock_guard lock(mutex_);
          if (!connectedAt_) connectedAt_ = Clock::now();
        }
      });
      return created;
    });
  }

  ~JoinBenchPlayer() {
    test_support::runOnLoop(main, [this] {
      model->session().disconnect();
      watch_.cancel();
      automation.reset();
      model.reset();
      return 0;
    });
    std::this_thread::sleep_for(100ms);
    main.stop();
    thread_.join();
  }

  template <class F>
  auto onMain(F work) {
    return test_support::runOnLoop(main, [&] {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        work();
        return 0;
      } else {
        return work();
      }
    });
  }

  // Pictures handed to the renderer so far.
  std::uint64_t shown() const { return sink_ ? sink_->count() : renderer->submitted.load(); }

  // The speaker output the view model made last.
  std::shared_ptr<media::AudioPlayer> speakerPlayer() {
    const std::lock_guard lock(mutex_);
    return speakerPlayer_.lock();
  }

  void forgetConnected() {
    const std::lock_guard lock(mutex_);
    connectedAt_.reset();
  }
  std::optional<Clock::time_point> connectedAt() {
    const std::lock_guard lock(mutex_);
    return connectedAt_;
  }

  // Disconnects and waits until the room is left.
  bool disconnectAndSettle() {
    onMain([this] { model->session().disconnect(); });
    return qel::test::eventually([&] { return onMain([&] { return !model->session().state().roomDisconnectTask; }); },
                                 10s);
  }

  platform::MainExecutor main;
  std::shared_ptr<app::test::RecordingRenderer> renderer = std::make_shared<app::test::RecordingRenderer>();
  std::shared_ptr<app::test::PlayerModelParts> model;
  std::shared_ptr<services::QELLocalAutomation> automation;

 private:
  std::shared_ptr<app::VideoRoadFrameSink> sink_;
  std::shared_ptr<app::E2EDisplay> display_ = std::make_shared<app::E2EDisplay>();
  std::thread thread_;
  platform::SerialQueue speakerQueue_{"com.qel.bench.join-speaker"};
  platform::audio::VirtualAudioDevice speaker_{speakerQueue_};
  std::mutex mutex_;
  std::optional<Clock::time_point> connectedAt_;
  std::weak_ptr<media::AudioPlayer> speakerPlayer_;
  platform::Subscription watch_;
};

// Milliseconds from connect() to each stage; empty when it was not seen.
struct JoinBenchStages {
  std::optional<double> admitted;  // the room object made: preview, admission, pipeline
  std::optional<double> roomConnected;
  std::optional<double> receiverConnected;
  std::optional<double> firstAccessUnit;
  std::optional<double> connected;
  std::optional<double> presented;
};

// Watches one join from `start` until its first picture, polling the main
// loop for the stages it can see.
std::optional<JoinBenchStages> joinBenchWatch(JoinBenchPlayer& player, Clock::time_point start,
                                              std::uint64_t shownBefore) {
  JoinBenchStages stages;
  const auto until = start + 30s;
  while (Clock::now() < until) {
    if (player.shown() > shownBefore) {
      stages.presented = joinBenchMs(start, Clock::now());
      break;
    }
    if (!stages.firstAccessUnit) {
      const auto [room, roomUp, receiverUp, units] = player.onMain([&] {
        const auto& session = player.model->session().state();
        const auto& receiver = session.quicRelayReceiver;
        return std::tuple{static_cast<bool>(session.room),
                          session.room && session.room->connectionState() == platform::room::ConnectionState::connected,
                          receiver && receiver->state() == transport::QUICRelayReceiverState::connected,
                          receiver ? receiver->videoFramesDelivered() : 0};
      });
      const double now = joinBenchMs(start, Clock::now());
      if (room && !stages.admitted) stages.admitted = now;
      if (roomUp && !stages.roomConnected) stages.roomConnected = now;
      if (receiverUp && !stages.receiverConnected) stages.receiverConnected = now;
      if (units > 0 && !stages.firstAccessUnit) stages.firstAccessUnit = now;
    }
    std::this_thread::sleep_for(200us);
  }
  if (!stages.presented) return std::nullopt;
  if (const auto at = player.connectedAt()) stages.connected = joinBenchMs(start, *at);
  return stages;
}

std::optional<JoinBenchStages> joinBenchRound(JoinBenchPlayer& player) {
  const auto shown = player.shown();
  player.forgetConnected();
  const auto start = Clock::now();
  player.onMain([&] {
    player.model->published().roomKey.set("dev");
    player.model->published().streamCode.set("1234");
    player.model->session().connect();
  });
  auto stages = joinBenchWatch(player, start, shown);
  if (!player.disconnectAndSettle()) return std::nullopt;
  return stages;
}

// A relay receiver with the configuration the player's join gives its own,
// on the process's engine settings, outside any view model.
std::shared_ptr<transport::QUICRelayReceiver> joinBenchBareReceiver(platform::RunLoop& main) {
  transport::QUICRelayReceiverServices services;
  services.mainLoop = &main;
  return std::make_shared<transport::QUICRelayReceiver>(app::test::kPlayerRelayReceiverConfiguration,
                                                        std::move(services));
}

// Milliseconds from a bare relay receiver's connect() to its first whole
// keyframe.
std::optional<double> bareReceiverRound(JoinBenchPlayer& player, const std::string& relayURL) {
  auto keyframeAt = std::make_shared<std::atomic<std::int64_t>>(0);
  auto [receiver, watch] = player.onMain([&] {
    auto made = joinBenchBareReceiver(player.main);
    auto subscription = made->videoFrameReceived().subscribe([keyframeAt](const core::ReceivedVideoFrame& frame) {
      std::int64_t none = 0;
      if (frame.isKeyframe) keyframeAt->compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });
    return std::pair{made, std::move(subscription)};
  });
  const auto start = Clock::now();
  receiver->connect(relayURL, "dev-viewer", "dev");
  const bool got = qel::test::eventually([&] { return keyframeAt->load() != 0; }, 30s);
  receiver->disconnect();
  player.onMain([&] { watch.cancel(); });
  std::this_thread::sleep_for(100ms);
  receiver.reset();
  if (!got) return std::nullopt;
  return joinBenchMs(start, Clock::time_point(Clock::duration(keyframeAt->load())));
}

// Milliseconds from the automation "start" command's arrival to its reply.
std::optional<double> automationStartRound(JoinBenchPlayer& player) {
  using Outcome = services::QELLocalAutomation::JobOutcome;
  auto replied = std::make_shared<std::promise<Clock::time_point>>();
  auto reply = replied->get_future();
  const auto shown = player.shown();
  const auto start = player.onMain([&] {
    const auto received = Clock::now();
    const auto accepted =
        player.automation->runCommand("start", {}, [replied](Outcome) { replied->set_value(Clock::now()); });
    if (!accepted) replied->set_value(Clock::time_point{});
    return received;
  });
  const auto at = test_support::awaitFuture(reply, 40s);
  if (at == Clock::time_point{}) return std::nullopt;
  // Plays before it stops, as a tool's session would.
  qel::test::eventually([&] { return player.shown() > shown; }, 20s);
  auto stopped = std::make_shared<std::promise<void>>();
  auto stop = stopped->get_future();
  player.onMain([&] {
    if (!player.automation->runCommand("stop", {}, [stopped](Outcome) { stopped->set_value(); })) stopped->set_value();
  });
  test_support::awaitFuture(stop, 40s);
  if (!qel::test::eventually(
          [&] { return player.onMain([&] { return !player.model->session().state().roomDisconnectTask; }); }, 10s))
    return std::nullopt;
  return joinBenchMs(start, at);
}

// CPU seconds this process has used, on every thread.
double joinBenchProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds and context switches of each thread of this process by
// thread id, with its name. The CPU is the scheduler's nanosecond runtime
// where the kernel gives it, else the clock ticks of utime + stime; the
// switches (voluntary and not) count how often the thread was woken.
struct JoinBenchThreadCpu {
  std::string name;
  double seconds = 0;
  double switches = 0;
};
using JoinBenchThreads = std::map<std::string, JoinBenchThreadCpu>;

std::string joinBenchReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

double joinBenchTaskCpuSeconds(const std::filesystem::path& task) {
  if (const auto schedstat = joinBenchReadLine(task / "schedstat"); !schedstat.empty())
    return std::strtod(schedstat.c_str(), nullptr) / 1e9;
  // The name in field 2 may hold spaces: count the fields after its ')'.
  const auto stat = joinBenchReadLine(task / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index)
    if (index >= 14) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double joinBenchTaskSwitches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  double switches = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("ctxt_switches:") != std::string::npos)
      switches += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
  return switches;
}

JoinBenchThreads joinBenchThreadCpu() {
  JoinBenchThreads threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto name = joinBenchReadLine(task.path() / "comm");
    if (name.empty()) continue;  // ended while being read
    threads[task.path().filename().string()] = {name, joinBenchTaskCpuSeconds(task.path()),
                                                joinBenchTaskSwitches(task.path())};
  }
  return threads;
}

struct JoinBenchThreadRow {
  std::string name;
  double cpuPerSecond = 0;
  double switchesPerSecond = 0;
};

// CPU seconds and switches per second by thread name over a window, largest
// CPU first.
std::vector<JoinBenchThreadRow> joinBenchThreadBreakdown(const JoinBenchThreads& before, const JoinBenchThreads& after,
                                                         double processSeconds, double seconds) {
  std::map<std::string, JoinBenchThreadRow> byName;
  double counted = 0;
  for (const auto& [tid, thread] : after) {
    const auto earlier = before.find(tid);
    const bool known = earlier != before.end();
    auto& row = byName[thread.name];
    row.name = thread.name;
    row.cpuPerSecond += thread.seconds - (known ? earlier->second.seconds : 0.0);
    row.switchesPerSecond += thread.switches - (known ? earlier->second.switches : 0.0);
    counted += thread.seconds - (known ? earlier->second.seconds : 0.0);
  }
  byName["(ended threads)"] = {"(ended threads)", std::max(0.0, processSeconds - counted), 0};
  std::vector<JoinBenchThreadRow> rows;
  for (auto& [name, row] : byName) {
    row.cpuPerSecond /= seconds;
    row.switchesPerSecond /= seconds;
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.cpuPerSecond > b.cpuPerSecond; });
  return rows;
}

struct JoinBenchCpu {
  double cpuPerSecond = 0;
  double seconds = 0;
  std::uint64_t pictures = 0;  // shown, or decoded by the bare decoder
  std::uint64_t audioPackets = 0;
  std::vector<JoinBenchThreadRow> threads;  // by thread name
};

// Measures this process's CPU over one span: in total and by thread.
JoinBenchCpu joinBenchMeasureCpu(platform::Duration span) {
  const auto threads = joinBenchThreadCpu();
  const auto cpu = joinBenchProcessCpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const double used = joinBenchProcessCpuSeconds() - cpu;
  const auto threadsAfter = joinBenchThreadCpu();
  JoinBenchCpu result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuPerSecond = used / result.seconds;
  result.threads = joinBenchThreadBreakdown(threads, threadsAfter, used, result.seconds);
  return result;
}

void joinBenchPrintThreads(const char* who, const JoinBenchCpu& cpu) {
  std::printf("cpu by thread, %s (CPU s per second, switches per second):\n", who);
  for (const auto& row : cpu.threads)
    if (row.cpuPerSecond >= 0.0005)
      std::printf("  %-18s %.4f %6.0f\n", row.name.c_str(), row.cpuPerSecond, row.switchesPerSecond);
}

// CPU seconds per second while the player plays, from one second after its
// first picture.
std::optional<JoinBenchCpu> joinBenchPlayerCpu(JoinBenchPlayer& player) {
  const auto shown = player.shown();
  player.onMain([&] {
    player.model->published().roomKey.set("dev");
    player.model->published().streamCode.set("1234");
    player.model->session().connect();
  });
  if (!qel::test::eventually([&] { return player.shown() > shown; }, 30s)) return std::nullopt;
  std::this_thread::sleep_for(1s);
  const auto pictures = player.shown();
  auto result = joinBenchMeasureCpu(kJoinBenchCpuSpan);
  result.pictures = player.shown() - pictures;
  if (!player.disconnectAndSettle()) return std::nullopt;
  return result;
}

// The reference: the receiver alone with bare decodes of what it delivers.
class JoinBenchBareDecodes {
 public:
  JoinBenchBareDecodes() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    video_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (video_) {
      video_->thread_count = 1;
      if (avcodec_open2(video_, codec, nullptr) < 0) avcodec_free_context(&video_);
    }
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    int error = 0;
    audio_ = opus_decoder_create(48000, 2, &error);
  }
  ~JoinBenchBareDecodes() {
    avcodec_free_context(&video_);
    av_packet_free(&packet_);
    av_frame_free(&picture_);
    if (audio_) opus_decoder_destroy(audio_);
  }
  JoinBenchBareDecodes(const JoinBenchBareDecodes&) = delete;
  JoinBenchBareDecodes& operator=(const JoinBenchBareDecodes&) = delete;

  bool ready() const { return video_ && packet_ && picture_ && audio_; }

  void video(const core::ReceivedVideoFrame& frame) {
    if (!frame.data || (!sawKeyframe_ && !frame.isKeyframe)) return;
    sawKeyframe_ = true;
    const std::span<const std::uint8_t> unit(*frame.data);
    std::vector<std::uint8_t> annexB =
        codecs::NALUParser::isAnnexB(unit)
            ? std::vector<std::uint8_t>(unit.begin(), unit.end())
            : codecs::NALUParser::lengthPrefixedToAnnexB(unit, {}, frame.isKeyframe, std::nullopt, std::nullopt);
    annexB.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->data = annexB.data();
    packet_->size = static_cast<int>(annexB.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(video_, packet_) < 0) ++videoErrors;
    while (avcodec_receive_frame(video_, picture_) == 0) {
      ++pictures;
      av_frame_unref(picture_);
    }
    packet_->data = nullptr;
    packet_->size = 0;
  }

  void audio(const transport::AudioFrame& frame) {
    if (frame.data.empty()) return;
    const int samples = opus_decode(audio_, frame.data.data(), static_cast<opus_int32>(frame.data.size()), pcm_.data(),
                                    static_cast<int>(pcm_.size() / 2), 0);
    if (samples < 0)
      ++audioErrors;
    else
      ++audioPackets;
  }

  std::atomic<std::uint64_t> pictures{0};
  std::atomic<std::uint64_t> audioPackets{0};
  std::atomic<std::uint64_t> videoErrors{0};
  std::atomic<std::uint64_t> audioErrors{0};

 private:
  AVCodecContext* video_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* picture_ = nullptr;
  OpusDecoder* audio_ = nullptr;
  std::vector<opus_int16> pcm_ = std::vector<opus_int16>(5760 * 2);
  bool sawKeyframe_ = false;
};

std::optional<JoinBenchCpu> joinBenchBareCpu(JoinBenchPlayer& player, const std::string& relayURL) {
  auto decodes = std::make_shared<JoinBenchBareDecodes>();
  if (!decodes->ready()) return std::nullopt;
  auto [receiver, watches] = player.onMain([&] {
    auto made = joinBenchBareReceiver(player.main);
    std::vector<platform::Subscription> subscriptions;
    subscriptions.push_back(made->videoFrameReceived().subscribe(
        [decodes](const core::ReceivedVideoFrame& frame) { decodes->video(frame); }));
    subscriptions.push_back(
        made->audioFrameReceived().subscribe([decodes](const transport::AudioFrame& frame) { decodes->audio(frame); }));
    return std::pair{made, std::move(subscriptions)};
  });
  receiver->connect(relayURL, "dev-viewer", "dev");
  std::optional<JoinBenchCpu> result;
  if (qel::test::eventually([&] { return decodes->pictures.load() > 0; }, 30s)) {
    std::this_thread::sleep_for(1s);
    const auto pictures = decodes->pictures.load();
    const auto packets = decodes->audioPackets.load();
    result = joinBenchMeasureCpu(kJoinBenchCpuSpan);
    result->pictures = decodes->pictures.load() - pictures;
    result->audioPackets = decodes->audioPackets.load() - packets;
  }
  receiver->disconnect();
  player.onMain([&] { watches.clear(); });
  std::this_thread::sleep_for(200ms);
  receiver.reset();
  if (decodes->videoErrors || decodes->audioErrors)
    std::printf("bare decodes: %llu video and %llu audio packets refused\n",
                static_cast<unsigned long long>(decodes->videoErrors.load()),
                static_cast<unsigned long long>(decodes->audioErrors.load()));
  return result;
}

// The programme's frames shown against the frames it had between the first
// and the last shown, the numbers unwrapped where the publisher's loop
// starts again; none without two numbered pictures.
std::optional<double> joinBenchShownShare(const std::vector<std::optional<std::uint32_t>>& shown) {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::int64_t base = 0;
  std::size_t distinct = 0;
  for (const auto& number : shown) {
    if (!number) continue;
    auto frame = base + static_cast<std::int64_t>(*number);
    if (last && frame + static_cast<std::int64_t>(kJoinBenchLoopFrames / 2) < *last) {
      base += kJoinBenchLoopFrames;
      frame += kJoinBenchLoopFrames;
    }
    if (last && frame == *last) continue;
    if (!first) first = frame;
    last = frame;
    ++distinct;
  }
  if (!first || *last <= *first) return std::nullopt;
  return static_cast<double>(distinct) / static_cast<double>(*last - *first + 1);
}

// |A/V offset| in milliseconds of every click paired with its flash frame,
// the share of pictures shown, and the usual lead the speaker's clock
// follower learnt.
struct JoinBenchAV {
  std::vector<double> offsetsMs;
  std::optional<double> shownShare;
  std::optional<double> usualLeadMs;
};

// With `stall`, the publisher is held that long as soon as the speaker
// plays, and the clicks are measured from 5 s after it resumed; otherwise
// from 2 s after the first picture.
JoinBenchAV joinBenchAVOffsets(const std::string& baseURL, qel::test::ChildProcess& publisher,
                               std::optional<std::chrono::milliseconds> stall = std::nullopt) {
  app::AudioE2EClickLog clicks;
  auto sink = std::make_shared<app::VideoRoadFrameSink>();
  JoinBenchAV result;
  auto& offsets = result.offsetsMs;
  {
    JoinBenchPlayer player(baseURL, sink, &clicks);
    player.onMain([&] {
      player.model->published().roomKey.set("dev");
      player.model->published().streamCode.set("1234");
      player.model->session().connect();
    });
    if (stall) {
      const bool playing = qel::test::eventually(
          [&] {
            const auto speaker = player.speakerPlayer();
            return speaker && speaker->snapshot().playbackStarted;
          },
          30s);
      if (!playing) return {};
      publisher.signal(SIGSTOP);
      std::this_thread::sleep_for(*stall);
      publisher.signal(SIGCONT);
      std::this_thread::sleep_for(5s);
    } else {
      if (!qel::test::eventually([&] { return player.shown() > 0; }, 30s)) return {};
      // The first seconds settle the output latency.
      std::this_thread::sleep_for(2s);
    }
    const double from =
        std::chrono::duration<double>(platform::SystemClocks::instance().monotonicNow().time_since_epoch()).count();
    const auto shownFrom = sink->count();
    std::this_thread::sleep_for(kJoinBenchAVSpan);
    const auto shown = sink->shown();
    result.shownShare = joinBenchShownShare(
        std::vector<std::optional<std::uint32_t>>(shown.begin() + static_cast<std::ptrdiff_t>(shownFrom), shown.end()));
    std::vector<double> played;
    {
      const std::lock_guard lock(clicks.mutex);
      for (const double click : clicks.clickSeconds)
        if (click >= from) played.push_back(click);
    }
    for (const double offset : app::audioE2EClickFlashOffsets(played, sink->flashSeconds(60)))
      offsets.push_back(offset * 1000.0);
    if (const auto speaker = player.speakerPlayer()) {
      const auto follower = speaker->snapshot().clockFollower;
      if (follower.reads >= media::AudioClockFollower::kWarmupReads) result.usualLeadMs = follower.baseline * 1000.0;
    }
    player.disconnectAndSettle();
  }
  return result;
}

void joinBenchPrintUsualLead(const char* player, const JoinBenchAV& av) {
  if (av.usualLeadMs)
    std::printf("%s: the clock follower learnt a usual lead of %.2f ms\n", player, *av.usualLeadMs);
  else
    std::printf("%s: the clock follower did not finish its warm-up\n", player);
}

// Seconds from `from` until `done` holds, the main loop polled every 5 ms;
// none within `limit`.
// The times are the frame sink's: the monotonic clock's.
using JoinBenchMonotonic = platform::MonotonicClock;

template <class Predicate>
std::optional<double> joinBenchSecondsUntil(JoinBenchMonotonic::time_point from, Predicate done,
                                            platform::Duration limit) {
  const auto until = JoinBenchMonotonic::now() + limit;
  while (JoinBenchMonotonic::now() < until) {
    if (done()) return std::chrono::duration<double>(JoinBenchMonotonic::now() - from).count();
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

struct JoinBenchPlayingWindows {
  std::optional<double> playingAfterFirstPicture;
  std::optional<double> notPlayingAfterLastPicture;
  std::optional<double> placeholderAfterLastTimecode;
};

// The playing and timecode rules against real time: a join, then the
// publisher paused.
JoinBenchPlayingWindows joinBenchPlayingWindows(JoinBenchPrograms& programs) {
  JoinBenchPlayingWindows windows;
  auto sink = std::make_shared<app::VideoRoadFrameSink>();
  JoinBenchPlayer player(programs.baseURL, sink);
  const auto playing = [&] { return player.onMain([&] { return player.model->published().isPlaying.value(); }); };
  player.onMain([&] {
    player.model->published().roomKey.set("dev");
    player.model->published().streamCode.set("1234");
    player.model->session().connect();
  });
  if (!qel::test::eventually([&] { return sink->count() > 0; }, 30s)) return windows;
  windows.playingAfterFirstPicture = joinBenchSecondsUntil(sink->times().front(), playing, 5s);

  // The last timecode shown: when the display last changed to a label, as
  // seen by polling the main loop.
  std::string timecode;
  JoinBenchMonotonic::time_point timecodeAt{};
  const auto followTimecode = [&] {
    const auto now = player.onMain([&] { return player.model->published().currentTimecodeDisplay.value(); });
    if (now != timecode && now != app::kTimecodePlaceholder) {
      timecode = now;
      timecodeAt = JoinBenchMonotonic::now();
    }
    return now;
  };
  const auto settled = JoinBenchMonotonic::now() + 2s;
  while (JoinBenchMonotonic::now() < settled) {
    followTimecode();
    std::this_thread::sleep_for(5ms);
  }
  programs.publisher->signal(SIGSTOP);
  const auto pausedAt = JoinBenchMonotonic::now();
  std::optional<JoinBenchMonotonic::time_point> notPlayingAt;
  std::optional<JoinBenchMonotonic::time_point> placeholderAt;
  while (JoinBenchMonotonic::now() < pausedAt + kJoinBenchPause && (!notPlayingAt || !placeholderAt)) {
    if (!placeholderAt && followTimecode() == app::kTimecodePlaceholder) placeholderAt = JoinBenchMonotonic::now();
    if (!notPlayingAt && !playing()) notPlayingAt = JoinBenchMonotonic::now();
    std::this_thread::sleep_for(5ms);
  }
  const auto lastPicture = sink->times().back();
  if (notPlayingAt) windows.notPlayingAfterLastPicture = std::chrono::duration<double>(*notPlayingAt - lastPicture).count();
  if (placeholderAt && timecodeAt != JoinBenchMonotonic::time_point{})
    windows.placeholderAfterLastTimecode = std::chrono::duration<double>(*placeholderAt - timecodeAt).count();
  std::this_thread::sleep_until(pausedAt + kJoinBenchPause);
  programs.publisher->signal(SIGCONT);
  player.disconnectAndSettle();
  return windows;
}

// A window's line: its value, or why there is none.
void joinBenchPrintWindow(const char* name, std::optional<double> seconds, const char* goal) {
  if (seconds)
    std::printf("ratio %s: %.3f (goal %s)\n", name, *seconds, goal);
  else
    std::printf("ratio %s: not measured (the player did not reach it) (goal %s)\n", name, goal);
}

void joinBenchPrintStage(const char* name, const std::vector<JoinBenchStages>& rounds,
                         std::optional<double> JoinBenchStages::*stage) {
  std::vector<double> values;
  for (const auto& round : rounds)
    if (round.*stage) values.push_back(*(round.*stage));
  if (values.empty())
    std::printf("  %-22s not seen\n", name);
  else
    std::printf("  %-22s median %7.1f ms after connect() (%zu rounds)\n", name, joinBenchMedian(values), values.size());
}

}  // namespace

int main() {
  // The codec format probe runs once per process; not inside a timed join.
  (void)codecs::HardwareVideoFormatProbes::decodable();
  JoinBenchPrograms programs;
  if (!programs.ready()) {
    std::printf("ratio join-to-first-picture: not measured (the programs did not start) (goal <= 1.2)\n");
    std::printf("ratio automation-start: not measured (the programs did not start) (goal <= 1.1)\n");
    return 1;
  }
  JoinBenchPlayer player(programs.baseURL);

  // A first join and a first bare receiver warm up and are not counted.
  std::vector<JoinBenchStages> joins;
  std::vector<double> bare;
  bool failed = false;
  std::mt19937 phases(1);
  std::uniform_int_distribution<std::int64_t> phase(0, std::chrono::microseconds(kJoinBenchKeyframeInterval).count());
  for (int round = 0; round <= kJoinBenchJoinRounds && !failed; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase(phases)));
    const auto receiverMs = bareReceiverRound(player, programs.relayURL);
    std::this_thread::sleep_for(std::chrono::microseconds(phase(phases)));
    const auto join = joinBenchRound(player);
    if (!receiverMs || !join) {
      std::fprintf(stderr, "round %d: bare receiver %s, join %s\n", round, receiverMs ? "ok" : "failed",
                   join ? "ok" : "failed");
      failed = true;
    }
    if (round == 0 || failed) continue;
    bare.push_back(*receiverMs);
    joins.push_back(*join);
  }
  if (failed || joins.empty()) {
    std::printf("ratio join-to-first-picture: not measured (a join or a bare receiver did not finish) (goal <= 1.2)\n");
  } else {
    std::vector<double> presented;
    for (const auto& join : joins) presented.push_back(*join.presented);
    const double ours = joinBenchMedian(presented);
    const double receiver = joinBenchMedian(bare);
    const double reference = receiver + kJoinBenchPlayoutLatencyMs + kJoinBenchFrameIntervalMs;
    std::printf(
        "join: connect() to first picture median %.1f ms; bare receiver connect() to first keyframe median "
        "%.1f ms, + %.0f ms playout latency + %.1f ms frame interval = %.1f ms (%zu rounds)\n",
        ours, receiver, kJoinBenchPlayoutLatencyMs, kJoinBenchFrameIntervalMs, reference, joins.size());
    std::printf("join breakdown:\n");
    joinBenchPrintStage("room made (admitted)", joins, &JoinBenchStages::admitted);
    joinBenchPrintStage("room connected", joins, &JoinBenchStages::roomConnected);
    joinBenchPrintStage("receiver connected", joins, &JoinBenchStages::receiverConnected);
    joinBenchPrintStage("first access unit", joins, &JoinBenchStages::firstAccessUnit);
    joinBenchPrintStage("state connected", joins, &JoinBenchStages::connected);
    joinBenchPrintStage("presented", joins, &JoinBenchStages::presented);
    std::printf("ratio join-to-first-picture: %.2f (goal <= 1.2)\n", ours / reference);
  }

  // CPU per played second, the player first, then the bare decodes.
  const auto playerCpu = joinBenchPlayerCpu(player);
  const auto bareCpu = joinBenchBareCpu(player, programs.relayURL);
  if (!playerCpu || !bareCpu || bareCpu->cpuPerSecond <= 0) {
    std::printf(
        "ratio cpu-per-played-second: not measured (the player or the bare decodes did not play) "
        "(goal <= 1.15)\n");
  } else {
    std::printf(
        "cpu: player %.3f CPU s per played second (%.1f s, %llu pictures shown); bare receiver and decodes "
        "%.3f CPU s per second (%.1f s, %llu pictures, %llu audio packets decoded)\n",
        playerCpu->cpuPerSecond, playerCpu->seconds, static_cast<unsigned long long>(playerCpu->pictures),
        bareCpu->cpuPerSecond, bareCpu->seconds, static_cast<unsigned long long>(bareCpu->pictures),
        static_cast<unsigned long long>(bareCpu->audioPackets));
    joinBenchPrintThreads("player", *playerCpu);
    joinBenchPrintThreads("bare receiver and decodes", *bareCpu);
    std::printf("ratio cpu-per-played-second: %.2f (goal <= 1.15)\n", playerCpu->cpuPerSecond / bareCpu->cpuPerSecond);
  }

  // A/V offset and the share of pictures shown on a player of its own.
  auto av = joinBenchAVOffsets(programs.baseURL, *programs.publisher);
  auto& offsets = av.offsetsMs;
  joinBenchPrintUsualLead("av offset", av);
  if (offsets.size() < 3) {
    std::printf("ratio av-offset-ms: not measured (%zu clicks paired with flash frames) (goal <= 8.3)\n",
                offsets.size());
  } else {
    std::sort(offsets.begin(), offsets.end());
    const double median = offsets[offsets.size() / 2];
    const double p95 = offsets[std::min(offsets.size() - 1, static_cast<std::size_t>(offsets.size() * 0.95))];
    std::printf("av offset: %zu clicks paired with their flash frames\n", offsets.size());
    std::printf("ratio av-offset-ms: %.1f (goal <= 8.3), p95 %.1f ms\n", median, p95);
  }
  if (av.shownShare)
    std::printf("ratio shown-share: %.3f (goal >= 0.97)\n", *av.shownShare);
  else
    std::printf("ratio shown-share: not measured (no numbered pictures shown) (goal >= 0.97)\n");

  // And after the publisher was held for 0.3 s at the start.
  const auto stalled = joinBenchAVOffsets(programs.baseURL, *programs.publisher, 300ms);
  auto afterStall = stalled.offsetsMs;
  joinBenchPrintUsualLead("av offset after a stall", stalled);
  if (afterStall.size() < 3) {
    std::printf("ratio av-offset-after-stall-ms: not measured (%zu clicks paired with flash frames) (goal <= 33.3)\n",
                afterStall.size());
  } else {
    std::sort(afterStall.begin(), afterStall.end());
    const double median = afterStall[afterStall.size() / 2];
    std::printf("av offset after a stall: %zu clicks paired with their flash frames, max %.1f ms\n", afterStall.size(),
                afterStall.back());
    std::printf("ratio av-offset-after-stall-ms: %.1f (goal <= 33.3)\n", median);
  }

  // The automation's "start" against connect() to "connected".
  player.onMain([&] {
    const char* arguments[] = {"qel_play", "--qel-automation-control"};
    core::recordProcessArguments(2, arguments);
    player.model->automation().startLocalAutomationIfEnabled();
    player.automation = player.model->automation().localAutomation();
  });
  std::vector<double> starts;
  std::vector<double> connects;
  if (player.automation) {
    for (int round = 0; round <= kJoinBenchRounds; ++round) {
      player.forgetConnected();
      const auto start = automationStartRound(player);
      if (!start) break;
      if (round > 0) starts.push_back(*start);
      const auto join = joinBenchRound(player);
      if (!join || !join->connected) break;
      if (round > 0) connects.push_back(*join->connected);
    }
  }
  if (starts.empty() || starts.size() != connects.size()) {
    std::printf("ratio automation-start: not measured (the automation or a join did not finish) (goal <= 1.1)\n");
  } else {
    const double ours = joinBenchMedian(starts);
    const double reference = joinBenchMedian(connects);
    std::printf(
        "automation start: received to reply median %.1f ms; connect() to connected median %.1f ms "
        "(%zu rounds)\n",
        ours, reference, starts.size());
    std::printf("ratio automation-start: %.2f (goal <= 1.1)\n", ours / reference);
  }

  // The playing and timecode rules, last: the publisher is paused.
  const auto windows = joinBenchPlayingWindows(programs);
  joinBenchPrintWindow("playing-after-first-picture-s", windows.playingAfterFirstPicture, "<= 0.25");
  joinBenchPrintWindow("not-playing-after-last-picture-s", windows.notPlayingAfterLastPicture, "2.0 to 2.2");
  joinBenchPrintWindow("placeholder-after-last-timecode-s", windows.placeholderAfterLastTimecode, "1.5 to 2.6");
  return 0;
}
