#include "conference/editorial/saved_editorial_comment.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_values.hpp"
#include "platform/data/iso8601.hpp"

namespace qel::conference {

namespace {

constexpr std::size_t kMaximumIdentifierUnits = 160;

bool isIdentifier(const std::string* text) { return text && hasUtf16LengthIn(*text, 1, kMaximumIdentifierUnits); }

// A number whose integer part is 1; JSON true counts as 1 (older services
// wrote the version through a loosely typed encoder).
bool isVersionOne(const platform::Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  const auto number = editorialNumber(value, true);
  return number && std::trunc(*number) == 1.0;
}

// JSON true or false, or a number equal to 1 or 0; anything else is false.
bool resolvedFlag(const platform::Json* value) {
  if (!value) return false;
  if (value->is_boolean()) return value->get<bool>();
  const auto number = editorialNumber(value, true);
  return number && *number == 1.0;
}

// ISO 8601 with or without fractional seconds; the time zone as "Z" or an
// offset with a colon.
std::optional<platform::SystemTime> createdDate(std::string_view text) {
  const auto zone = text.find_last_of("Z+-");
  if (zone == std::string_view::npos || zone < 19) return std::nullopt;
  if (text[zone] != 'Z' && (text.size() != zone + 6 || text[zone + 3] != ':')) return std::nullopt;
  return platform::parseIso8601(text);
}

}  // namespace

std::optional<std::vector<SavedEditorialComment>> SavedEditorialComment::decodeList(std::span<const std::uint8_t> body,
                                                                                    platform::SystemTime now) {
  const auto reply = platform::parseJson(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  if (!isVersionOne(editorialMember(*reply, "version"))) return std::nullopt;
  const auto* comments = editorialMember(*reply, "comments");
  if (!comments || !comments->is_array()) return std::nullopt;
  std::vector<SavedEditorialComment> list;
  list.reserve(comments->size());
  for (const auto& element : *comments) {
    if (auto comment = fromWireObject(element, now)) list.push_back(std::move(*comment));
  }
  return list;
}

std::optional<SavedEditorialComment> SavedEditorialComment::fromWireObject(const platform::Json& value,
                                                                           platform::SystemTime now) {
  if (!value.is_object()) return std::nullopt;
  const auto* id = editorialString(value, "id");
  const auto* wireID = editorialString(value, "wireId");
  const auto* authorIdentity = editorialString(value, "authorIdentity");
  const auto* authorName = editorialString(value, "authorName");
  const auto* content = editorialString(value, "content");
  const auto* createdAt = editorialString(value, "createdAt");
  if (!id || !isIdentifier(wireID) || !isIdentifier(authorIdentity) || !authorName || !content || content->empty() ||
      !createdAt) {
    return std::nullopt;
  }
  SavedEditorialComment comment;
  comment.id = *id;
  comment.wireID = *wireID;
  comment.authorIdentity = *authorIdentity;
  comment.authorName = hasUtf16LengthIn(*authorName, 1, kMaximumIdentifierUnits) ? *authorName : *authorIdentity;
  comment.content = *content;
  comment.timecode = normalizedEditorialTimecode(editorialMember(value, "timecode"));
  comment.review = EditorialReviewFields::fromWireObject(value);
  comment.resolved = resolvedFlag(editorialMember(value, "resolved"));
  if (const auto* resolvedBy = editorialString(value, "resolvedBy"); isIdentifier(resolvedBy)) {
    comment.resolvedBy = *resolvedBy;
  }
  comment.createdAt = createdDate(*createdAt).value_or(now);
  return comment;
}

}  // namespace qel::conference
