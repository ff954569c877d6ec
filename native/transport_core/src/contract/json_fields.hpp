// Reading and writing structures and enumerations with the contract's JSON
// reader and writer. A structure is described once, as a table of its
// members in declaration order (key, member pointer); the table gives both
// directions:
//
//   constexpr std::array whitePointFields{field<&WhitePoint::x>("x"), field<&WhitePoint::y>("y")};
//   readStruct(reader, out, "struct WhitePoint", whitePointFields);
//   writeStruct(writer, value, whitePointFields);
//
// A member held in std::optional is optional: null or absent reads as
// nothing, and nothing is left out when writing. Include from .cpp files
// only.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/enum_spellings.hpp"
#include "contract/json_error.hpp"
#include "contract/json_reader.hpp"
#include "contract/json_writer.hpp"

namespace qel::native::transport_core::contract {

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`").
std::string unknownVariantMessage(std::string_view text, std::span<const std::string_view> spellings);

template <SpelledEnum E>
bool readValue(JsonReader& reader, E& out) {
  const auto peek = reader.peekToken();
  if (!peek) return reader.failAtPeek(json_text::eofValue);
  if (*peek != '"') return reader.invalidType(fmt::format("enum {}", Spellings<E>::name));
  reader.eat();
  std::string text;
  if (!reader.readStringAfterQuote(text)) return false;
  const auto value = platform::fromWire<E>(text);
  if (!value) return reader.fail(unknownVariantMessage(text, platform::WireNames<E>::texts));
  out = *value;
  return true;
}

template <SpelledEnum E>
void writeValue(JsonWriter& writer, E value) {
  writer.string(platform::toWire(value));
}

template <class T>
bool readValue(JsonReader& reader, std::optional<T>& out) {
  bool wasNull = false;
  if (!reader.readNull(wasNull)) return false;
  if (wasNull) {
    out.reset();
    return true;
  }
  T value{};
  if (!readValue(reader, value)) return false;
  out = std::move(value);
  return true;
}

template <class V>
void writeMember(JsonWriter& writer, std::string_view key, const V& value) {
  writer.key(key);
  writeValue(writer, value);
}

template <class V>
void writeMember(JsonWriter& writer, std::string_view key, const std::optional<V>& value) {
  if (value) writeMember(writer, key, *value);
}

template <class T>
struct JsonField {
  std::string_view key;
  bool required = true;
  bool (*read)(JsonReader&, T&) = nullptr;
  void (*write)(JsonWriter&, std::string_view, const T&) = nullptr;
};

namespace detail {

template <auto Member>
struct MemberOf;

template <class C, class M, M C::*Member>
struct MemberOf<Member> {
  using Class = C;
  using Type = M;
};

template <class T>
inline constexpr bool isOptional = false;

template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

}  // namespace detail

template <auto Member>
constexpr auto field(std::string_view key) {
  using C = typename detail::MemberOf<Member>::Class;
  using M = typename detail::MemberOf<Member>::Type;
  return JsonField<C>{
      key, !detail::isOptional<M>, [](JsonReader& reader, C& out) { return readValue(reader, out.*Member); },
      [](JsonWriter& writer, std::string_view name, const C& in) { writeMember(writer, name, in.*Member); }};
}

namespace detail {

template <class T, std::size_t N>
bool readMembers(JsonReader& reader, T& out, const std::array<JsonField<T>, N>& fields) {
  std::array<bool, N> given{};
  bool first = true;
  std::string key;
  while (true) {
    bool done = false;
    if (!reader.nextMember(first, done)) return false;
    if (done) break;
    if (!reader.readKey(key)) return false;
    std::size_t index = 0;
    while (index < N && fields[index].key != key) ++index;
    if (index == N) {
      // Members of newer or richer descriptions are not ours to judge.
      if (!reader.colon() || !reader.skipValue()) return false;
      continue;
    }
    if (given[index]) return reader.failUnplaced(fmt::format("duplicate field `{}`", fields[index].key));
    if (!reader.colon() || !fields[index].read(reader, out)) return false;
    given[index] = true;
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (!given[index] && fields[index].required) {
      return reader.failUnplaced(fmt::format("missing field `{}`", fields[index].key));
    }
  }
  return true;
}

template <class T, std::size_t N>
bool readElements(JsonReader& reader, T& out, std::string_view expected, const std::array<JsonField<T>, N>& fields) {
  bool first = true;
  for (std::size_t index = 0; index < N; ++index) {
    bool done = false;
    if (!reader.nextElement(first, done)) return false;
    if (done) {
      return reader.failUnplaced(
          fmt::format("invalid length {}, expected {} with {} element{}", index, expected, N, N == 1 ? "" : "s"));
    }
    if (!fields[index].read(reader, out)) return false;
  }
  return true;
}

}  // namespace detail

// A structure as an object (keys in any order, unknown keys skipped) or as
// an array of every member in declaration order. `expected` is how errors
// name it ("struct VideoConfig"). On failure `out` holds nothing useful.
template <class T, std::size_t N>
bool readStruct(JsonReader& reader, T& out, std::string_view expected, const std::array<JsonField<T>, N>& fields) {
  out = T{};
  const auto peek = reader.peekToken();
  if (!peek) return reader.failAtPeek(json_text::eofValue);
  if (*peek != '[' && *peek != '{') return reader.invalidType(expected);
  if (!reader.enterNested()) return false;
  reader.eat();
  bool ok = false;
  if (*peek == '[') {
    ok = detail::readElements(reader, out, expected, fields);
    reader.leaveNested();
    // Closing runs after a failure too: errors without a place of their own
    // (missing, duplicate, length) are placed after it.
    ok = reader.endArray() && ok;
  } else {
    ok = detail::readMembers(reader, out, fields);
    reader.leaveNested();
    ok = reader.endObject() && ok;
  }
  reader.placeError();
  return ok;
}

template <class T, std::size_t N>
void writeStruct(JsonWriter& writer, const T& value, const std::array<JsonField<T>, N>& fields) {
  writer.beginObject();
  for (const auto& field : fields) field.write(writer, field.key, value);
  writer.endObject();
}

// One whole document: the value and then nothing but whitespace.
template <class T>
std::expected<T, JsonError> readDocument(std::span<const std::uint8_t> bytes) {
  JsonReader reader(bytes);
  T value{};
  if (readValue(reader, value) && reader.finish()) return value;
  return std::unexpected(reader.takeError());
}

template <class T>
std::vector<std::uint8_t> writeDocument(const T& value) {
  JsonWriter writer;
  writeValue(writer, value);
  return writer.take();
}

}  // namespace qel::native::transport_core::contract
