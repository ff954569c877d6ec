/*
 * Turns measured numbers into padded text and the stream's free-form colour names into labels,
 * luma weights and gamut guides. Names are lower-cased once, then tested for substrings, so the
 * order of the tests is part of the result. The two summaries are built from scopePercentText and
 * therefore carry its padding and its treatment of tiny shares.
 */
#include "app/scopes/scope_signal_texts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::app {

namespace {

std::string lowerCased(std::string_view text) {
  std::string lower(text);
  // Only the letters A to Z change; the bytes of multi-byte UTF-8 characters pass through, and no
  // locale is consulted.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// `value <= 0` rather than max(): -0 would otherwise print as "-0.0", while a
// NaN from the engine stays visible. Alignment is spelled out: this fmt
// would put a NaN at the left of its column.
double notBelowZero(double value) { return value <= 0 ? 0.0 : value; }

}  // namespace

std::string scopePercentText(double fraction) {
  const double percent = 100 * notBelowZero(fraction);
  // Without this a small share would look like none: 0.0004 is 0.04 %, which would round to 0.0.
  // An exact 0 still prints as "  0.0%", and a NaN fails both tests and reaches the format call.
  if (percent > 0 && percent < 0.1) return " <0.1%";
  return fmt::format("{:>5.1f}%", percent);
}

std::string scopeNitsText(double nits) { return fmt::format("{:>7.1f} nits", notBelowZero(nits)); }

std::string scopeLumaCodeText(long code) { return fmt::format("{:>4d}", code); }

std::string scopeMatrixLabel(std::string_view matrix) {
  const std::string lower = lowerCased(matrix);
  if (contains(lower, "2020")) {
    // "ncl" contains "cl": the constant-luminance test must come second.
    if (contains(lower, "ncl")) return "BT.2020";
    // Here "ncl" is ruled out, so "cl" can only mean constant luminance; a 2020 name with neither
    // gets the plain label.
    return contains(lower, "cl") ? "BT.2020 CL" : "BT.2020";
  }
  if (contains(lower, "601") || contains(lower, "170m")) return "BT.601";
  if (contains(lower, "709")) return "BT.709";
  return std::string(matrix);
}

std::string scopePrimariesLabel(std::optional<std::string_view> primaries) {
  if (!primaries) return "Primaries \u2014";
  const std::string lower = lowerCased(*primaries);
  if (contains(lower, "2020")) return "Rec.2020";
  // Must come before the "p3" test: "DCI-P3" contains both parts and would otherwise be labelled
  // Display P3.
  if (contains(lower, "dci")) return "DCI-P3";
  if (contains(lower, "p3")) return "Display P3";
  if (contains(lower, "709")) return "Rec.709";
  return std::string(*primaries);
}

// Only the red and blue weights are given; green is the remainder to 1, for BT.709 1 - 0.2126 -
// 0.0722 = 0.7152.
ScopeLumaWeights scopeLumaWeights(std::optional<std::string_view> matrix) {
  const std::string lower = lowerCased(matrix.value_or(""));
  if (contains(lower, "2020")) return {0.2627, 0.0593};
  if (contains(lower, "601") || contains(lower, "170m")) return {0.299, 0.114};
  return {0.2126, 0.0722};
}

std::optional<color::VideoScopeGamut> scopeGamutGuide(std::optional<std::string_view> primaries) {
  if (!primaries) return std::nullopt;
  const std::string lower = lowerCased(*primaries);
  if (contains(lower, "2020")) return color::VideoScopeGamut::rec2020;
  if (contains(lower, "p3")) return color::VideoScopeGamut::p3;
  if (contains(lower, "709")) return color::VideoScopeGamut::rec709;
  // An unrecognised name gives no guide, whereas scopePrimariesLabel shows such a name as it
  // stands.
  return std::nullopt;
}

std::string scopeLumaSummary(const color::VideoScopeReadout& readout, bool fullRange) {
  std::string text = fmt::format("Luma {}\u2013{}", readout.minLumaCode, readout.maxLumaCode);
  if (fullRange) return text;
  return text + " \u00b7 " + scopePercentText(readout.belowLegalFraction) + " below, " +
         scopePercentText(readout.aboveLegalFraction) + " above legal";
}

std::optional<std::string> scopeGamutSummary(const color::VideoScopeReadout& readout) {
  std::optional<std::string> summary;
  // The separator is written only once a share is already there, so a lone P3 share has no leading
  // dot. Presence decides, not size: a measured 0 is still listed.
  const auto add = [&summary](const std::optional<double>& fraction, std::string_view name) {
    if (!fraction) return;
    summary = (summary ? *summary + " \u00b7 " : std::string()) + scopePercentText(*fraction) + " outside " +
              std::string(name);
  };
  add(readout.outside709Fraction, "Rec.709");
  add(readout.outsideP3Fraction, "P3");
  return summary;
}

}  // namespace qel::app
