// The three line widths the review's drawing editor offers. The raw value
// is the stroke's width in points of the view: the renderer does not scale
// widths with the picture, so a mark reads the same on every screen.
//
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::app {

enum class SessionReviewStrokeWidth : std::uint8_t { fine, medium, thick };

// In the order the pickers list them.
inline constexpr std::array<SessionReviewStrokeWidth, 3> kSessionReviewStrokeWidths = {
    SessionReviewStrokeWidth::fine, SessionReviewStrokeWidth::medium, SessionReviewStrokeWidth::thick};

// 2, 4 or 8.
double rawValue(SessionReviewStrokeWidth width);
// "Fine", "Medium" or "Thick".
std::string_view label(SessionReviewStrokeWidth width);
// The width whose raw value this is; none for any other value.
std::optional<SessionReviewStrokeWidth> sessionReviewStrokeWidth(double rawValue);

}  // namespace qel::app
