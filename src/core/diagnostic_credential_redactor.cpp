/*
 * Removes credentials from text and JSON by comparing canonically decomposed forms while copying
 * the untouched parts from the original bytes. The constructor prepares the credentials once,
 * longest first, and keeps a decomposed form of each; maskText then runs one replacement pass per
 * credential in that order. redactJSON parses its input, lets redactValue walk the tree, dropping
 * members with credential names and masking the remaining names and strings, and writes the
 * result. DecomposedText links the two forms of a text by translating match offsets back to the
 * original.
 */
#include "core/diagnostic_credential_redactor.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"
#include "platform/data/sorted_json_writer.hpp"
#include "platform/data/utf8_validation.hpp"

namespace qel::core {

namespace {

bool isAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Ill-formed sequences become U+FFFD here, so callers that must keep the bytes unchanged check the
// UTF-8 first.
icu::UnicodeString unicodeOf(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU owns the returned instance, so it must not be deleted. Null means it could not be obtained,
// and callers then work on the text undecomposed.
const icu::Normalizer2* nfdNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? nfd : nullptr;
}

std::size_t graphemeClusterCount(std::string_view text) {
  if (isAscii(text)) {
    // Only CR LF joins two ASCII characters into one cluster.
    std::size_t count = text.size();
    // The comparison counts as 0 or 1, so each CR LF pair takes one off: "a", CR, LF, "b" has four
    // bytes but three clusters.
    for (std::size_t i = 1; i < text.size(); ++i) count -= text[i - 1] == '\r' && text[i] == '\n';
    return count;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  const auto unicode = unicodeOf(text);
  // Without a break iterator the count falls back to code points, which still gives the
  // constructor a usable length to sort by.
  if (U_FAILURE(status) || !clusters) return static_cast<std::size_t>(unicode.countChar32());
  clusters->setText(unicode);
  std::size_t count = 0;
  for (auto at = clusters->next(); at != icu::BreakIterator::DONE; at = clusters->next()) ++count;
  return count;
}

std::string decomposed(std::string_view text) {
  if (isAscii(text)) return std::string(text);
  const auto* nfd = nfdNormalizer();
  // Text that cannot be normalised is returned unchanged, so the result is never empty for a
  // non-empty input.
  if (!nfd || !platform::isValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto normalized = nfd->normalize(unicodeOf(text), status);
  return U_SUCCESS(status) ? utf8Of(normalized) : std::string(text);
}

// Lower-cased in full (root locale) and kept to its letters and numbers.
std::string normalisedCredentialKey(std::string_view name) {
  std::string normalised;
  // ASCII names skip ICU: "Room-Key" and "room_key" both become "roomkey".
  if (isAscii(name)) {
    for (const char ch : name) {
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) normalised += ch;
      if (ch >= 'A' && ch <= 'Z') normalised += static_cast<char>(ch - 'A' + 'a');
    }
    return normalised;
  }
  auto lowered = unicodeOf(name);
  lowered.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  for (std::int32_t at = 0; at < lowered.length();) {
    const UChar32 c = lowered.char32At(at);
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) kept.append(c);
    // Advances by whole code points: a character outside the BMP takes two UTF-16 units, and
    // stepping by one would test half of a surrogate pair.
    at += U16_LENGTH(c);
  }
  return utf8Of(kept);
}

// A text beside its canonical decomposition, with the offsets where the two
// line up: the start of every run that decomposes on its own (a character
// with no combining marks attached before it), and the end.
class DecomposedText {
 public:
  explicit DecomposedText(std::string_view original) : original_(original) {
    const auto* nfd = nfdNormalizer();
    if (isAscii(original) || !nfd) {
      // Also chosen when there is no normaliser. Both forms are then the same bytes and every
      // offset maps to itself.
      kind_ = Kind::ascii;
      return;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (nfd->isNormalized(unicodeOf(original), status) && U_SUCCESS(status)) {
      // The original is searched directly without a copy, but originalOffset still has to reject
      // offsets that fall inside a character or before an attached mark.
      kind_ = Kind::alreadyDecomposed;
      return;
    }
    kind_ = Kind::decomposed;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(original.data());
    const auto length = static_cast<std::int32_t>(original.size());
    std::int32_t runStart = 0;
    // Appends the run from runStart to runEnd in decomposed form and records where it begins in
    // both texts. For "é" followed by "s", the composed "é" takes 2 bytes and its decomposition 3,
    // so "s" is recorded as decomposed 3, original 2.
    const auto closeRun = [&](std::int32_t runEnd) {
      if (runEnd == runStart) return;
      starts_.push_back({decomposed_.size(), static_cast<std::size_t>(runStart)});
      decomposed_ +=
          decomposed(original.substr(static_cast<std::size_t>(runStart), static_cast<std::size_t>(runEnd - runStart)));
      runStart = runEnd;
    };
    for (std::int32_t at = 0; at < length;) {
      const std::int32_t here = at;
      UChar32 c = 0;
      U8_NEXT(bytes, at, length, c);
      // `here` is the offset before U8_NEXT moved on, so the previous run ends just before this
      // character. An ill-formed sequence gives a negative c and stays in the current run.
      if (c >= 0 && nfd->hasBoundaryBefore(c)) closeRun(here);
    }
    closeRun(length);
  }

  std::string_view searched() const { return kind_ == Kind::decomposed ? std::string_view(decomposed_) : original_; }

  // The original offset of `at` in searched(), when `at` is a place where a
  // match may begin or end.
  std::optional<std::size_t> originalOffset(std::size_t at) const {
    const auto text = searched();
    // The end is always a valid match end. Handling it first also keeps the code below from
    // reading a byte past the text.
    if (at == text.size()) return original_.size();
    switch (kind_) {
      case Kind::ascii: return at;
      case Kind::alreadyDecomposed: {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        auto index = static_cast<std::int32_t>(at);
        UChar32 c = 0;
        U8_NEXT(bytes, index, static_cast<std::int32_t>(text.size()), c);
        // Decoding from a trail byte gives a negative c, which the next check lets through, so it
        // is refused here.
        if (U8_IS_TRAIL(bytes[at])) return std::nullopt;
        // A mark that attaches to the character before it is no place to cut: a credential "e"
        // must not match the first byte of a decomposed "é".
        if (c >= 0 && !nfdNormalizer()->hasBoundaryBefore(c)) return std::nullopt;
        return at;
      }
      case Kind::decomposed: {
        // Runs are appended from left to right, so starts_ is ascending and a binary search works.
        // Only an exact run start counts; an offset inside a run has no counterpart in the
        // original.
        const auto found = std::ranges::lower_bound(starts_, at, {}, &Run::decomposedStart);
        if (found == starts_.end() || found->decomposedStart != at) return std::nullopt;
        return found->originalStart;
      }
    }
    return std::nullopt;
  }

 private:
  enum class Kind : std::uint8_t { ascii, alreadyDecomposed, decomposed };
  struct Run {
    std::size_t decomposedStart;
    std::size_t originalStart;
  };

  std::string_view original_;
  Kind kind_ = Kind::ascii;
  std::string decomposed_;
  std::vector<Run> starts_;
};

// `text` with every canonically equivalent occurrence of `needle` (given
// decomposed) replaced, left to right, without overlaps.
std::string maskOne(std::string_view text, std::string_view needle) {
  // An empty needle would be found at every position and the search would not advance.
  if (needle.empty() || text.size() < 1) return std::string(text);
  // Text that is not valid UTF-8 is searched as plain bytes, with no offsets to translate.
  if (!platform::isValidUtf8(text)) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
      out.append(text, from, at - from);
      out += DiagnosticCredentialRedactor::mask;
      from = at + needle.size();
    }
    out.append(text.substr(from));
    return out;
  }
  const DecomposedText index(text);
  const auto searched = index.searched();
  auto at = searched.find(needle);
  if (at == std::string_view::npos) return std::string(text);

