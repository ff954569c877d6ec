/*
 * Converts an automation request between JSON text and its struct. decode() parses the text and
 * hands the result to fromJson(); in the other direction toJson() builds a JSON value and
 * encoded() writes text with a fixed member order. encoded() does not go through toJson(), so a
 * new member has to be added to both as well as to fromJson().
 */
#include "core/qel_automation_request.hpp"
#include "platform/data/json_object_reader.hpp"

#include <utility>

#include <fmt/format.h>

namespace qel::core {

namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;

JsonResult<QELJSONValue::Object> readArguments(const Json& value, std::string_view path) {
  // Refusing other kinds here is what lets the std::get below expect an Object; it throws when the
  // variant holds something else.
  if (!value.is_object()) return std::unexpected(JsonError::typeMismatch(path, "an object"));
  auto read = QELJSONValue::fromJson(value, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(std::get<QELJSONValue::Object>(read->storage));
}

}  // namespace

JsonResult<QELAutomationRequest> QELAutomationRequest::fromJson(const Json& value, std::string_view path) {
  QELAutomationRequest request;
  platform::JsonObjectReader reader(value, path);
  reader.required("schemaVersion", platform::jsonInteger<std::int64_t>, request.schemaVersion);
  reader.required("id", platform::jsonString, request.id);
  reader.required("instanceID", platform::jsonString, request.instanceID);
  reader.required("method", platform::jsonString, request.method);
  reader.required("arguments", readArguments, request.arguments);
  // The value of schemaVersion is not compared with anything here, so a caller that supports
  // certain versions checks it itself.
  return reader.finish(std::move(request));
}

JsonResult<QELAutomationRequest> QELAutomationRequest::decode(std::string_view text) {
  auto json = platform::parseJson(text);
  if (!json) return std::unexpected(std::move(json.error()));
  return fromJson(*json);
}

Json QELAutomationRequest::toJson() const {
  Json out = Json::object();
  out["schemaVersion"] = schemaVersion;
  out["id"] = id;
  out["instanceID"] = instanceID;
  out["method"] = method;
  out["arguments"] = QELJSONValue::object(arguments).toJson();
  return out;
}

std::optional<std::string> QELAutomationRequest::encoded() const {
  // platform::Json keeps object members sorted, so the envelope is put
  // together member by member to keep its order.
  auto idText = platform::dumpJson(Json(id));
  // Dumping each string supplies its quotes and escapes, so a quote character inside a value
  // cannot end it early.
  auto instanceText = platform::dumpJson(Json(instanceID));
  auto methodText = platform::dumpJson(Json(method));
  auto argumentsText = platform::dumpJson(QELJSONValue::object(arguments).toJson());
  // One part that cannot be written voids the whole request; no partial envelope is returned.
  if (!idText || !instanceText || !methodText || !argumentsText) return std::nullopt;
  // Doubled braces are fmt's escape for literal ones. The string placeholders have no quotes
  // around them because the dumped texts bring their own.
  return fmt::format(R"({{"schemaVersion":{},"id":{},"instanceID":{},"method":{},"arguments":{}}})", schemaVersion,
                     *idText, *instanceText, *methodText, *argumentsText);
}

}  // namespace qel::core
