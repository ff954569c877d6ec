/*
 * Maps each stroke width to its number and label, and finds the width again from a number.
 */
#include "app/conference/session_review_stroke_width.hpp"

namespace qel::app {

double rawValue(SessionReviewStrokeWidth width) {
  switch (width) {
    case SessionReviewStrokeWidth::fine: return 2;
    case SessionReviewStrokeWidth::medium: return 4;
    case SessionReviewStrokeWidth::thick: return 8;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it is treated as
  // medium, as in label().
  return 4;
}

std::string_view label(SessionReviewStrokeWidth width) {
  switch (width) {
    case SessionReviewStrokeWidth::fine: return "Fine";
    case SessionReviewStrokeWidth::medium: return "Medium";
    case SessionReviewStrokeWidth::thick: return "Thick";
  }
  return "Medium";
}

std::optional<SessionReviewStrokeWidth> sessionReviewStrokeWidth(double value) {
  for (const SessionReviewStrokeWidth width : kSessionReviewStrokeWidths) {
    // Exact comparison works because 2, 4 and 8 are exact doubles; 4.1 or NaN matches nothing.
    if (rawValue(width) == value) return width;
  }
  return std::nullopt;
}

}  // namespace qel::app
