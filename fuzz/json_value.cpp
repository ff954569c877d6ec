// Any bytes as JSON text: the strict reader never throws or crashes, and a
// value it accepts writes and reads back unchanged, both as nlohmann JSON
// and as the automation layer's QELJSONValue.
#include <cstddef>
#include <cstdint>

#include "fuzz_target.hpp"
#include "core/qel_json_value.hpp"
#include "fuzz_support.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel;

QEL_FUZZ_TARGET(json_value, data, size) {
  auto json = platform::parseJson(fuzz::asText(data, size));
  if (!json) return 0;
  fuzz::require(fuzz::throughText(*json) == *json);

  auto value = core::QELJSONValue::fromJson(*json);
  if (!value) return 0;
  auto again = core::QELJSONValue::fromJson(fuzz::throughText(value->toJson()));
  fuzz::require(again.has_value() && *again == *value);
  // What fromEncoding does with any JSON: a readable value comes through.
  fuzz::require(core::QELJSONValue::fromEncodedJson(*json) == *value);
  return 0;
}
