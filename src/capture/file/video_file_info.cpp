#include "capture/file/video_file_info.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qel::capture {

double VideoFileInfo::durationSeconds() const {
  const double seconds = duration.seconds();
  return std::isfinite(seconds) ? seconds : 0.0;
}

std::string VideoFileInfo::durationText() const {
  const double seconds = durationSeconds();
  // A negative or absurd duration from a damaged file reads as zero rather
  // than overflowing the conversion.
  const auto total = (seconds > 0 && seconds < 1e15) ? static_cast<std::int64_t>(seconds) : std::int64_t{0};
  const std::int64_t hours = total / 3600;
  const std::int64_t minutes = (total % 3600) / 60;
  const std::int64_t rest = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, rest);
  return fmt::format("{}:{:02}", minutes, rest);
}

}  // namespace qel::capture
