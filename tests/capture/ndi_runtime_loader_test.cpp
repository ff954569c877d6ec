// The NDI runtime loader against the stand-in runtime. The manager is a
// process singleton and the dynamic loader keeps a library by its soname,
// so every case runs in a child process of its own (re-executed, so it
// starts with nothing loaded) and reports through its exit code.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ndi_log.hpp"
#include "capture/ndi_output_sender.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "fake_ndi/fake_ndi_client.hpp"
#include "log_capture.hpp"

namespace qel::capture {
namespace {

using test::fakeNdiFolder;
using test::fakeNdiLibrary;

// Collects failed checks; the child exits 0 only without any, and writes
// them to stderr, which the parent shows when the exit code is wrong.
class ChildChecks {
 public:
  // Notes the failure and carries on, so one run of the child lists every check that went wrong.
  void expect(bool condition, const std::string& what) {
    if (!condition) {
      std::fprintf(stderr, "check failed: %s\n", what.c_str());
      ++failures_;
    }
  }
  // Both sides must have the same type, which is why callers spell out std::optional<std::string>
  // around a plain text.
  template <class T>
  void expectEqual(const T& actual, const T& expected, const std::string& what) {
    expect(actual == expected, what);
  }
  // _Exit skips destructors and exit handlers, so nothing the child loaded or left running is torn
  // down on the way out and the code reflects the checks alone.
  [[noreturn]] void finish() const { std::_Exit(failures_ == 0 ? 0 : 1); }

