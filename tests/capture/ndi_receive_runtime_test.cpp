// The receive and find entries of the runtime's table. Which runtime the
// shared manager loads is fixed for a process, so the runtimes other than the
// full stand-in are met in child processes (re-executed, reporting through
// their exit code).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "capture/ndi/qel_ndi_discovery.hpp"
#include "capture/ndi_log.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "log_capture.hpp"
#include "ndi_receive_test_support.hpp"

namespace qel::capture {
namespace {

class ReceiveChildChecks {
 public:
  void expect(bool condition, const char* what) {
    if (!condition) {
      std::fprintf(stderr, "check failed: %s\n", what);
      ++failures_;
    }
  }
  [[noreturn]] void finish() const { std::_Exit(failures_ == 0 ? 0 : 1); }

 private:
  int failures_ = 0;
};

class NdiReceiveRuntimeTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Sending needs none of the receive side: a runtime without it still loads,
// and the input bridges then behave as without a runtime.
TEST_F(NdiReceiveRuntimeTest, ASendOnlyRuntimeLoadsWithoutReceiveOrFind) {
  EXPECT_EXIT(
      {
        ReceiveChildChecks checks;
        auto& manager = QELNDIManager::shared();
        manager.setCandidatesForTesting({test::fakeNdiLibrary("send_only")});
        checks.expect(manager.initialize(), "loads");
        const auto* table = QELNDIManager::currentFunctionTable();
        checks.expect(table != nullptr && table->sendCreate != nullptr, "send side present");
        checks.expect(table != nullptr && !table->hasReceive() && !table->hasFind(), "no receive, no find");
        checks.expect(table != nullptr && table->recvCaptureV2 == nullptr && table->findDestroy == nullptr,
                      "nothing half-filled");
        platform::ManualExecutor mainLoop;
        const test_support::LogCapture logs(ndiInputLogger());
        auto discovery = QELNDIDiscovery::create(mainLoop);
        discovery->start();
        checks.expect(!discovery->isRunning(), "discovery idle");
        checks.expect(logs.messages() == std::vector<std::string>{"[NDI Discovery] NDI runtime not loaded"},
                      "logged as without a runtime");
        checks.finish();
      },
      testing::ExitedWithCode(0), "");
}

// The runtime as a program finds it: through the folder NDI_RUNTIME_DIR_V6
// names, then listing a source through its finder.
TEST_F(NdiReceiveRuntimeTest, TheRuntimeFoundThroughItsEnvironmentFolderListsSources) {
  EXPECT_EXIT(
      {
        ReceiveChildChecks checks;
        ::setenv("NDI_RUNTIME_DIR_V6", test::fakeNdiFolder("full").c_str(), 1);
        auto& manager = QELNDIManager::shared();
        checks.expect(manager.initialize(), "loads");
        const auto* table = QELNDIManager::currentFunctionTable();
        checks.expect(table != nullptr && table->hasReceive() && table->hasFind(), "receive and find present");
        const test::FakeNdiClient fake(manager.libraryHandle());
        checks.expect(fake.canScriptReceive(), "the stand-in was loaded");
        if (!fake.canScriptReceive()) checks.finish();
        fake.setSources({{"HOST (Programme)", "192.168.1.20:5961"}});
        platform::ManualExecutor mainLoop;
        auto discovery = QELNDIDiscovery::create(mainLoop);
        discovery->start();
        const bool listed =
            testing_ndi_input::pumpUntil(mainLoop, [&] { return !discovery->currentSources().empty(); });
        checks.expect(listed && discovery->currentSources().front().name() == "HOST (Programme)", "listed");
        discovery->stop();
        checks.finish();
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qel::capture
