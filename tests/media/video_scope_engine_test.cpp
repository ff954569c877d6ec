#include "media/scopes/video_scope_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/scopes/scope_kernel_source.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/gpu_test_context.hpp"
#include "support/log_capture.hpp"
#include "support/temporary_folder.hpp"

namespace qel::media {
namespace {

namespace p = platform;
namespace gpu = platform::gpu;
using namespace std::chrono_literals;

std::shared_ptr<VideoScopeEngine> engineWithoutDevice() {
  return std::make_shared<VideoScopeEngine>(nullptr, p::SystemClocks::instance());
}

// ---- Publish gate ----

struct SourceSegment {
  int width = 1920;
  double fps = 60;
  double seconds = 1;
  bool generationsStartOver = false;  // the source's counter begins again at 0
};

struct GateRun {
  std::vector<double> admitted;  // times
  double endTime = 0;
};

// Feeds the gate one call per source frame, segment after segment.
GateRun feed(VideoScopeEngine& engine, const std::vector<SourceSegment>& segments) {
  GateRun run;
  double now = 1.0;
  std::uint64_t generation = 100;
  for (const auto& segment : segments) {
    if (segment.generationsStartOver) generation = 0;
    const int frames = static_cast<int>(segment.seconds * segment.fps);
    for (int frame = 0; frame < frames; ++frame) {
      if (engine.shouldSample(generation, segment.width, now)) run.admitted.push_back(now);
      ++generation;
      now += 1.0 / segment.fps;
    }
  }
  run.endTime = now;
  return run;
}

TEST(VideoScopeEngineGateTest, RateFollowsTheSourceAndSpacesTheAdmittedFrames) {
  struct Case {
    const char* name;
    std::vector<SourceSegment> segments;
    double rate;         // publish rate at the end
    double settledFrom;  // admitted frames from this time on ...
    double minInterval;  // ... are at least this far apart
  };
  const Case cases[] = {
      {"3840 at 50 fps", {{3840, 50, 3}}, 8, 2.0, 0.121},
      {"3839 at 60 fps", {{3839, 60, 3}}, 12, 0, 0.0793},
      {"1920 at 60 fps", {{1920, 60, 2}}, 12, 0, 0.0793},
      {"a window under 1 s changes nothing", {{3840, 60, 0.9}}, 12, 0, 0.0793},
      {"throttled, the rate still follows the source", {{3840, 60, 2}, {3840, 25, 2.5}}, 12, 0, 0.0793},
      {"the source speeds up while sampled", {{3840, 25, 2}, {3840, 60, 2.5}}, 8, 3.5, 0.121},
      // A counter starting over opens a new window: one second later the
      // slow source is measured as slow, never as a wrapped, huge rate.
      {"generations going back", {{3840, 50, 1.5}, {3840, 10, 1.3, true}}, 12, 0, 0.0793},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engineWithoutDevice();
    const auto run = feed(*engine, c.segments);
    EXPECT_EQ(engine->inspect().publishRate, c.rate);
    ASSERT_FALSE(run.admitted.empty());
    for (std::size_t i = 1; i < run.admitted.size(); ++i) {
      if (run.admitted[i - 1] < c.settledFrom + 1.0) continue;
      EXPECT_GE(run.admitted[i] - run.admitted[i - 1], c.minInterval - 1e-9) << "at " << run.admitted[i];
    }
  }
}

TEST(VideoScopeEngineGateTest, FirstFrameAndResetAreAdmittedAndTheDueTestChangesNothing) {
  auto engine = engineWithoutDevice();
  EXPECT_TRUE(engine->shouldSample(1, 3840, 10.0));  // first call
  EXPECT_EQ(engine->inspect().publishRate, 12);
  EXPECT_EQ(engine->inspect().lastSampleTime, 10.0);
  EXPECT_FALSE(engine->isSampleDue(10.05));
  EXPECT_TRUE(engine->isSampleDue(10.08));
  EXPECT_TRUE(engine->isSampleDue(10.08));
  EXPECT_EQ(engine->inspect().lastSampleTime, 10.0);  // the due test records nothing
  EXPECT_FALSE(engine->shouldSample(2, 3840, 10.01));
  engine->resetSampleTime();
  EXPECT_TRUE(engine->shouldSample(3, 3840, 10.02));
  EXPECT_EQ(engine->inspect().lastSampleTime, 10.02);
}

// ---- Kernel source sections ----

TEST(ScopeKernelSourceTest, FindsSectionsOnlyInConditionals) {
  struct Case {
    const char* source;
    bool found;
  };
  const Case cases[] = {
      {"#ifdef SCOPE_SAMPLE\n#endif\n", true},
      {"  #  ifdef   SCOPE_SAMPLE // sample\n", true},
      {"#if defined(SCOPE_SAMPLE)\n", true},
      {"#elif defined SCOPE_SAMPLE\n", true},
      {"#if defined ( SCOPE_SAMPLE ) && X\n", true},
      {"#ifdef SCOPE_SAMPLES\n", false},
      {"#ifdef XSCOPE_SAMPLE\n", false},
      {"// #ifdef SCOPE_SAMPLE\n", false},
      {"void SCOPE_SAMPLE() {}\n", false},
      {"#define SCOPE_SAMPLE 1\n", false},
      {"#ifdefSCOPE_SAMPLE\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasScopeKernelSection(c.source, kScopeSampleSection), c.found) << c.source;
  }
}

// ---- Preparation and slots ----

constexpr const char* kCompilingSource = R"(#version 430 core
layout(local_size_x = 16, local_size_y = 16) in;
#ifdef SCOPE_SAMPLE
void main() {}
#endif
#ifdef SCOPE_RESOLVE
void main() {}
#endif
)";

class VideoScopeEnginePrepareTest : public gpu::testing::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto queue = gpu::GpuCommandQueue::createWorker("qel.test.scopes-device", &context());
    ASSERT_TRUE(queue.has_value()) << queue.error().message();
    device_ = *queue;
  }

