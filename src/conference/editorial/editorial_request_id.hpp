// Request identifiers of the editorial topics (the drawing history's
// "requestId"): a canonical UUID text, carried in lower case.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::conference {

// The lower-case form of a canonical UUID text (36 characters, hyphens at
// 8, 13, 18 and 23, version 1 to 8, variant 8, 9, a or b, either case);
// none for anything else. Nothing is trimmed.
std::optional<std::string> canonicalEditorialRequestID(std::string_view text);

}  // namespace qel::conference
