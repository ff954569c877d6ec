// The colour facts that arrive from outside: the two HDR payloads of pixel
// buffers and format descriptions, and the colour configuration of the
// colour side channel. The first byte picks the reader ('0' mastering
// display, '1' content light level, anything else colour configuration
// JSON); the rest is its input. A payload that parses encodes back to the
// very same bytes; a configuration that reads writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_target.hpp"
#include "color/color_configuration.hpp"
#include "color/core_video_color_metadata.hpp"
#include "fuzz_support.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel;

QEL_FUZZ_TARGET(color_payloads, data, size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0]) {
    case '0':
      if (auto info = color::MasteringDisplayInfo::fromData(input)) {
        const auto bytes = info->encodedData();
        fuzz::require(std::span<const std::uint8_t>(bytes).size() == input.size() &&
                      std::equal(bytes.begin(), bytes.end(), input.begin()));
        fuzz::require(info->validated().has_value());
      }
      break;
    case '1':
      if (auto info = color::ContentLightLevelInfo::fromData(input)) {
        const auto bytes = info->encodedData();
        fuzz::require(bytes.size() == input.size() && std::equal(bytes.begin(), bytes.end(), input.begin()));
      }
      break;
    default:
      if (auto json = platform::parseJson(input)) {
        if (auto configuration = color::ColorConfiguration::fromJson(*json)) {
          fuzz::requireJsonRoundTrip(*configuration);
        }
      }
      break;
  }
  return 0;
}
