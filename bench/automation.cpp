// The local automation service: one sample of a player-sized state, and one
// "snapshot" request over the private socket.
//
//   ratio automation-sample: <µs per sample() of a player-sized snapshot with
//                             two credentials ÷ µs of one nlohmann encode and
//                             parse of the same object> (goal <= 4)
//   ratio automation-rtt: <µs per "snapshot" request over the socket ÷ µs of
//                          an AF_UNIX echo of the same bytes> (goal <= 10)
//
// Both halves of each ratio run in the same process, one after the other.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/main_executor.hpp"
#include "services/automation/qel_local_automation.hpp"

namespace {

using namespace qel;
using Json = core::QELJSONValue;
using SteadyClock = std::chrono::steady_clock;

// The same text recurs inside the diagnostics note below, so a credential occurs in the state both
// as a whole value and in the middle of a longer string.
constexpr const char* kBenchRoomKey = "bench-room-key-0001";
constexpr const char* kBenchStreamCode = "bench-stream-9";

// About what the player publishes while it plays (13 members).
Json::Object playerSizedState() {
  return {
      {"connectionState", Json::string("connected")},
      {"error", Json::null()},
      {"isPlaying", Json::boolean(true)},
      {"roomKey", Json::string(kBenchRoomKey)},
      {"streamCode", Json::string(kBenchStreamCode)},
      {"audioDelayMs", Json::integer(120)},
      {"observed", Json::object({{"codec", Json::string("H.264/AVC")},
                                 {"resolution", Json::string("1920x1080")},
                                 {"frameRate", Json::string("59.94fps")},
                                 {"bitDepth", Json::integer(10)},
                                 {"chroma", Json::string("4:2:0")},
                                 {"primaries", Json::string("Rec.709")},
                                 {"transfer", Json::string("Rec.709")},
                                 {"matrix", Json::string("Rec.709")},
                                 {"range", Json::string("Video")}})},
      {"audio", Json::object({{"channels", Json::integer(2)}, {"sampleRate", Json::integer(48000)}})},
      {"diagnostics", Json::object({{"decodedFrames", Json::integer(123456)},
                                    {"droppedFrames", Json::integer(12)},
                                    {"bitrateKbps", Json::number(8123.5)},
                                    {"note", Json::string("session for bench-room-key-0001")}})},
      {"decodedFormat", Json::object({{"width", Json::integer(1920)}, {"height", Json::integer(1080)}})},
      {"waitingForStreamer", Json::null()},
      {"outputs", Json::array({Json::string("display"), Json::string("decklink")})},
      {"version", Json::string("development")},
  };
}

// Owns a running service together with the loop and thread it lives on. The service is created,
// sampled and released on that thread through onMain, while the benchmarks themselves run on the
// main thread.
struct AutomationRig {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("qel-bench-automation-" + platform::Uuid::generate().lowercaseString().substr(0, 8));
  // Must stay declared before the thread: members are initialised in declaration order, and the
  // thread enters this loop as soon as it starts.
  platform::MainExecutor mainLoop;
  // Started during member initialisation, so the loop is already being served when the
  // constructor's body waits on onMain.
  std::thread thread{[this] { mainLoop.run(); }};
  std::shared_ptr<services::QELLocalAutomation> service;

  // Runs `work` on the loop's thread and hands back its result, or rethrows its exception, through
  // the future. The job sits on the caller's stack and is posted by reference, so the blocking
  // get() must stay: returning earlier would leave the loop with a dangling reference.
  template <class F>
  auto onMain(F work) {
    std::packaged_task<std::invoke_result_t<F&>()> job(std::move(work));
    auto result = job.get_future();
    mainLoop.post([&job] { job(); });
    return result.get();
  }

  AutomationRig() {
    std::filesystem::create_directory(folder);
    // Owner-only access (0700) keeps other ordinary users from reaching the sockets made under
    // this folder.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    service = onMain([this] {
      services::QELLocalAutomation::Options options;
      options.role = "player";
      options.directory = (folder / "a").string();
      // Builds the whole object anew on every call, whereas BM_EncodeAndParse builds its object
      // once, ahead of the timing.
      options.handlers.snapshot = [] { return playerSizedState(); };
      options.handlers.credentials = [] {
        return std::vector<std::optional<std::string>>{kBenchRoomKey, kBenchStreamCode};
      };
      auto created = services::QELLocalAutomation::create(mainLoop, std::move(options));
      if (!created) std::abort();
      return *created;
    });
  }
  ~AutomationRig() {
    // The service has to go while the loop still runs; after stop() a posted job would never be
    // served and onMain would wait forever.
    onMain([this] {
      service.reset();
      return 0;
    });
    // join() returns only once run() has, so the stop comes first. Leaving the thread unjoined
    // would terminate the program when its member is destroyed.
    mainLoop.stop();
    thread.join();
    std::error_code ignored;
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the process.
    std::filesystem::remove_all(folder, ignored);
  }
};

// Built on the first call, which main makes before anything is timed, and destroyed after main
// returns. By then main's local EchoServer has already unlinked its socket from the rig's folder.
AutomationRig& rig() {
  static AutomationRig instance;
  return instance;
}

// Calls timed between two clock readings. Both benchmarks use the same batch, so it cancels out of
// their ratio and matters only when printing the time of a single call.
constexpr int kSampleBatch = 64;