 private:
  int failures_ = 0;
};

class NdiRuntimeLoaderTest : public testing::Test {
 protected:
  // In this style the child starts the test binary again and runs the test up to its own
  // EXPECT_EXIT. The default style only forks, so the child would inherit whatever the parent has
  // already loaded.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct FailingVariant {
  const char* variant;
  std::string expectedError;
};

// The variants break at different points: the entry symbol is missing, it returns no table, the
// runtime refuses to initialise, or a needed function is absent. Wherever loading stops, the
// manager must end up as if it had never started, with no handle, table or version, and only the
// error text kept and logged.
TEST_F(NdiRuntimeLoaderTest, EachBrokenRuntimeFailsWithItsTextAndLeavesNothingOpen) {
  const std::vector<FailingVariant> variants = {
      {"no_load", "NDIlib_v6_load symbol not found in libndi.so.6"},
      {"load_null", "NDIlib_v6_load() returned NULL"},
      {"initialize_false", "NDIlib_initialize() failed -- CPU may not be supported"},
      {"missing_export", "NDIlib_send_send_audio_v2 symbol not found in libndi.so.6"},
  };
  // Each variant gets a child of its own, because a library loaded for one would still be known to
  // the dynamic loader for the next.
  for (const auto& [variant, expectedError] : variants) {
    SCOPED_TRACE(variant);
    EXPECT_EXIT(
        {
          ChildChecks checks;
          auto& manager = QELNDIManager::shared();
          manager.setCandidatesForTesting({fakeNdiLibrary(variant)});
          const test_support::LogCapture logs(ndiLogger());
          checks.expect(!manager.initialize(), "initialize answers no");
          checks.expectEqual(manager.loadError(), std::optional<std::string>(expectedError), "loadError");
          checks.expect(manager.libraryHandle() == nullptr, "library closed");
          checks.expect(QELNDIManager::currentFunctionTable() == nullptr, "no table");
          checks.expect(!manager.version().has_value(), "no version");
          checks.expect(!logs.messages().empty() && logs.messages().back() == "[NDI] " + expectedError, "logged");
          checks.finish();
        },
        testing::ExitedWithCode(0), "");
  }
}

// The empty candidate must not count as a path to try, and the missing one has to appear in the
// error together with the loader's reason. The same text then has to reach the output wrapper's
// status and its start error, while the plain sender gives its own fixed -1 error. The last part
// swaps in a working library in the same process, so a failed search must not be remembered as
// final.
TEST_F(NdiRuntimeLoaderTest, NoRuntimeAnywhereReportsTheLoadersOwnMessage) {
  EXPECT_EXIT(
      {
        ChildChecks checks;
        auto& manager = QELNDIManager::shared();
        const std::string missing = fakeNdiFolder("absent") + "/libndi.so.6";
        manager.setCandidatesForTesting({"", missing});
        checks.expect(!manager.initialize(), "initialize answers no");
        const std::string error = manager.loadError().value_or("");
        checks.expect(
            error.starts_with("NDI runtime not found: ") && error.contains(missing) && error.contains("No such file"),
            "loader message carried: " + error);
        checks.expect(manager.libraryHandle() == nullptr, "no handle");
        // The output wrapper reports it, and a sender cannot start.
        checks.expectEqual(NDIOutputSender::runtimeStatus(), NDIOutputRuntimeStatus{false, std::nullopt, error},
                           "runtime status");
        const auto started = NDIOutputSender("Stage").start();
        checks.expect(!started && started.error().description() == "NDI runtime unavailable: " + error,
                      "wrapper start refused");
        const auto senderStarted = QELNDISender::create("Stage")->start();
        checks.expect(
            !senderStarted && senderStarted.error() == BridgeError{"QELNDISender", -1, "NDI runtime not loaded"},
            "sender start refused");
        // A later call searches again, and a success clears the stale error.
        manager.setCandidatesForTesting({fakeNdiLibrary("full")});
        checks.expect(manager.initialize(), "second search loads");
        checks.expect(!manager.loadError().has_value(), "stale error cleared");
        checks.finish();
      },
      testing::ExitedWithCode(0), "");
}

// The version is the one thing a runtime may lack and still load, whether the function is absent
// or returns null. The manager then answers "unknown" rather than an empty value, which is what it
// gives when no runtime is loaded.
TEST_F(NdiRuntimeLoaderTest, RuntimeWithoutAVersionLoadsAsUnknown) {
  for (const char* variant : {"no_version", "version_null"}) {
    SCOPED_TRACE(variant);
    EXPECT_EXIT(
        {
          ChildChecks checks;
          auto& manager = QELNDIManager::shared();
          manager.setCandidatesForTesting({fakeNdiLibrary(variant)});
          checks.expect(manager.initialize(), "loads");
          checks.expectEqual(manager.version(), std::optional<std::string>("unknown"), "version");
          checks.finish();
        },
        testing::ExitedWithCode(0), "");
  }
}

// The accessor is asked first, so a load started by it would show in the handle. The first
// candidate does not exist, yet the log must hold exactly the two lines of the successful load.
// Each capture has its own scope, so the second starts empty and proves that a repeated initialize
// is silent. Handle and table pointers are compared to show that nothing was loaded again.
TEST_F(NdiRuntimeLoaderTest, LoadsOnceLogsOnceAndNeverLoadsFromTheTableAccessor) {
  EXPECT_EXIT(
      {
        ChildChecks checks;
        auto& manager = QELNDIManager::shared();
        manager.setCandidatesForTesting({"/nonexistent/libndi.so.6", fakeNdiLibrary("full")});
        checks.expect(QELNDIManager::currentFunctionTable() == nullptr, "no table before initialize");
        checks.expect(manager.libraryHandle() == nullptr && !manager.isAvailable(), "accessor did not load");
        {
          const test_support::LogCapture logs(ndiLogger());
          checks.expect(manager.initialize(), "loads");
          checks.expectEqual(logs.messages(),
                             std::vector<std::string>{"[NDI] Loaded runtime from: " + fakeNdiLibrary("full"),
                                                      "[NDI] Initialized: fake 6.0"},
                             "load lines");
        }
        const void* handle = manager.libraryHandle();
        const auto* table = QELNDIManager::currentFunctionTable();
        {
          const test_support::LogCapture logs(ndiLogger());
          checks.expect(manager.initialize(), "second initialize");
          checks.expect(logs.messages().empty(), "second initialize logs nothing");
        }
        checks.expect(manager.libraryHandle() == handle && QELNDIManager::currentFunctionTable() == table,
                      "same library and table");
        const test::FakeNdiClient fake(manager.libraryHandle());
        checks.expect(fake.valid() && fake.snapshot().initializeCount == 1, "runtime initialised once");
        manager.shutdown();
        checks.expect(!manager.isAvailable() && manager.libraryHandle() == nullptr, "shut down");
        checks.finish();
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(NdiRuntimeLoaderTest, TwoThreadsInitialisingAtOnceLoadOnce) {
  EXPECT_EXIT(
      {
        ChildChecks checks;
        auto& manager = QELNDIManager::shared();
        manager.setCandidatesForTesting({fakeNdiLibrary("full")});
        bool first = false;
        bool second = false;
        std::thread other([&] { first = manager.initialize(); });
        second = manager.initialize();
        other.join();
        checks.expect(first && second, "both answer yes");
        const test::FakeNdiClient fake(manager.libraryHandle());
        checks.expect(fake.valid() && fake.snapshot().initializeCount == 1, "runtime initialised once");
        checks.finish();
      },
      testing::ExitedWithCode(0), "");
}

// Needs no child process: the list is computed from the two arguments and nothing is loaded.
TEST(NdiRuntimeCandidates, FollowTheProgramFolderTheEnvironmentAndTheSystemFolders) {
  const auto withFolder = QELNDIManager::runtimeCandidates("/opt/qel/bin", "/opt/ndi/");
  // Stops the test here on a wrong size, since the checks below index up to 5.
  ASSERT_EQ(withFolder.size(), 6U);
  EXPECT_EQ(withFolder[0], "/opt/qel/bin/../lib/libndi.so.6");
  // The folder is joined unchanged: a trailing slash gives "//".
  EXPECT_EQ(withFolder[1], "/opt/ndi//libndi.so.6");
  // The fixed system folders come after the program's own folder and the environment's, so either
  // of those takes precedence over an installed runtime.
  EXPECT_EQ(withFolder[2], "/usr/local/lib/libndi.so.6");
  EXPECT_EQ(withFolder[3], "/usr/lib/libndi.so.6");
  // This entry depends on the machine the test runs on, so either an empty string or some folder
  // below /usr/lib is accepted.
  EXPECT_TRUE(withFolder[4].empty() ||
              (withFolder[4].starts_with("/usr/lib/") && withFolder[4].ends_with("/libndi.so.6")));
  // A name without a slash makes the dynamic loader search its own paths, which is why it comes
  // last.
  EXPECT_EQ(withFolder[5], "libndi.so.6");

  // Without a program folder or an environment value the first two entries stay in the list as
  // empty strings. The other positions therefore do not move, and no path is built from an empty
  // folder, such as "/../lib/libndi.so.6".
  const auto bare = QELNDIManager::runtimeCandidates("", nullptr);
  EXPECT_TRUE(bare[0].empty());
  EXPECT_TRUE(bare[1].empty());
  EXPECT_EQ(bare[5], "libndi.so.6");
}

}  // namespace
}  // namespace qel::capture
