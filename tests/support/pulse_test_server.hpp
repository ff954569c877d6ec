// A private PulseAudio server for tests, started once per test program and
// ended at its exit: its HOME, runtime folders and native socket live in a
// temporary folder, it listens on that unix socket only (no network module),
// and it holds
//   - the null sink "qel_out" (48 kHz stereo, the default output),
//   - the 440 Hz sine source "qel_sine" (48 kHz, the default input),
//   - the null source "qel_blackhole" described as "BlackHole 2ch",
//   - FIFO sources "qel_pipe_s16", "qel_pipe_s32" and "qel_pipe_f32" (mono,
//     48 kHz, that sample format), fed by writing to fifo(format),
//   - the null sink "qel_out24" (48 kHz mono, packed 24-bit), whose monitor
//     is a 24-bit source with a signal: a 24-bit FIFO source would take the
//     server down (PulseAudio 16 aborts on reads of whole pipe buffers,
//     which are no multiple of a 3-byte frame).
// Clients reach it through serverString(). Where no server starts (no
// pulseaudio program), shared() is null and skipReason() says why.
//
// Thread note: shared() and pactl() are called from the test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class PulseTestServer {
 public:
  // The process's server, started on first call; null when none starts.
  static PulseTestServer* shared() {
    static const std::unique_ptr<PulseTestServer> server = start();
    return server && server->ready_ ? server.get() : nullptr;
  }
  static const std::string& skipReason() { return reason(); }

  const std::string& serverString() const { return serverString_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path fifo(const std::string& format) const { return folder_ / ("pipe_" + format); }

  // Runs pactl against this server; its exit status.
  int pactl(const std::string& arguments) const {
    const std::string command = "PULSE_SERVER='" + serverString_ + "' pactl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
  }

  // Writes `bytes` into a FIFO source without blocking; false when the
  // server is not reading it.
  bool feed(const std::string& format, std::span<const std::uint8_t> bytes) const {
    const int fd = ::open(fifo(format).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    std::size_t written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (written < bytes.size() && std::chrono::steady_clock::now() < until) {
      const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ::close(fd);
    return written == bytes.size();
  }

  ~PulseTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  PulseTestServer(const PulseTestServer&) = delete;
  PulseTestServer& operator=(const PulseTestServer&) = delete;

 private:
  PulseTestServer() = default;

  static constexpr const char* kFifoFormats[] = {"s16", "s32", "f32"};

  static std::string& reason() {
    static std::string text;
    return text;
  }

  static std::unique_ptr<PulseTestServer> start() {
    auto server = std::unique_ptr<PulseTestServer>(new PulseTestServer());
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-pulse-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      reason() = "no temporary folder for the PulseAudio test server";
      return nullptr;
    }
    server->folder_ = pattern;
    server->launch();
    return server;
  }

  void launch() {
    const auto socket = folder_ / "native";
    serverString_ = "unix:" + socket.string();
    {
      std::ofstream script(folder_ / "server.pa");
      script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
             << "load-module module-null-sink sink_name=qel_out rate=48000 channels=2\n"
             << "load-module module-sine-source source_name=qel_sine frequency=440 rate=48000\n"
             << "load-module module-null-source source_name=qel_blackhole description=\"BlackHole 2ch\" rate=48000\n"
             << "load-module module-null-sink sink_name=qel_out24 format=s24le rate=48000 channels=1\n";
      for (const char* format : kFifoFormats) {
        const std::string sampleFormat = std::string(format) == "f32" ? "float32le" : std::string(format) + "le";
        script << "load-module module-pipe-source source_name=qel_pipe_" << format << " file=" << fifo(format).string()
               << " format=" << sampleFormat << " rate=48000 channels=1\n";
      }
      script << "set-default-sink qel_out\nset-default-source qel_sine\n";
    }
    const std::string home = "HOME=" + folder_.string();
    const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.string();
    const std::string pulseRuntime = "PULSE_RUNTIME_PATH=" + folder_.string();
    const std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::vector<std::string> environment{home, runtime, pulseRuntime, path};
    const std::string scriptPath = (folder_ / "server.pa").string();
    std::vector<std::string> arguments{
        "pulseaudio",          "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
        "--log-target=stderr", "-F", scriptPath};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string logPath = (folder_ / "server.log").string();
    // A child of its own that ends with this process, even one that aborts
    // (a sanitizer's report) and never runs the destructor below. Only
    // calls safe after fork run in the child.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int out = ::open("/dev/null", O_WRONLY);
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) dup2(out, 1);
      if (log >= 0) dup2(log, 2);
      execvpe("pulseaudio", argv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) {
      reason() = "no PulseAudio test server: fork failed";
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason() = WIFEXITED(status) && WEXITSTATUS(status) == 127
                       ? "no PulseAudio test server: the pulseaudio program is not installed"
                       : "no PulseAudio test server: it exited at start (see its log " + logPath + ")";
        return;
      }
      if (std::filesystem::exists(socket) && answers()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reason() = "no PulseAudio test server: it did not answer within 5 s";
  }

  // True when a client gets a ready connection and every FIFO exists.
  bool answers() const {
    for (const char* format : kFifoFormats) {
      if (!std::filesystem::exists(fifo(format))) return false;
    }
    return pactl("info") == 0;
  }

  std::filesystem::path folder_;
  std::string serverString_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qel::test
