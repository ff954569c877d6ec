// qel_player as a process: its command line answered without a display, a
// timed run on this suite's X server (clean under LeakSanitizer with the
// window suites' suppressions), and its ending on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

extern "C" const char* __lsan_default_suppressions();

namespace qel::app::program_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSoftwareGlDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

class QelPlayerProgramTest : public ::testing::Test {
 protected:
  // The program with `arguments`, its settings in the temporary folder, and
  // `environment` ("NAME=value", or "-u NAME" pairs for env).
  std::unique_ptr<::qel::test::ChildProcess> start(const std::vector<std::string>& arguments,
                                                   std::vector<std::string> environment = {}) {
    const auto suppressions = folder_.path() / "lsan.supp";
    std::ofstream(suppressions) << __lsan_default_suppressions();
    std::vector<std::string> command{"/usr/bin/env"};
    command.insert(command.end(), environment.begin(), environment.end());
    command.push_back("XDG_DATA_HOME=" + (folder_.path() / "data").string());
    command.push_back("LSAN_OPTIONS=suppressions=" + suppressions.string());
    // Mesa unloads its driver at the window's ending, and a leak report
    // cannot name an unloaded library: kept loaded, its leaks meet the
    // suppressions by name.
    if (std::filesystem::exists(kSoftwareGlDriver)) command.push_back(std::string("LD_PRELOAD=") + kSoftwareGlDriver);
    command.push_back(QEL_PLAYER_PROGRAM);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<::qel::test::ChildProcess>(command, folder_.path() / ("run" + std::to_string(++runs_)));
  }

  platform::gpu::testing::TemporaryFolder folder_;
  int runs_ = 0;
};

TEST_F(QelPlayerProgramTest, AnswersItsCommandLineWithoutADisplay) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"--help"}, 0, "Usage: qel_player", ""},
      {{"--bogus"}, 2, "", "unknown option \"--bogus\""},
      {{"--seconds", "0"}, 2, "", "--seconds needs a whole number"},
      {{"--service", "ftp://x"}, 2, "", "--service needs an http:// or https:// URL"},
      {{"--connect"}, 2, "", "--connect needs --room-key and --stream-code"},
      {{"--room-key"}, 2, "", "--room-key needs a value"},
      {{}, 1, "", "qel_play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments.front());
    auto program = start(c.arguments, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"});
    EXPECT_EQ(program->wait(60s), c.status) << program->err();
    EXPECT_NE(program->out().find(c.out), std::string::npos) << program->out();
    EXPECT_NE(program->err().find(c.err), std::string::npos) << program->err();
  }
}

TEST_F(QelPlayerProgramTest, EndsCleanlyAfterItsSeconds) {
  auto program = start({"--seconds", "2"});
  EXPECT_EQ(program->wait(120s), 0) << program->err();
  EXPECT_NE(program->out().find("main window open"), std::string::npos) << program->out() << program->err();
  EXPECT_EQ(program->err().find("LeakSanitizer"), std::string::npos) << program->err();
}

TEST_F(QelPlayerProgramTest, EndsWithStatusZeroOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto program = start({"--room-key", "room-secret-9c1", "--stream-code", "1234", "--password", "pw-secret-71"});
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (program->out().find("main window open") == std::string::npos && std::chrono::steady_clock::now() < until &&
           !program->wait(0s)) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(program->out().find("main window open"), std::string::npos) << program->err();
    program->signal(signal);
    // The ending takes well under a second (the room's 300 ms grace and the
    // teardown); the bound is for a hang: on a loaded machine the sanitizer
    // build's leak check at exit alone took over 10 s.
    EXPECT_EQ(program->wait(60s), 0) << program->err();
    for (const std::string& output : {program->out(), program->err()}) {
      EXPECT_EQ(output.find("room-secret-9c1"), std::string::npos);
      EXPECT_EQ(output.find("pw-secret-71"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qel::app::program_test
