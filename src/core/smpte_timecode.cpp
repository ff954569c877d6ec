#include "core/smpte_timecode.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qel::core {

namespace {

constexpr std::uint64_t secondsPerDay = 86'400;

// Drop-frame counting skips frame numbers 0 to n − 1 at the start of every
// minute not divisible by ten, where n is 2 at 29.97 and 4 at 59.94: about
// the 0.1 % by which those rates run slow, so the labels keep to the clock.
// Zero where drop-frame counting does not apply.
std::uint64_t droppedPerMinute(VideoFrameRate rate, bool isDropFrame) {
  if (!isDropFrame || !isDropFrameCapable(rate)) return 0;
  return rawValue(rate) / 15;
}

// Ten minutes of counted frames: the first minute keeps every number, the
// nine after it each lose the dropped ones (17982 at 29.97, 35964 at 59.94).
std::uint64_t framesPerTenMinutes(VideoFrameRate rate, bool isDropFrame) {
  return 600 * std::uint64_t{rawValue(rate)} - 9 * droppedPerMinute(rate, isDropFrame);
}

std::uint64_t framesPerDay(VideoFrameRate rate, bool isDropFrame) {
  return 6 * 24 * framesPerTenMinutes(rate, isDropFrame);
}

// The plain label number of a count within one day: the count plus every
// frame number skipped before it. The inverse of totalFrames() for the
// labels drop-frame counting names.
std::uint64_t labelNumber(std::uint64_t count, VideoFrameRate rate, bool isDropFrame) {
  const std::uint64_t dropped = droppedPerMinute(rate, isDropFrame);
  if (dropped == 0) return count;
  const std::uint64_t perTenMinutes = framesPerTenMinutes(rate, isDropFrame);
  const std::uint64_t perDropMinute = 60 * std::uint64_t{rawValue(rate)} - dropped;
  const std::uint64_t tenMinuteBlocks = count / perTenMinutes;
  const std::uint64_t withinBlock = count % perTenMinutes;
  std::uint64_t skipped = 9 * dropped * tenMinuteBlocks;
  // The first minute of a block keeps all its numbers; each later minute
  // begins at number `dropped`, so shifting by it lines the minutes up.
  if (withinBlock >= dropped) skipped += dropped * ((withinBlock - dropped) / perDropMinute);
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

SMPTETimecode SMPTETimecode::fromTotalFrames(std::uint64_t totalFrames, VideoFrameRate frameRate, bool isDropFrame) {
  const std::uint64_t rate = rawValue(frameRate);
  const std::uint64_t perMinute = 60 * rate;
  const std::uint64_t perHour = 3600 * rate;
  // Within one day the label number is below 24 hours of plain numbers, so
  // every quotient below is bounded (< 24, < 60, < 60, < rate) and the
  // narrowing is exact.
  const std::uint64_t number = labelNumber(totalFrames % framesPerDay(frameRate, isDropFrame), frameRate, isDropFrame);
  return SMPTETimecode(static_cast<std::uint8_t>(number / perHour),
                       static_cast<std::uint8_t>((number % perHour) / perMinute),
                       static_cast<std::uint8_t>((number % perMinute) / rate), static_cast<std::uint8_t>(number % rate),
                       frameRate, isDropFrame);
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
  // Never more than the count: each elapsed minute holds 60 × rate numbers
  // and drops at most 4. A skipped label gets the same formula, so it shares
  // its count with one of the last labels of the minute before (00:01:00;00
  // at 29.97 counts 1798, as 00:00:59;28 does).
  const std::uint64_t elapsedMinutes = 60ULL * hours + minutes;
  return count - droppedPerMinute(frameRate, isDropFrame) * (elapsedMinutes - elapsedMinutes / 10);
}

SMPTETimecode SMPTETimecode::adding(std::uint64_t count) const {
  // Summing the two counts modulo one day gives the same label as the plain
  // sum would (labels wrap at 24 hours) and cannot overflow.
  const std::uint64_t day = framesPerDay(frameRate, isDropFrame);
  const std::uint64_t sum = (totalFrames() % day + count % day) % day;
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
