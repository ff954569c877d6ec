// The simulator's shared state, for its source files only: the world of
// cards, the failure table, the journal and the clock, all under one lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/decklink/input_port.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::decklink {

namespace detail {

// The simulator stands where the card's driver would: its lock ranks above
// every lock the output code holds when it calls the card (the capture
// block ends at 999).
inline constexpr int kSimulatorLockRank = 990;

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Floor of a * b / c for the non-negative values the clock uses.
inline std::int64_t scaled(std::int64_t a, std::int64_t b, std::int64_t c) {
  return static_cast<std::int64_t>(static_cast<__int128>(a) * b / c);
}

}  // namespace detail

using detail::kNanosPerSecond;
using detail::kSimulatorLockRank;
using detail::scaled;

class SimulatedFrame;

struct ScheduledFrame {
  std::shared_ptr<SimulatedFrame> frame;
  std::int64_t displayTime = 0;
  std::int64_t duration = 0;
  std::int64_t timeScale = 0;
  bool late = false;
};

struct AudioBlock {
  std::int64_t streamTime = 0;
  std::vector<std::int32_t> samples;
  std::uint32_t frames = 0;
};

struct DeviceState {
  SimulatedDeviceDescription description;
  bool present = true;
  // Output.
  bool videoEnabled = false;
  std::int64_t videoMode = 0;
  std::shared_ptr<FrameCompletionSink> completionSink;
  std::vector<ScheduledFrame> queue;  // in display order
  bool running = false;
  std::int64_t startTime = 0;
  std::int64_t playbackTimeScale = 0;
  std::int64_t startedAtNanos = 0;
  int dropsPending = 0;
  std::vector<SimulatedAiredFrame> aired;
  // Audio.
  bool audioEnabled = false;
  bool audioPrerolling = false;
  std::uint32_t audioSampleRate = 0;
  std::uint32_t audioChannels = 0;
  std::deque<AudioBlock> audioQueue;
  std::map<std::int64_t, std::vector<std::int32_t>> airedAudio;
  // Input.
  SimulatedInputState input;
  std::shared_ptr<InputSink> inputSink;
  std::shared_ptr<ScreenPreviewSink> previewSink;
  std::map<ItemId, std::int64_t> edidPending;
};

struct Failure {
  DeckLinkResult result = kResultFail;
  int after = 0;
  int calls = 0;
};

struct Delivery {
  std::shared_ptr<FrameCompletionSink> sink;
  std::shared_ptr<MutableVideoFrame> frame;
  std::uint32_t result = 0;
};

struct SimulatedDeckLink::Core : std::enable_shared_from_this<SimulatedDeckLink::Core> {
  mutable OrderedMutex mutex{kSimulatorLockRank, "simulated DeckLink"};
  std::vector<std::shared_ptr<DeviceState>> devices;
  std::map<std::string, Failure, std::less<>> failures;
  std::vector<SimulatedJournalEntry> journal;
  std::vector<std::weak_ptr<DeviceNotificationSink>> sinks;
  std::int64_t nowNanos = 0;
  bool keepBytes = false;
  bool keepAired = true;
  std::shared_ptr<SimulatedAirWatcher> airWatcher;
  // The API's converter: absent when the API is described without one.
  bool conversionAvailable = true;
  SimulatedConversion conversion;

  // Hot-plug thread.
  std::condition_variable_any hotPlugWake;
  std::deque<std::function<void()>> hotPlugWork;
  bool hotPlugBusy = false;
  bool stopping = false;
  std::thread hotPlugThread;

  // Real-time clock thread.
  std::atomic<bool> realTime{false};
  std::thread realTimeThread;

  // Both under `mutex`: records the call and answers its injected failure.
  DeckLinkResult enter(const DeviceState* device, std::string_view call, std::string arguments) {
    journal.push_back(
        {device ? device->description.displayName : std::string(), std::string(call), std::move(arguments)});
    auto found = failures.find(call);
    if (found == failures.end()) return kResultOk;
    Failure& failure = found->second;
    return ++failure.calls > failure.after ? failure.result : kResultOk;
  }

  std::int64_t streamTime(const DeviceState& device, std::int64_t timeScale) const {
    const std::int64_t elapsed = nowNanos - device.startedAtNanos;
    return scaled(device.startTime, timeScale, device.playbackTimeScale) + scaled(elapsed, timeScale, kNanosPerSecond);
  }

  // Completes every frame whose interval has passed, moves audio whose time
  // has come on air; what the sinks must hear goes to `out`.
  void settle(std::size_t index, DeviceState& device, std::vector<Delivery>& out);
  void completeAll(DeviceState& device, std::uint32_t result, std::vector<Delivery>& out);
  void moveClock(std::int64_t toNanos);
  void runHotPlug();
  void queueHotPlug(std::function<void()> work) {
    {
      std::lock_guard lock(mutex);
      hotPlugWork.push_back(std::move(work));
    }
    hotPlugWake.notify_all();
  }
};

// Objects the input side shares with the rest of the simulator.
std::shared_ptr<DisplayModeIterator> makeSimulatedModeIterator(std::shared_ptr<SimulatedDeckLink::Core> core,
                                                               std::vector<SimulatedMode> modes);
std::shared_ptr<DisplayMode> makeSimulatedDisplayMode(std::shared_ptr<SimulatedDeckLink::Core> core,
                                                      SimulatedMode mode);
std::shared_ptr<Input> makeSimulatedInput(std::shared_ptr<SimulatedDeckLink::Core> core,
                                          std::shared_ptr<DeviceState> device);
std::shared_ptr<HDMIInputEDID> makeSimulatedEDID(std::shared_ptr<SimulatedDeckLink::Core> core,
                                                 std::shared_ptr<DeviceState> device);
std::shared_ptr<Status> makeSimulatedStatus(std::shared_ptr<SimulatedDeckLink::Core> core,
                                            std::shared_ptr<DeviceState> device);
std::shared_ptr<VideoConversion> makeSimulatedConversion(std::shared_ptr<SimulatedDeckLink::Core> core);

}  // namespace qel::platform::decklink
