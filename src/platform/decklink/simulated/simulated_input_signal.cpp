/*
 * Plays a capture source from a thread of its own: once per frame interval it hands the simulated
 * card a grey 'v210' picture with timecode and metadata and a packet of a 440 Hz tone. Other
 * threads steer it through the size and the pending switch, both guarded by one mutex, and the
 * thread announces a switch to the card. With waitsForTaking set, each new frame waits until taken
 * has been called for the earlier ones, and after a switch pictures pause until followed reports
 * the new size.
 */
#include "platform/decklink/simulated/simulated_input_signal.hpp"

#include <chrono>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "platform/decklink/input_port.hpp"

namespace qel::platform::decklink {

namespace {

// A flat grey picture in 'v210': six pixels in four little-endian words.
std::vector<std::uint8_t> greyV210(SimulatedSignalSize size) {
  const std::int64_t rowBytes = simulatedRowBytes(kPixelFormat10BitYUV, size.width);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rowBytes * size.height));
  constexpr std::uint32_t y = 600, c = 512;
  // Three 10-bit codes per word, the first in the lowest bits, luma and chroma alternating. The
  // first word is 512 | 600 << 10 | 512 << 20 = 0x20096200, stored as bytes 00 62 09 20.
  const std::uint32_t words[4] = {c | y << 10 | c << 20, y | c << 10 | y << 20, c | y << 10 | c << 20,
                                  y | c << 10 | y << 20};
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    for (int w = 0; w < 4; ++w) {
      for (int b = 0; b < 4; ++b) bytes[at + 4 * w + b] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    }
  }
  return bytes;
}

}  // namespace

SimulatedInputSignal::SimulatedInputSignal(std::shared_ptr<SimulatedDeckLink> card, SimulatedInputSignalOptions options)
    : card_(std::move(card)), options_(options), size_(options.size) {}

SimulatedInputSignal::~SimulatedInputSignal() { stop(); }

void SimulatedInputSignal::start() {
  if (thread_.joinable()) return;
  // Set before the thread exists, or run could see false and end at once.
  running_ = true;
  thread_ = std::thread([this] { run(); });
}

// The destructor relies on this, as the thread uses the members. It must not be called from a
// sink's callback, which runs on the thread being joined.
void SimulatedInputSignal::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void SimulatedInputSignal::taken() { ++taken_; }

void SimulatedInputSignal::followed(SimulatedSignalSize size) {
  const std::lock_guard lock(mutex_);
  size_ = size;
}

void SimulatedInputSignal::switchTo(std::int64_t mode, SimulatedSignalSize size) {
  const std::lock_guard lock(mutex_);
  switchMode_ = mode;
  switchSize_ = size;
}

std::string SimulatedInputSignal::timecodeOf(std::int64_t frame, std::int64_t frameRate) {
  // Minutes stay at 00, so the text repeats after 60 seconds. Frame 1535 at 25 gives 61 seconds
  // and 10 frames: 10:00:01:10.
  return fmt::format("10:00:{:02}:{:02}", frame / frameRate % 60, frame % frameRate);
}

void SimulatedInputSignal::run() {
  const auto interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / options_.frameRate;
  auto next = std::chrono::steady_clock::now();
  std::int64_t frame = 0;
  std::int64_t delivered = 0;
  SimulatedSignalSize shown{};
  std::vector<std::uint8_t> picture;
  while (running_) {
    // Steps from the last deadline rather than from now, so lateness does not add up.
    next += interval;
    std::this_thread::sleep_until(next);
    if (options_.waitsForTaking && taken_ < delivered) continue;
    // Taken only now, so a switch asked for while a picture of the old size
    // waited is not lost.
    std::optional<std::int64_t> switchMode;
    SimulatedSignalSize size;
    {
      const std::lock_guard lock(mutex_);
      switchMode = std::exchange(switchMode_, std::nullopt);
      if (switchMode) {
        if (options_.waitsForTaking) {
          waitingFor_ = switchSize_;
        } else {
          size_ = switchSize_;
        }
      }
      size = size_;
    }
    if (switchMode) {
      // Called without mutex_ held, because the sink may answer with followed, which locks it.
      switched_ = card_->changeInputFormat(options_.device, kVideoInputDisplayModeChanged, *switchMode,
                                           kDetectedVideoInputYCbCr422 | kDetectedVideoInput10BitDepth);
    }
    if (waitingFor_) {
      if (!(size == *waitingFor_)) continue;
      waitingFor_.reset();
    }
    if (!(shown == size)) picture = greyV210(shown = size);
    const bool hdr = frame >= options_.hdrFirst && frame < options_.hdrEnd;
    // A refused delivery does not advance frame, so timecode and sound carry on without a gap.
    if (card_->deliverInput(options_.device, makeFrame(frame, shown, picture), makeSound(frame))) {
      if (hdr) ++hdrFramesDelivered_;
      ++frame;
      ++delivered;
    }
  }
}

SimulatedInputFrame SimulatedInputSignal::makeFrame(std::int64_t frame, SimulatedSignalSize size,
                                                    const std::vector<std::uint8_t>& picture) const {
  const bool hdr = frame >= options_.hdrFirst && frame < options_.hdrEnd;
  SimulatedInputFrame input;
  input.width = size.width;
  input.height = size.height;
  input.pixelFormat = kPixelFormat10BitYUV;
  input.bytes = picture;
  input.streamTime = SimulatedTime{frame, options_.frameRate};
  input.frameDuration = 1;
  input.intItems[item::kColorspace] = hdr ? kColorspaceRec2020 : kColorspaceRec709;
  input.intItems[item::kElectroOpticalTransferFunction] = hdr ? 2 : 0;
  input.timecodes[kTimecodeRP188LTC] = {timecodeOf(frame, options_.frameRate), 0, false};
  return input;
}

SimulatedAudioPacket SimulatedInputSignal::makeSound(std::int64_t frame) const {
  const std::int64_t samplesPerFrame = options_.audioSampleRate / options_.frameRate;
  SimulatedAudioPacket sound;
  sound.sampleFrames = samplesPerFrame;
  sound.samples.resize(static_cast<std::size_t>(samplesPerFrame * 2));
  for (std::int64_t i = 0; i < samplesPerFrame; ++i) {
    // The phase counts samples from frame 0, so the tone runs on smoothly across packets.
    const double phase =
        2 * std::numbers::pi * 440.0 * double(frame * samplesPerFrame + i) / double(options_.audioSampleRate);
    const auto sample = static_cast<std::int32_t>(std::sin(phase) * 0x3fffffff);
    sound.samples[static_cast<std::size_t>(2 * i)] = sound.samples[static_cast<std::size_t>(2 * i + 1)] = sample;
  }
  sound.packetTime = SimulatedTime{frame * samplesPerFrame, options_.audioSampleRate};
  return sound;
}

}  // namespace qel::platform::decklink
