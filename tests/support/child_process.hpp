// Programs of the tree run as child processes by end-to-end tests: the
// relay, the publisher, the service. Output goes to files beside a given
// path (".out", ".err") so a failing test can print them; a child still
// running when its object goes is killed and reaped. Also a free loopback
// UDP port for a child to listen on, a bounded wait on a condition, and a
// development relay certificate this process trusts.
//
// Thread note: one test thread owns a ChildProcess.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qel::test {

class ChildProcess {
 public:
  // arguments[0] is the program's path.
  ChildProcess(const std::vector<std::string>& arguments, const std::filesystem::path& output) : output_(output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (output.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(10));
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit status (128 + the signal for a killed child), or nothing when
  // the child did not end in time.
  std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (status_ || pid_ <= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  void signal(int number) const {
    if (pid_ > 0 && !status_) kill(pid_, number);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(".out"); }
  std::string err() const { return read(".err"); }

 private:
  std::string read(const char* suffix) const {
    std::ifstream file(output_.string() + suffix);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// How the relay program's queue for each subscriber treats a slow viewer:
// as the live relay does (records older than half a second are dropped), or
// keeping every record (30 s, 16,384 records, 512 MiB), for cases that
// count every sample or picture of the programme: a viewer on a loaded
// machine falls more than half a second behind, and the records dropped
// then would be taken for the player's losses.
enum class DevRelayQueue { live, keepEveryRecord };

// The arguments that run the relay program on `port` of 127.0.0.1 with the
// certificate its --generate-cert wrote into `certFolder`, for the room
// "dev" with the development publisher and viewer tokens.
inline std::vector<std::string> devRelayArguments(const std::string& program, const std::filesystem::path& certFolder,
                                                  std::uint16_t port, DevRelayQueue queue = DevRelayQueue::live) {
  std::vector<std::string> arguments{program,
                                     "--cert",
                                     (certFolder / "relay-cert.pem").string(),
                                     "--key",
                                     (certFolder / "relay-key.pem").string(),
                                     "--port",
                                     std::to_string(port),
                                     "--publisher-token",
                                     "dev=dev-publisher",
                                     "--subscriber-token",
                                     "dev=dev-viewer",
                                     "--log-level",
                                     "warn"};
  if (queue == DevRelayQueue::keepEveryRecord) {
    for (const char* option :
         {"--queue-max-age-ms", "30000", "--queue-capacity", "16384", "--queue-max-bytes", "536870912"})
      arguments.emplace_back(option);
  }
  return arguments;
}

// Where the QUIC layer and the HTTP client of this process look for
// certificates to trust beside the system's.
inline constexpr const char* kTrustAnchorsVariable = "QEL_QUIC_EXTRA_TRUST_ANCHORS";

// Runs the relay program's --generate-cert into `certFolder` (its output
// beside it, "<certFolder>-run.out"/".err") and makes this process trust the
// certificate it wrote. Empty when that worked, otherwise what went wrong.
inline std::string trustDevRelayCertificate(const std::string& relayProgram, const std::filesystem::path& certFolder) {
  ChildProcess generate({relayProgram, "--generate-cert", certFolder.string()}, certFolder.string() + "-run");
  const auto status = generate.wait();
  if (status != 0) {
    return "--generate-cert " + (status ? "exited " + std::to_string(*status) : std::string("did not end")) + ": " +
           generate.err();
  }
  if (setenv(kTrustAnchorsVariable, (certFolder / "relay-cert.pem").c_str(), 1) != 0)
    return std::string("could not set ") + kTrustAnchorsVariable;
  return {};
}

// Puts back the trust anchors this process had when the object was made:
// other suites in the same program name their own, or none.
class TrustAnchorsRestorer {
 public:
  TrustAnchorsRestorer() {
    if (const char* earlier = getenv(kTrustAnchorsVariable)) earlier_ = earlier;
  }
  ~TrustAnchorsRestorer() {
    if (earlier_)
      setenv(kTrustAnchorsVariable, earlier_->c_str(), 1);
    else
      unsetenv(kTrustAnchorsVariable);
  }
  TrustAnchorsRestorer(const TrustAnchorsRestorer&) = delete;
  TrustAnchorsRestorer& operator=(const TrustAnchorsRestorer&) = delete;

 private:
  std::optional<std::string> earlier_;
};

// Sets the environment variable `name` to `value` for the object's life
// and puts back what the process had before (or nothing).
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* earlier = getenv(name_.c_str())) earlier_ = earlier;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironmentVariable() {
    if (earlier_)
      setenv(name_.c_str(), earlier_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freeLoopbackUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Polls `done` until it holds or `limit` has passed; true when it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qel::test
