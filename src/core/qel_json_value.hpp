// A generic JSON value for automation arguments, results and snapshots.
//
// Unlike platform::Json it keeps integers and fractional numbers apart
// (an integer never equals a number, even 3 and 3.0) and compares numbers
// as doubles (NaN never equals anything), which is what the automation
// validators and replies rely on. Objects own their members; arrays keep
// their order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/data/json_object_reader.hpp"

namespace qel::core {

struct QELJSONValue {
  enum class Kind : std::uint8_t { string, integer, number, boolean, object, array, null };

  using Object = std::map<std::string, QELJSONValue, std::less<>>;
  using Array = std::vector<QELJSONValue>;
  using Null = std::monostate;
  // Alternatives in the order of Kind.
  using Storage = std::variant<std::string, std::int64_t, double, bool, Object, Array, Null>;

  // Nesting of objects and arrays accepted when reading outside JSON; deeper
  // input is rejected instead of recursing without bound.
  static constexpr std::size_t maxNestingDepth = 512;

  Storage storage = Null{};

  QELJSONValue() = default;

  static QELJSONValue string(std::string text) {
    return QELJSONValue(Storage(std::in_place_index<0>, std::move(text)));
  }
  static QELJSONValue integer(std::int64_t value) { return QELJSONValue(Storage(std::in_place_index<1>, value)); }
  static QELJSONValue number(double value) { return QELJSONValue(Storage(std::in_place_index<2>, value)); }
  static QELJSONValue boolean(bool value) { return QELJSONValue(Storage(std::in_place_index<3>, value)); }
  static QELJSONValue object(Object members) {
    return QELJSONValue(Storage(std::in_place_index<4>, std::move(members)));
  }
  static QELJSONValue array(Array elements) {
    return QELJSONValue(Storage(std::in_place_index<5>, std::move(elements)));
  }
  static QELJSONValue null() { return QELJSONValue(); }

  Kind kind() const { return static_cast<Kind>(storage.index()); }

  // The text of a string; nothing for any other kind.
  std::optional<std::string> stringValue() const;
  // An integer converted to double or the payload of a number; nothing for
  // any other kind.
  std::optional<double> doubleValue() const;

  const Object* objectValue() const { return std::get_if<Object>(&storage); }
  const Array* arrayValue() const { return std::get_if<Array>(&storage); }

  // Reads one JSON value: null, then boolean, then a number that is a whole
  // value in the int64 range (integer), then any other number, then string,
  // object and array. A non-finite number (possible only in a value built in
  // memory) and nesting deeper than maxNestingDepth are dataCorrupted.
  static platform::JsonResult<QELJSONValue> fromJson(const platform::Json& value, std::string_view path = {});

  // The plain JSON value of the payload, without a wrapper or tag. JSON has
  // no place for a non-finite number: it is written as null.
  platform::Json toJson() const;

  // Converts anything platform::Json can be built from (through nlohmann's
  // to_json) by writing it as JSON and reading it back. Null when the writing
  // fails: a conversion that throws, a non-finite number or text that is not
  // UTF-8 (the JSON writer would silently print null for a non-finite number
  // and refuses invalid text).
  template <class T>
  static QELJSONValue fromEncoding(const T& value) {
    platform::Json json;
    try {
      json = value;
    } catch (const std::exception&) {
      return null();
    }
    return fromEncodedJson(json);
  }

  // The second step of fromEncoding, for a value already written as JSON.
  static QELJSONValue fromEncodedJson(const platform::Json& json);

  friend bool operator==(const QELJSONValue&, const QELJSONValue&) = default;

 private:
  explicit QELJSONValue(Storage value) : storage(std::move(value)) {}
};

// Lets a QELJSONValue be a member of records written through nlohmann.
void to_json(platform::Json& json, const QELJSONValue& value);

}  // namespace qel::core
