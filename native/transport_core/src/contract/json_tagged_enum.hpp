// Reading enumerations some of whose members carry named fields. A member
// without fields is its spelling as a string ("None"); a member with fields
// is an object of one key, its spelling, whose value holds the fields as a
// structure ({"ReedSolomon":{"dataShards":10,"parityShards":4}}). Include
// from .cpp files only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "contract/json_fields.hpp"

namespace qel::native::transport_core::contract {

// `readMember(index, tagged)` finishes the member whose spelling is at
// `index`: with `tagged` false the spelling came as a string and nothing is
// left to read; with `tagged` true the member's value (after the colon) is next.
template <class ReadMember>
bool readTaggedEnum(JsonReader& reader, std::string_view expected, std::span<const std::string_view> spellings,
                    ReadMember&& readMember) {
  const auto findSpelling = [&](const std::string& text) {
    std::size_t index = 0;
    while (index < spellings.size() && spellings[index] != text) ++index;
    return index;
  };
  const auto peek = reader.peekToken();
  if (!peek) return reader.failAtPeek(json_text::eofValue);
  std::string text;
  if (*peek == '"') {
    reader.eat();
    if (!reader.readStringAfterQuote(text)) return false;
    const std::size_t index = findSpelling(text);
    if (index == spellings.size()) return reader.fail(unknownVariantMessage(text, spellings));
    return readMember(index, false);
  }
  if (*peek != '{') return reader.invalidType(expected);
  if (!reader.enterNested()) return false;
  reader.eat();
  if (!reader.readString(text, "variant identifier")) return false;
  const std::size_t index = findSpelling(text);
  if (index == spellings.size()) return reader.fail(unknownVariantMessage(text, spellings));
  if (!reader.colon() || !readMember(index, true)) return false;
  reader.leaveNested();
  // The object names exactly one member.
  const auto close = reader.peekToken();
  if (!close) return reader.fail(json_text::eofObject);
  if (*close != '}') return reader.fail(json_text::expectedValue);
  reader.eat();
  return true;
}

// What a struct member written as a bare string fails with.
inline bool failUnitForStructVariant(JsonReader& reader, std::string_view expected) {
  return reader.fail(fmt::format("invalid type: unit variant, expected {}", expected));
}

}  // namespace qel::native::transport_core::contract
