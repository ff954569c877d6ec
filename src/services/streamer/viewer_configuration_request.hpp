// A new encoder configuration that viewers asked for, from the request to
// the encoder's mailbox: a viewer's codec request read into a
// configuration, the configuration adapted again to what every viewer
// decodes, and queued for the running encoder with the session's bitrate.
//
// The session orchestrator runs these in order under its own locks (the
// viewer negotiation lock around all of it; the bitrate policy lock, inside
// the lifecycle lock, for the queueing); nothing here takes a lock.
//
// Thread note: plain functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/encoder/vt_session_error.hpp"
#include "core/encoder_update_channel.hpp"
#include "core/video_encoder_config.hpp"
#include "services/streamer/session_bitrate_policy.hpp"
#include "services/streamer/viewer_capability_negotiation.hpp"

namespace qel::services {

// The format a viewer's codec request names, normalised: H.264 is always
// 4:2:0 8-bit; HEVC 4:2:2 and 4:4:4 are always 10-bit.
struct ViewerCodecRequest {
  core::VideoCodec codec = core::VideoCodec::h264;
  core::ChromaSubsampling chroma = core::ChromaSubsampling::yuv420;
  core::BitDepth bitDepth = core::BitDepth::bit8;
  friend bool operator==(const ViewerCodecRequest&, const ViewerCodecRequest&) = default;
};

// Codec "h264", "hevc" or "h265" in any case; chroma exactly "420", "422"
// or "444"; depth 8 or 10. Checked in that order, the first failure is the
// error: "unknown requested codec", "unknown requested chroma", "requested
// depth must be 8 or 10".
std::expected<ViewerCodecRequest, codecs::VTSessionError> parseViewerCodecRequest(std::string_view codec,
                                                                                  std::string_view chroma,
                                                                                  std::int64_t bitDepth);

// The running configuration in the requested format, through the HDR gate
// and the encoder's validation.
std::expected<core::VideoEncoderConfig, codecs::VTSessionError> viewerRequestedConfiguration(
    const core::VideoEncoderConfig& running, std::string_view codec, std::string_view chroma, std::int64_t bitDepth,
    bool allowHDRToSDRFallback);

// "Applying viewer codec request: hevc yuv422 10-bit".
std::string viewerCodecRequestLogLine(const core::VideoEncoderConfig& requested);

// A requested configuration as the viewers allow it: validated, then
// adapted to the merged record when there is one (a codec request stays
// bounded by what every viewer decodes).
std::expected<core::VideoEncoderConfig, codecs::VTSessionError> adaptRequestedConfiguration(
    const core::VideoEncoderConfig& requested, const std::optional<ViewerCapabilityRecord>& record,
    bool allowHDRToSDRFallback);

inline constexpr std::string_view kViewerCompatibilityReason = "Viewer compatibility adaptation";

// The reason a queued configuration is reported with: `reason` when the
// adaptation changed nothing; otherwise `reason` (when given) and
// "Viewer compatibility adaptation", joined with "; ".
std::optional<std::string> viewerConfigurationReason(const core::VideoEncoderConfig& requested,
                                                     const core::VideoEncoderConfig& adapted,
                                                     const std::optional<std::string>& reason);

// Stores the requested configuration's average cap as the configured one,
// fits the adapted configuration's average-bitrate fields (none for H.264
// and for 4:2:2 and 4:4:4, whose rate control takes no gain; HEVC 4:2:0
// with a gain gets `policy`'s effective cap for the updated state) and,
// while `running`, sends
// it on `channel` with the bitrate the encoder runs at now (the last one
// sent, when there is one). Returns the configuration sent, which the
// session pairs with its reason until the encoder confirms it; none when
// not running. The caller holds the lifecycle lock (it read `running`) and
// runs this inside policy.locked() (`state`).
std::optional<core::VideoEncoderConfig> queueViewerConfiguration(const SessionBitratePolicy& policy,
                                                                 SessionBitratePolicy::State& state,
                                                                 const core::VideoEncoderConfig& requested,
                                                                 core::VideoEncoderConfig adapted, bool running,
                                                                 core::EncoderUpdateChannel& channel);

}  // namespace qel::services
