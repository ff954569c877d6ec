// The signal a scope measurement interprets: code depth and range, luma
// weights, transfer and chromaticities. The renderer builds one from the
// colour description of each YCbCr picture it samples (RGB pictures have
// none) and the scope engine measures against it.
#pragma once

#include <cstdint>
#include <optional>

#include "color/color_configuration.hpp"
#include "color/scopes/scope_point.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "core/codec_vocabulary.hpp"

namespace qel::color {

struct VideoScopeSignal {
  // How code values relate to light: a power law with its exponent, PQ or
  // HLG. The exponent only matters for gamma; it plays no part in
  // comparing PQ or HLG transfers.
  struct Transfer {
    enum class Kind : std::uint8_t { gamma, pq, hlg };
    Kind kind = Kind::gamma;
    double exponent = 0;  // gamma only

    static constexpr Transfer gamma(double exponent) { return {Kind::gamma, exponent}; }
    static constexpr Transfer pq() { return {Kind::pq, 0}; }
    static constexpr Transfer hlg() { return {Kind::hlg, 0}; }

    friend constexpr bool operator==(const Transfer& a, const Transfer& b) {
      return a.kind == b.kind && (a.kind != Kind::gamma || a.exponent == b.exponent);
    }
  };

  int depth = 8;           // bit depth of the coded samples
  bool fullRange = false;  // full-range rather than video-range coding
  double kr = 0.2126;      // red luma weight of the Y'CbCr matrix
  double kb = 0.0722;      // blue luma weight
  Transfer transfer = Transfer::gamma(2.4);
  ScopeTriangle primaries{};  // CIE 1931 red, green, blue
  ScopePoint white{};         // white-point chromaticity

  // The signal of a picture described by the colour model.
  static VideoScopeSignal fromColorModel(int depth, core::SignalRange range, MatrixCoefficients matrix,
                                         TransferFunction transfer, ColorPrimaries primaries);

  // D65 for every primaries set but DCI-P3, whose white is (0.314, 0.351).
  static ScopePoint whitePoint(ColorPrimaries primaries);

  // Codes: 8-bit below 10 bits of depth, 10-bit from 10 bits on.
  int maximumCode() const { return usesTenBitCodes() ? 1023 : 255; }
  int blackCode() const { return usesTenBitCodes() ? 64 : 16; }
  int whiteCode() const { return usesTenBitCodes() ? 940 : 235; }

  // The guide triangle these primaries are, if any: rec709, p3 and rec2020
  // are tried in that order, each primary within 0.002 in x and in y. The
  // white point plays no part.
  std::optional<VideoScopeGamut> gamut() const;

  friend bool operator==(const VideoScopeSignal&, const VideoScopeSignal&) = default;

 private:
  bool usesTenBitCodes() const { return depth >= 10; }
};

}  // namespace qel::color
