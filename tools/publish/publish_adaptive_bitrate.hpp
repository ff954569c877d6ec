// Adaptive bitrate as qel_publish runs it: on for a live source, starting
// at the asked bitrate, which is also its ceiling, and never below 500 kb/s;
// --no-abr turns it off. The development programme never adapts: every
// picture of it is a measurement, and a viewer's reports must not move the
// bitrate its tests read.
//
//   if (auto problem = adaptiveBitrateProblem(options, true)) { ... exit 2 ... }
//   roadOptions.adaptiveBitrate = adaptiveBitrateFor(options, true);
//
// Thread note: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "publish_options.hpp"
#include "services/streamer/sending_road.hpp"

namespace qel::publish {

inline constexpr std::int64_t kAdaptiveBitrateFloorBps = 500'000;

// The road's bounds for a source (`live`: anything but the programme);
// none when it does not adapt.
std::optional<services::streamer::SendingRoadAdaptiveBitrate> adaptiveBitrateFor(const PublishOptions& options,
                                                                                 bool live);

// An asked bitrate below the floor while the source adapts (one line).
std::optional<std::string> adaptiveBitrateProblem(const PublishOptions& options, bool live);

}  // namespace qel::publish
