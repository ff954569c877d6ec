// Creating, preparing and ending the streamer's compression sessions: one
// session per build, hardware demanded (no fallback to another encoder),
// with a log line saying which encoder the session reports and whether it
// claims hardware. Logs through "qel.codecs.vt-session".
//
// Thread note: stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "codecs/encoder/vt_session_error.hpp"
#include "codecs/video_compression_session.hpp"

namespace qel::codecs::VTSessionManager {

// A session for width × height frames of `inputPixelFormat`, coded as
// `codecType`, answering through `outputCallback` with `refCon`.
// Errors: sessionCreationFailed with the session's status.
std::expected<std::unique_ptr<VideoCompressionSession>, VTSessionError> createSession(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, platform::FourCharCode inputPixelFormat,
    bool requireHardware, VTCompressionOutputCallback outputCallback, void* refCon,
    CompressionSessionOptions options = {});

// Logs "Hardware acceleration: ENABLED" or "NOT confirmed", then
// "VT encoder: <id> (HW)" or "(SW)" when the session names its encoder.
void _verifyHW(const VideoCompressionSession& session);

// Errors: prepareFailed with the session's status.
std::expected<void, VTSessionError> prepare(VideoCompressionSession& session);

// Answers every frame still pending, then ends the session.
void invalidate(VideoCompressionSession& session);

}  // namespace qel::codecs::VTSessionManager
