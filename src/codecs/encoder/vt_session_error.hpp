// The one error type of the streamer's video encoder: where the encoder
// failed (session creation, a property, preparation, a frame, the
// configuration, the check of what it wrote, the hardware), with a fixed
// English description for users and a JSON form for diagnostics.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "core/qel_json_value.hpp"

namespace qel::codecs {

struct VTSessionError {
  enum class Kind : std::uint8_t {
    sessionCreationFailed,   // status
    propertyRejected,        // property key, status
    prepareFailed,           // status
    encodingFailed,          // status
    invalidConfiguration,    // text
    observedFormatMismatch,  // text
    hardwareEncoderUnavailable,
  };

  Kind kind = Kind::sessionCreationFailed;
  std::int32_t status = 0;  // the four kinds that carry one
  std::string text;         // the property key, or the configuration or mismatch text

  static VTSessionError sessionCreationFailed(std::int32_t status) { return {Kind::sessionCreationFailed, status, {}}; }
  static VTSessionError propertyRejected(std::string key, std::int32_t status) {
    return {Kind::propertyRejected, status, std::move(key)};
  }
  static VTSessionError prepareFailed(std::int32_t status) { return {Kind::prepareFailed, status, {}}; }
  static VTSessionError encodingFailed(std::int32_t status) { return {Kind::encodingFailed, status, {}}; }
  static VTSessionError invalidConfiguration(std::string text) {
    return {Kind::invalidConfiguration, 0, std::move(text)};
  }
  static VTSessionError observedFormatMismatch(std::string text) {
    return {Kind::observedFormatMismatch, 0, std::move(text)};
  }
  static VTSessionError hardwareEncoderUnavailable() { return {Kind::hardwareEncoderUnavailable, 0, {}}; }

  bool carriesStatus() const;
  // "VT Session Failed: -12908", "Encoder property AverageBitRate rejected:
  // -12902", "Invalid encoder configuration: ...", ...
  std::string description() const;
  // {"domain": "VideoToolbox", "message": description, "stage": "create" ...,
  //  "property": key (rejected properties only), "osStatus": status (the
  //  kinds that carry one)}.
  core::QELJSONValue::Object diagnosticPayload() const;

  friend bool operator==(const VTSessionError&, const VTSessionError&) = default;
};

}  // namespace qel::codecs
