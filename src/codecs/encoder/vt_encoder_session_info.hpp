// What a prepared compression session says about itself: its encoder, its
// hardware claim and the frame delay it really uses, beside the delay the
// encoder asked for. Unreadable values are simply absent.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::codecs {

class VideoCompressionSession;

struct VTEncoderSessionInfo {
  std::optional<std::string> encoderID;
  std::optional<bool> usingHardware;
  std::optional<std::int64_t> requestedMaxFrameDelay;
  std::optional<std::int64_t> effectiveMaxFrameDelay;
  std::optional<bool> frameDelayReadOnly;

  // Never fails; requestedMaxFrameDelay is always the given value.
  static VTEncoderSessionInfo read(const VideoCompressionSession& session, std::int64_t requestedMaxFrameDelay);

  // Keys equal to the field names; absent fields are left out.
  platform::Json toJson() const;
  static platform::JsonResult<VTEncoderSessionInfo> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const VTEncoderSessionInfo&, const VTEncoderSessionInfo&) = default;
};

}  // namespace qel::codecs
