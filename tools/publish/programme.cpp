#include "programme.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace qel::publish {

std::optional<ProgrammeRate> programmeRateNamed(std::string_view text) {
  using core::VideoFrameRate;
  struct Row {
    std::string_view text;
    int numerator;
    int denominator;
    VideoFrameRate nominal;
    bool dropFrame;
  };
  static constexpr std::array<Row, 8> rows{{
      {"23.976", 24000, 1001, VideoFrameRate::fps24, false},
      {"24", 24, 1, VideoFrameRate::fps24, false},
      {"25", 25, 1, VideoFrameRate::fps25, false},
      {"29.97", 30000, 1001, VideoFrameRate::fps30, true},
      {"30", 30, 1, VideoFrameRate::fps30, false},
      {"50", 50, 1, VideoFrameRate::fps50, false},
      {"59.94", 60000, 1001, VideoFrameRate::fps60, true},
      {"60", 60, 1, VideoFrameRate::fps60, false},
  }};
  for (const auto& row : rows) {
    if (row.text == text) return ProgrammeRate{row.numerator, row.denominator, row.nominal, row.dropFrame, std::string(text)};
  }
  return std::nullopt;
}

std::optional<ProgrammeTransfer> programmeTransferNamed(std::string_view text) {
  for (const auto transfer : {ProgrammeTransfer::sdr, ProgrammeTransfer::hlg, ProgrammeTransfer::pq}) {
    if (programmeTransferName(transfer) == text) return transfer;
  }
  return std::nullopt;
}

std::string_view programmeTransferName(ProgrammeTransfer transfer) {
  switch (transfer) {
    case ProgrammeTransfer::sdr: return "sdr";
    case ProgrammeTransfer::hlg: return "hlg";
    case ProgrammeTransfer::pq: return "pq";
  }
  return "";
}

ProgrammeColour programmeColour(ProgrammeTransfer transfer) {
  switch (transfer) {
    case ProgrammeTransfer::sdr: return {1, 1, 1};
    case ProgrammeTransfer::hlg: return {9, 18, 9};
    case ProgrammeTransfer::pq: return {9, 16, 9};
  }
  return {};
}

std::uint64_t ProgrammeClock::frameTimeMicroseconds(std::uint64_t frame) const {
  return frame * 1'000'000ull * static_cast<std::uint64_t>(rate_.denominator) /
         static_cast<std::uint64_t>(rate_.numerator);
}

std::uint64_t ProgrammeClock::frameAudioSample(std::uint64_t frame, int sampleRate) const {
  return frame * static_cast<std::uint64_t>(sampleRate) * static_cast<std::uint64_t>(rate_.denominator) /
         static_cast<std::uint64_t>(rate_.numerator);
}

core::SMPTETimecode ProgrammeClock::timecode(std::uint64_t frame) const {
  const core::SMPTETimecode start(1, 0, 0, 0, rate_.nominal, rate_.dropFrame);
  return core::SMPTETimecode::fromTotalFrames(start.totalFrames() + frame, rate_.nominal, rate_.dropFrame);
}

bool ProgrammeAudio::isClick(std::uint64_t sample) const {
  // The flash frame at or before this sample, and whether the sample lies
  // within the click that starts there.
  const auto& rate = clock_.rate();
  const auto sampleRate = static_cast<std::uint64_t>(sampleRate_);
  const std::uint64_t frame = (sample + 1) * static_cast<std::uint64_t>(rate.numerator) /
                              (sampleRate * static_cast<std::uint64_t>(rate.denominator));
  const auto perFlash = static_cast<std::uint64_t>(rate.framesPerFlash());
  std::uint64_t flash = frame - frame % perFlash;
  // Counting from the next sample finds a flash that starts exactly here;
  // one that starts on the next sample is a flash too late: step back.
  while (clock_.frameAudioSample(flash, sampleRate_) > sample) {
    if (flash < perFlash) return false;
    flash -= perFlash;
  }
  return sample - clock_.frameAudioSample(flash, sampleRate_) < static_cast<std::uint64_t>(clickSamples());
}

void ProgrammeAudio::render(std::uint64_t firstSample, std::span<float> out) const {
  const auto channels = static_cast<std::size_t>(channels_);
  const std::size_t frames = out.size() / channels;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t sample = firstSample + i;
    float value = 0;
    if (isClick(sample)) {
      value = static_cast<float>((sample / 4) % 2 == 0 ? kClickAmplitude : -kClickAmplitude);
    } else {
      const auto rate = static_cast<std::uint64_t>(sampleRate_);
      const double phase =
          2 * std::numbers::pi * 1000.0 * static_cast<double>(sample % rate) / static_cast<double>(sampleRate_);
      value = static_cast<float>(kToneAmplitude * std::sin(phase));
    }
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = value;
  }
}

}  // namespace qel::publish
