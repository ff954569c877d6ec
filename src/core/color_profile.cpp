#include "core/color_profile.hpp"

namespace qel::core {

using platform::Json;
using platform::JsonResult;

ColorProfile ColorProfile::sdrRec709() {
  static const ColorProfile profile{"SDR Rec.709", "bt709", "bt709", "bt709", "video", false, std::nullopt,
                                    std::nullopt};
  return profile;
}

Json ColorProfile::toJson() const {
  Json json{
      {"name", name},         {"primaries", primaries}, {"transfer", transfer},
      {"matrix", matrix},     {"range", range},         {"isHDR", isHDR},
  };
  if (maxCLL) json["maxCLL"] = *maxCLL;
  if (maxFALL) json["maxFALL"] = *maxFALL;
  return json;
}

JsonResult<ColorProfile> ColorProfile::fromJson(const Json& value, std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());

  auto text = [&](std::string_view key) {
    return platform::requiredJsonMember(value, path, key, platform::jsonString);
  };
  auto lightLevel = [&](std::string_view key) {
    return platform::optionalJsonMember(value, path, key, platform::jsonInteger<std::uint16_t>);
  };

  auto name = text("name");
  if (!name) return std::unexpected(name.error());
  auto primaries = text("primaries");
  if (!primaries) return std::unexpected(primaries.error());
  auto transfer = text("transfer");
  if (!transfer) return std::unexpected(transfer.error());
  auto matrix = text("matrix");
  if (!matrix) return std::unexpected(matrix.error());
  auto range = text("range");
  if (!range) return std::unexpected(range.error());
  auto isHDR = platform::requiredJsonMember(value, path, "isHDR", platform::jsonBool);
  if (!isHDR) return std::unexpected(isHDR.error());
  auto maxCLL = lightLevel("maxCLL");
  if (!maxCLL) return std::unexpected(maxCLL.error());
  auto maxFALL = lightLevel("maxFALL");
  if (!maxFALL) return std::unexpected(maxFALL.error());

  return ColorProfile{std::move(*name),   std::move(*primaries), std::move(*transfer), std::move(*matrix),
                      std::move(*range),  *isHDR,                *maxCLL,              *maxFALL};
}

}  // namespace qel::core
