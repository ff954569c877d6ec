/*
 * Turns setting texts into an engine mode or a relay queue policy by exact lookup in word tables,
 * and answers whether a mode covers a role. Both parsers normalise the text first, so the tables
 * must hold lower-case words without surrounding space.
 */
#include "transport/native/native_transport_types.hpp"

#include <algorithm>
#include <string>

#include "core/whitespace_trim.hpp"

namespace qel::transport {

namespace {

// The setting's words are ASCII, so ASCII lower-casing decides every match:
// a text with other letters matches no word either way.
std::string normalizedWord(std::string_view text) {
  // An own copy, since the lower-casing below writes in place and the caller's view is read-only.
  std::string word(core::trimmingWhitespaceAndNewlines(text));
  std::ranges::transform(word, word.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return word;
}

// Compares whole words: "pub" matches, "publish" does not.
template <std::size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, word) != words.end();
}

constexpr std::array<std::string_view, 3> kPublisherWords{"publisher", "pub", "sender"};
constexpr std::array<std::string_view, 3> kReceiverWords{"receiver", "recv", "viewer"};
constexpr std::array<std::string_view, 6> kBothWords{"both", "1", "true", "yes", "on", "enabled"};
constexpr std::array<std::string_view, 8> kMediaAwareWords{"1",       "true",  "yes",         "on",
                                                           "enabled", "smart", "media-aware", "media_aware"};

}  // namespace

// " Viewer" becomes "viewer" and gives receiver; "0", "false" and "2" are in no table and give
// off. The three tables share no word, so the order of the lookups does not matter.
NativeTransportEngineMode parseNativeTransportEngineMode(std::optional<std::string_view> text) {
  if (!text) return NativeTransportEngineMode::off;
  const auto word = normalizedWord(*text);
  if (isOneOf(word, kPublisherWords)) return NativeTransportEngineMode::publisher;
  if (isOneOf(word, kReceiverWords)) return NativeTransportEngineMode::receiver;
  if (isOneOf(word, kBothWords)) return NativeTransportEngineMode::both;
  return NativeTransportEngineMode::off;
}

bool enables(NativeTransportEngineMode mode, NativeTransportRole role) {
  switch (mode) {
    case NativeTransportEngineMode::off: return false;
    case NativeTransportEngineMode::publisher: return role == NativeTransportRole::publisher;
    case NativeTransportEngineMode::receiver: return role == NativeTransportRole::receiver;
    case NativeTransportEngineMode::both: return true;
  }
  // Only a value outside the enumerators gets here, and it enables no role.
  return false;
}

NativeRelayQueuePolicy parseNativeRelayQueuePolicy(std::optional<std::string_view> text) {
  if (!text) return NativeRelayQueuePolicy::legacy;
  // An empty text is in no table, so it gives legacy like an absent one.
  return isOneOf(normalizedWord(*text), kMediaAwareWords) ? NativeRelayQueuePolicy::mediaAware
                                                          : NativeRelayQueuePolicy::legacy;
}

}  // namespace qel::transport
