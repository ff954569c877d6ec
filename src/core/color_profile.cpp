/*
 * Supplies the built-in profile and converts profiles to and from a JSON object, with the same
 * member names in both directions so that fromJson can read what toJson writes.
 */
#include "core/color_profile.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

using platform::Json;
using platform::JsonResult;

ColorProfile ColorProfile::sdrRec709() {
  // The values are positional and follow the member order of the struct, with the two light levels
  // absent at the end. Reordering the struct's string members would still compile but shift these
  // values.
  static const ColorProfile profile{"SDR Rec.709", "bt709", "bt709",      "bt709",
                                    "video",       false,   std::nullopt, std::nullopt};
  return profile;
}

Json ColorProfile::toJson() const {
  Json json{
      {"name", name},     {"primaries", primaries}, {"transfer", transfer},
      {"matrix", matrix}, {"range", range},         {"isHDR", isHDR},
  };
  if (maxCLL) json["maxCLL"] = *maxCLL;
  if (maxFALL) json["maxFALL"] = *maxFALL;
  return json;
}

JsonResult<ColorProfile> ColorProfile::fromJson(const Json& value, std::string_view path) {
  constexpr auto lightLevel = platform::jsonInteger<std::uint16_t>;
  ColorProfile profile;
  platform::JsonObjectReader reader(value, path);
  reader.required("name", platform::jsonString, profile.name);
  reader.required("primaries", platform::jsonString, profile.primaries);
  reader.required("transfer", platform::jsonString, profile.transfer);
  reader.required("matrix", platform::jsonString, profile.matrix);
  reader.required("range", platform::jsonString, profile.range);
  reader.required("isHDR", platform::jsonBool, profile.isHDR);
  reader.optional("maxCLL", lightLevel, profile.maxCLL);
  reader.optional("maxFALL", lightLevel, profile.maxFALL);
  // No read above is checked on its own; finish alone decides whether the caller gets the filled
  // profile or an error.
  return reader.finish(std::move(profile));
}

}  // namespace qel::core
