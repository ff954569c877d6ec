// SMPTE time-of-day labels (hours, minutes, seconds, frames) at five nominal
// frame rates, with the drop-frame flag of SMPTE ST 12-1: conversion between
// labels, frame counts and media times, ordering by frame count and the
// conventional label text.
//
// Labels live within one day: every conversion to a label wraps at 24 hours.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/media/media_time.hpp"

namespace qel::core {

// Nominal frame rates; the raw value is the number of frame labels per second.
enum class VideoFrameRate : std::uint8_t { fps24 = 24, fps25 = 25, fps30 = 30, fps50 = 50, fps60 = 60 };

inline constexpr std::array<VideoFrameRate, 5> allVideoFrameRates{
    VideoFrameRate::fps24, VideoFrameRate::fps25, VideoFrameRate::fps30, VideoFrameRate::fps50, VideoFrameRate::fps60};

std::optional<VideoFrameRate> videoFrameRateFromRaw(std::uint8_t raw);
constexpr std::uint8_t rawValue(VideoFrameRate rate) { return std::to_underlying(rate); }

// The actual rate: 29.97 and 59.94 for the two NTSC-family rates.
constexpr double framesPerSecond(VideoFrameRate rate) {
  switch (rate) {
    case VideoFrameRate::fps30: return 29.97;
    case VideoFrameRate::fps60: return 59.94;
    default: return static_cast<double>(rawValue(rate));
  }
}

constexpr bool isDropFrameCapable(VideoFrameRate rate) {
  return rate == VideoFrameRate::fps30 || rate == VideoFrameRate::fps60;
}

// "fps24" ... "fps60", as error texts name a rate.
std::string_view caseName(VideoFrameRate rate);

struct TimecodeError {
  enum class Kind : std::uint8_t { invalidFormat, unsupportedFrameRate, outOfRange };

  Kind kind = Kind::invalidFormat;
  std::string text;                                  // invalidFormat and outOfRange
  VideoFrameRate frameRate = VideoFrameRate::fps30;  // unsupportedFrameRate

  static TimecodeError invalidFormat(std::string text) { return {Kind::invalidFormat, std::move(text), {}}; }
  static TimecodeError unsupportedFrameRate(VideoFrameRate rate) { return {Kind::unsupportedFrameRate, {}, rate}; }
  static TimecodeError outOfRange(std::string text) { return {Kind::outOfRange, std::move(text), {}}; }

  std::string description() const;

  friend bool operator==(const TimecodeError&, const TimecodeError&) = default;
};

enum class TimecodeDisplayFormat : std::uint8_t { standard, semicolon, totalFrames, timeOnly, withFrameRate };

struct SMPTETimecode {
  std::uint8_t hours;
  std::uint8_t minutes;
  std::uint8_t seconds;
  std::uint8_t frames;
  VideoFrameRate frameRate;
  bool isDropFrame;

  // Clamps hours to 23, minutes and seconds to 59 and frames to the rate's
  // highest frame number; nothing is rejected. A drop-frame label that the
  // count skips (such as 00:01:00;00 at fps30) is kept as given.
  SMPTETimecode(std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                VideoFrameRate frameRate, bool isDropFrame);

  // The label of a frame count; counts wrap at one day (24 hours of labels),
  // so a whole day's count gives midnight. At fps30 and fps60 with the
  // drop flag the count is labelled the drop-frame way, skipping the frame
  // numbers drop-frame counting drops (0-1 at fps30, 0-3 at fps60, at the
  // start of every minute not divisible by ten); at the other rates the flag
  // only changes the separator. The inverse of totalFrames() for every valid
  // label that is not skipped.
  static SMPTETimecode fromTotalFrames(std::uint64_t totalFrames, VideoFrameRate frameRate, bool isDropFrame);

  // The label of a media time: whole seconds of the time of day, and the
  // frame from the fraction of a second at the rate's actual frame rate.
  // Times past a day wrap at 24 hours; a time that is not numeric or is
  // negative gives 00:00:00:00.
  static SMPTETimecode fromTime(const platform::MediaTime& time, VideoFrameRate frameRate, bool isDropFrame);

  // Every field within its range; a skipped drop-frame label counts as valid.
  bool isValid() const;

  // The frame count of the label. At fps30 and fps60 with the drop flag,
  // the frame numbers skipped at the start of each minute not divisible by
  // ten are not counted. A skipped label gets the same arithmetic (count
  // minus the numbers dropped before its minute), so it shares the count of
  // a label late in the minute before: 00:01:00;00 at fps30 counts 1798,
  // like 00:00:59;28.
  std::uint64_t totalFrames() const;

  // The label `count` frames later, wrapping at 24 hours (so no sum can
  // overflow), labelled like fromTotalFrames: with the drop flag at fps30 or
  // fps60 it never names a skipped label.
  SMPTETimecode adding(std::uint64_t count) const;

  // "HH:MM:SS:FF", with ";" before the frames when the drop flag is set.
  std::string description() const;

  // Equality compares every field; ordering compares frame counts only, so
  // two labels with equal counts but different flags are ordered equal yet
  // are not equal.
  friend bool operator==(const SMPTETimecode&, const SMPTETimecode&) = default;
  friend std::weak_ordering operator<=>(const SMPTETimecode& a, const SMPTETimecode& b) {
    return a.totalFrames() <=> b.totalFrames();
  }
};

}  // namespace qel::core

template <>
struct std::hash<qel::core::SMPTETimecode> {
  std::size_t operator()(const qel::core::SMPTETimecode& timecode) const noexcept;
};
