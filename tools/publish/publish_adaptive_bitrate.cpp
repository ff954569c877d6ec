/*
 * Derives a live source's bit rate bounds from the asked rate, and refuses an asked rate that
 * would put the ceiling under the floor.
 */
#include "publish_adaptive_bitrate.hpp"

#include <fmt/format.h>

namespace qel::publish {

std::optional<services::streamer::SendingRoadAdaptiveBitrate> adaptiveBitrateFor(const PublishOptions& options,
                                                                                 bool live) {
  if (!live || !options.adaptiveBitrate) return std::nullopt;
  const std::int64_t asked = options.effectiveBitrate();
  return services::streamer::SendingRoadAdaptiveBitrate{
      .initialBps = asked, .floorBps = kAdaptiveBitrateFloorBps, .ceilingBps = asked};
}

std::optional<std::string> adaptiveBitrateProblem(const PublishOptions& options, bool live) {
  if (!adaptiveBitrateFor(options, live)) return std::nullopt;
  const std::int64_t asked = options.effectiveBitrate();
  // Only a rate given by hand can fail here, since effectiveBitrate() picks at least 1'000'000 by
  // itself; exactly 500'000 passes, with floor and ceiling equal.
  if (asked >= kAdaptiveBitrateFloorBps) return std::nullopt;
  return fmt::format("bit rate {} is below adaptive bitrate's floor of {} (--no-abr to send it as asked)", asked,
                     kAdaptiveBitrateFloorBps);
}

}  // namespace qel::publish
