// Keeps the secrets of a live connection (room key, stream code, tokens,
// passwords) out of what the system writes for outside eyes: members whose
// names mark them as credentials are removed, and every occurrence of a
// known credential value inside any text, member names included, becomes
// "[redacted]".
//
// Names are normalised by lower-casing and keeping letters and digits;
// non-ASCII characters are kept as they are, and values are compared byte
// for byte (no canonical-equivalence folding yet).
//
// Threads: immutable after construction; use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::core {

class DiagnosticCredentialRedactor {
 public:
  static constexpr std::string_view mask = "[redacted]";

  // Absent entries and entries blank after trimming are dropped, duplicates
  // kept once, and the rest ordered longest first, so a credential is masked
  // before any shorter one it contains.
  explicit DiagnosticCredentialRedactor(const std::vector<std::optional<std::string>>& credentialValues);

  // roomKey, streamCode, streamerKey; anything containing token, secret,
  // password or credential; exactly authorization, cookie or apiKey (after
  // normalisation).
  static bool isCredentialKey(std::string_view name);

  std::string maskText(std::string_view text) const;
  // A redacted copy; numbers, booleans and null are never changed.
  platform::Json redactValue(const platform::Json& value) const;

  const std::vector<std::string>& credentialValues() const { return credentialValues_; }

 private:
  std::vector<std::string> credentialValues_;
};

}  // namespace qel::core
