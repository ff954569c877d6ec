// The input bridge's screen preview: which preview sink the input draws
// captured frames into. There is no window-system view on this platform, so
// the card API offers no view preview and the view forms answer NO.
#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "capture/decklink/qel_gpu_preview_helper.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

// Turns a typed pointer into the void pointer that the log formatter accepts; fmt refuses other
// object pointers.
const void* viewAddress(const void* object) { return object; }

}  // namespace

// Installs the stored preview sink on the running input, on the control
// queue so that it cannot cross an open or a close; kResultOk when capture
// is not running (the next open installs it).
dl::DeckLinkResult QELDeckLinkInputDevice::installPreviewWhileCapturing(const char* warning) {
  // Whether capture runs is decided inside the queued block, since a check made before it could be
  // out of date by the time the sink is installed.
  return captureQueue_->sync([&] {
    if (!isCapturing_) return dl::kResultOk;
    deckLinkInputLogger()->warn(warning);
    return deckLinkInput_->SetScreenPreviewCallback(screenPreviewCallback_.value());
  });
}

bool QELDeckLinkInputDevice::setScreenPreviewCallback(const std::shared_ptr<QELGpuPreviewHelper>& helper) {
  const auto& log = deckLinkInputLogger();
  // A missing helper and a helper without a callback end the same way: an error, with the sink
  // stored earlier left in place.
  auto callback = helper ? helper->getPreviewCallback() : nullptr;
  if (!callback) {
    log->error("[Blackmagic] ERROR: QELMetalPreviewHelper has no callback");
    return false;
  }
  // Stored before the install, because the queued block reads the sink back from here. If the card
  // then refuses it, the call answers false but the new sink stays stored for the next open.
  screenPreviewCallback_.setValue(callback);
  if (const dl::DeckLinkResult result = installPreviewWhileCapturing(
          "[Blackmagic] Setting Metal helper callback after capture started - restarting may be needed");
      result != dl::kResultOk) {
    log->error("[Blackmagic] ERROR: SetScreenPreviewCallback failed: 0x{:X}", static_cast<std::uint32_t>(result));
    return false;
  }
  log->info("[Blackmagic] Preview callback set from QELMetalPreviewHelper (MetalOutput pattern)");
  return true;
}

bool QELDeckLinkInputDevice::setScreenPreviewCallback(PreviewTarget target, void* view) {
  const auto& log = deckLinkInputLogger();
  // Nothing is stored or installed here: whichever sink is already set stays in use.
  if (target == PreviewTarget::other) {
    log->info("[Blackmagic] Using default wrapper preview callback (created at init)");
    return true;
  }
  // No view, no card API and a refused preview all come out as null here and share one error,
  // before the stored sink is touched.
  auto preview = view && environment_.api ? environment_.api->CreateDesktopScreenPreview(view) : nullptr;
  if (!preview) {
    log->error("[Blackmagic] ERROR: CreateCocoaScreenPreview failed for view");
    return false;
  }
  screenPreviewCallback_.setValue(preview);
  const bool capturing = isCapturing_;
  const dl::DeckLinkResult result = installPreviewWhileCapturing(
      "[Blackmagic] WARNING: Setting preview callback after capture started - may cause issues");
  if (!capturing) log->info("[Blackmagic] Preview callback set (Cocoa NSView) - SDK will render directly to view");
  // While capture is stopped the install answers kResultOk, so storing the sink is enough for
  // true.
  return result == dl::kResultOk;
}

bool QELDeckLinkInputDevice::setPreviewView(void* view) {
  const auto& log = deckLinkInputLogger();
  // Unlike the form that takes a target, a null view is turned away with its own message before
  // the card API is asked.
  if (!view) {
    log->error("[Blackmagic] ERROR: setPreviewView called with nil input or view");
    return false;
  }
  log->info("[Blackmagic] setPreviewView: view={}, window={}, frame={}", viewAddress(view), "nil", "unknown");
  auto preview = environment_.api ? environment_.api->CreateDesktopScreenPreview(view) : nullptr;
  if (!preview) {
    log->error("[Blackmagic] ERROR: CreateCocoaScreenPreview failed for view {}", viewAddress(view));
    return false;
  }
  log->info("[Blackmagic] CreateCocoaScreenPreview returned callback: {}", viewAddress(preview.get()));
  // The move leaves preview empty, so its address has to be logged before this line.
  screenPreviewCallback_.setValue(std::move(preview));
  log->info("[Blackmagic] Stored callback in com_ptr, refcount should be managed by SDK");
  if (const dl::DeckLinkResult result = installPreviewWhileCapturing(
          "[Blackmagic] WARNING: Setting preview view after capture started - may require restart");
      result != dl::kResultOk) {
    log->error("[Blackmagic] ERROR: SetScreenPreviewCallback failed: 0x{:X}", static_cast<std::uint32_t>(result));
    return false;
  }
  log->info("[Blackmagic] Preview view set (Cocoa) - SDK will render directly to view: {}", viewAddress(view));
  return true;
}

}  // namespace qel::capture
