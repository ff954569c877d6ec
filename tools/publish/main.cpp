// qel_publish: the development publisher as a program (see publisher.hpp
// and --help). One status line a second on standard output; errors as one
// line on standard error; exit status 0, 1 (relay or encoder failure) or 2
// (bad arguments, or a bench configuration it cannot read). A bench
// configuration with a trace path gets the run's trace
// (publish_bench_trace.hpp).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/diagnostic_report.hpp"
#include "core/process_arguments.hpp"
#include "core/qel_bench_config.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"
#include "publish_bench_trace.hpp"
#include "publisher.hpp"
#include "room_control_log.hpp"
#include "service_room.hpp"

// x265 3.5 keeps some of its allocations until the process ends; in a
// sanitizer build they are no leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

qel::publish::Publisher* runningPublisher = nullptr;

extern "C" void stopOnSignal(int) {
  // Only the atomic store happens here: stop() sets a flag the run checks.
  if (runningPublisher != nullptr) runningPublisher->stop();
}

// Room lines go out even when quiet: they are what a viewer asked for.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Blocks until the room's operation completes (or the wait gives up).
template <class Start>
qel::platform::room::RoomResult<void> awaitRoom(Start start, std::chrono::seconds limit) {
  using Result = qel::platform::room::RoomResult<void>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto answer = promise->get_future();
  start([promise](Result result) { promise->set_value(std::move(result)); });
  if (answer.wait_for(limit) != std::future_status::ready) {
    return std::unexpected(qel::platform::room::RoomError(qel::platform::room::RoomErrorCode::cancelled,
                                                          "the room service did not answer in time"));
  }
  return answer.get();
}

// Streamers stay in the room through short outages of the room service.
constexpr int kRoomReconnectAttempts = 10;

// The error's one line; a bench trace ends with it.
int fail(const std::shared_ptr<qel::publish::PublishBenchTrace>& trace, int status, const std::string& message) {
  std::fprintf(stderr, "qel_publish: %s\n", message.c_str());
  if (trace) trace->stopped(message);
  return status;
}

// The trace hears the stream start and the session's statistics, with the
// media the session encodes as they are taken.
void traceInto(qel::publish::PublisherHooks& hooks, const std::shared_ptr<qel::publish::PublishBenchTrace>& trace) {
  hooks.onStreamStarted = [trace] { trace->streamStarted(); };
  hooks.onStatistics = [trace](const qel::core::DiagnosticReport& report, const qel::core::VideoEncoderConfig& config) {
    trace->statistics(report, qel::publish::benchSelectedMedia(config));
  };
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qel::publish;
  qel::core::recordProcessArguments(argc, argv);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  const char* streamerKey = std::getenv(std::string(kStreamerKeyVariable).c_str());
  auto commandLine =
      parseCommandLine(arguments, streamerKey != nullptr ? std::optional<std::string>(streamerKey) : std::nullopt);
  if (!commandLine) {
    std::fprintf(stderr, "qel_publish: %s\n", commandLine.error().message.c_str());
    return commandLine.error().exitStatus;
  }
  if (commandLine->help) {
    std::fputs(helpText().c_str(), stdout);
    return 0;
  }
  // A bench run's configuration file that cannot be read ends the run
  // before anything is sent (its one line is already out).
  const auto bench = qel::core::QELBenchConfig::loadChecked(qel::core::QELBenchRole::streamer);
  if (!bench) return 2;
  const auto trace = *bench ? PublishBenchTrace::create(**bench) : nullptr;
  const bool quiet = commandLine->options->quiet;
  spdlog::set_level(spdlog::level::from_str(commandLine->options->logLevel));
  PublisherHooks hooks;
  // Quiet leaves out the status lines; events (requests answered, changes
  // made) are few and always told.
  if (!quiet) {
    hooks.onStatus = [](const PublishStatus& status) {
      std::printf("%s\n", statusLine(status).c_str());
      std::fflush(stdout);
    };
  }
  hooks.onEvent = printLine;
  if (trace) {
    traceInto(hooks, trace);
    trace->connectStarted();
  }
  // With --service, its room, relay and room type stand in for the options'.
  const auto serviceRoom = connectThroughService(*commandLine->options);
  if (!serviceRoom) return fail(trace, 1, serviceRoom.error());
  if (*serviceRoom) hooks.service = (*serviceRoom)->session();
  // The room first, so the description the publisher makes as it starts
  // already reaches the viewers in it.
  qel::platform::room::NetworkRoomLink roomLink;
  std::shared_ptr<qel::platform::room::Room> room;
  if (const auto& url = commandLine->options->roomServiceUrl) {
    room = qel::platform::room::Room::create(roomLink);
    const std::string token = *commandLine->options->roomToken;
    const auto joined = awaitRoom(
        [&](auto done) {
          room->connect(*url, token, {.autoSubscribe = false, .reconnectAttempts = kRoomReconnectAttempts},
                        std::move(done));
        },
        std::chrono::seconds(30));
    if (!joined) return fail(trace, 1, std::string("cannot join the room: ") + joined.error().what());
    const auto local = room->localParticipant();
    printLine("room: joined " + *url + " as " + local->identity().value_or("?"));
    hooks.room = room;
  }
  auto publisher = Publisher::create(std::move(*commandLine->options), std::move(hooks));
  if (!publisher) return fail(trace, publisher.error().exitStatus, publisher.error().message);
  std::shared_ptr<qel::platform::room::RoomDelegate> control;
  if (room) control = listenForRoomControl(*room, printLine);
  runningPublisher = publisher->get();
  std::signal(SIGINT, stopOnSignal);
  std::signal(SIGTERM, stopOnSignal);
  const auto result = (*publisher)->run();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  runningPublisher = nullptr;
  if (room) {
    if (control) room->removeDelegate(control.get());
    (void)awaitRoom([&](auto done) { room->disconnect(std::move(done)); }, std::chrono::seconds(5));
  }
  if (!result) return fail(trace, result.error().exitStatus, result.error().message);
  if (!quiet) std::printf("%s\n", statusLine((*publisher)->status()).c_str());
  if (trace) trace->stopped(std::nullopt);
  return 0;
}
