// Any bytes as JSON for a timecode value and a timecode embedding mode: the
// readers never crash, a value they accept writes and reads back unchanged,
// and the accepted timecode's frame count maps back into one day without
// reaching undefined behaviour.
#include <cstddef>
#include <cstdint>

#include "capture/decklink/decklink_embedded_timecode_mode.hpp"
#include "capture/decklink/decklink_timecode_components.hpp"
#include "capture/decklink/decklink_timecode_math.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/wire_enum_json.hpp"

using namespace qel;

QEL_FUZZ_TARGET(decklink_timecode_json, data, size) {
  auto json = platform::parseJson(fuzz::asText(data, size));
  if (!json) return 0;

  if (auto mode = platform::readWireEnum<capture::DeckLinkEmbeddedTimecodeMode>(*json)) {
    fuzz::require(platform::readWireEnum<capture::DeckLinkEmbeddedTimecodeMode>(
                      fuzz::throughText(platform::toJson(*mode))) == *mode);
  }

  auto components = capture::DeckLinkTimecodeComponents::fromJson(*json);
  if (!components) return 0;
  fuzz::requireJsonRoundTrip(*components);
  for (const auto [n, d] : {std::pair<std::int64_t, std::int64_t>{30000, 1001}, {60000, 1001}, {25, 1}}) {
    const std::int64_t frame = capture::DeckLinkTimecodeMath::frameNumber(*components, n, d);
    fuzz::require(frame >= 0);
    const auto again = capture::DeckLinkTimecodeMath::components(frame, n, d, components->dropFrame);
    fuzz::require(again.hours >= 0 && again.hours < 24 && again.minutes >= 0 && again.minutes < 60 &&
                  again.seconds >= 0 && again.seconds < 60 && again.frames >= 0);
  }
  return 0;
}
