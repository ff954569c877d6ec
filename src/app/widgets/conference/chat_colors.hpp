// The chat's colours: white at an opacity, the error red, and the screen
// colours of the marker colours (the desktop's standard dark-appearance red,
// yellow, green, cyan, blue and purple).
#pragma once

#include <QtGui/QColor>
#include <optional>

#include "conference/editorial/editorial_review_fields.hpp"

namespace qel::app {

inline QColor chatWhite(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(opacity)); }
inline QColor chatBlack(double opacity) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(opacity)); }
inline QColor chatErrorRed() { return QColor(239, 68, 68); }

inline QColor chatMarkerScreenColor(conference::EditorialMarkerColor color) {
  switch (color) {
    case conference::EditorialMarkerColor::red: return {255, 69, 58};
    case conference::EditorialMarkerColor::yellow: return {255, 214, 10};
    case conference::EditorialMarkerColor::green: return {48, 209, 88};
    case conference::EditorialMarkerColor::cyan: return {100, 210, 255};
    case conference::EditorialMarkerColor::blue: return {10, 132, 255};
    case conference::EditorialMarkerColor::purple: return {191, 90, 242};
  }
  return chatWhite(0.6);
}

// A marker's colour, or white 0.6 for a marker without one.
inline QColor chatMarkerAccent(const std::optional<conference::EditorialMarkerColor>& color) {
  return color ? chatMarkerScreenColor(*color) : chatWhite(0.6);
}

// The timecode's yellow at an opacity.
inline QColor chatTimecodeYellow(double opacity) {
  QColor yellow(255, 214, 10);
  yellow.setAlphaF(static_cast<float>(opacity));
  return yellow;
}

}  // namespace qel::app
