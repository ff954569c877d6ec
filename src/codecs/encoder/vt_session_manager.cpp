/*
 * Opens a compression session, logs what it reports about its encoder, and later prepares it and
 * shuts it down. The caller owns the session from createSession on and passes it back by reference
 * for the other steps. Session statuses come back as VTSessionError values, while the hardware
 * check only logs and fails nothing.
 */
#include "codecs/encoder/vt_session_manager.hpp"

#include "platform/runtime/log.hpp"

namespace qel::codecs::VTSessionManager {
namespace {

// The logger is looked up on the first call and kept; initialisation of a function-local static is
// thread-safe.
const std::shared_ptr<spdlog::logger>& sessionManagerLog() {
  static const auto log = platform::logger("qel.codecs.vt-session");
  return log;
}

}  // namespace

std::expected<std::unique_ptr<VideoCompressionSession>, VTSessionError> createSession(
    std::int32_t width, std::int32_t height, platform::FourCharCode codecType, platform::FourCharCode inputPixelFormat,
    bool requireHardware, VTCompressionOutputCallback outputCallback, void* refCon, CompressionSessionOptions options) {
  // Without the demand the platform default (enable, may fall back) applies.
  const auto hardware = requireHardware ? EncoderSpecification::requireHardwareAcceleratedVideoEncoder
                                        : EncoderSpecification::enableHardwareAcceleratedVideoEncoder;
  auto session = VideoCompressionSession::create(width, height, codecType, hardware, inputPixelFormat,
                                                 CompressionOutputCallbackRecord{outputCallback, refCon}, options);
  // Creation can fail in two ways: with an error, or with a null session. The null case has no
  // status of its own, so it gets kVTCouldNotCreateInstanceErr; error() may be read only when
  // there is no value.
  if (!session || !*session) {
    const OSStatus status = session ? kVTCouldNotCreateInstanceErr : session.error();
    sessionManagerLog()->error("VT session creation failed: {}", status);
    return std::unexpected(VTSessionError::sessionCreationFailed(status));
  }
  // A session that does not confirm hardware is still returned.
  _verifyHW(**session);
  return std::move(*session);
}

void _verifyHW(const VideoCompressionSession& session) {
  const auto flagValue = session.copyProperty(kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder);
  // A missing property, a value that is not a bool and a plain false all end as "NOT confirmed".
  // The pointer looks into flagValue, which must outlive it.
  const auto* flag = flagValue ? std::get_if<bool>(&*flagValue) : nullptr;
  const bool hardware = flag != nullptr && *flag;
  sessionManagerLog()->info("Hardware acceleration: {}", hardware ? "ENABLED" : "NOT confirmed");
  const auto idValue = session.copyProperty(kVTCompressionPropertyKey_EncoderID);
  if (const auto* id = idValue ? std::get_if<std::string>(&*idValue) : nullptr) {
    sessionManagerLog()->info("VT encoder: {} ({})", *id, hardware ? "HW" : "SW");
  }
}

std::expected<void, VTSessionError> prepare(VideoCompressionSession& session) {
  if (const OSStatus status = session.prepareToEncodeFrames(); status != noErr) {
    return std::unexpected(VTSessionError::prepareFailed(status));
  }
  return {};
}

void invalidate(VideoCompressionSession& session) {
  // Pending frames are finished first because an invalidated session can no longer deliver them.
  // The output callback may still run during this call, so its refCon must stay alive until then.
  session.completeFrames();
  session.invalidate();
}

}  // namespace qel::codecs::VTSessionManager