  std::shared_ptr<VideoScopeEngine> engine(VideoScopeEngine::Options options) {
    if (!options.shaderDirectory) options.shaderDirectory = folder_.path();
    return std::make_shared<VideoScopeEngine>(device_, p::SystemClocks::instance(), std::move(options));
  }

  // Preparation on the engine's own queue, waited for.
  static void prepareAndWait(VideoScopeEngine& engine) {
    engine.prepareIfNeeded();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (engine.inspect().preparing && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(engine.inspect().preparing);
  }

  gpu::testing::TemporaryFolder folder_;
  std::shared_ptr<gpu::GpuCommandQueue> device_;
  test_support::LogCapture log_{p::logger("qel.media.scopes")};
};

TEST_F(VideoScopeEnginePrepareTest, MissingSourceFailsOnceAndLaterCallsReturnAtOnce) {
  auto loop = std::make_shared<p::ManualExecutor>();
  auto first = engine({.prepareLoop = loop});
  auto second = engine({.prepareLoop = loop});
  // Two threads racing to start it: one preparation.
  std::thread other([&] { first->prepareIfNeeded(); });
  first->prepareIfNeeded();
  other.join();
  EXPECT_TRUE(first->inspect().preparing);
  EXPECT_EQ(loop->runUntilIdle(), 1u);
  ASSERT_EQ(log_.messages().size(), 1u);
  EXPECT_TRUE(log_.messages()[0].starts_with("Scope shaders failed to compile; scopes are unavailable: missingSource"))
      << log_.messages()[0];
  EXPECT_TRUE(first->prepareFailed());
  first->prepareIfNeeded();
  EXPECT_EQ(loop->runUntilIdle(), 0u);
  EXPECT_EQ(log_.messages().size(), 1u);
  // A second engine is not failed by the first, and fails on its own.
  EXPECT_FALSE(second->prepareFailed());
  second->prepareIfNeeded();
  EXPECT_EQ(loop->runUntilIdle(), 1u);
  EXPECT_TRUE(second->prepareFailed());
  EXPECT_EQ(log_.messages().size(), 2u);
}

TEST_F(VideoScopeEnginePrepareTest, BadSourcesFailWithTheirOwnDescription) {
  struct Case {
    const char* name;
    const char* path;
    std::string text;
    const char* expected;  // in the one failure line
  };
  const Case cases[] = {
      {"no resolve section", "scopes/VideoScopes.comp", "#version 430 core\n#ifdef SCOPE_SAMPLE\n#endif\n",
       "missingFunction"},
      {"not UTF-8", "VideoScopes.comp", std::string{"#ifdef SCOPE_SAMPLE\n#ifdef SCOPE_RESOLVE\n\xC3\x28"},
       "sourceNotUTF8"},
      {"does not compile", "scopes/VideoScopes.comp",
       "#version 430 core\nlayout(local_size_x = 1) in;\n#ifdef SCOPE_SAMPLE\nvoid main() { undeclared = 1; }\n"
       "#endif\n#ifdef SCOPE_RESOLVE\nvoid main() {}\n#endif\n",
       "undeclared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.messages().clear();
    const gpu::testing::TemporaryFolder folder;
    folder.write(c.path, c.text);
    auto made = engine({.shaderDirectory = folder.path()});
    prepareAndWait(*made);
    EXPECT_TRUE(made->prepareFailed());
    ASSERT_EQ(log_.messages().size(), 1u);
    EXPECT_TRUE(log_.messages()[0].starts_with("Scope shaders failed to compile; scopes are unavailable: "));
    EXPECT_NE(log_.messages()[0].find(c.expected), std::string::npos) << log_.messages()[0];
  }
}

TEST_F(VideoScopeEnginePrepareTest, TheShippedSourceMakesThreeSlots) {
  auto made = engine({.shaderDirectory = gpu::ShaderLibrary::locate()->directory()});
  prepareAndWait(*made);
  const auto state = made->inspect();
  EXPECT_TRUE(state.ready);
  EXPECT_FALSE(state.prepareFailed);
  EXPECT_EQ(state.slotCount, 3u);
  EXPECT_TRUE(log_.messages().empty());
  made->prepareIfNeeded();  // ready is final
  EXPECT_FALSE(made->inspect().preparing);
}

TEST_F(VideoScopeEnginePrepareTest, SlotsThatFailToAllocateAreDropped) {
  folder_.write("VideoScopes.comp", kCompilingSource);  // at the folder's root
  // Seven storage buffers a slot, in order: bins, stats, five images.
  struct Case {
    const char* name;
    int succeedingCalls;
    std::size_t slotCount;
  };
  const Case cases[] = {{"two of three slots fail", 7 + 3, 1}, {"none at all", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.messages().clear();
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::vector<std::size_t> sizes;
    auto made = engine({.allocateSlotBuffer = [calls, &sizes, limit = c.succeedingCalls](
                                                  std::size_t bytes) -> std::expected<gpu::GpuBuffer, gpu::GpuError> {
      sizes.push_back(bytes);
      if (calls->fetch_add(1) >= limit) return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, "full"});
      return gpu::GpuBuffer::createMappedForReading(bytes);
    }});
    prepareAndWait(*made);
    const auto state = made->inspect();
    EXPECT_EQ(state.slotCount, c.slotCount);
    if (c.slotCount == 0) {
      EXPECT_TRUE(state.prepareFailed);
      EXPECT_EQ(log_.messages(),
                std::vector<std::string>{"Scope buffers could not be allocated; scopes are unavailable"});
      continue;
    }
    EXPECT_TRUE(state.ready);
    EXPECT_TRUE(log_.messages().empty());
    EXPECT_EQ(std::vector(sizes.begin(), sizes.begin() + 7),
              (std::vector<std::size_t>{6'291'456, 11'296, 524'288, 786'432, 262'144, 262'144, 524'288}));
    // A measurement in flight holds the only slot: a second one gets none.
    EXPECT_TRUE(made->claimSlotForTesting());
    EXPECT_FALSE(made->claimSlotForTesting());
    EXPECT_EQ(made->inspect().busySlots, 1u);
  }
}

// The gate and the failure flag are read from render threads while the
// engine prepares on its own queue.
TEST_F(VideoScopeEnginePrepareTest, PreparationRacesTheGateAndItsReaders) {
  folder_.write("scopes/VideoScopes.comp", kCompilingSource);
  auto made = engine({});
  std::atomic<bool> done{false};
  std::thread render([&] {
    std::uint64_t generation = 0;
    double now = 1;
    while (!done) {
      (void)made->shouldSample(++generation, 3840, now += 0.02);
      (void)made->isSampleDue(now);
    }
  });
  std::thread reader([&] {
    while (!done) (void)made->prepareFailed();
  });
  prepareAndWait(*made);
  done = true;
  render.join();
  reader.join();
  EXPECT_TRUE(made->inspect().ready);
}

}  // namespace
}  // namespace qel::media
