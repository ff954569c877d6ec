/*
 * Hands each completion code to the stored callable, if there is one, and reports success to the
 * card; an exception escaping the callable would end the process.
 */
#include "capture/decklink/qel_decklink_output_callback.hpp"

namespace qel::capture {

platform::decklink::DeckLinkResult QELDeckLinkOutputCallback::ScheduledFrameCompleted(
    std::shared_ptr<platform::decklink::MutableVideoFrame> /*frame*/, std::uint32_t result) noexcept {
  if (forward_) forward_(result);
  return platform::decklink::kResultOk;
}

platform::decklink::DeckLinkResult QELDeckLinkOutputCallback::ScheduledPlaybackHasStopped() noexcept {
  return platform::decklink::kResultOk;
}

}  // namespace qel::capture
