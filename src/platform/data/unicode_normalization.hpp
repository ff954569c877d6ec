// Canonical equivalence of texts from peers: a text in NFD and the same text
// in NFC name one thing, so identities and identifiers are put in NFC before
// they are compared, hashed or stored.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qel::platform {

// The NFC form of UTF-8 `text`; nothing when it is not valid UTF-8.
std::optional<std::string> nfcNormalized(std::string_view text);

// Whether two UTF-8 texts are canonically equivalent; ill-formed texts are
// equal only byte for byte.
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace qel::platform
