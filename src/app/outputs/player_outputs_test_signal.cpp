// The output test signal: a pattern with test audio and timecode sent to the
// selected DeckLink card without any stream, shown in the player's own view
// too, with its counters read every half second.
//
// While the test runs the display tick hands the renderer no programme
// picture: the preview shows the test signal that goes out, not the two in
// turn.
//
// Threads: the main loop; the generator runs on its own queue and hands its
// frames to the renderer from there.
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/base/player_published_state.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "capture/output_test_generator.hpp"
#include "media/video_presenter.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::app {

namespace {

constexpr auto kOutputTestStatsInterval = std::chrono::milliseconds(500);

OutputCounters outputCounters(const capture::DeckLinkOutputStatistics& statistics) {
  return OutputCounters{.scheduled = statistics.scheduled,
                        .dropped = statistics.dropped,
                        .late = statistics.late,
                        .buffered = statistics.buffered};
}

// Reads the counters until the test is stopped or the player goes away. Only weak references are
// held across the sleep, so a waiting task does not keep the outputs or their owner alive.
asio::awaitable<void> runOutputTestStats(std::weak_ptr<PlayerOutputs> weakSelf, std::weak_ptr<const void> owner,
                                         platform::RunLoop& loop) {
  for (;;) {
    // Ends the loop when the cancellation came at a moment when no sleep was there to throw.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    try {
      auto wait = platform::sleepFor(loop, kOutputTestStatsInterval);
      co_await std::move(wait);
    } catch (const std::system_error&) {
      co_return;  // cancelled while asleep
    }
    // The owner is locked before the outputs and let go after them, since locals are destroyed in
    // reverse order. Both go at the end of each round, before the next sleep.
    const auto keepOwner = owner.lock();
    const auto self = keepOwner ? weakSelf.lock() : nullptr;
    if (!self) co_return;
    self->refreshOutputTestStats();
  }
}

}  // namespace

// Checks the selection, takes the card, then builds, wires and starts a generator. The running
// state is published only once the start has succeeded; a refusal on the way sets the error line
// and returns.
void PlayerOutputs::startOutputTest() {
  auto& state = links_.publisher.published();
  // 1-2.
  const auto& devices = state.deckLinkOutputDevices.value();
  const auto deviceIndex = state.selectedDeckLinkDeviceIndex.value();
  // With two devices, 0 and 1 pass while -1 and 2 are refused. Both selections are checked before
  // the card is taken over, so a bad one leaves a running output alone.
  if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= devices.size()) {
    state.errorMessage.set("Select a DeckLink output device.");
    return;
  }
  const auto& modes = state.deckLinkDisplayModes.value();
  const auto modeIndex = state.selectedDisplayModeIndex.value();
  if (modeIndex < 0 || static_cast<std::size_t>(modeIndex) >= modes.size()) {
    state.errorMessage.set("Select a DeckLink display mode.");
    return;
  }
  // Copies, so that the configuration below does not depend on the published lists once the output
  // has been stopped.
  const auto device = devices[static_cast<std::size_t>(deviceIndex)];
  const auto mode = modes[static_cast<std::size_t>(modeIndex)];

  // 3. The test takes the card over.
  if (state.isDeckLinkOutputEnabled.value()) stopDeckLinkOutput();

  // 4.
  const auto audio = state.outputTestAudio.value();
  // A rate that is not positive gets a usable value: 0/0 becomes 25/1, and 50/0 becomes 50/1. The
  // channel identification test needs eight channels; the other audio choices get two.
  const capture::OutputTestGenerator::Config config{
      .displayMode = mode.displayMode,
      .width = mode.width,
      .height = mode.height,
      .frameRateNumerator = mode.frameRateNumerator < 1 ? 25 : mode.frameRateNumerator,
      .frameRateDenominator = mode.frameRateDenominator < 1 ? 1 : mode.frameRateDenominator,
      .pixelFormat = state.selectedPixelFormat.value(),
      .connection = state.selectedVideoConnection.value(),
      .pattern = state.outputTestPattern.value(),
      .audio = audio,
      .audioChannels = audio == capture::OutputTestAudio::channelID ? 8 : 2,
      .hdr = state.outputTestHDR.value(),
      .motionOverlay = false,
      .embeddedTimecodeMode = capture::DeckLinkEmbeddedTimecodeMode::rp188};
  // The runtime may supply its own seams; without a factory the generator gets default ones.
  auto generator = capture::OutputTestGenerator::create(
      config, device,
      links_.runtime.makeOutputTestSeams ? links_.runtime.makeOutputTestSeams() : capture::OutputTestGeneratorSeams{});

  // 5. Shown in the player's own view as well, untimed.
  generator->setOnFrame(
      [renderer = std::weak_ptr<PlayerRenderer>(links_.renderer)](const std::shared_ptr<platform::PixelBuffer>& frame) {
        // Installed before the start so that the first frame is shown too. The weak reference
        // keeps the generator from prolonging the renderer's life, and a frame that comes after
        // the renderer has gone is dropped.
        if (const auto target = renderer.lock()) target->submit(frame);
      });

  // 6-7.
  if (auto started = generator->start(); !started) {
    // This generator was not stored yet, so stopOutputTest() could not reach it; it has to be
    // stopped here.
    generator->stop();
    state.errorMessage.set("Output test failed: " + capture::describe(started.error()));
    state.isOutputTestActive.set(false);
    return;
  }
  outputTestGenerator_ = std::move(generator);
  links_.presenter.setOutputTestRunning(true);
  state.isOutputTestActive.set(true);
  state.errorMessage.set(std::nullopt);
  auto& task = outputTestStatsTask_;
  // An earlier statistics loop is cancelled first, or two of them would publish counters side by
  // side.
  if (task) task->cancel();
  task = launchIsolatedTask(*links_.runtime.mainLoop,
                            [weakSelf = weak_from_this(), owner = links_.owner, loop = links_.runtime.mainLoop]() {
                              return runOutputTestStats(weakSelf, owner, *loop);
                            });
}

