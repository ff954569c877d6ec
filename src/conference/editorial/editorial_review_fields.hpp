// The review meaning of a chat message: marker, marker colour and the parent
// it replies to, with the rules every reader and writer applies to them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qel::conference {

enum class EditorialMarkerColor { red, yellow, green, cyan, blue, purple };

inline constexpr std::array kEditorialMarkerColors{EditorialMarkerColor::red,  EditorialMarkerColor::yellow,
                                                   EditorialMarkerColor::green, EditorialMarkerColor::cyan,
                                                   EditorialMarkerColor::blue,  EditorialMarkerColor::purple};

// The wire value, which is also the title shown ("Red" ... "Purple").
std::string_view title(EditorialMarkerColor color);
// Exact, case-sensitive: "red" is no colour.
std::optional<EditorialMarkerColor> editorialMarkerColor(std::string_view rawValue);

// The text of a quick marker.
inline constexpr std::string_view kEditorialDefaultMarkerText = "Marker";

class EditorialReviewFields {
 public:
  static constexpr std::size_t kMaximumParentKeyUnits = 340;

  EditorialReviewFields() = default;
  // A colour is kept only on a marker; a parent key only with 1 to 340
  // UTF-16 units.
  EditorialReviewFields(bool isMarker, std::optional<EditorialMarkerColor> markerColor,
                        std::optional<std::string> parentKey);

  // "kind", "markerColor" and "parentKey" of a message object; absent keys
  // and values of other types read as unset.
  static EditorialReviewFields fromWireObject(const nlohmann::json& object);

  bool isMarker() const { return isMarker_; }
  const std::optional<EditorialMarkerColor>& markerColor() const { return markerColor_; }
  const std::optional<std::string>& parentKey() const { return parentKey_; }

  // Zero to three of "kind", "markerColor", "parentKey", to merge into a
  // message object.
  nlohmann::json wireFields() const;

  friend bool operator==(const EditorialReviewFields&, const EditorialReviewFields&) = default;

 private:
  bool isMarker_ = false;
  std::optional<EditorialMarkerColor> markerColor_;
  std::optional<std::string> parentKey_;
};

}  // namespace qel::conference
