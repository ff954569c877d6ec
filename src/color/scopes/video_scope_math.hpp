// The numerical core of the video scopes: PQ and HLG light, light levels
// read from a histogram of PQ codes, the check of sample levels against the
// signalled range, the RGB → XYZ matrix of a signal and the point-in-
// triangle test behind gamut coverage.
//
// The scope engine calls the histogram functions once per measured picture
// on its measurement thread, so they take borrowed spans, return plain
// values and allocate nothing. Everything here is pure and safe on any
// thread.
//
// Histograms are counts per code value: bin i counts the samples whose code
// is i.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "color/scopes/scope_point.hpp"
#include "color/scopes/video_scope_range_hint.hpp"
#include "color/scopes/video_scope_signal.hpp"

namespace qel::color {

namespace VideoScopeMath {

// SMPTE ST 2084 EOTF: cd/m² of a normalised code, the code first clamped to
// 0...1 (a NaN code counts as 0).
double pqNits(double code);

// BT.2100 HLG inverse OETF per channel, then the HLG OOTF of a 1000 cd/m²
// display (system gamma 1.2): red, green, blue in cd/m².
std::array<double, 3> hlgDisplayNits(double red, double green, double blue);

// The light of the first bin at which the running count reaches
// total × fraction, bin i read as the PQ code i / (n - 1). 0 for fewer than
// two bins or no counts; 10000 when no bin reaches the target (fraction
// above 1). Stops at that bin.
double percentileNits(std::span<const std::uint32_t> histogram, double fraction);

// The count-weighted mean light of a histogram of PQ codes; 0 for no bins
// or no counts.
double meanNits(std::span<const std::uint32_t> histogram);

// Whether the luma levels contradict the signalled range. `luma` has one
// bin per code (256 bins below 10 bits, 1024 otherwise). Fewer samples than
// `minimumSamples`, or a histogram too short to reach the white limit of
// its depth, give unknown.
VideoScopeRangeHint rangeHint(std::span<const std::uint32_t> luma, int depth, bool fullRange,
                              VideoScopeSignal::Transfer transfer, std::int64_t minimumSamples);

// The normalised primary matrix (SMPTE RP 177) taking linear RGB of these
// primaries and white to CIE XYZ, as the X, Y and Z rows. Degenerate
// primaries (a singular matrix) get unit scales.
ScopeMatrix3 rgbToXYZ(const ScopeTriangle& primaries, double whiteX, double whiteY);

// Expansion along the first row.
double determinant(const ScopeMatrix3& matrix);

// Points on an edge or a corner count as inside.
bool contains(const ScopeTriangle& triangle, double x, double y);

}  // namespace VideoScopeMath

namespace ScopePQ {

// The normalised PQ code of a light level: 0 at or below 0 cd/m², 1 at or
// above 10000 cd/m².
double encode(double nits);

}  // namespace ScopePQ

}  // namespace qel::color
