// What the viewers of a sending session can decode, and the encoder
// configuration that follows from it so that the weakest viewer can still
// decode the stream.
//
// Every viewer reports its decode support (a capability report: profile
// keys with "hardware", "software" or "none", optionally an exact
// "video_formats" list, and "maxVideoBitrate"). The session keeps one merged
// record of all reports (ViewerCapabilityRecord) that only ever narrows, and
// adapts its encoder configuration to that record: codec, chroma and bit
// depth move down to something every viewer decodes, and the bitrate
// ceiling drops to what the weakest viewer and the chosen format allow.
//
// Everything here is pure: the session orchestrator holds the record under
// its bitrate policy lock and calls these with what it read.
//
// Thread note: plain functions and values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/encoder/vt_session_error.hpp"
#include "codecs/hardware_video_format.hpp"
#include "core/video_encoder_config.hpp"
#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::services {

// How well a viewer decodes a profile, weakest first.
enum class DecodeSupportLevel : std::uint8_t { none, software, hardware };

// The merged record: the five profile keys, each with a level text, and
// either none or all seven exact-format keys, each "hardware" or "none".
using ViewerCapabilityRecord = std::map<std::string, std::string>;

// The profile keys of a report, in the order the record and the log use.
inline constexpr std::array<std::string_view, 5> kViewerProfileCapabilityKeys{"hevcRext444", "hevcRext422",
                                                                              "hevcMain10", "hevcMain", "h264"};
inline constexpr std::string_view kExactFormatKeyPrefix = "format/";

// A viewer that names no usable limit is taken to accept this much.
inline constexpr std::int64_t kDefaultViewerBitrateLimitBps = 60'000'000;
// The lowest ceiling one viewer can impose: the adaptive bitrate's
// smallest step. A ceiling only narrows for the rest of the session, so a
// report of 1 bit/s would otherwise pin every viewer's stream there.
inline constexpr std::int64_t kMinimumViewerBitrateCeilingBps = 500'000;

// Absent or not a level text gives none; the text is compared in lower case.
DecodeSupportLevel decodeSupportLevel(std::optional<std::string_view> value);
// The level under `key` of a report; a value that is not a text is none.
DecodeSupportLevel decodeSupportLevel(const platform::Json& report, std::string_view key);

// "format/hevc/4:2:2/10".
std::string exactFormatKey(const codecs::HardwareVideoFormat& format);
// "hevc 4:2:2 10-bit": two configurations with the same description encode
// the same format.
std::string formatDescription(const core::VideoEncoderConfig& config);

// The record after `report`: each profile key takes the lower of its
// earlier level and the report's (a key the report omits becomes none).
// Exact-format keys are written when the report has "video_formats" or the
// earlier record had them; a format stays "hardware" only while every
// report named it.
ViewerCapabilityRecord mergeViewerCapabilities(const std::optional<ViewerCapabilityRecord>& previous,
                                               const platform::Json& report);

// `config` in another codec, chroma and bit depth (every other field
// kept), through the HDR-to-SDR gate and the encoder's validation: the one
// road of a viewer's adaptation and of a viewer's codec request.
std::expected<core::VideoEncoderConfig, codecs::VTSessionError> viewerFormatConfiguration(
    const core::VideoEncoderConfig& config, core::VideoCodec codec, core::ChromaSubsampling chroma,
    core::BitDepth bitDepth, bool allowHDRToSDRFallback);

// `config` with the codec, chroma and bit depth the record allows (every
// other field kept), through the HDR-to-SDR gate (applyHDRToSDRFallback)
// and the encoder's validation. A record with exact-format keys decides by
// them; otherwise by the profile keys. Errors (invalidConfiguration):
// "viewer cannot decode H.264", "viewer cannot decode the requested profile
// and has no supported fallback", "viewer has no compatible exact video
// format", the gate's and the validation's own.
std::expected<core::VideoEncoderConfig, codecs::VTSessionError> adaptToViewerCapabilities(
    const core::VideoEncoderConfig& config, const ViewerCapabilityRecord& record, bool allowHDRToSDRFallback);

// The report's "maxVideoBitrate" in bits per second: an integral value, or
// a fraction truncated; absent, not a number, not finite or below 1 gives
// kDefaultViewerBitrateLimitBps; beyond the 64-bit range saturates; at
// least kMinimumViewerBitrateCeilingBps.
std::int64_t viewerBitrateLimit(const platform::Json& report);

// The ceiling for a stream in `adapted`'s format: the smaller of the
// profile's maximum and the viewer's limit, and at most 20 Mbit/s for
// H.264, 25 for HEVC 4:2:0, 45 for HEVC 4:2:2.
std::int64_t viewerBitrateCap(const core::VideoEncoderConfig& adapted, std::int64_t profileMaxBitrateBps,
                              std::int64_t viewerLimitBps);

// "Viewer caps: RExt444=none RExt422=hardware Main10=hardware Main=hardware
// H264=hardware -> DOWNGRADE hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit,
// cap=45Mbps", or "... -> keep hevc 4:4:4 10-bit, cap=60Mbps" when the
// format stays. The levels are the report's own, not the record's.
std::string viewerCapabilitiesLogLine(const platform::Json& report, const core::VideoEncoderConfig& before,
                                      const core::VideoEncoderConfig& after, std::int64_t capBps);

// What one capability report asks of the running encoder.
struct ViewerCapabilityChange {
  // The adapted configuration, its bitrate lowered to the cap when above.
  core::VideoEncoderConfig config;
  std::int64_t bitrateCapBps = 0;
  // The format stays: nothing is queued and no keyframe is asked for.
  bool formatUnchanged = true;
  std::string logLine;
  // "Viewer capability: hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit".
  std::string reason;

  friend bool operator==(const ViewerCapabilityChange&, const ViewerCapabilityChange&) = default;
};

// The running configuration adapted to the merged record (`record`, which
// already holds `report`), with the report's bitrate cap. An adaptation
// failure is the error; the ceiling must then stay as it was.
std::expected<ViewerCapabilityChange, codecs::VTSessionError> planViewerCapabilityChange(
    const core::VideoEncoderConfig& running, const ViewerCapabilityRecord& record, const platform::Json& report,
    std::int64_t profileMaxBitrateBps, bool allowHDRToSDRFallback);

// The receiver ceiling after a report's cap: it only narrows.
std::int64_t narrowedReceiverCeiling(std::optional<std::int64_t> previousBps, std::int64_t capBps);

}  // namespace qel::services

namespace qel::platform {
template <>
struct WireNames<services::DecodeSupportLevel> {
  static constexpr std::array<std::string_view, 3> texts{"none", "software", "hardware"};
};
}  // namespace qel::platform
