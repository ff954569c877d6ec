// Identifiers placed into a URL: a path segment keeps what a URL path allows
// except "/", so an identifier with a slash stays one segment (%2F); a
// query value keeps unreserved characters and ":", so "&", "=", "+" or "#"
// can never split the query. Every other byte is written as %XX.
#pragma once

#include <string>
#include <string_view>

namespace qel::services {

std::string percentEncodedPathSegment(std::string_view text);
std::string percentEncodedQueryValue(std::string_view text);

}  // namespace qel::services
