/*
 * Converts between platform::Json and a variant that tells integers from fractional numbers.
 * Reading recurses through readValue(), which carries a path for error messages and a depth count,
 * and gives up at the first error. Writing visits the variant and recurses through toJson() of the
 * members. fromEncodedJson() adds a trial dump to the reading and turns a failure of either into
 * null, so its callers get a value instead of an error.
 */
#include "core/qel_json_value.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cmath>

#include <fmt/format.h>

namespace qel::core {

namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

// Reading is recursive, so the depth is bounded before a container is
// entered; `depth` counts the containers around `value`.
JsonResult<QELJSONValue> readValue(const Json& value, std::string_view path, std::size_t depth) {
  if (value.is_null()) return QELJSONValue::null();
  if (value.is_boolean()) return QELJSONValue::boolean(value.get<bool>());
  if (value.is_number()) {
    // The error of this attempt is dropped on purpose: a number that does not read as an int64
    // goes on as a double.
    if (auto whole = platform::readJsonInteger<std::int64_t>(value, path)) return QELJSONValue::integer(*whole);
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
      return std::unexpected(JsonError::dataCorrupted(path, "Number is not representable as a finite double"));
    }
    return QELJSONValue::number(number);
  }
  if (value.is_string()) return QELJSONValue::string(value.get<std::string>());

  if (value.is_object() || value.is_array()) {
    // The outermost container has depth 0, so 512 nested containers (depths 0 to 511) pass and the
    // 513th is refused. Scalars are not checked, so they may sit inside the deepest one.
    if (depth >= QELJSONValue::maxNestingDepth) {
      return std::unexpected(JsonError::dataCorrupted(
          path, fmt::format("JSON nested deeper than {} levels", QELJSONValue::maxNestingDepth)));
    }
  }
  if (value.is_object()) {
    QELJSONValue::Object members;
    for (const auto& [key, member] : value.items()) {
      auto read = readValue(member, platform::joinJsonPath(path, key), depth + 1);
      if (!read) return std::unexpected(std::move(read.error()));
      members.emplace(key, std::move(*read));
    }
    return QELJSONValue::object(std::move(members));
  }
  if (value.is_array()) {
    QELJSONValue::Array elements;
    elements.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The index extends the parent's path: the third element of "items" is read as "items[2]",
      // and its own first element as "items[2][0]".
      auto read = readValue(value[i], fmt::format("{}[{}]", path, i), depth + 1);
      if (!read) return std::unexpected(std::move(read.error()));
      elements.push_back(std::move(*read));
    }
    return QELJSONValue::array(std::move(elements));
  }
  // Binary values and discarded parse results are no JSON value at all.
  return std::unexpected(JsonError::typeMismatch(path, "a JSON value"));
}

}  // namespace

std::optional<std::string> QELJSONValue::stringValue() const {
  if (const auto* text = std::get_if<std::string>(&storage)) return *text;
  return std::nullopt;
}

std::optional<double> QELJSONValue::doubleValue() const {
  // Above 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
  if (const auto* whole = std::get_if<std::int64_t>(&storage)) return static_cast<double>(*whole);
  if (const auto* number = std::get_if<double>(&storage)) return *number;
  return std::nullopt;
}

JsonResult<QELJSONValue> QELJSONValue::fromJson(const Json& value, std::string_view path) {
  return readValue(value, path, 0);
}

Json QELJSONValue::toJson() const {
  // Each alternative has its own exact overload, so a boolean is written as true or false and not
  // converted to a number.
  struct Writer {
    Json operator()(const std::string& text) const { return text; }
    Json operator()(std::int64_t whole) const { return whole; }
    Json operator()(double number) const { return std::isfinite(number) ? Json(number) : Json(nullptr); }
    Json operator()(bool flag) const { return flag; }
    Json operator()(const Object& members) const {
      // Starting from an explicit object matters for empty input: a default Json is null, while
      // this gives {}. The array overload does the same for [].
      Json out = Json::object();
      for (const auto& [key, member] : members) out[key] = member.toJson();
      return out;
    }
    Json operator()(const Array& elements) const {
      Json out = Json::array();
      for (const auto& element : elements) out.push_back(element.toJson());
      return out;
    }
    Json operator()(Null) const { return nullptr; }
  };
  return std::visit(Writer{}, storage);
}

QELJSONValue QELJSONValue::fromEncodedJson(const Json& json) {
  // Reading first bounds the depth, so the writer's recursive check of the
  // text below stays shallow; reading also refuses non-finite numbers.
  auto read = fromJson(json);
  if (!read) return null();
  // Only the success of the dump counts; its text is discarded and the value read above is
  // returned.
  if (!platform::dumpJson(json)) return null();  // text that is not UTF-8
  return std::move(*read);
}

// nlohmann finds this function by argument-dependent lookup, so it has to stay in the namespace of
// QELJSONValue.
void to_json(Json& json, const QELJSONValue& value) { json = value.toJson(); }

}  // namespace qel::core
