/*
 * Turns viewers' JSON capability reports into hardware video formats and works out which formats
 * every viewer can take. A report is parsed into a list, update() files it under the viewer's
 * identity or merges it into the one anonymous set, and commonFormats() then filters a given list
 * against all the sets. Both parsing of listed entries and update() drop formats outside the
 * program's candidate list.
 */
#include "transport/viewer_video_format_capabilities.hpp"
#include "platform/data/json_object_reader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::transport {
namespace {

using codecs::HardwareVideoFormat;

bool isCandidate(const HardwareVideoFormat& format) {
  const auto& candidates = codecs::HardwareVideoFormats::candidates();
  return std::find(candidates.begin(), candidates.end(), format) != candidates.end();
}

// The text under `key`, or nothing when absent or not a text.
std::optional<std::string_view> textMember(const platform::Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // The view points into the JSON object and is valid only while that object lives unchanged.
  return std::string_view(it->get_ref<const std::string&>());
}

// A JSON number that holds a whole value in int's range (8 and 8.0 alike).
std::optional<int> wholeNumber(const platform::Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  // Range is tested before the cast, which is undefined for a double that int cannot hold. 8.5 and
  // NaN fail the first test, infinity the range tests.
  if (std::trunc(number) != number || number < std::numeric_limits<int>::min() ||
      number > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

bool isArrayOfObjects(const platform::Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& e) { return e.is_object(); });
}

}  // namespace

std::optional<HardwareVideoFormat> ViewerVideoFormatCapabilities::parseFormat(const platform::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto codec = textMember(entry, "codec");
  const auto chroma = textMember(entry, "chroma");
  const auto bitDepthValue = entry.find("bit_depth");
  if (!codec || !chroma || bitDepthValue == entry.end()) return std::nullopt;
  const auto bitDepth = wholeNumber(*bitDepthValue);
  if (!bitDepth) return std::nullopt;
  HardwareVideoFormat format{std::string(*codec), std::string(*chroma), *bitDepth};
  if (!isCandidate(format)) return std::nullopt;
  return format;
}

std::vector<HardwareVideoFormat> ViewerVideoFormatCapabilities::parseFormats(const platform::Json& capabilities) {
  std::vector<HardwareVideoFormat> formats;
  if (!capabilities.is_object()) return formats;

  const auto listed = capabilities.find("video_formats");
  // An empty array counts as a list, so the older 10-bit keys are then ignored. A single element
  // that is not an object rejects the whole list and falls back to those keys, whereas an object
  // that does not parse is merely skipped.
  if (listed != capabilities.end() && isArrayOfObjects(*listed)) {
    for (const auto& entry : *listed) {
      if (auto format = parseFormat(entry)) formats.push_back(std::move(*format));
    }
  } else {
    if (textMember(capabilities, "hevcRext444") == "hardware") formats.push_back({"hevc", "4:4:4", 10});
    if (textMember(capabilities, "hevcMain10") == "hardware") formats.push_back({"hevc", "4:2:0", 10});
  }

  const std::pair<const char*, const char*> eightBitKeys[] = {{"h264", "h264"}, {"hevc", "hevcMain"}};
  for (const auto& [codec, key] : eightBitKeys) {
    const auto support = textMember(capabilities, key);
    // A missing key compares unequal to both words and is skipped. Software support is enough at 8
    // bits, unlike the 10-bit keys above.
    if (support != "hardware" && support != "software") continue;
    HardwareVideoFormat format{codec, "4:2:0", 8};
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) formats.push_back(std::move(format));
  }
  return formats;
}

void ViewerVideoFormatCapabilities::update(const std::optional<std::string>& identity,
                                           std::span<const HardwareVideoFormat> formats) {
  FormatSet reported;
  for (const auto& format : formats) {
    if (isCandidate(format)) reported.insert(format);
  }
  if (identity) {
    // A new report replaces the viewer's earlier one entirely. An empty set is kept too, and then
    // leaves no common format.
    named[*identity] = std::move(reported);
    return;
  }
  if (!anonymous) {
    anonymous = std::move(reported);
    return;
  }
  // Anonymous viewers cannot be told apart, so their reports are intersected: {A, B} followed by
  // {B, C} leaves {B}. The set can only shrink until reset(), as remove() touches named viewers
  // alone.
  std::erase_if(*anonymous, [&](const HardwareVideoFormat& format) { return !reported.contains(format); });
}

void ViewerVideoFormatCapabilities::remove(std::string_view identity) {
  if (auto it = named.find(std::string(identity)); it != named.end()) named.erase(it);
}

void ViewerVideoFormatCapabilities::reset() {
  named.clear();
  anonymous.reset();
}

// Keeps the order of the formats passed in. With no reports at all nothing is filtered out, since
// all_of is true for an empty map and an absent anonymous set is not consulted.
std::vector<HardwareVideoFormat> ViewerVideoFormatCapabilities::commonFormats(
    std::span<const HardwareVideoFormat> formats) const {
  std::vector<HardwareVideoFormat> common;
  for (const auto& format : formats) {
    const bool everyNamed =
        std::all_of(named.begin(), named.end(), [&](const auto& viewer) { return viewer.second.contains(format); });
    if (everyNamed && (!anonymous || anonymous->contains(format))) common.push_back(format);
  }
  return common;
}

}  // namespace qel::transport
