// Keeps the secrets of a live connection (room key, stream code, tokens,
// passwords) out of what the system writes for outside eyes: members whose
// names mark them as credentials are removed, and every occurrence of a
// known credential value inside any text, member names included, becomes
// "[redacted]".
//
//   const DiagnosticCredentialRedactor redactor({roomKey, streamCode});
//   const std::string safe = redactor.redactJSON(reply);  // throws on bad JSON
//
// Unicode rules: credentials are trimmed of Unicode white space and line
// breaks and ordered by user-perceived characters (grapheme clusters); names
// are lower-cased in full (root locale) and kept to their letters and
// numbers; a credential matches its canonically equivalent forms (composed
// or decomposed accents) and nothing else: case counts, and text outside a
// match is kept byte for byte.
//
// Threads: immutable after construction; use from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"

namespace qel::core {

// What redactJSON throws: the JSON reader's error for bytes that are not a
// JSON document, or the writer's for a tree it cannot write.
class JsonRedactionFailure : public std::runtime_error {
 public:
  explicit JsonRedactionFailure(platform::JsonError error)
      : std::runtime_error(error.description()), error_(std::move(error)) {}
  const platform::JsonError& error() const { return error_; }

 private:
  platform::JsonError error_;
};

class DiagnosticCredentialRedactor {
 public:
  static constexpr std::string_view mask = "[redacted]";

  // Absent entries and entries blank after trimming are dropped, duplicates
  // kept once, and the rest ordered longest first (ties by text), so a
  // credential is masked before any shorter one it contains.
  explicit DiagnosticCredentialRedactor(const std::vector<std::optional<std::string>>& credentialValues);

  // roomKey, streamCode, streamerKey; anything containing token, secret,
  // password or credential; exactly authorization, cookie or apiKey (after
  // normalisation).
  static bool isCredentialKey(std::string_view name);

  // Every credential in `text`, longest first, replaced left to right.
  std::string maskText(std::string_view text) const;
  // A redacted copy; numbers, booleans and null are never changed. Never
  // fails.
  platform::Json redactValue(const platform::Json& value) const;
  // The redacted document, compact, members in natural order at every level
  // (platform/data/sorted_json_writer.hpp). Any top-level value is accepted.
  // Throws JsonRedactionFailure.
  std::string redactJSON(std::string_view bytes) const;

  const std::vector<std::string>& credentialValues() const { return credentialValues_; }

 private:
  std::vector<std::string> credentialValues_;
  // The canonical decomposition (NFD) of each credential, in the same order:
  // what texts are searched for.
  std::vector<std::string> decomposedValues_;
};

}  // namespace qel::core
