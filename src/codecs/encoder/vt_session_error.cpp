/*
 * Turns an encoder error into an English sentence and into a JSON object that carries the same
 * sentence beside a short stage name. The kind picks the wording, the stage and the optional JSON
 * fields, so a new kind needs a case in both switches and, if it has a status, a place in
 * carriesStatus.
 */
#include "codecs/encoder/vt_session_error.hpp"

#include <fmt/format.h>

namespace qel::codecs {
namespace {

std::string_view stageOf(VTSessionError::Kind kind) {
  using Kind = VTSessionError::Kind;
  // With no default label, a compiler can warn when a kind has no case; the empty text after the
  // switch serves only values outside the enumerators.
  switch (kind) {
    case Kind::sessionCreationFailed: return "create";
    case Kind::propertyRejected: return "set_property";
    case Kind::prepareFailed: return "prepare";
    case Kind::encodingFailed: return "encode";
    case Kind::invalidConfiguration: return "configuration";
    case Kind::observedFormatMismatch: return "bitstream_validation";
    case Kind::hardwareEncoderUnavailable: return "capability";
  }
  return "";
}

}  // namespace

// The factories fill in status 0 for the other kinds, so diagnosticPayload asks here first and
// leaves that 0 out.
bool VTSessionError::carriesStatus() const {
  return kind == Kind::sessionCreationFailed || kind == Kind::propertyRejected || kind == Kind::prepareFailed ||
         kind == Kind::encodingFailed;
}

std::string VTSessionError::description() const {
  switch (kind) {
    case Kind::sessionCreationFailed: return fmt::format("VT Session Failed: {}", status);
    case Kind::propertyRejected: return fmt::format("Encoder property {} rejected: {}", text, status);
    case Kind::prepareFailed: return fmt::format("Encoder preparation failed: {}", status);
    case Kind::encodingFailed: return fmt::format("Encoder frame failed: {}", status);
    case Kind::invalidConfiguration: return "Invalid encoder configuration: " + text;
    case Kind::observedFormatMismatch: return "Observed encoder output differs: " + text;
    case Kind::hardwareEncoderUnavailable: return "Hardware encoder not available";
  }
  return {};
}

core::QELJSONValue::Object VTSessionError::diagnosticPayload() const {
  using core::QELJSONValue;
  QELJSONValue::Object payload{
      {"domain", QELJSONValue::string("VideoToolbox")},
      {"message", QELJSONValue::string(description())},
      {"stage", QELJSONValue::string(std::string(stageOf(kind)))},
  };
  // A rejected "AverageBitRate" with -12902 gives stage "set_property", that key as "property" and
  // -12902 as "osStatus"; an invalidConfiguration text appears only inside the message.
  if (kind == Kind::propertyRejected) payload.emplace("property", QELJSONValue::string(text));
  if (carriesStatus()) payload.emplace("osStatus", QELJSONValue::integer(status));
  return payload;
}

}  // namespace qel::codecs
