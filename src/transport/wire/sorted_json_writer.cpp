/*
 * Serialises a JSON tree in one recursive walk that appends to a single string. append chooses the
 * form by value type, recurses into arrays and objects, and leaves strings and doubles to helpers
 * that may refuse them. One refusal unwinds the whole walk, and writeSortedJson then drops the
 * partial text.
 */
#include "transport/wire/sorted_json_writer.hpp"

#include <cmath>
#include <string_view>

#include "platform/data/double_text.hpp"
#include "platform/data/utf8_validation.hpp"
#include "transport/wire/json_string_escape.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::transport {

namespace {

// Deeper than any description; a bound that keeps the recursion small
// whatever value a caller hands over (parseJson already refuses deeper
// received text).
constexpr int kMaxDepth = 512;

// The check comes before the escaper runs, so a refused string adds nothing to out. Object keys
// pass through here as well as string values.
bool appendString(std::string& out, std::string_view text) {
  if (!platform::isValidUtf8(text)) return false;
  appendJsonString(out, text, JsonSlash::escaped);
  return true;
}

bool appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  std::string text = platform::doubleText(value);
  // "-0" would read back as the integer 0 and lose its sign; "-0.0" keeps
  // a written description stable through any number of round trips.
  if (text.ends_with(".0") && text != "-0.0") text.resize(text.size() - 2);
  // A whole value such as "30.0" has lost its last two characters by now and is appended as "30".
  out += text;
  return true;
}

bool append(std::string& out, const platform::Json& value, int depth) {
  // The root is depth 0, so a value at depth 512 is still written and one at depth 513 fails the
  // whole text.
  if (depth > kMaxDepth) return false;
  using Type = platform::Json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return true;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Type::number_float: return appendDouble(out, value.get<double>());
    case Type::string: return appendString(out, value.get_ref<const std::string&>());
    case Type::array: {
      out += '[';
      bool first = true;
      for (const platform::Json& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append(out, element, depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      // Nothing is sorted here: members come out in the order the Json object iterates them.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!appendString(out, key)) return false;
        out += ':';
        if (!append(out, member, depth + 1)) return false;
      }
      out += '}';
      return true;
    }
    case Type::binary:
    case Type::discarded: return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> writeSortedJson(const platform::Json& value) {
  std::string out;
  if (!append(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace qel::transport
