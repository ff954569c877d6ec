// A signal on one input of the simulated card, played in real time from a
// thread of its own: a flat grey 10-bit Y'CbCr 4:2:2 ('v210') picture and a
// 440 Hz stereo tone every frame interval while the input streams, each
// frame with its RP188 timecode (from 10:00:00:00) and its colour items; a
// stretch of frames can be marked PQ HDR on BT.2020.
//
// With `waitsForTaking` the signal runs as a test needs it: a frame waits
// while the one before it has not been taken (taken()), so the capture
// source never holds more than one (that tick's frame is lost, as a card's
// would be), and after a mode switch no picture of the new size is sent
// until the receiving side has seen the change (followed()). The switch
// itself happens once every picture of the old size was taken: a 'v210'
// picture of the old size that reached an encoder rebuilt for the new one
// could not be scaled. Without it (a program's simulated card) the signal
// runs free and a switch takes effect at the next tick.
//
// Threads: the control calls from any thread; the card hears deliveries and
// format changes on the signal's thread. stop() joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/decklink/simulated/simulated_deck_link.hpp"

namespace qel::platform::decklink {

struct SimulatedSignalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const SimulatedSignalSize&, const SimulatedSignalSize&) = default;
};

struct SimulatedInputSignalOptions {
  std::size_t device = 0;
  SimulatedSignalSize size{320, 180};
  // Frames per second (whole), and the sound's rate.
  std::int64_t frameRate = 25;
  std::int64_t audioSampleRate = 48'000;
  // Frames [hdrFirst, hdrEnd) carry PQ on BT.2020; the rest BT.709 SDR.
  std::int64_t hdrFirst = 0;
  std::int64_t hdrEnd = 0;
  bool waitsForTaking = false;
};

class SimulatedInputSignal {
 public:
  SimulatedInputSignal(std::shared_ptr<SimulatedDeckLink> card, SimulatedInputSignalOptions options = {});
  ~SimulatedInputSignal();
  SimulatedInputSignal(const SimulatedInputSignal&) = delete;
  SimulatedInputSignal& operator=(const SimulatedInputSignal&) = delete;

  void start();
  void stop();

  // The receiving side took a picture.
  void taken();
  // The receiving side saw the card's new mode.
  void followed(SimulatedSignalSize size);
  // The signal switches to the card's listed mode `mode` of `size`.
  void switchTo(std::int64_t mode, SimulatedSignalSize size);
  bool switched() const { return switched_; }
  // PQ frames the card handed over.
  std::int64_t hdrFramesDelivered() const { return hdrFramesDelivered_; }

  // The timecode text of frame `frame` at `frameRate`.
  static std::string timecodeOf(std::int64_t frame, std::int64_t frameRate);

 private:
  void run();
  SimulatedInputFrame makeFrame(std::int64_t frame, SimulatedSignalSize size,
                                const std::vector<std::uint8_t>& picture) const;
  SimulatedAudioPacket makeSound(std::int64_t frame) const;

  const std::shared_ptr<SimulatedDeckLink> card_;
  const SimulatedInputSignalOptions options_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> taken_{0};
  std::mutex mutex_;
  SimulatedSignalSize size_;                       // mutex_: the mode the receiving side follows
  std::optional<std::int64_t> switchMode_;         // mutex_
  SimulatedSignalSize switchSize_;                 // mutex_
  std::optional<SimulatedSignalSize> waitingFor_;  // the signal thread's
  std::atomic<bool> switched_{false};
  std::atomic<std::int64_t> hdrFramesDelivered_{0};
};

}  // namespace qel::platform::decklink
