// Which video formats every connected viewer can decode, from the
// codec-capabilities message each viewer publishes (a JSON object).
//
// The message names formats either as a "video_formats" list of
// {"codec", "chroma", "bit_depth"} objects or, from older viewers, as flat
// keys ("hevcRext444", "hevcMain10": "hardware"; "h264", "hevcMain":
// "hardware" or "software"). Only the codec layer's candidate formats are
// ever accepted; malformed entries are skipped without a word.
//
// Threads: a plain value; its owner serialises access.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codecs/hardware_video_format.hpp"
#include "platform/data/json.hpp"

namespace qel::transport {

struct ViewerVideoFormatCapabilities {
  using FormatSet = std::unordered_set<codecs::HardwareVideoFormat>;

  // Each identified viewer's latest report.
  std::map<std::string, FormatSet> named;
  // What every viewer without an identity can decode (the intersection of
  // their reports); absent until the first such report.
  std::optional<FormatSet> anonymous;

  // The formats a capability message names, in the order found. "video_formats"
  // (when it is an array of objects) replaces the two 10-bit/4:4:4 flat keys;
  // "h264" and "hevcMain" then add their 8-bit 4:2:0 format unless already
  // listed. Texts compare exactly; a value of the wrong type counts as absent.
  static std::vector<codecs::HardwareVideoFormat> parseFormats(const platform::Json& capabilities);

  // One "video_formats" entry, when it is a candidate format: "codec" and
  // "chroma" texts and a whole-number "bit_depth".
  static std::optional<codecs::HardwareVideoFormat> parseFormat(const platform::Json& entry);

  // Records a viewer's report (filtered to the candidates): an identified
  // viewer's replaces its earlier one; an anonymous one narrows `anonymous`.
  void update(const std::optional<std::string>& identity, std::span<const codecs::HardwareVideoFormat> formats);
  void remove(std::string_view identity);
  void reset();

  // Those of `formats`, in order, that every viewer can decode. No viewers
  // at all: every format passes. A viewer that reported nothing usable admits
  // nothing.
  std::vector<codecs::HardwareVideoFormat> commonFormats(std::span<const codecs::HardwareVideoFormat> formats) const;

  friend bool operator==(const ViewerVideoFormatCapabilities&, const ViewerVideoFormatCapabilities&) = default;
};

}  // namespace qel::transport