// The clock is read inside the job, on the loop's thread, so the hop there and back through onMain
// is left out of the figure.
void BM_Sample(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    const auto elapsed = r.onMain([&r] {
      const auto start = SteadyClock::now();
      for (int i = 0; i < kSampleBatch; ++i) benchmark::DoNotOptimize(r.service->sample());
      return std::chrono::duration<double>(SteadyClock::now() - start).count();
    });
    state.SetIterationTime(elapsed);
  }
}
// With manual time the reporter's real time is the sum of the SetIterationTime values, and that is
// what RecordingReporter stores.
BENCHMARK(BM_Sample)->Repetitions(5)->UseManualTime();

void BM_EncodeAndParse(benchmark::State& state) {
  const auto object = Json::object(playerSizedState());
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    for (int i = 0; i < kSampleBatch; ++i) {
      // The conversion by toJson() is inside the timed part, so the reference covers it as well as
      // the encoding and the parse.
      const auto text = platform::dumpJson(object.toJson());
      auto parsed = platform::parseJson(*text);
      benchmark::DoNotOptimize(parsed);
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
  }
}
BENCHMARK(BM_EncodeAndParse)->Repetitions(5)->UseManualTime();

// Returns a connected descriptor that the caller must close, or -1 when the connection is refused.
int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path holds, so the zero from the initialisation above
  // always ends the path.
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request and its reply to the end of the stream; microseconds taken.
double roundTrip(const std::string& path, const std::string& request) {
  // Timing starts before the connection is made and ends after it is closed, so both servers are
  // charged for a new connection per request.
  const auto start = SteadyClock::now();
  const int fd = connectTo(path);
  if (fd < 0) return -1;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::array<char, 65536> buffer{};
  // Ends when the server closes its side, so the reply needs no length or parsing; a server that
  // kept the connection open would block this loop.
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count();
}

// The same exchange against the plainest server: read a line, write it back.
struct EchoServer {
  std::string path;
  int listener = -1;
  std::thread thread;
  // Binds and listens before starting the thread, so a client can connect as soon as the
  // constructor returns. The thread captures `this`, so the object must stay where it was built.
  explicit EchoServer(std::string socketPath) : path(std::move(socketPath)) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    thread = std::thread([this] {
      for (;;) {
        // Clients are served one at a time; a failed accept, as the destructor provokes, is the
        // way out of the loop.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string line;
        std::array<char, 4096> chunk{};
        // The newline may arrive in a later chunk, hence the accumulation. A client that closes
        // early ends the read too, and whatever came is echoed.
        while (!line.ends_with('\n')) {
          const auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
          if (got <= 0) break;
          line.append(chunk.data(), static_cast<std::size_t>(got));
        }
        (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // On Linux the shutdown wakes a thread blocked in accept4, which closing the descriptor alone
  // would not do, and join() depends on that.
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
    ::unlink(path.c_str());
  }
};

// Nearest rank: for 2000 samples ceil(0.99 × 2000) = 1980, so index 1979 of the sorted samples,
// with 20 after it.
std::optional<double> percentile99(std::vector<double> samples) { return bench::percentile(std::move(samples), 0.99); }

}  // namespace

int main(int argc, char** argv) {
  auto& r = rig();
  // Encoded once and sent unchanged in every round trip, to both servers. The closing newline is
  // what the echo server waits for before it answers.
  const std::string request = platform::dumpJson(platform::Json{{"schemaVersion", 1},
                                                                {"id", platform::Uuid::generate().lowercaseString()},
                                                                {"instanceID", r.service->instanceID()},
                                                                {"method", "snapshot"},
                                                                {"arguments", platform::Json::object()}})
                                  .value() +
                              "\n";
  // Round trips first, alternating, so both halves see the same machine.
  EchoServer echo((r.folder / "echo.sock").string());
  std::vector<double> automation;
  std::vector<double> plain;
  for (int i = 0; i < 2000; ++i) {
    automation.push_back(roundTrip(r.service->socketPath(), request));
    plain.push_back(roundTrip(echo.path, request));
  }
  // Takes a copy because percentile sorts its argument. For 2000 samples it picks index 999, the
  // lower of the two middle values, rather than their mean.
  const auto median = [](std::vector<double> samples) { return bench::percentile(std::move(samples), 0.5).value_or(0); };
  const double automationMedian = median(automation);
  const double echoMedian = median(plain);

  // Both names are required: if a command-line filter drops either, only the missing-measurements
  // line is printed, the round-trip figures are not, and the exit status is 1.
  return bench::runBenchmarks(argc, argv, {"BM_Sample", "BM_EncodeAndParse"},
                              "ratio automation-sample: missing measurements", [&](const auto& times) {
                                const auto [sampleBatch, encodeBatch] = times;
                                // Times arrive in seconds per batch: 0.00064 s would be 0.00064 /
                                // 64 × 1e6 = 10 us per call.
                                std::printf("sample %.2f us, encode and parse %.2f us\n",
                                            sampleBatch / kSampleBatch * 1e6, encodeBatch / kSampleBatch * 1e6);
                                std::printf("ratio automation-sample: %.2f (goal <= 4)\n", sampleBatch / encodeBatch);
                                std::printf("snapshot request %.1f us (p99 %.1f us), echo %.1f us (p99 %.1f us)\n",
                                            automationMedian, percentile99(automation).value_or(0), echoMedian,
                                            percentile99(plain).value_or(0));
                                std::printf("ratio automation-rtt: %.2f (goal <= 10), p99 %.2f\n",
                                            automationMedian / echoMedian,
                                            percentile99(automation).value_or(0) / percentile99(plain).value_or(1));
                              });
}
