// The viewer watermark policy in the service's room information: any JSON
// text either fails with a policy error or gives a policy whose effective
// values stay in their ranges and which writes and reads back unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "core/viewer_watermark_policy.hpp"
#include "fuzz_support.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel;

namespace {

void checkPolicy(const core::ViewerWatermarkPolicy& policy) {
  const double opacity = policy.effectiveOpacity();
  fuzz::require(opacity >= 0.08 && opacity <= 0.28);
  const std::int64_t interval = policy.effectiveMovementIntervalSeconds();
  fuzz::require(interval >= 5 && interval <= 120);
  (void)policy.label(std::chrono::system_clock::time_point{});
  (void)policy.label(std::chrono::system_clock::time_point::max());
  fuzz::requireJsonRoundTrip(policy);
}

}  // namespace

QEL_FUZZ_TARGET(watermark_policy, data, size) {
  auto json = platform::parseJson(fuzz::asText(data, size));
  if (!json) return 0;

  // As the room information member, which is how the service sends it...
  auto member = core::ViewerWatermarkPolicy::fromJsonObject(&*json, core::ViewerWatermarkPolicy::disabled());
  if (member) checkPolicy(*member);

  // ...and inside a whole room information object.
  if (json->is_object()) {
    const auto it = json->find(core::ViewerWatermarkPolicy::roomInformationKey);
    const platform::Json* found = it == json->end() ? nullptr : &*it;
    auto nested = core::ViewerWatermarkPolicy::fromJsonObject(found, core::ViewerWatermarkPolicy::disabled());
    if (nested) checkPolicy(*nested);
  }
  return 0;
}
