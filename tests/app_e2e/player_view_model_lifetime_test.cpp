// The view model's whole life in a real process setting: a main loop on its
// own thread, the standard defaults in SQLite under a private XDG data
// folder, an injected SQLite store, and the GL renderer on the software
// rasteriser when one can be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "app/gpu_player_renderer.hpp"
#include "app/player_view_model_internal.hpp"
#include "platform/runtime/main_executor.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"
#include "support/future_wait.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

// The threads of this process now.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A serial queue whose last owner lets go on its own thread detaches that
// thread, which then ends a moment later: wait for the list to settle.
std::vector<std::string> settledThreadNames() {
  auto names = threadNames();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int unchanged = 0;
  while (unchanged < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = threadNames();
    unchanged = now == names ? unchanged + 1 : 0;
    names = std::move(now);
  }
  return names;
}

// The threads now, once they equal `expected` or ten seconds have passed.
std::vector<std::string> threadNamesOnceEqualTo(const std::vector<std::string>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto names = threadNames();
  while (names != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = threadNames();
  }
  return names;
}

struct ReadBack {
  PlayerOutputDataLevels levels;
  media::ViewerColorProfile profile;
  std::string installID;
  bool hasRenderer;
};

TEST(PlayerViewModelLifetimeTest, SettingsSurviveARecreationWhileOtherThreadsCheckThePipeline) {
  platform::gpu::testing::TemporaryFolder folder;
  ASSERT_EQ(setenv("XDG_DATA_HOME", folder.path().c_str(), 1), 0);
  std::shared_ptr<platform::KeyValueStore> injected =
      std::move(platform::SqliteKeyValueStore::open(folder.path() / "injected.sqlite3").value());

  platform::MainExecutor main;
  std::thread mainThread([&] { main.run(); });
  // The GL driver keeps its own worker threads once a display is open;
  // open it first so that the count below is the view model's alone.
  test_support::runOnLoop(main, [] { return GpuPlayerRenderer::create() != nullptr; });
  const auto threadsBefore = settledThreadNames();
  auto runtime = test_support::runOnLoop(main, [&] { return PlayerRuntime::standard(main); });

  auto first = test_support::runOnLoop(main, [&] {
    auto model = PlayerViewModel::create(runtime, "https://service.test", injected);
    model->published().ndiOutputDataLevels.set(PlayerOutputDataLevels::video);
    model->published().viewerColorProfile.set(media::ViewerColorProfile::sRGBPreview);
    return std::pair{model, model->persistentInstallID()};
  });
  std::shared_ptr<PlayerViewModel> model = std::move(first.first);

  // Four threads ask the two guards while the main loop begins generations.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> checks{0};
  std::vector<std::thread> checkers;
  for (int index = 0; index < 4; ++index) {
    checkers.emplace_back([&] {
      core::ReviewFrameReference reference;
      reference.streamId = "s";
      while (!stop.load()) {
        (void)model->isCurrentPipelineAttempt(checks.load() % 50, std::nullopt);
        (void)model->matchesReviewSource(reference);
        checks.fetch_add(1);
      }
    });
  }
  // On a loaded machine the checkers may start late: the generations begin
  // once they are asking.
  while (checks.load() < 4) std::this_thread::yield();
  for (int generation = 0; generation < 200; ++generation)
    test_support::runOnLoop(main, [&] { return model->session().beginNewPipelineGeneration(platform::Uuid::generate()); });
  stop = true;
  for (auto& checker : checkers) checker.join();
  EXPECT_GT(checks.load(), 0U);
  EXPECT_EQ(
      test_support::runOnLoop(main,
                 [&] { return model->videoRoad().state().with([](PlayerVideoState& v) { return v.pipelineGeneration; }); }),
      200U);

  test_support::runOnLoop(main, [&] {
    model.reset();
    return 0;
  });
  runtime = {};
  runtime = test_support::runOnLoop(main, [&] { return PlayerRuntime::standard(main); });
  const auto second = test_support::runOnLoop(main, [&] {
    auto again = PlayerViewModel::create(runtime, "https://service.test", injected);
    return ReadBack{again->published().ndiOutputDataLevels.value(), again->published().viewerColorProfile.value(),
                    again->persistentInstallID(), again->renderer() != nullptr};
  });
  runtime = {};
  EXPECT_EQ(threadNamesOnceEqualTo(threadsBefore), threadsBefore)
      << "a thread the view model or its runtime started is left";
  main.stop();
  mainThread.join();

  EXPECT_EQ(second.levels, PlayerOutputDataLevels::video);
  EXPECT_EQ(second.profile, media::ViewerColorProfile::sRGBPreview);
  EXPECT_EQ(second.installID, first.second);
  EXPECT_EQ(injected->getText("player.ndiOutputDataLevels"), "Video");
  EXPECT_FALSE(injected->contains("player.viewerColorProfile"));
  const char* requireGpu = std::getenv("QEL_REQUIRE_GPU");
  if (requireGpu != nullptr && std::string(requireGpu) != "0") EXPECT_TRUE(second.hasRenderer);
  unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qel::app
