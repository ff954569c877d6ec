#include "platform/data/json.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/data/json_object_reader.hpp"

namespace qel::platform {

std::string JsonError::description() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

JsonError JsonError::keyNotFound(std::string_view path) {
  return {Kind::keyNotFound, std::string(path), "No value associated with key"};
}

JsonError JsonError::valueNotFound(std::string_view path) {
  return {Kind::valueNotFound, std::string(path), "Expected a value but found null"};
}

JsonError JsonError::typeMismatch(std::string_view path, std::string_view expected) {
  return {Kind::typeMismatch, std::string(path), fmt::format("Expected to decode {}", expected)};
}

JsonError JsonError::dataCorrupted(std::string_view path, std::string_view message) {
  return {Kind::dataCorrupted, std::string(path), std::string(message)};
}

namespace {

// Deepest nesting of arrays and objects that a received text may have.
// nlohmann parses deep input without recursion, but copying, comparing and
// writing a value recurse, so a hostile "[[[[..." must be refused up front.
constexpr std::size_t kMaxJsonDepth = 512;

bool nestsTooDeep(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace

JsonResult<Json> parseJson(std::string_view text) {
  if (nestsTooDeep(text)) {
    return std::unexpected(JsonError{
        JsonError::Kind::invalidJson, {}, fmt::format("The given data nests deeper than {} levels", kMaxJsonDepth)});
  }
  // nlohmann stops reading at a NUL byte as if the input ended there, which
  // would accept "{}\0anything". A NUL is never valid in JSON text (inside
  // strings it must be escaped), so refuse it up front.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(JsonError{JsonError::Kind::invalidJson, {}, "The given data was not valid JSON"});
  }
  // The non-throwing parse yields a discarded value on any error, including
  // invalid UTF-8 inside strings and trailing characters.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(JsonError{JsonError::Kind::invalidJson, {}, "The given data was not valid JSON"});
  }
  return value;
}

JsonResult<Json> parseJson(std::span<const std::uint8_t> bytes) {
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> dumpJson(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::string joinJsonPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

JsonResult<std::string> readJsonString(const Json& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(JsonError::typeMismatch(path, "a string"));
  return value.get<std::string>();
}

JsonResult<bool> readJsonBool(const Json& value, std::string_view path) {
  if (!value.is_boolean()) return std::unexpected(JsonError::typeMismatch(path, "a boolean"));
  return value.get<bool>();
}

JsonResult<double> readJsonDouble(const Json& value, std::string_view path) {
  if (!value.is_number()) return std::unexpected(JsonError::typeMismatch(path, "a number"));
  return value.get<double>();
}

namespace detail {

namespace {

// Whether a parsed floating-point number stands for exactly one whole
// number. Beyond 2^53 doubles are spaced wider than 1, so the text may have
// named a neighbour ("9007199254740993.0"), and integer literals too long for
// 64 bits arrive as doubles too ("-9223372036854775809" would read as the
// int64 minimum): neither is taken as an integer.
bool isExactWholeDouble(double d) {
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  return std::isfinite(d) && std::trunc(d) == d && d > -kExactLimit && d < kExactLimit;
}

}  // namespace

JsonResult<std::int64_t> readJsonIntegerIn(const Json& value, std::string_view path, std::int64_t min,
                                           std::int64_t max) {
  if (!value.is_number()) return std::unexpected(JsonError::typeMismatch(path, "an integer"));
  auto outOfRange = [&] {
    return std::unexpected(
        JsonError::dataCorrupted(path, fmt::format("Parsed JSON number <{}> does not fit", value.dump())));
  };
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (max < 0 || u > static_cast<std::uint64_t>(max)) return outOfRange();
    const auto i = static_cast<std::int64_t>(u);
    if (i < min) return outOfRange();  // a range that starts above zero
    return i;
  }
  if (value.is_number_integer()) {
    const std::int64_t i = value.get<std::int64_t>();
    if (i < min || i > max) return outOfRange();
    return i;
  }
  // A number written with a fraction or exponent counts when it is exactly a
  // whole number in range ("3.0", "1e3"); "3.5" does not.
  const double d = value.get<double>();
  if (!isExactWholeDouble(d)) return outOfRange();
  const auto i = static_cast<std::int64_t>(d);
  if (i < min || i > max) return outOfRange();
  return i;
}

JsonResult<std::uint64_t> readJsonUnsigned(const Json& value, std::string_view path) {
  if (!value.is_number()) return std::unexpected(JsonError::typeMismatch(path, "an integer"));
  auto outOfRange = [&] {
    return std::unexpected(
        JsonError::dataCorrupted(path, fmt::format("Parsed JSON number <{}> does not fit", value.dump())));
  };
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t i = value.get<std::int64_t>();
    if (i < 0) return outOfRange();
    return static_cast<std::uint64_t>(i);
  }
  const double d = value.get<double>();
  if (!isExactWholeDouble(d) || d < 0) return outOfRange();
  return static_cast<std::uint64_t>(d);
}

}  // namespace detail

JsonResult<void> requireJsonObject(const Json& value, std::string_view path) {
  if (!value.is_object()) return std::unexpected(JsonError::typeMismatch(path, "an object"));
  return {};
}

JsonObjectReader::JsonObjectReader(const Json& object, std::string_view path) : object_(object), path_(path) {
  if (auto isObject = requireJsonObject(object, path); !isObject) error_ = std::move(isObject.error());
}

JsonResult<void> JsonObjectReader::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

const Json* findJsonMember(const Json& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return nullptr;
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

const Json* findJsonMember(const Json& object, std::string_view key) { return findJsonMember(object, {key}); }

}  // namespace qel::platform
