// Bulk throughput of one QUIC connection on loopback, ours against ngtcp2's
// own example programs (gtlsserver serving a file, gtlsclient fetching it
// over HTTP/3) moving the same bytes in the same run; and the median round
// trip of a 1 KiB request and response on an open connection.
//
// Both sides of each pair run as two threads (ours) or two processes
// (theirs); each figure counts from the start of the connection to the last
// byte, handshake included, and is the best of a few runs.
//
// Ends with:
//   ratio quic: <our throughput ÷ theirs> (goal >= 1)
//   quic round trip median: <microseconds> us
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "quic_bulk.hpp"

extern char** environ;

namespace {

using namespace qel::platform;
using namespace qel::platform::quic;
using namespace qel::bench;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransferBytes = 256u << 20;
constexpr int kRuns = 3;
constexpr int kRoundTrips = 500;
constexpr const char* kServerProgram = "/usr/sbin/gtlsserver";
constexpr const char* kClientProgram = "/usr/bin/gtlsclient";

double roundTripMedianMicros(const QuicIdentity& id) {
  Server server(id, kTransferBytes);
  Client client;
  if (!client.connect(server.endpoint->localAddress(), id)) return 0;
  std::vector<double> micros;
  const std::vector<std::uint8_t> request(1024, 0x33);
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto start = Clock::now();
    if (client.exchange(request) != request.size()) return 0;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  return micros[micros.size() / 2];
}

int runToExit(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A UDP port free on loopback right now (the server binds it next).
std::uint16_t freeUdpPort() {
  SerialQueue queue("qel.bench.port");
  return queue.sync([&] {
    auto endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    const std::uint16_t port = endpoint->localAddress().port();
    endpoint->close();
    return port;
  });
}

std::optional<double> theirThroughput(const QuicIdentity& id) {
  if (access(kServerProgram, X_OK) != 0 || access(kClientProgram, X_OK) != 0) return std::nullopt;
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-quic-bench-XXXXXX").string();
  const std::filesystem::path folder = mkdtemp(pattern.data());
  std::ofstream(folder / "key.pem") << id.privateKeyPem;
  std::ofstream(folder / "cert.pem") << id.certificatePem;
  std::filesystem::create_directory(folder / "htdocs");
  {
    std::ofstream blob(folder / "htdocs" / "blob", std::ios::binary);
    const std::vector<char> block(1u << 20, 0x5a);
    for (std::size_t i = 0; i < kTransferBytes / block.size(); ++i) blob.write(block.data(), block.size());
  }
  const std::string port = std::to_string(freeUdpPort());
  std::vector<std::string> serverArgs{kServerProgram,
                                      "-q",
                                      "-d",
                                      (folder / "htdocs").string(),
                                      "127.0.0.1",
                                      port,
                                      (folder / "key.pem").string(),
                                      (folder / "cert.pem").string()};
  std::vector<char*> argv;
  for (auto& argument : serverArgs) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t server = -1;
  posix_spawn(&server, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Let the server bind before the first timed run (an untimed warm-up run).
  runToExit(
      {kClientProgram, "-q", "--exit-on-all-streams-close", "127.0.0.1", port, "https://127.0.0.1:" + port + "/blob"});
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    const int rc = runToExit({kClientProgram, "-q", "--exit-on-all-streams-close", "127.0.0.1", port,
                              "https://127.0.0.1:" + port + "/blob"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc == 0) best = std::max(best, static_cast<double>(kTransferBytes) / seconds);
  }
  kill(server, SIGTERM);
  int status = 0;
  waitpid(server, &status, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (best == 0) return std::nullopt;
  return best;
}

}  // namespace

int main() {
  const QuicIdentity id = identity();
  const double ours = ourThroughput(id, kTransferBytes, kRuns);
  std::printf("ours:   %.1f MB/s (%zu MiB, best of %d)\n", ours / 1e6, kTransferBytes >> 20, kRuns);
  const std::optional<double> theirs = theirThroughput(id);
  if (theirs) std::printf("theirs: %.1f MB/s (gtlsserver -> gtlsclient, same bytes)\n", *theirs / 1e6);
  const double median = roundTripMedianMicros(id);
  std::printf("quic round trip median: %.1f us (1 KiB request and response, %d runs)\n", median, kRoundTrips);
  if (theirs) {
    std::printf("ratio quic: %.2f (goal >= 1)\n", ours / *theirs);
  } else {
    std::printf("ratio quic: reference missing (gtlsserver/gtlsclient not installed or failed) (goal >= 1)\n");
  }
  return 0;
}
