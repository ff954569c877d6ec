/*
 * Converts between packets and JSON objects and reads single members by type. Encoding checks the
 * whole tree before writing it, and decoding checks the size before parsing. The member readers
 * build on editorialMember() and treat a missing member and one of the wrong type alike, so
 * callers have one case to handle.
 */
#include "conference/editorial/editorial_json.hpp"

#include <cmath>

namespace qel::conference {

namespace {

// Every number finite, every value one JSON can write.
bool isWritable(const platform::Json& value) {
  switch (value.type()) {
    case platform::Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!isWritable(member)) return false;
      }
      return true;
    case platform::Json::value_t::array:
      for (const auto& element : value) {
        if (!isWritable(element)) return false;
      }
      return true;
    case platform::Json::value_t::number_float:
      // JSON has no form for NaN or infinity, and the library would write null in their place.
      return std::isfinite(value.get<double>());
    case platform::Json::value_t::discarded:
    case platform::Json::value_t::binary:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<EditorialPacket> encodeEditorialJSON(const platform::Json& object, std::size_t maximumByteCount) {
  if (!object.is_object() || !isWritable(object)) return std::nullopt;
  // dumpJson checks the UTF-8 of keys and strings and never throws.
  const auto text = platform::dumpJson(object);
  // A text of exactly the maximum size still passes.
  if (!text || text->empty() || text->size() > maximumByteCount) return std::nullopt;
  return EditorialPacket(text->begin(), text->end());
}

std::optional<platform::Json> decodeEditorialJSONObject(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kEditorialMaximumPacketBytes) return std::nullopt;
  auto parsed = platform::parseJson(packet);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The pointer leads into `object`, so it is valid only while that lives and the member is not
// removed.
const platform::Json* editorialMember(const platform::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* editorialString(const platform::Json& object, std::string_view key) {
  const auto* member = editorialMember(object, key);
  if (!member || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

// Nothing is converted: a 1 or a "true" in quotes gives none.
std::optional<bool> editorialBool(const platform::Json& object, std::string_view key) {
  const auto* member = editorialMember(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// Integers are accepted too, but beyond 2^53 a double may round them. Taking a pointer lets the
// result of editorialMember() be passed on, null included.
std::optional<double> editorialNumber(const platform::Json* value, bool finite) {
  if (!value || !value->is_number()) return std::nullopt;
  const auto number = value->get<double>();
  if (finite && !std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace qel::conference
