// The completion sink the output bridge installs on the card: it hands each
// completion code to a stored callable. The bridge's callable holds the
// bridge weakly, so a completion that arrives while the bridge goes does
// nothing.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/decklink/output_port.hpp"

namespace qel::capture {

class QELDeckLinkOutputCallback final : public platform::decklink::FrameCompletionSink {
 public:
  using Forward = std::function<void(std::uint32_t)>;
  explicit QELDeckLinkOutputCallback(Forward forward) : forward_(std::move(forward)) {}

  platform::decklink::DeckLinkResult ScheduledFrameCompleted(
      std::shared_ptr<platform::decklink::MutableVideoFrame> frame, std::uint32_t result) noexcept override;
  platform::decklink::DeckLinkResult ScheduledPlaybackHasStopped() noexcept override;

 private:
  const Forward forward_;  // set once, before the card can call
};

}  // namespace qel::capture
