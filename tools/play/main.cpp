// qel_play: the headless player. Joins a room through the service with a
// room key and stream code, plays through the GPU renderer off screen and
// the speakers (PortAudio), and prints every change of the connection state
// and one statistics line a second. SIGINT and SIGTERM disconnect first,
// then end the program; --seconds does the same after that long. In the
// room it says who it is and, at each change, who else is there. With
// --scopes it measures the picture with those scopes and prints what they
// saw after each statistics line. A bench configuration
// (--qel-bench-config or QEL_BENCH_CONFIG, role "player") is applied to the
// view model before it joins: its room, its statistics setting and its trace.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/automation/player_automation.hpp"
#include "app/gpu_player_renderer.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/player_view_model.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "common/viewer_options.hpp"
#include "core/process_arguments.hpp"
#include "core/qel_bench_config.hpp"
#include "media/audio_player.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/offscreen_video_view_port.hpp"
#include "play/play_scopes.hpp"
#include "platform/audio/virtual_audio_device.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/connection_error.hpp"
#include "transport/control/native_playback_control_publisher.hpp"

namespace {

constexpr const char* kPlayUsage = R"(Usage: qel_play --service URL --room-key KEY --stream-code CODE [options]

Joins a room through the service and plays its programme headless: the
pictures go through the GPU renderer off screen, the sound to the default
speakers. Prints each connection state change and a statistics line a
second. SIGINT or SIGTERM disconnects, then ends the program.

Exit status: 0 when it ended on a signal or after --seconds; 1 when the
connection failed for good (the join was refused or could not be made, the
room asked for another password, or the stream was lost past its
reconnection), after printing why; 2 for options it does not take or a
bench configuration it cannot read.

Options:
  --service URL       the service's base URL (https://...)
  --room-key KEY      the room to join
  --stream-code CODE  the room's stream code
  --password TEXT     the room's password, when it has one
  --no-audio          play no sound
  --scopes KINDS      measure the picture with 1 to 4 scopes, a comma-separated
                      list of waveform, parade, vectorscope, cie, histogram and
                      diamond, and print a line a second of what they saw
                      (the stored scope layout is neither read nor changed)
  --seconds N         disconnect and end after N seconds (default: run until
                      a signal)
  --log-level LEVEL   trace, debug, info, warn (default), error or off
  --qel-automation    let local tools observe the player (also
                      QEL_AUTOMATION_ENABLED=1)
  --qel-automation-control
                      ... and drive it: start, stop, configure (also
                      QEL_AUTOMATION_CONTROL=1)
  --qel-bench-config PATH
                      a bench run's configuration (also QEL_BENCH_CONFIG):
                      its room key and stream code win over the options',
                      and with a trace_path the run is traced there as JSON
                      lines
  --help              this text

The service's certificate is trusted through QEL_QUIC_EXTRA_TRUST_ANCHORS
when it is not signed by a system authority.
)";

// The viewer's options, all three of where to join required.
struct PlayOptions : qel::tools::ViewerOptions {
  bool audio = true;
  std::optional<std::vector<qel::color::VideoScopeKind>> scopes;
};

std::expected<std::optional<PlayOptions>, std::string> parsePlayOptions(std::vector<std::string> arguments) {
  bool audio = true;
  // --scopes takes a value, which the shared viewer options do not know of.
  std::optional<std::vector<qel::color::VideoScopeKind>> scopes;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The bench configuration is read from the recorded command line; its
    // switch and the path after it (if any) are not the viewer's options.
    if (arguments[i] == qel::core::kBenchConfigSwitch) {
      const auto end = std::min(arguments.size(), i + 2);
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                      arguments.begin() + static_cast<std::ptrdiff_t>(end));
      --i;
      continue;
    }
    std::optional<std::string> text;
    if (arguments[i] == "--scopes") {
      if (i + 1 >= arguments.size()) return std::unexpected("--scopes needs a value");
      text = arguments[i + 1];
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i),
                      arguments.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (arguments[i].starts_with("--scopes=")) {
      text = arguments[i].substr(9);
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      continue;
    }
    auto kinds = qel::tools::parseScopeKinds(*text);
    if (!kinds) return std::unexpected(kinds.error());
    scopes = std::move(*kinds);
    --i;
  }
  auto viewer = qel::tools::parseViewerOptions(arguments, [&](const std::string& flag) {
    if (flag != "--no-audio") return false;
    audio = false;
    return true;
  });
  if (!viewer) return std::unexpected(viewer.error());
  if (!*viewer) return std::optional<PlayOptions>();
  PlayOptions options{std::move(**viewer), audio, std::move(scopes)};
  if (!options.service || options.service->empty()) return std::unexpected("--service is required (see --help)");
  if (!options.roomKey || options.roomKey->empty()) return std::unexpected("--room-key is required (see --help)");
  if (!options.streamCode || options.streamCode->empty())
    return std::unexpected("--stream-code is required (see --help)");
  return std::optional<PlayOptions>(std::move(options));
}

void printPlayLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One statistics line a second while the program runs.
class PlayStatistics {
 public:
  PlayStatistics(std::shared_ptr<qel::app::PlayerViewModel> model, bool scopes)
      : model_(std::move(model)), scopes_(scopes) {}

  void print() {
    const auto& state = model_->published();
    const auto& renderer = model_->renderer();
    const std::uint64_t frames = renderer ? renderer->presentedFrameTotal() : 0;
    const std::uint64_t perSecond = frames >= lastFrames_ ? frames - lastFrames_ : frames;
    lastFrames_ = frames;
    const auto& stats = state.playbackStats.value();
    printPlayLine("stats: playing=" + std::string(state.isPlaying.value() ? "yes" : "no") +
                  " presented=" + std::to_string(frames) + " fps=" + std::to_string(perSecond) +
                  " video=" + state.streamResolution.value().value_or("-") + "@" +
                  state.streamFPS.value().value_or("-") + " " + state.streamCodecName.value().value_or("-") +
                  " audio=" + state.streamAudioCodecName.value().value_or("-") + "/" +
                  std::to_string(state.audioChannelCount.value()) + "ch" +
                  " timecode=" + state.currentTimecodeDisplay.value() +
                  " route=\"" + state.transportTierLabel.value().value_or("-") + "\"" +
                  (stats.lastError ? " last_error=\"" + *stats.lastError + "\"" : std::string()));
    if (scopes_) printPlayLine(qel::tools::scopeLine(model_->scopes().feed().frame().value()));
  }

 private:
  std::shared_ptr<qel::app::PlayerViewModel> model_;
  bool scopes_ = false;
  std::uint64_t lastFrames_ = 0;
};

// The room's people as lines: "room: joined as ID" once connected, then
// "participants: ID, ID" (the others, sorted; "-" for nobody) whenever that
// list changes. Called on the rooms' strands.
class PlayRoomLines final : public qel::platform::room::RoomDelegate {
 public:
  void roomDidConnect(qel::platform::room::Room& room) override {
    const auto local = room.localParticipant();
    printPlayLine("room: joined as " + (local ? local->identity().value_or("?") : std::string("?")));
    printParticipants(room);
  }
  void roomDidReconnect(qel::platform::room::Room& room) override { printParticipants(room); }
  void participantDidConnect(qel::platform::room::Room& room,
                             const std::shared_ptr<qel::platform::room::RemoteParticipant>&) override {
    printParticipants(room);
  }
  void participantDidDisconnect(qel::platform::room::Room& room,
                                const std::shared_ptr<qel::platform::room::RemoteParticipant>&) override {
    printParticipants(room);
  }

 private:
  void printParticipants(qel::platform::room::Room& room) {
    std::vector<std::string> identities;
    for (const auto& participant : room.remoteParticipants()) {
      identities.push_back(participant->identity().value_or("?"));
    }
    std::ranges::sort(identities);
    std::string text;
    for (const auto& identity : identities) text += (text.empty() ? "" : ", ") + identity;
    if (text.empty()) text = "-";
    const std::lock_guard lock(mutex_);
    if (text == last_) return;
    last_ = text;
    printPlayLine("participants: " + text);
  }

