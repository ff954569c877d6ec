/*
 * Takes a snapshot of what a compression session reports about its encoder and frame delay, one
 * optional per value, and carries that snapshot to JSON and back under matching keys.
 */
#include "codecs/encoder/vt_encoder_session_info.hpp"

#include "codecs/video_compression_session.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::codecs {

VTEncoderSessionInfo VTEncoderSessionInfo::read(const VideoCompressionSession& session,
                                                std::int64_t requestedMaxFrameDelay) {
  VTEncoderSessionInfo info;
  // Copies a property only when the session returns it and the variant holds exactly T. A missing
  // value or one of another type leaves the field unset, so a delay reported as a double would
  // count as absent rather than be converted.
  auto property = [&]<class T>(std::string_view key, std::optional<T>& into) {
    const auto value = session.copyProperty(key);
    if (const auto* typed = value ? std::get_if<T>(&*value) : nullptr) into = *typed;
  };
  property(kVTCompressionPropertyKey_EncoderID, info.encoderID);
  property(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder, info.usingHardware);
  property(kVTCompressionPropertyKey_MaxFrameDelayCount, info.effectiveMaxFrameDelay);
  const auto supported = session.supportedProperties();
  // Three outcomes are kept apart: unset when the session does not list the property, true when it
  // is listed as read-only, false when it is listed with another status.
  if (const auto entry = supported.find(kVTCompressionPropertyKey_MaxFrameDelayCount); entry != supported.end()) {
    info.frameDelayReadOnly = entry->second == PropertyReadWriteStatus::readOnly;
  }
  // Recorded as passed in, not read from the session, so it can be compared with the effective
  // delay above.
  info.requestedMaxFrameDelay = requestedMaxFrameDelay;
  return info;
}

platform::Json VTEncoderSessionInfo::toJson() const {
  platform::Json object = platform::Json::object();
  platform::putOptionalJsonMember(object, "encoderID", encoderID);
  platform::putOptionalJsonMember(object, "usingHardware", usingHardware);
  platform::putOptionalJsonMember(object, "requestedMaxFrameDelay", requestedMaxFrameDelay);
  platform::putOptionalJsonMember(object, "effectiveMaxFrameDelay", effectiveMaxFrameDelay);
  platform::putOptionalJsonMember(object, "frameDelayReadOnly", frameDelayReadOnly);
  return object;
}

platform::JsonResult<VTEncoderSessionInfo> VTEncoderSessionInfo::fromJson(const platform::Json& value,
                                                                          std::string_view path) {
  // Starts with every field unset; the names below must stay in step with toJson.
  VTEncoderSessionInfo info;
  platform::JsonObjectReader reader(value, path);
  reader.optional("encoderID", platform::jsonString, info.encoderID);
  reader.optional("usingHardware", platform::jsonBool, info.usingHardware);
  reader.optional("requestedMaxFrameDelay", platform::jsonInteger<std::int64_t>, info.requestedMaxFrameDelay);
  reader.optional("effectiveMaxFrameDelay", platform::jsonInteger<std::int64_t>, info.effectiveMaxFrameDelay);
  reader.optional("frameDelayReadOnly", platform::jsonBool, info.frameDelayReadOnly);
  return reader.finish(std::move(info));
}

}  // namespace qel::codecs
