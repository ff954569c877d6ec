// A self-check of the DeckLink output's software path, made on request: the
// exact audio cadence of the three fractional rates, drop-frame timecode at
// two checkpoints, the colour packers with the Rec.709 output transform, and
// the output test's dynamic surface. A plain value with named pass/fail
// checks and the numbers behind them; it never fails to be made.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::capture {

class QELGpuConverter;

struct DeckLinkOutputSoftwareQualification {
  std::map<std::string, bool> checks;
  std::map<std::string, std::vector<std::int64_t>> audioCadences;
  std::map<std::string, std::string> timecodeCheckpoints;

  // On the calling thread, with the shared converter.
  static DeckLinkOutputSoftwareQualification run();

  // True when no check failed (also when there is none).
  bool allChecksPassed() const;

  // "checks", "audioCadences" and "timecodeCheckpoints", all three required
  // on reading; a missing one or a value of another type names its key.
  platform::Json toJson() const;
  static platform::JsonResult<DeckLinkOutputSoftwareQualification> fromJson(const platform::Json& value,
                                                                            std::string_view path = {});

  friend bool operator==(const DeckLinkOutputSoftwareQualification&,
                         const DeckLinkOutputSoftwareQualification&) = default;
};

// The colour packers' check: a PQ luma ramp packed to 'v210' and '2vuy'
// with the Rec.709 transform keeps neutral chroma and a rising ramp from
// black to white, and the transform leaves an SDR picture untouched.
struct DeckLinkOutputColorTransformProbe {
  DeckLinkOutputColorTransformProbe() = delete;

  static bool verify();
  // On `converter` (none: false).
  static bool verify(QELGpuConverter* converter);
};

}  // namespace qel::capture
