// The media policy the service hands over with a room, and the colour
// contract object that travels beside it: any JSON text reads or fails
// cleanly, an accepted value writes and reads back unchanged, and the
// policy's arithmetic (ceilings, height cap) is safe on whatever numbers the
// service sent. The packed contract is fuzzed from the input's first bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "fuzz_target.hpp"
#include "core/codec_vocabulary.hpp"
#include "core/media_policy.hpp"
#include "fuzz_support.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel;

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

void checkPolicy(const core::MediaPolicy& policy) {
  fuzz::requireJsonRoundTrip(policy);
  (void)policy.matchesStandard();
  using Transport = core::MediaPolicy::Transport;
  for (std::optional<Transport> transport :
       {std::optional<Transport>(), std::optional(Transport::quicP2P), std::optional(Transport::quicRelay)}) {
    for (bool fanout : {false, true}) fuzz::requireJsonRoundTrip(policy.applying(transport, fanout));
  }
  const std::int64_t sizes[][2] = {{1920, 1080},   {1, 1},         {0, 0},
                                   {-1, -1},       {3, 5},         {kInt64Max, kInt64Max},
                                   {kInt64Max, 1}, {1, kInt64Max}, {kInt64Min, kInt64Max},
                                   {7680, 4320}};
  for (const auto& size : sizes) {
    const auto constrained = policy.constrainedDimensions(size[0], size[1]);
    // The cap never enlarges a picture.
    if (policy.maxHeight && *policy.maxHeight >= 1 && *policy.maxHeight < size[1] && size[0] >= 1) {
      fuzz::require(constrained.height <= size[1] && constrained.width <= std::max<std::int64_t>(size[0], 2));
    }
  }
}

}  // namespace

QEL_FUZZ_TARGET(media_policy, data, size) {
  if (size >= 4) {
    std::uint32_t packed = 0;
    std::memcpy(&packed, data, sizeof packed);
    if (auto contract = core::VideoColorContract::fromPacked(packed)) {
      fuzz::require(contract->packed() == packed);
    }
  }

  auto json = platform::parseJson(fuzz::asText(data, size));
  if (!json) return 0;
  if (auto policy = core::MediaPolicy::fromJson(*json)) checkPolicy(*policy);
  if (auto contract = core::VideoColorContract::fromJson(*json)) {
    fuzz::requireJsonRoundTrip(*contract);
    auto unpacked = core::VideoColorContract::fromPacked(contract->packed());
    fuzz::require(unpacked.has_value() && *unpacked == *contract);
  }
  return 0;
}
