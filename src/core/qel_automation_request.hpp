// The automation request envelope and the error every automation check
// raises. One request arrives per connection on the local automation socket;
// the server judges the schema version, request id and instance itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/qel_json_value.hpp"
#include "platform/data/json.hpp"

namespace qel::core {

// A failed automation check; the message goes unchanged into the reply.
struct QELAutomationFailure {
  std::string message;

  std::string_view description() const { return message; }

  friend bool operator==(const QELAutomationFailure&, const QELAutomationFailure&) = default;
};

struct QELAutomationRequest {
  std::int64_t schemaVersion = 0;
  std::string id;          // a UUID in text form
  std::string instanceID;  // the application instance addressed
  std::string method;
  QELJSONValue::Object arguments;

  // Every member is required: "schemaVersion" (integer), "id", "instanceID",
  // "method" (strings) and "arguments" (an object of JSON values). Other
  // members are ignored.
  static platform::JsonResult<QELAutomationRequest> fromJson(const platform::Json& value, std::string_view path = {});
  // Parses a request from the bytes of one message.
  static platform::JsonResult<QELAutomationRequest> decode(std::string_view text);

  platform::Json toJson() const;
  // The JSON text with the members in the envelope's order (schemaVersion,
  // id, instanceID, method, arguments); empty when a text is not UTF-8.
  std::optional<std::string> encoded() const;

  friend bool operator==(const QELAutomationRequest&, const QELAutomationRequest&) = default;
};

}  // namespace qel::core
