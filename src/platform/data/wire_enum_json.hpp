// Enumerations with fixed texts (wire_enum.hpp) read from and written to
// JSON: readWireEnum<E> gives typeMismatch for a non-string and
// dataCorrupted for an unknown text. Brings nlohmann_json's full header.
#pragma once

#include <string>
#include <string_view>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::platform {

template <WireEnum E>
JsonResult<E> readWireEnum(const Json& value, std::string_view path = {}) {
  if (!value.is_string()) return std::unexpected(JsonError::typeMismatch(path, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  if (auto parsed = fromWire<E>(text)) return *parsed;
  return std::unexpected(JsonError::dataCorrupted(path, "Cannot initialize from invalid String value " + text));
}

template <WireEnum E>
inline constexpr auto jsonWireEnum = [](const Json& v, std::string_view p) { return readWireEnum<E>(v, p); };

template <WireEnum E>
Json toJson(E value) {
  return Json(std::string(toWire(value)));
}

}  // namespace qel::platform
