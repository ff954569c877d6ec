// Interoperability with an independent QUIC implementation: ngtcp2's own
// example programs as Debian packages them (gtlsserver, gtlsclient), which
// speak HTTP/3's ALPN "h3". A completed handshake and the first stream the
// peer opens (its HTTP/3 control stream or request) show the two stacks
// agree on QUIC and TLS.
#include <gtest/gtest.h>

#include "support/future_wait.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/quic/quic_test_support.hpp"
#include "platform/runtime/serial_queue.hpp"

extern char** environ;

namespace qel::platform::quic {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServerProgram = "/usr/sbin/gtlsserver";
constexpr const char* kClientProgram = "/usr/bin/gtlsclient";

// A child process this test started; stopped and reaped on destruction.
class ChildProcess {
 public:
  // Takes the strings by value because argv points into them; they have to stay alive until
  // posix_spawn returns. The first argument must be a full path, since posix_spawn does not search
  // PATH.
  explicit ChildProcess(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number on failure and may leave the pid unspecified, so it is
    // set back to -1, which started() and the destructor read as no child.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    // The guard matters beyond skipping work: kill with pid -1 would signal every process the user
    // may signal, and with 0 the whole process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Blocks until the child has exited, so no zombie is left and its port is free again for
    // whatever runs next.
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A temporary folder with the server identity's key and certificate.
struct IdentityFiles {
  std::filesystem::path folder;
  std::filesystem::path key;
  std::filesystem::path certificate;

  explicit IdentityFiles(const QuicIdentity& identity) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-quic-interop-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the template is a mutable
    // string, and creates the folder for its owner alone.
    folder = mkdtemp(pattern.data());
    key = folder / "key.pem";
    certificate = folder / "cert.pem";
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before a child is started to read them.
    std::ofstream(key) << identity.privateKeyPem;
    std::ofstream(certificate) << identity.certificatePem;
  }
  ~IdentityFiles() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder, ignored);
  }
};

// A free UDP port on loopback (free when asked; the child binds it next).
std::uint16_t freeUdpPort(SerialQueue& queue) {
  return queue.sync([&] {
    // Port 0 lets the kernel choose; the number is read before close() gives the port up for the
    // child to bind.
    auto endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    const std::uint16_t port = endpoint->localAddress().port();
    endpoint->close();
    return port;
  });
}

TEST(QuicInterop, interopOurClientWithGtlsserver) {
  if (access(kServerProgram, X_OK) != 0) GTEST_SKIP() << kServerProgram << " is not installed (package ngtcp2-server)";
  SerialQueue queue("qel.test.interop");
  IdentityFiles files(testing::serverIdentity());
  const std::uint16_t port = freeUdpPort(queue);
  // Declared after the identity files and so destroyed before them: the server has stopped by the
  // time its key and certificate are deleted, also when an assertion returns early.
  ChildProcess server(
      {kServerProgram, "-q", "127.0.0.1", std::to_string(port), files.key.string(), files.certificate.string()});
  ASSERT_TRUE(server.started());

  std::promise<std::string> outcome;
  auto future = outcome.get_future();
  bool answered = false;
  // Both a failed connection and the first stream can report, and a second set_value on a promise
  // throws. The first report wins and later ones are dropped.
  auto answer = [&](std::string text) {
    if (!answered) outcome.set_value(std::move(text));
    answered = true;
  };
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> connection;
  queue.sync([&] {
    endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    auto config = testing::clientConfig("h3");
    // The server may still be starting: the client's retransmissions cover that.
    connection = endpoint->connect(config, *QuicAddress::parse("127.0.0.1", port)).value();
    connection->setStateHandler([&](QuicConnectionState state, const std::optional<QuicError>& error) {
      if (state == QuicConnectionState::failed) answer("failed: " + error->description());
    });
    // The peer may open several streams, but just the first is read. The flag lives inside the
    // handler, which is why the lambda is mutable.
    connection->setNewStreamHandler([&, done = false](std::shared_ptr<QuicStream> stream) mutable {
      if (done) return;
      done = true;
      // The HTTP/3 control stream starts with its stream type, 0x00.
      stream->receive(1, 1, [&](std::expected<QuicReceived, QuicError> got) {
        // A first byte of 0 becomes "stream 0", the text expected below. An error puts its
        // description there instead, so a failing comparison shows the cause.
        answer(got ? "stream " + std::to_string(got->bytes.at(0)) : got.error().description());
      });
    });
  });
  EXPECT_EQ(test_support::awaitFuture(future), "stream 0");
  EXPECT_EQ(queue.sync([&] { return connection->negotiatedAlpn(); }), "h3");
  // The handlers hold references to locals of this test, so the connection and endpoint are closed
  // and released on the queue before those locals go away.
  queue.sync([&] {
    connection->close(0x100, "done");  // H3_NO_ERROR
    endpoint->close();
    connection.reset();
    endpoint.reset();
  });
}

TEST(QuicInterop, interopOurServerWithGtlsclient) {
  if (access(kClientProgram, X_OK) != 0) GTEST_SKIP() << kClientProgram << " is not installed (package ngtcp2-client)";
  SerialQueue queue("qel.test.interop");
  std::promise<std::string> outcome;
  auto future = outcome.get_future();
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> connections;
  queue.sync([&] {
    endpoint = QuicEndpoint::bind(queue, *QuicAddress::parse("127.0.0.1", 0)).value();
    endpoint->listen(testing::serverConfig("h3"), [&](std::shared_ptr<QuicConnection> connection) {
      // Keeps the accepted connection for the ALPN check at the end; the vector is filled on the
      // queue and read back through queue.sync.
      connections.push_back(connection);
      connection->setNewStreamHandler([&, done = false](std::shared_ptr<QuicStream> stream) mutable {
        if (done) return;
        done = true;
        stream->receive(1, 1, [&](std::expected<QuicReceived, QuicError> got) {
          outcome.set_value(got ? "first stream from the client" : got.error().description());
        });
      });
    });
  });
  // The endpoint is already listening here, so unlike in the other direction the child finds its
  // server ready and the port is never given up in between.
  const std::uint16_t port = queue.sync([&] { return endpoint->localAddress().port(); });
  ChildProcess client({kClientProgram, "-q", "--exit-on-all-streams-close", "127.0.0.1", std::to_string(port),
                       "https://localhost:" + std::to_string(port) + "/"});
  ASSERT_TRUE(client.started());
  EXPECT_EQ(test_support::awaitFuture(future), "first stream from the client");
  // Element 0 must exist by now: the outcome is set from a stream handler that was installed after
  // the connection had been stored.
  EXPECT_EQ(queue.sync([&] { return connections.at(0)->negotiatedAlpn(); }), "h3");
  queue.sync([&] {
    endpoint->close();
    connections.clear();
    endpoint.reset();
  });
}

}  // namespace
}  // namespace qel::platform::quic
