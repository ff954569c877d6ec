/*
 * Turns the review members of a message into a value and back. Reading and direct construction
 * both end in the public constructor, which drops what does not fit instead of failing, so
 * wireFields writes only combinations that passed its rules. Colours travel as their titles, and
 * title serves both directions.
 */
#include "conference/editorial/editorial_review_fields.hpp"

#include <utility>

#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"

namespace qel::conference {

std::string_view title(EditorialMarkerColor color) {
  switch (color) {
    case EditorialMarkerColor::red: return "Red";
    case EditorialMarkerColor::yellow: return "Yellow";
    case EditorialMarkerColor::green: return "Green";
    case EditorialMarkerColor::cyan: return "Cyan";
    case EditorialMarkerColor::blue: return "Blue";
    case EditorialMarkerColor::purple: return "Purple";
  }
  // Reached only by a value outside the enumerators.
  return "Red";
}

// Searches by title, so a new colour must be in the array as well as in the switch to be readable.
std::optional<EditorialMarkerColor> editorialMarkerColor(std::string_view rawValue) {
  for (const auto color : kEditorialMarkerColors) {
    if (title(color) == rawValue) return color;
  }
  return std::nullopt;
}

EditorialReviewFields::EditorialReviewFields(bool isMarker, std::optional<EditorialMarkerColor> markerColor,
                                             std::optional<std::string> parentKey)
    : isMarker_(isMarker), markerColor_(isMarker ? markerColor : std::nullopt) {
  // A parent key that is empty or too long is dropped whole, never shortened, since a cut key
  // would point at another message.
  if (parentKey && hasUtf16LengthIn(*parentKey, 1, kMaximumParentKeyUnits)) parentKey_ = std::move(parentKey);
}

EditorialReviewFields EditorialReviewFields::fromWireObject(const nlohmann::json& object) {
  const auto* kind = editorialString(object, "kind");
  const auto* colour = editorialString(object, "markerColor");
  const auto* parent = editorialString(object, "parentKey");
  return EditorialReviewFields(kind && *kind == "marker", colour ? editorialMarkerColor(*colour) : std::nullopt,
                               parent ? std::optional<std::string>(*parent) : std::nullopt);
}

// Starts from an empty object, not null, so the result can be merged even when nothing is set.
nlohmann::json EditorialReviewFields::wireFields() const {
  auto fields = nlohmann::json::object();
  if (isMarker_) fields["kind"] = "marker";
  if (markerColor_) fields["markerColor"] = std::string(title(*markerColor_));
  if (parentKey_) fields["parentKey"] = *parentKey_;
  return fields;
}

}  // namespace qel::conference
