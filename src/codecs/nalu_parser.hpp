// H.264 and HEVC framing: telling Annex B (start codes) from 4-byte
// length-prefixed units, splitting either into NAL units, guessing the codec
// of an unlabelled stream, preparing an access unit for the decoder
// (parameter sets taken out, length prefixes put in), and reading the
// parameter sets back out of a format description.
//
// Malformed framing never fails a call: an Annex B walk ignores bytes
// before the first start code, a length-prefixed walk ends at the first
// zero or overlong prefix and keeps the units before it.
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codecs/nal_unit.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs::NALUParser {

using Bytes = std::span<const std::uint8_t>;

// Annex B when the data begins with a start code (00 00 01 or 00 00 00 01),
// unless the whole of it walks exactly as 4-byte length-prefixed units with
// valid NAL headers: such a prefix (a first unit of 1 or 256 to 511 bytes)
// only looks like a start code.
bool isAnnexB(Bytes data);

// Calls `visit(unit)` for each unit in stream order; units are never empty.
template <class Visitor>
void forEachAnnexBUnit(Bytes data, Visitor&& visit);
template <class Visitor>
void forEachLengthPrefixedUnit(Bytes data, Visitor&& visit);
template <class Visitor>
void enumerateNALUnits(Bytes data, bool isAnnexB, Visitor&& visit) {
  if (isAnnexB) {
    forEachAnnexBUnit(data, visit);
  } else {
    forEachLengthPrefixedUnit(data, visit);
  }
}

std::vector<NALUnit> parseNALUnits(Bytes data, bool isAnnexB, NALCodec codec);
std::vector<NALUnit> parseAnnexB(Bytes data, NALCodec codec);
std::vector<NALUnit> parseLengthPrefixed(Bytes data, NALCodec codec);

// The codec whose parameter sets and slices the unit types show; no value
// when neither scores or both score the same.
std::optional<NALCodec> inferCodec(Bytes data);

// Whether every parameter-set type of the codec occurs.
bool containsParameterSets(Bytes data, NALCodec codec);

// "annexb hevc nalTypes=[32,33,34,39,19] units=5 bytes=18342".
std::string summary(Bytes data, NALCodec codec, int maxTypes);

// The three jobs of one pass over an access unit, with their flags and
// buffers. The caller sets what it wants before the call.
struct AccessUnitPreparation {
  // Temporal-layer test: runs while layerCheck is true; a unit other than an
  // access unit delimiter passes when it is an HEVC TSA_N unit of layer 0
  // with TemporalId equal to temporalLayer (below 255).
  bool layerCheck = false;
  std::uint8_t temporalLayer = 0;
  bool layerMatch = false;
  // Collection: the first parameter set of each type not held yet.
  bool collectParameterSets = false;
  std::vector<NALUnit> parameterSets;
  // Conversion: every other unit, 4-byte length first, appended here.
  bool convert = false;
  std::vector<std::uint8_t> output;
};
void prepareAccessUnit(Bytes data, bool isAnnexB, NALCodec codec, AccessUnitPreparation& preparation);

// Annex B in (always walked as such), length-prefixed out, parameter sets dropped.
std::vector<std::uint8_t> annexBToLengthPrefixed(Bytes data, NALCodec codec);

struct H264ParameterSets {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};
struct HEVCParameterSets {
  std::vector<std::uint8_t> vps;
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
};
// The first unit of each parameter-set type; no value when one is missing.
std::optional<H264ParameterSets> extractH264ParameterSets(Bytes annexB);
std::optional<HEVCParameterSets> extractHEVCParameterSets(Bytes annexB);

// The parameter sets of a description, typed by their index (VPS, SPS, PPS
// or SPS, PPS), skipping indices it does not hold. H.264 SPS and PPS come
// back with nal_ref_idc 3.
std::vector<NALUnit> parameterSets(const platform::VideoFormatDescription& description, NALCodec codec);
std::vector<NALUnit> parameterSets(const platform::SampleBuffer& sampleBuffer, NALCodec codec);

// ---- Walks ---------------------------------------------------------------------------

template <class Visitor>
void forEachAnnexBUnit(Bytes data, Visitor&& visit) {
  const std::size_t n = data.size();
  if (n < 3) return;
  std::size_t i = 0;
  std::size_t start = 0;
  bool seenStartCode = false;
  while (i + 2 < n) {
    if (data[i + 2] > 1) {
      i += 3;  // no start code can begin at i, i + 1 or i + 2
    } else if (data[i] != 0) {
      i += 1;
    } else if (data[i + 1] == 0 && data[i + 2] == 1) {
      const std::size_t first = (i >= 1 && data[i - 1] == 0) ? i - 1 : i;
      if (seenStartCode && first > start) visit(data.subspan(start, first - start));
      start = i + 3;
      seenStartCode = true;
      i += 3;
    } else {
      i += 1;
    }
  }
  if (seenStartCode && start < n) visit(data.subspan(start));
}

template <class Visitor>
void forEachLengthPrefixedUnit(Bytes data, Visitor&& visit) {
  const std::size_t n = data.size();
  for (std::size_t p = 4; p <= n;) {
    const std::size_t length = (std::size_t{data[p - 4]} << 24) | (std::size_t{data[p - 3]} << 16) |
                               (std::size_t{data[p - 2]} << 8) | std::size_t{data[p - 1]};
    if (length == 0 || length > n - p) return;
    visit(data.subspan(p, length));
    p += length + 4;
  }
}

}  // namespace qel::codecs::NALUParser
