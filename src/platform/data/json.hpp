// Strict JSON reading over nlohmann_json: the error type, parsing, and the
// readers of single values. Only nlohmann's forward declarations come with
// this header; the member readers that look inside objects and arrays (and
// nlohmann itself) are in json_object_reader.hpp.
//
// Everything that decodes bytes from a peer, the service or a file goes
// through these helpers: they never throw, check JSON types exactly
// (a boolean is never a number, a fraction is never an integer), range-check
// integers, read null as absent, and accept alternative key spellings where a
// message allows them. Errors carry the kind a decoder reports (missing key,
// wrong type, corrupted value) and the path of the member.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qel::platform {

using Json = nlohmann::json;

struct JsonError {
  enum class Kind : std::uint8_t {
    invalidJson,    // the text is not JSON (or not UTF-8)
    keyNotFound,    // a required member is missing
    valueNotFound,  // a required member is null
    typeMismatch,   // a member has the wrong JSON type
    dataCorrupted,  // the type is right but the value is not acceptable
  };

  Kind kind = Kind::dataCorrupted;
  std::string path;     // member path such as "video.codec"; empty for the root
  std::string message;  // what was wrong, in plain words

  // "<message>" for the root, "<path>: <message>" below it.
  std::string description() const;

  static JsonError keyNotFound(std::string_view path);
  static JsonError valueNotFound(std::string_view path);
  static JsonError typeMismatch(std::string_view path, std::string_view expected);
  static JsonError dataCorrupted(std::string_view path, std::string_view message);

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// Parses a complete JSON text. Invalid JSON, invalid UTF-8 and trailing
// garbage give an invalidJson error; nothing throws.
JsonResult<Json> parseJson(std::string_view text);
JsonResult<Json> parseJson(std::span<const std::uint8_t> bytes);

// Serialises compactly (no white space, keys sorted as nlohmann keeps them).
// Text that is not valid UTF-8 cannot be written: the result is then empty.
std::optional<std::string> dumpJson(const Json& value);

// "a.b" style path joining for error reports.
std::string joinJsonPath(std::string_view parent, std::string_view key);

// ---- Value readers: one JSON value of an exact type -------------------------

JsonResult<std::string> readJsonString(const Json& value, std::string_view path = {});
JsonResult<bool> readJsonBool(const Json& value, std::string_view path = {});
// Any JSON number (integer or fraction) as a double.
JsonResult<double> readJsonDouble(const Json& value, std::string_view path = {});

namespace detail {
// Reads a JSON number that holds a whole value into [min, max]. A fraction
// or a number outside the range is dataCorrupted; a non-number typeMismatch.
JsonResult<std::int64_t> readJsonIntegerIn(const Json& value, std::string_view path, std::int64_t min,
                                           std::int64_t max);
JsonResult<std::uint64_t> readJsonUnsigned(const Json& value, std::string_view path);
}  // namespace detail

// A whole number of type T; range-checked against T's limits.
template <std::integral T>
requires(!std::same_as<T, bool>) JsonResult<T> readJsonInteger(const Json& value, std::string_view path = {}) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    return detail::readJsonUnsigned(value, path);
  } else {
    auto read = detail::readJsonIntegerIn(value, path, std::int64_t(std::numeric_limits<T>::min()),
                                          std::int64_t(std::numeric_limits<T>::max()));
    if (!read) return std::unexpected(read.error());
    return static_cast<T>(*read);
  }
}

// ---- Object members -----------------------------------------------------------

// Checks that `value` is a JSON object (typeMismatch otherwise).
JsonResult<void> requireJsonObject(const Json& value, std::string_view path = {});

// The first of `keys` that is present and not null, or nullptr.
const Json* findJsonMember(const Json& object, std::initializer_list<std::string_view> keys);
const Json* findJsonMember(const Json& object, std::string_view key);

// A reader turns one JSON value into T: JsonResult<T>(const Json&, std::string_view path).
template <class Reader>
using JsonReadType = typename std::invoke_result_t<Reader, const Json&, std::string_view>::value_type;

}  // namespace qel::platform
