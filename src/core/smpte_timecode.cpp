#include "core/smpte_timecode.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qel::core {

namespace {

constexpr std::uint64_t secondsPerDay = 86'400;

// fps30 drop-frame: frame numbers 0 and 1 are skipped at the start of every
// minute not divisible by ten, so ten minutes hold 17982 frames, a minute
// after the first of ten 1798, and a day 24 × 6 × 17982.
constexpr std::uint64_t dropFramesPerTenMinutes = 17'982;
constexpr std::uint64_t dropFramesPerMinute = 1'798;
constexpr std::uint64_t dropFramesPerDay = 144 * dropFramesPerTenMinutes;

std::uint64_t framesPerDay(VideoFrameRate rate, bool isDropFrame) {
  if (isDropFrame && rate == VideoFrameRate::fps30) return dropFramesPerDay;
  return secondsPerDay * rawValue(rate);
}

// The plain label number of a drop-frame count within one day: add back the
// frame numbers skipped before it. The inverse of totalFrames() at fps30.
std::uint64_t dropFrameLabelNumber(std::uint64_t count) {
  const std::uint64_t tenMinuteBlocks = count / dropFramesPerTenMinutes;
  const std::uint64_t withinBlock = count % dropFramesPerTenMinutes;
  std::uint64_t skipped = 18 * tenMinuteBlocks;
  // The first minute of a block keeps all 1800 numbers; each later minute
  // begins at number 2.
  if (withinBlock >= 2) skipped += 2 * ((withinBlock - 2) / dropFramesPerMinute);
  return count + skipped;
}

}  // namespace

std::optional<VideoFrameRate> videoFrameRateFromRaw(std::uint8_t raw) {
  for (VideoFrameRate rate : allVideoFrameRates) {
    if (rawValue(rate) == raw) return rate;
  }
  return std::nullopt;
}

std::string_view caseName(VideoFrameRate rate) {
  switch (rate) {
    case VideoFrameRate::fps24: return "fps24";
    case VideoFrameRate::fps25: return "fps25";
    case VideoFrameRate::fps30: return "fps30";
    case VideoFrameRate::fps50: return "fps50";
    case VideoFrameRate::fps60: return "fps60";
  }
  return {};
}

std::string TimecodeError::description() const {
  switch (kind) {
    case Kind::invalidFormat: return "Invalid timecode format: " + text;
    case Kind::unsupportedFrameRate: return "Unsupported frame rate: " + std::string(caseName(frameRate));
    case Kind::outOfRange: return "Timecode out of range: " + text;
  }
  return {};
}

SMPTETimecode::SMPTETimecode(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                             VideoFrameRate frameRate, bool isDropFrame)
    : hours(std::min<std::uint8_t>(hours, 23)),
      minutes(std::min<std::uint8_t>(minutes, 59)),
      seconds(std::min<std::uint8_t>(seconds, 59)),
      frames(std::min<std::uint8_t>(frames, rawValue(frameRate) - 1)),
      frameRate(frameRate),
      isDropFrame(isDropFrame) {}

SMPTETimecode SMPTETimecode::fromTotalFrames(std::uint64_t totalFrames, VideoFrameRate frameRate,
                                             bool isDropFrame) {
  const std::uint64_t rate = rawValue(frameRate);
  const std::uint64_t perMinute = 60 * rate;
  const std::uint64_t perHour = 3600 * rate;
  // Every quotient below is bounded (< 24, < 60, < 60, < rate), so the
  // narrowing is exact.
  return SMPTETimecode(static_cast<std::uint8_t>((totalFrames / perHour) % 24),
                       static_cast<std::uint8_t>((totalFrames % perHour) / perMinute),
                       static_cast<std::uint8_t>((totalFrames % perMinute) / rate),
                       static_cast<std::uint8_t>(totalFrames % rate), frameRate, isDropFrame);
}

SMPTETimecode SMPTETimecode::fromTime(const platform::MediaTime& time, VideoFrameRate frameRate, bool isDropFrame) {
  const SMPTETimecode midnight(0, 0, 0, 0, frameRate, isDropFrame);
  if (!time.isNumeric() || time.timescale <= 0 || time.value < 0) return midnight;

  // Reduce to the time of day in exact integer ticks before going to double,
  // so a huge time neither loses the seconds to rounding nor overflows a
  // conversion. Within the first day this is the time itself.
  const std::int64_t ticksPerDay = static_cast<std::int64_t>(secondsPerDay) * time.timescale;
  const double t = static_cast<double>(time.value % ticksPerDay) / time.timescale;

  const auto wholeSeconds = static_cast<std::uint64_t>(t);  // 0 ≤ t < 86400
  const double fps = framesPerSecond(frameRate);
  const double frame = std::floor(std::fmod(t * fps, fps));  // in [0, fps)
  const auto frameNumber = static_cast<std::uint8_t>(std::clamp(frame, 0.0, 255.0));
  return SMPTETimecode(static_cast<std::uint8_t>((wholeSeconds / 3600) % 24),
                       static_cast<std::uint8_t>((wholeSeconds % 3600) / 60),
                       static_cast<std::uint8_t>(wholeSeconds % 60), frameNumber, frameRate, isDropFrame);
}

bool SMPTETimecode::isValid() const {
  return hours < 24 && minutes < 60 && seconds < 60 && frames < rawValue(frameRate);
}

std::uint64_t SMPTETimecode::totalFrames() const {
  const std::uint64_t rate = rawValue(frameRate);
  const std::uint64_t elapsedSeconds = 3600ULL * hours + 60ULL * minutes + seconds;
  const std::uint64_t count = rate * elapsedSeconds + frames;
  if (!isDropFrame || frameRate != VideoFrameRate::fps30) return count;
  // Never more than the count: each elapsed minute holds 1800 frames and
  // drops at most 2.
  const std::uint64_t elapsedMinutes = 60ULL * hours + minutes;
  return count - 2 * (elapsedMinutes - elapsedMinutes / 10);
}

SMPTETimecode SMPTETimecode::adding(std::uint64_t count) const {
  // Summing the two counts modulo one day gives the same label as the plain
  // sum would (labels wrap at 24 hours) and cannot overflow.
  const std::uint64_t day = framesPerDay(frameRate, isDropFrame);
  const std::uint64_t sum = (totalFrames() % day + count % day) % day;
  if (isDropFrame && frameRate == VideoFrameRate::fps30) {
    // Plain counting would name skipped labels such as 00:01:00;00.
    return fromTotalFrames(dropFrameLabelNumber(sum), frameRate, isDropFrame);
  }
  return fromTotalFrames(sum, frameRate, isDropFrame);
}

std::string SMPTETimecode::description() const {
  return fmt::format("{:02d}:{:02d}:{:02d}{}{:02d}", unsigned{hours}, unsigned{minutes}, unsigned{seconds},
                     isDropFrame ? ';' : ':', unsigned{frames});
}

}  // namespace qel::core

std::size_t std::hash<qel::core::SMPTETimecode>::operator()(const qel::core::SMPTETimecode& timecode) const noexcept {
  // All six fields fit in 48 bits, so packing them loses nothing.
  const std::uint64_t packed = std::uint64_t{timecode.hours} | std::uint64_t{timecode.minutes} << 8 |
                               std::uint64_t{timecode.seconds} << 16 | std::uint64_t{timecode.frames} << 24 |
                               std::uint64_t{qel::core::rawValue(timecode.frameRate)} << 32 |
                               std::uint64_t{timecode.isDropFrame} << 40;
  return std::hash<std::uint64_t>{}(packed);
}
