// The synthetic programme the development publisher sends: its picture
// format, the frame clock, the white flash once a second with a click in
// the audio at the same instant, a steady tone between clicks, and the
// SMPTE timecode of every frame.
//
// Times are exact fractions of the frame rate: frame n is shown at
// n × denominator / numerator seconds; audio sample s at s / 48000 s (or at
// s / 44100 s for a 44.1 kHz programme). The click of a flash frame starts
// at the audio sample of the frame's own time (rounded down, less than one
// sample early), so the flash and the click share one presentation time
// inside one audio packet.
//
// Thread note: plain values and functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/smpte_timecode.hpp"

namespace qel::publish {

inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioPacketSamples = 960;  // 20 ms
inline constexpr std::uint64_t kAudioPacketMicroseconds = 20000;

struct ProgrammeRate {
  int numerator = 30;
  int denominator = 1;
  core::VideoFrameRate nominal = core::VideoFrameRate::fps30;
  bool dropFrame = false;  // at 29.97 and 59.94
  std::string text;        // as given: "29.97"

  double framesPerSecond() const { return static_cast<double>(numerator) / denominator; }
  // Frames between flashes: the nominal rate (a flash every 1.001 s at the
  // NTSC-family rates).
  int framesPerFlash() const { return core::rawValue(nominal); }
};

// "23.976", "24", "25", "29.97", "30", "50", "59.94", "60".
std::optional<ProgrammeRate> programmeRateNamed(std::string_view text);

enum class ProgrammeTransfer : std::uint8_t { sdr, hlg, pq };
std::optional<ProgrammeTransfer> programmeTransferNamed(std::string_view text);  // "sdr", "hlg", "pq"
std::string_view programmeTransferName(ProgrammeTransfer transfer);

// H.273 code points of the programme's colour.
struct ProgrammeColour {
  int primaries = 1;
  int transfer = 1;
  int matrix = 1;
};
ProgrammeColour programmeColour(ProgrammeTransfer transfer);

class ProgrammeClock {
 public:
  explicit ProgrammeClock(ProgrammeRate rate) : rate_(std::move(rate)) {}
  const ProgrammeRate& rate() const { return rate_; }

  std::uint64_t frameTimeMicroseconds(std::uint64_t frame) const;
  bool isFlash(std::uint64_t frame) const { return frame % static_cast<std::uint64_t>(rate_.framesPerFlash()) == 0; }
  // The audio sample at which frame `frame` is shown (rounded down), at
  // 48 kHz or at the rate given.
  std::uint64_t frameAudioSample(std::uint64_t frame) const { return frameAudioSample(frame, kAudioSampleRate); }
  std::uint64_t frameAudioSample(std::uint64_t frame, int sampleRate) const;
  // The label of frame `frame`, counted from 01:00:00:00.
  core::SMPTETimecode timecode(std::uint64_t frame) const;

 private:
  ProgrammeRate rate_;
};

// The programme's sound: a 1 kHz tone at -20 dBFS on every channel, and at
// each flash a 2 ms click (a square wave of an eighth of the sample rate,
// 6 kHz at 48 kHz, at -2 dBFS). At 44.1 kHz the click starts at the
// flash frame's own 44.1 kHz sample, so it keeps its place against the
// picture.
class ProgrammeAudio {
 public:
  static constexpr double kToneAmplitude = 0.1;
  static constexpr double kClickAmplitude = 0.8;
  static constexpr int kClickSamples = 96;  // at 48 kHz: 2 ms

  ProgrammeAudio(const ProgrammeClock& clock, int channels, int sampleRate = kAudioSampleRate)
      : clock_(clock), channels_(channels), sampleRate_(sampleRate) {}
  int sampleRate() const { return sampleRate_; }
  // The click's length in samples at this rate (2 ms).
  int clickSamples() const { return sampleRate_ / 500; }
  // Interleaved float samples [first, first + out.size() / channels).
  void render(std::uint64_t firstSample, std::span<float> out) const;
  // Whether a click sounds at sample `sample`.
  bool isClick(std::uint64_t sample) const;

 private:
  const ProgrammeClock& clock_;
  int channels_;
  int sampleRate_;
};

}  // namespace qel::publish