  std::mutex mutex_;
  std::string last_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  qel::core::recordProcessArguments(argc, argv);
  const auto parsed = parsePlayOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "qel_play: %s\n", parsed.error().c_str());
    return 2;
  }
  if (!*parsed) {
    std::printf("%s", kPlayUsage);
    return 0;
  }
  const PlayOptions options = **parsed;
  spdlog::set_level(options.logLevel);
  // A configuration file that cannot be read ends the run before it joins
  // (its one line is already out).
  const auto bench = qel::core::QELBenchConfig::loadChecked(qel::core::QELBenchRole::player);
  if (!bench) return 2;

  // The signals are taken by one thread of their own, which hands them to
  // the main loop: the player disconnects before the program ends.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  qel::platform::MainExecutor mainLoop;
  qel::platform::SerialQueue silentQueue("com.qel.play.silent-audio");
  std::shared_ptr<qel::platform::audio::VirtualAudioDevice> silentDevice;
  // The off-screen view port the renderer draws into at 60 Hz, on a thread
  // of its own as a window's view would be drawn.
  std::shared_ptr<qel::media::OffscreenVideoViewPort> viewPort;
  std::shared_ptr<qel::media::GpuVideoRenderer> gpuRenderer;
  std::atomic<bool> drawing{true};
  std::thread drawThread;
  std::shared_ptr<qel::app::PlayerViewModel> model;
  std::vector<qel::platform::Subscription> subscriptions;
  std::optional<qel::platform::Task<void>> ticker;
  bool stopping = false;
  int exitStatus = 0;

  const auto stop = [&](const std::string& why) {
    if (stopping) return;
    stopping = true;
    printPlayLine("stopping: " + why);
    if (ticker) ticker->cancel();
    if (model) model->disconnect();
    // The room and the relay subscription end in the background; give them
    // a moment before the loops go.
    auto finish = [&]() -> asio::awaitable<void> {
      try {
        auto pause = qel::platform::sleepFor(mainLoop, 300ms);
        co_await std::move(pause);
      } catch (...) {}
      subscriptions.clear();
      model.reset();
      mainLoop.stop();
    };
    qel::platform::spawn(mainLoop, std::move(finish));
  };

  std::thread signals([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    mainLoop.post([&, signal] { stop(signal == SIGINT ? "SIGINT" : "SIGTERM"); });
  });

  mainLoop.post([&] {
    auto runtime = qel::app::PlayerRuntime::standard(mainLoop);
    // The scopes asked for, in a store of their own: the user's stored
    // layout is neither read nor changed.
    if (options.scopes) runtime.standardDefaults = qel::tools::scopeDefaults(*options.scopes);
    // Every room the player makes tells its people (the room holds the
    // delegate weakly; the factory keeps it).
    runtime.makeRoom = [make = std::move(runtime.makeRoom), lines = std::make_shared<PlayRoomLines>()](
                           const std::string& serverURL, const std::string& token) {
      auto room = make(serverURL, token);
      if (room) room->addDelegate(lines);
      return room;
    };
    // Review captures are asked and answered on the main loop.
    runtime.makeRenderer = [&mainLoop]() -> std::shared_ptr<qel::app::PlayerRenderer> {
      qel::media::GpuVideoRenderer::Options rendererOptions;
      rendererOptions.mainLoop = &mainLoop;
      return qel::app::GpuPlayerRenderer::create(std::move(rendererOptions));
    };
    if (!options.audio) {
      // The sound goes to a device that keeps nothing: the audio road runs
      // as it would with speakers.
      runtime.makeAudioPlayer = [&silentQueue, &silentDevice](const qel::media::AudioPlayer::Options& playerOptions) {
        if (!silentDevice) silentDevice = std::make_shared<qel::platform::audio::VirtualAudioDevice>(silentQueue);
        qel::media::AudioPlayer::Environment environment;
        environment.stateQueue = qel::media::AudioPlayer::makeStateQueue();
        environment.backend = silentDevice.get();
        return qel::media::AudioPlayer::create(playerOptions, std::move(environment));
      };
    }
    model = qel::app::PlayerViewModel::create(runtime, *options.service,
                                              std::make_shared<qel::platform::MemoryKeyValueStore>());
    model->automation().startLocalAutomationIfEnabled();
    if (const auto& renderer = model->renderer()) gpuRenderer = renderer->videoViewSource();
    if (gpuRenderer) {
      viewPort = std::make_shared<qel::media::OffscreenVideoViewPort>(gpuRenderer->commandQueue(),
                                                                      qel::media::DrawableSize{1280, 720});
      model->attachGpuLayer(std::shared_ptr<qel::platform::PresentationLayer>(viewPort, &viewPort->layer()));
      drawThread = std::thread([&, renderer = gpuRenderer, port = viewPort] {
        while (drawing) {
          renderer->render(*port);
          std::this_thread::sleep_for(std::chrono::microseconds(16667));
        }
      });
    } else {
      printPlayLine("warning: no GPU renderer (no EGL device): pictures are decoded, not shown");
    }
    auto& state = model->published();
    // A published value is announced again when it is set to what it was
    // (the join and then the receiver both say "connected"): print changes.
    const auto changesOf = [](std::string label) {
      return [label = std::move(label), last = std::make_shared<std::optional<std::string>>()](std::string text) {
        if (*last == text) return;
        *last = text;
        printPlayLine(label + text);
      };
    };
    // A failed connection stays failed: the player does not try again on
    // its own, and nobody is there to press Connect.
    subscriptions.push_back(state.connectionState.subscribe(
        [&, print = changesOf("state: ")](const qel::core::ConnectionState& value) {
          print(value.description());
          if (value.kind() != qel::core::ConnectionState::Kind::failed) return;
          mainLoop.post([&, reason = value.reason()] {
            if (!stopping) exitStatus = 1;
            stop("the connection failed: " + reason);
          });
        }));
    subscriptions.push_back(
        state.isPlaying.subscribe([print = changesOf("playing: ")](bool playing) { print(playing ? "yes" : "no"); }));
    subscriptions.push_back(state.waitingForStreamerRoom.subscribe([](const std::optional<std::string>& room) {
      if (room) printPlayLine("waiting for the streamer of " + *room);
    }));
    subscriptions.push_back(state.errorMessage.subscribe([](const std::optional<std::string>& message) {
      if (message) printPlayLine("error: " + *message);
    }));
    subscriptions.push_back(state.roomPasswordChallenge.subscribe(
        [&](const std::optional<qel::services::ConnectionError>& challenge) {
          if (!challenge) return;
          printPlayLine("password: " + challenge->description());
          mainLoop.post([&] {
            if (!stopping) exitStatus = 1;
            stop("the room needs another password (--password)");
          });
        }));
    state.roomKey.set(*options.roomKey);
    state.streamCode.set(*options.streamCode);
    state.roomPassword.set(options.password.value_or(""));
    // After the options: the bench run's room and stream, where it names
    // them, are the ones it measures.
    if (*bench) model->automation().applyBenchConfig(**bench);
    model->connect();
    auto statistics = std::make_shared<PlayStatistics>(model, options.scopes.has_value());
    auto seconds = options.seconds;
    ticker = qel::platform::spawn(mainLoop, [&, statistics, seconds]() -> asio::awaitable<void> {
      for (std::int64_t elapsed = 1;; ++elapsed) {
        auto pause = qel::platform::sleepFor(mainLoop, 1s);
        co_await std::move(pause);
        statistics->print();
        if (seconds && elapsed >= *seconds) {
          mainLoop.post([&] { stop("--seconds"); });
          co_return;
        }
      }
    });
  });

  mainLoop.run();
  drawing = false;
  if (drawThread.joinable()) drawThread.join();
  // The last frames drawn may still be on the GPU queue, presenting into the
  // view port: they finish before it goes.
  if (gpuRenderer) gpuRenderer->commandQueue()->sync([] {});
  // Wake the signal thread if no signal came.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  // A decoder probe of the codec announcement may still be running: the
  // codec layer's statics it reads go when main returns.
  qel::transport::NativePlaybackControlPublisher::waitForDecodeProbes();
  return exitStatus;
}