// Stores only the values given; an empty one keeps the present choice. With no test running they
// wait in the published state, where startOutputTest() reads them.
void PlayerOutputs::configureOutputTest(std::optional<capture::OutputTestPattern> pattern,
                                        std::optional<capture::OutputTestAudio> audio,
                                        std::optional<capture::OutputTestHDR> hdr) {
  auto& state = links_.publisher.published();
  if (pattern) state.outputTestPattern.set(*pattern);
  if (audio) state.outputTestAudio.set(*audio);
  if (hdr) state.outputTestHDR.set(*hdr);
  if (!state.isOutputTestActive.value()) return;
  // The generator takes its configuration when it is created, so a change needs a new one. The
  // restart checks device and mode again, and if that fails the test stays stopped.
  stopOutputTest();
  startOutputTest();
}

void PlayerOutputs::refreshOutputTestStats() {
  assertOnMainLoop();
  const auto& generator = outputTestGenerator_;
  // Without a generator nothing is published, so the counters reset by stopOutputTest() stay as
  // they are.
  if (!generator) return;
  links_.publisher.published().outputTestStats.set(outputCounters(generator->outputStatistics()));
}

void PlayerOutputs::stopOutputTest() {
  assertOnMainLoop();
  // Each member is emptied before its object is told to stop, so a second call finds nothing to
  // stop and merely publishes the idle state again.
  if (auto task = std::exchange(outputTestStatsTask_, std::nullopt)) task->cancel();
  if (auto generator = std::exchange(outputTestGenerator_, nullptr)) generator->stop();
  links_.presenter.setOutputTestRunning(false);
  auto& state = links_.publisher.published();
  state.isOutputTestActive.set(false);
  state.outputTestStats.set(OutputCounters{});
}

// Null while no test runs. The reference is to the member itself, so a caller that needs the
// generator beyond a stop must copy the pointer.
const std::shared_ptr<capture::OutputTestGenerator>& PlayerOutputs::outputTestGenerator() const {
  assertOnMainLoop();
  return outputTestGenerator_;
}

}  // namespace qel::app
