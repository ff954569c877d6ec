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

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/serial_queue.hpp"

extern char** environ;

namespace {

using namespace qel::platform;
using namespace qel::platform::quic;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransferBytes = 256u << 20;
constexpr int kRuns = 3;
constexpr int kRoundTrips = 500;
constexpr const char* kServerProgram = "/usr/sbin/gtlsserver";
constexpr const char* kClientProgram = "/usr/bin/gtlsclient";

QuicIdentity identity() {
  QuicSelfSignedOptions options;
  options.dnsNames = {"localhost"};
  options.ipAddresses = {"127.0.0.1"};
  return QuicIdentity::selfSigned(options).value();
}

QuicTransportSettings bulkSettings() {
  QuicTransportSettings settings;
  settings.initialMaxData = 16u << 20;
  settings.initialMaxStreamData = 8u << 20;
  return settings;
}

// The server sends `bytes` on every stream the client opens, then FIN;
// a stream carrying a request gets its bytes echoed instead.
struct Server {
  SerialQueue queue{"qel.bench.server"};
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(1u << 20, 0x5a);

  explicit Server(const QuicIdentity& id) {
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicServerConfiguration config{"qel-bench", id, bulkSettings()};
      endpoint->listen(config, [this](std::shared_ptr<QuicConnection> connection) {
        connections.push_back(connection);
        connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) { serve(stream); });
      });
    });
  }
  ~Server() {
    queue.sync([&] {
      endpoint->close();
      connections.clear();
      endpoint.reset();
    });
  }

  void serve(std::shared_ptr<QuicStream> stream) {
    stream->receive(1, 4096, [this, stream](std::expected<QuicReceived, QuicError> request) {
      if (!request) return;
      if (request->bytes.size() == 1 && request->bytes[0] == 'B') {
        sendBulk(stream, kTransferBytes);
      } else {
        stream->send(request->bytes, true, [](std::expected<void, QuicError>) {});
      }
    });
  }
  void sendBulk(std::shared_ptr<QuicStream> stream, std::size_t left) {
    const std::size_t size = std::min(left, block.size());
    stream->send(std::span(block).first(size), size == left, [this, stream, left, size](std::expected<void, QuicError> sent) {
      if (sent && size < left) sendBulk(stream, left - size);
    });
  }
};

struct Client {
  SerialQueue queue{"qel.bench.client"};
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;

  ~Client() {
    queue.sync([&] {
      if (endpoint) endpoint->close();
      connection.reset();
      endpoint.reset();
    });
  }

  bool connect(const QuicAddress& server, const QuicIdentity& id) {
    std::promise<bool> ready;
    auto future = ready.get_future();
    queue.sync([&] {
      endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicClientConfiguration config{"qel-bench", "localhost", QuicTrust::anchors(id.certificatePem), bulkSettings()};
      connection = endpoint->connect(config, server).value();
      connection->setStateHandler([&ready, done = false](QuicConnectionState state, const std::optional<QuicError>&) mutable {
        if (!done) ready.set_value(state == QuicConnectionState::ready);
        done = true;
      });
    });
    return future.get();
  }

  // Sends `request` with FIN and reads the answer to its FIN; returns its size.
  std::size_t exchange(std::vector<std::uint8_t> request) {
    std::promise<std::size_t> total;
    auto future = total.get_future();
    queue.sync([&] {
      auto stream = connection->openStream(true).value();
      stream->send(request, true, [](std::expected<void, QuicError>) {});
      auto received = std::make_shared<std::size_t>(0);
      auto next = std::make_shared<std::function<void()>>();
      *next = [stream, received, next, &total] {
        stream->receive(1, 1u << 20, [stream, received, next, &total](std::expected<QuicReceived, QuicError> got) {
          if (!got) {
            total.set_value(0);
            *next = nullptr;
            return;
          }
          *received += got->bytes.size();
          if (got->fin) {
            total.set_value(*received);
            *next = nullptr;
          } else {
            (*next)();
          }
        });
      };
      (*next)();
    });
    return future.get();
  }
};

double ourThroughput(const QuicIdentity& id) {
  Server server(id);
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    Client client;
    const auto start = Clock::now();
    if (!client.connect(server.endpoint->localAddress(), id)) return 0;
    const std::size_t bytes = client.exchange({'B'});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes != kTransferBytes) return 0;
    best = std::max(best, static_cast<double>(bytes) / seconds);
  }
  return best;
}

double roundTripMedianMicros(const QuicIdentity& id) {
  Server server(id);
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
  std::vector<std::string> serverArgs{kServerProgram, "-q", "-d", (folder / "htdocs").string(), "127.0.0.1", port,
                                      (folder / "key.pem").string(), (folder / "cert.pem").string()};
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
  runToExit({kClientProgram, "-q", "--exit-on-all-streams-close", "127.0.0.1", port,
             "https://127.0.0.1:" + port + "/blob"});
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
  const double ours = ourThroughput(id);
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
