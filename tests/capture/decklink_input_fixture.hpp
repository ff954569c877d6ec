// The simulated card the DeckLink input tests share: one card with SDI and
// HDMI inputs (1080i50 listed before 1080p25, 2160p50 and a small 320×180
// mode), one card that only plays out, and a delegate that records what the
// input bridge tells it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::capture::input_fixture {

namespace dl = platform::decklink;

inline constexpr std::int64_t kMode1080i50 = dl::fourCC("Hi50");
inline constexpr std::int64_t kMode1080p25 = dl::fourCC("Hp25");
inline constexpr std::int64_t kMode2160p50 = dl::fourCC("4k50");
inline constexpr std::int64_t kModeSmall = dl::fourCC("sm25");
// These indexes follow the order in which DeckLinkInputTest adds its cards; change both together.
inline constexpr std::size_t kCaptureCard = 0;
inline constexpr std::size_t kPlayoutCard = 1;

// The frame rate is scale / duration: 25000 / 1000 is 25 frames per second. Pass false for an
// interlaced mode, which then has its upper field first.
inline dl::SimulatedMode mode(std::int64_t code, const char* name, std::int64_t width, std::int64_t height,
                              std::int64_t duration, std::int64_t scale, bool progressive = true) {
  return {code,
          name,
          width,
          height,
          duration,
          scale,
          progressive ? dl::kFieldDominanceProgressive : dl::kFieldDominanceUpperFirst};
}

inline dl::SimulatedDeviceDescription captureCard() {
  dl::SimulatedDeviceDescription card;
  card.displayName = "Capture Sim";
  card.modelName = "Capture Sim";
  card.persistentID = 0x51;
  card.hasOutput = false;
  card.hasInput = true;
  card.hasHDMIInputEDID = true;
  card.maximumAudioChannels = 16;
  // A bit mask of connections, 1 for SDI and 2 for HDMI, so 3 offers both. The configuration below
  // selects 1, SDI.
  card.attributes[dl::item::kVideoInputConnections] = {3, false};
  card.attributes[dl::item::kSupportsInputFormatDetection] = {1, false};
  card.configuration[dl::item::kVideoInputConnection] = {1, false};
  card.status[dl::item::kVideoInputSignalLocked] = {1, false};
  // The first two modes share size, duration and scale and differ in scan only. Since the
  // interlaced one comes first, a search by size and rate alone would stop at it.
  card.modes = {mode(kMode1080i50, "1080i50", 1920, 1080, 1000, 25000, false),
                mode(kMode1080p25, "1080p25", 1920, 1080, 1000, 25000),
                mode(kMode2160p50, "2160p50", 3840, 2160, 1000, 50000),
                mode(kModeSmall, "320p25", 320, 180, 1000, 25000)};
  return card;
}

inline dl::SimulatedDeviceDescription playoutCard() {
  dl::SimulatedDeviceDescription card;
  card.displayName = "Playout Sim";
  card.persistentID = 0x52;
  card.modes = {mode(kMode1080p25, "1080p25", 1920, 1080, 1000, 25000)};
  return card;
}

inline dl::SimulatedInputFrame inputFrame(std::uint32_t format = dl::kPixelFormat10BitYUV, std::uint32_t flags = 0) {
  dl::SimulatedInputFrame frame;
  frame.pixelFormat = format;
  frame.flags = flags;
  // The row size is worked out from the format and the default width. A test that changes the
  // width or format afterwards must set rowBytes again.
  frame.rowBytes = dl::simulatedRowBytes(format, frame.width);
  frame.streamTime = dl::SimulatedTime{1, 25};
  return frame;
}

// What the bridge told its delegate, with a way to wait for it.
class RecordingInputDelegate final : public QELDeckLinkInputDelegate {
 public:
  void inputDeviceDidOutputVideoFrame(QELDeckLinkInputDevice&, const std::shared_ptr<QELVideoFrame>& frame) override {
    record([&] { frames.push_back(frame); });
  }
  void inputDeviceDidOutputAudioPacket(QELDeckLinkInputDevice&, const QELAudioPacket& packet) override {
    // Keeps the packet's figures only, so tests cannot look at the samples later.
    record([&] { audio.push_back({packet.sampleFrameCount(), packet.sampleRate(), packet.channelCount()}); });
  }
  void inputDeviceDidDetectFormatChange(QELDeckLinkInputDevice& device, const QELDisplayMode& mode) override {
    record([&] { formatChanges.push_back(mode); });
    // Runs after record has released the lock, so the callback may use read or waitFor, or cause
    // further callbacks, without deadlock. Set it before input starts, because it is read outside
    // the lock.
    if (onFormatChange) onFormatChange(device);
  }
  void inputDeviceDidEncounterError(QELDeckLinkInputDevice&, const BridgeError& error) override {
    record([&] { errors.push_back(error); });
  }

  // Waits (at most 10 s) until `done` holds under the delegate's lock.
  bool waitFor(const std::function<bool()>& done) {
    // The condition runs with the lock held and reads the vectors directly; calling read from it
    // would lock the same mutex twice. The result is false if it still does not hold when time
    // runs out.
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), done);
  }
  template <class F>
  auto read(F&& reader) {
    // The plain auto return type hands back a copy, so the result stays valid once the lock is
    // gone.
    std::lock_guard hold(lock);
    return reader();
  }

  struct Audio {
    std::uint32_t frames;
    std::int32_t sampleRate;
    std::int32_t channels;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::shared_ptr<QELVideoFrame>> frames;
  std::vector<Audio> audio;
  std::vector<QELDisplayMode> formatChanges;
  std::vector<BridgeError> errors;
  // Called on the control queue after a format change is recorded.
  std::function<void(QELDeckLinkInputDevice&)> onFormatChange;

 private:
  template <class F>
  void record(F&& change) {
    {
      // The inner block ends the lock before the notification, so a woken waiter can take the
      // mutex at once.
      std::lock_guard hold(lock);
      change();
    }
    changed.notify_all();
  }
};

class DeckLinkInputTest : public ::testing::Test {
 protected:
  DeckLinkInputTest() {
    // The counts live outside the fixture and would otherwise carry over from the test before.
    resetDeckLinkInputLogCounts();
    card->addDevice(captureCard());
    card->addDevice(playoutCard());
  }

  std::shared_ptr<QELDeckLinkInputDevice> makeBridge(QELDeckLinkInputEnvironment environment = {}) {
    // An environment that brings its own api keeps it; only an unset one gets the simulated card.
    if (!environment.api) environment.api = card;
    return QELDeckLinkInputDevice::create(QELDeckLinkDevice(card->device(kCaptureCard)), std::move(environment));
  }

  int callsNamed(std::string_view call) const { return static_cast<int>(card->callsNamed(call).size()); }

  // Member initialisers run before the constructor body, which already adds devices to this
  // object.
  std::shared_ptr<dl::SimulatedDeckLink> card = std::make_shared<dl::SimulatedDeckLink>();
  std::shared_ptr<RecordingInputDelegate> delegate = std::make_shared<RecordingInputDelegate>();
};

}  // namespace qel::capture::input_fixture
