// "avcC" and "hvcC" configuration records as a format description holds
// them: reading the parameter sets back never reads past the record, and
// every set lies inside it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/media/video_format_description.hpp"

using namespace qel;

QEL_FUZZ_TARGET(configuration_record, bytes, size) {
  const std::span<const std::uint8_t> record(bytes, size);
  for (const auto parse : {platform::parseAVCConfigurationRecord, platform::parseHEVCConfigurationRecord}) {
    if (const auto sets = parse(record)) {
      for (const auto set : sets->parameterSets) {
        fuzz::require(!set.empty() && set.data() >= bytes && set.data() + set.size() <= bytes + size);
      }
      fuzz::require(sets->nalUnitHeaderLength >= 1 && sets->nalUnitHeaderLength <= 4);
    }
  }
  return 0;
}
