// H.264 sequence parameter sets: the format reader, the platform-style
// description (size and VUI colour) and the low-latency rewrite over any
// unit end cleanly. A rewrite that succeeds keeps the SPS's format and
// rewrites again to itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_target.hpp"
#include "codecs/h264_low_latency_sps.hpp"
#include "codecs/parameter_set_format_description.hpp"
#include "codecs/video_format_sps.hpp"
#include "fuzz_support.hpp"

using namespace qel;

QEL_FUZZ_TARGET(h264_sps, bytes, size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  const auto format = codecs::VideoFormatSPS::parse(unit, "h264");
  (void)codecs::VideoFormatSPS::parse(unit, "hevc");

  const std::vector<std::uint8_t> pps{0x68, 0xCE, 0x38, 0x80};
  const std::span<const std::uint8_t> sets[] = {unit, pps};
  (void)codecs::videoFormatDescriptionFromH264ParameterSets(sets, 4);

  if (const auto rewritten = codecs::H264LowLatencySPS::rewrite(unit)) {
    fuzz::require(codecs::VideoFormatSPS::parse(*rewritten, "h264") == format);
    fuzz::require(codecs::H264LowLatencySPS::rewrite(*rewritten) == rewritten);
  }
  return 0;
}
