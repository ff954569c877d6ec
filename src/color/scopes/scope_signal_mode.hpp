// What the player states beside the scopes, without guessing: what the
// stream signalled about its colour, what the scopes actually sample, and
// any disagreement between the signalled range and the range the decoded
// pixel format implies. The statement is a set of fixed texts
// (ScopeHonesty); the mode also carries the signal's own scope axis.
//
// The view model rebuilds the mode with statusLines whenever a signalled
// fact, the sample kind or the format range changes, and publishes it to
// the scopes panel. Plain values, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "color/color_configuration.hpp"
#include "color/scopes/scope_axis.hpp"
#include "color/scopes/scope_sample.hpp"
#include "color/scopes/scope_transfer_tag.hpp"
#include "core/codec_vocabulary.hpp"

namespace qel::color {

// The signalled colour facts in scope terms.
struct ScopeMeasurementFields {
  ScopeTransferTag transfer = ScopeTransferTag::gamma24;
  core::SignalRange range = core::SignalRange::video;
  std::string primaries;  // ScopeLabels::primariesName
  std::string matrix;     // ScopeLabels::matrixName

  static ScopeMeasurementFields fromConfiguration(const ColorConfiguration& configuration);

  friend bool operator==(const ScopeMeasurementFields&, const ScopeMeasurementFields&) = default;
};

// The statement as texts; `line` joins the eight parts with " · ".
struct ScopeHonesty {
  std::string transfer;
  std::string range;
  std::string matrix;
  std::string primaries;
  std::string signalledDepth;
  std::string sampledDepth;
  std::string maxCLL;
  std::string maxFALL;
  std::string line;
  friend bool operator==(const ScopeHonesty&, const ScopeHonesty&) = default;
};

struct ScopeSignalMode {
  std::optional<ScopeTransferTag> transfer;        // signalled transfer
  std::optional<core::SignalRange> measuredRange;  // the range the scopes measure with
  std::optional<core::SignalRange> formatRange;    // implied by the decoded pixel format
  bool rangeDisagreement = false;                  // signalled and format range known and different
  std::optional<std::string> primaries;            // signalled primaries name
  std::optional<std::string> matrix;               // signalled matrix name
  std::optional<int> signalledBitDepth;
  ScopeSample sample = ScopeSample::unavailable();  // what the scopes sample
  std::optional<std::uint16_t> signalledMaxCLL;     // cd/m²
  std::optional<std::uint16_t> signalledMaxFALL;    // cd/m²
  ScopeAxis axis;                                   // the signal's own axis
  ScopeHonesty honesty;

  // Builds the mode. The scopes measure with `measurementRange` when given,
  // else with the signalled range; the range text still states the
  // signalled range first when it disagrees with the format.
  static ScopeSignalMode statusLines(std::optional<ScopeTransferTag> transfer,
                                     std::optional<core::SignalRange> signalledRange,
                                     std::optional<std::string> primaries, std::optional<std::string> matrix,
                                     std::optional<int> signalledBitDepth, std::optional<std::uint16_t> signalledMaxCLL,
                                     std::optional<std::uint16_t> signalledMaxFALL, ScopeSample sample,
                                     std::optional<core::SignalRange> formatRange,
                                     std::optional<core::SignalRange> measurementRange = std::nullopt);

  // The mode rebuilt around new signalled colour facts, measuring with
  // their range; bit depth, light levels, sample and format range kept.
  ScopeSignalMode applying(const ScopeMeasurementFields& fields) const;

  bool hasCodedLuma() const { return sample.isCodedLuma(); }

  friend bool operator==(const ScopeSignalMode&, const ScopeSignalMode&) = default;
};

// The range the view model measures a picture with: an RGB picture is
// measured with its format's range, or full (the user's input-range
// override does not apply to RGB); any other picture with the override when
// the user set one, else its format's range, else none.
std::optional<core::SignalRange> scopeMeasurementRange(const ScopeSample& sample,
                                                       std::optional<core::SignalRange> formatRange,
                                                       std::optional<core::SignalRange> inputRangeOverride);

}  // namespace qel::color
