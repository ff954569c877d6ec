// How request URLs are formed from the configured base URL text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::services {

// `component` percent-encoded as one path segment: only unreserved
// characters, sub-delimiters, ":" and "@" stay as written, so a "/" becomes
// %2F and cannot add a segment.
std::string percentEncodedPathComponent(std::string_view component);

// The base URL with "api/v1/public/rooms", the room key and, for the live
// session probe, "session" and the query item live_only=true. Absent when the
// base is no URL, or when the room key is "." or "..": such a segment is a
// dot segment, which URL normalisation (ours or a proxy's) would resolve into
// another path.
std::optional<std::string> roomLookupURL(std::string_view baseURL, std::string_view roomKey, bool liveSession);

// The base URL text immediately followed by `path`; absent when the result
// is no URL.
std::optional<std::string> endpointURL(std::string_view baseURL, std::string_view path);

}  // namespace qel::services