  std::string out;
  std::size_t copiedUpTo = 0;  // in the original
  // `at` counts in the searched form, while begin, end and copiedUpTo count in the original. For
  // "xés" with a composed "é" and the needle "é", the match at 1 to 4 maps back to 1 to 3, giving
  // "x[redacted]s".
  while (at != std::string_view::npos) {
    const auto begin = index.originalOffset(at);
    const auto end = index.originalOffset(at + needle.size());
    if (!begin || !end) {
      // Moves on by one byte rather than the needle's length, because an acceptable match may
      // overlap the rejected one.
      at = searched.find(needle, at + 1);
      continue;
    }
    out.append(text.substr(copiedUpTo, *begin - copiedUpTo));
    out += DiagnosticCredentialRedactor::mask;
    copiedUpTo = *end;
    at = searched.find(needle, at + needle.size());
  }
  out.append(text.substr(copiedUpTo));
  return out;
}

}  // namespace

DiagnosticCredentialRedactor::DiagnosticCredentialRedactor(
    const std::vector<std::optional<std::string>>& credentialValues) {
  std::vector<std::pair<std::size_t, std::string>> counted;
  for (const auto& value : credentialValues) {
    if (!value) continue;
    const auto trimmed = trimmingWhitespaceAndNewlines(*value);
    if (trimmed.empty()) continue;
    if (std::ranges::any_of(counted, [&](const auto& entry) { return entry.second == trimmed; })) continue;
    counted.emplace_back(graphemeClusterCount(trimmed), std::string(trimmed));
  }
  std::ranges::sort(counted, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (auto& [count, text] : counted) {
    // The decomposed form is made before `text` is moved away, and both vectors grow together so
    // their indexes correspond.
    decomposedValues_.push_back(decomposed(text));
    credentialValues_.push_back(std::move(text));
  }
}

bool DiagnosticCredentialRedactor::isCredentialKey(std::string_view name) {
  const auto normalised = normalisedCredentialKey(name);
  if (normalised == "roomkey" || normalised == "streamcode" || normalised == "streamerkey") return true;
  // A part may stand anywhere in the name: "X-Access-Token" becomes "xaccesstoken" and matches,
  // and so does "tokenCount".
  for (const std::string_view part : {"token", "secret", "password", "credential"}) {
    if (normalised.find(part) != std::string::npos) return true;
  }
  return normalised == "authorization" || normalised == "cookie" || normalised == "apikey";
}

std::string DiagnosticCredentialRedactor::maskText(std::string_view text) const {
  std::string current(text);
  // Each pass works on the previous result, so order matters. With "abc123" and "abc", the text
  // "abc123" becomes "[redacted]"; the reverse order would leave "[redacted]123".
  for (const auto& needle : decomposedValues_) current = maskOne(current, needle);
  return current;
}

platform::Json DiagnosticCredentialRedactor::redactValue(const platform::Json& value) const {
  if (value.is_object()) {
    auto object = platform::Json::object();
    for (const auto& [name, member] : value.items()) {
      // The member goes with everything beneath it. The original name is tested, since masking
      // could alter the part that marks it as a credential.
      if (isCredentialKey(name)) continue;
      object[maskText(name)] = redactValue(member);
    }
    return object;
  }
  if (value.is_array()) {
    auto array = platform::Json::array();
    for (const auto& element : value) array.push_back(redactValue(element));
    return array;
  }
  if (value.is_string()) return maskText(value.get_ref<const std::string&>());
  return value;
}

std::string DiagnosticCredentialRedactor::redactJSON(std::string_view bytes) const {
  // The reader refuses nesting beyond 512 levels, which bounds the walk.
  auto parsed = platform::parseJson(bytes);
  if (!parsed) throw JsonRedactionFailure(std::move(parsed.error()));
  // Redaction happens on the parsed tree, so a credential spelled with JSON escapes is compared in
  // its decoded form.
  auto written = platform::writeSortedJson(redactValue(*parsed), platform::JsonKeyOrder::natural);
  if (!written)
    throw JsonRedactionFailure(platform::JsonError::dataCorrupted({}, "The value cannot be written as JSON"));
  return std::move(*written);
}

}  // namespace qel::core
