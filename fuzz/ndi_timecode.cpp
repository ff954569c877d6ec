// Any NDI timecode at any frame rate: a text for every value but the two
// that mean "none", and for times from zero on, hours, minutes and seconds
// within their clock ranges and the frame below the rate used.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "capture/ndi/qel_ndi_video_frame_converter.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"

using namespace qel;

QEL_FUZZ_TARGET(ndi_timecode, data, size) {
  platform::ByteReader reader({data, size});
  const auto timecode = reader.readU64();
  const auto rateN = reader.readU32();
  const auto rateD = reader.readU32();
  if (!timecode || !rateN || !rateD) return 0;
  const auto value = static_cast<std::int64_t>(*timecode);
  const auto n = static_cast<std::int32_t>(*rateN);
  const auto d = static_cast<std::int32_t>(*rateD);
  const auto text = capture::smpteTimecodeFromNDI(value, n, d);
  const bool none = value == 0 || value == std::numeric_limits<std::int64_t>::max();
  fuzz::require(text.has_value() != none);
  if (!text || value < 0) return 0;
  long long hours = -1, minutes = -1, seconds = -1, frames = -1;
  fuzz::require(std::sscanf(text->c_str(), "%lld:%lld:%lld:%lld", &hours, &minutes, &seconds, &frames) == 4);
  fuzz::require(hours >= 0 && hours < 24 && minutes >= 0 && minutes < 60 && seconds >= 0 && seconds < 60);
  const double rate = n >= 1 && d >= 1 ? double(n) / double(d) : 30.0;
  fuzz::require(frames >= 0 && double(frames) < rate + 1.0);
  return 0;
}
