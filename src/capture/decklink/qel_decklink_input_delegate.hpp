// Told by the input bridge of what its card captured and of changes to the
// capture itself.
//
// Threads: frames and audio packets on the card's capture thread; format
// changes and errors on the bridge's control queue, after the bridge has
// acted on them (restarted in the new format, or closed capture).
#pragma once

#include <memory>

#include "capture/base/bridge_error.hpp"
#include "capture/decklink/qel_audio_packet.hpp"
#include "capture/decklink/qel_display_mode.hpp"
#include "capture/decklink/qel_video_frame.hpp"

namespace qel::capture {

class QELDeckLinkInputDevice;

class QELDeckLinkInputDelegate {
 public:
  virtual ~QELDeckLinkInputDelegate() = default;
  virtual void inputDeviceDidOutputVideoFrame(QELDeckLinkInputDevice& device,
                                              const std::shared_ptr<QELVideoFrame>& frame) = 0;
  // The packet's samples live only for this call.
  virtual void inputDeviceDidOutputAudioPacket(QELDeckLinkInputDevice& device, const QELAudioPacket& packet) = 0;
  virtual void inputDeviceDidDetectFormatChange(QELDeckLinkInputDevice& device, const QELDisplayMode& mode) = 0;
  virtual void inputDeviceDidEncounterError(QELDeckLinkInputDevice& device, const BridgeError& error) = 0;
};

}  // namespace qel::capture
