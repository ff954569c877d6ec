/*
 * Converts the stored input choice to and from its one-key JSON object. Both directions go through
 * the same name table, so what toJson() writes for a listed kind is a key fromJson() looks for.
 */
#include "capture/decklink/blackmagic_input_selection.hpp"

#include <array>
#include <string_view>

#include "platform/data/json_object_reader.hpp"

namespace qel::capture {

namespace {

// These names are the stored keys, so renaming one makes settings saved under it unreadable.
constexpr std::array<std::pair<std::string_view, BlackmagicInputSelection::Kind>, 3> kCases{{
    {"automatic", BlackmagicInputSelection::Kind::automatic},
    {"device", BlackmagicInputSelection::Kind::device},
    {"needsSelection", BlackmagicInputSelection::Kind::needsSelection},
}};

}  // namespace

platform::Json BlackmagicInputSelection::toJson() const {
  platform::Json payload = platform::Json::object();
  // An identifier "abc" gives {"device":{"_0":"abc"}}, while automatic gives {"automatic":{}}.
  if (kind == Kind::device) payload["_0"] = deviceIdentifier;
  for (const auto& [name, caseKind] : kCases) {
    if (caseKind == kind) return platform::Json{{std::string(name), std::move(payload)}};
  }
  return platform::Json::object();
}

platform::JsonResult<BlackmagicInputSelection> BlackmagicInputSelection::fromJson(const platform::Json& json) {
  if (auto object = platform::requireJsonObject(json); !object) return std::unexpected(object.error());
  const std::pair<std::string_view, Kind>* found = nullptr;
  int present = 0;
  for (const auto& entry : kCases) {
    if (json.contains(entry.first)) {
      found = &entry;
      ++present;
    }
  }
  // With no case name present is 0, with two it is 2, and both are refused. Past this check found
  // is set.
  if (present != 1) {
    return std::unexpected(platform::JsonError{
        platform::JsonError::Kind::typeMismatch, {}, "Invalid number of keys found, expected one."});
  }
  const std::string path(found->first);
  const platform::Json& payload = json.at(path);
  if (auto object = platform::requireJsonObject(payload, path); !object) return std::unexpected(object.error());
  // The other two cases need an object as their value too, but its contents are not read.
  if (found->second != Kind::device) return BlackmagicInputSelection{found->second, {}};
  const platform::Json* identifier = platform::findJsonMember(payload, "_0");
  if (!identifier) return std::unexpected(platform::JsonError::keyNotFound(platform::joinJsonPath(path, "_0")));
  auto text = platform::readJsonString(*identifier, platform::joinJsonPath(path, "_0"));
  if (!text) return std::unexpected(text.error());
  return device(std::move(*text));
}

}  // namespace qel::capture
