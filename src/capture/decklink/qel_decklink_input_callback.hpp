// The sink the input bridge installs on its card: it hands frames, audio
// packets and signal-format changes to whichever handlers are set, and
// keeps the process-wide frame statistics the input's log reports.
//
// The handlers are set while the card is not calling (before the sink is
// installed, or on the control queue while capture is being opened), but
// the card may call at any time after, so each handler sits behind a small
// lock that is never held while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/decklink/input_port.hpp"

namespace qel::capture {

class QELDeckLinkInputCallback final : public platform::decklink::InputSink {
 public:
  using FrameHandler = std::function<void(std::shared_ptr<platform::decklink::VideoInputFrame>)>;
  using AudioHandler = std::function<void(std::shared_ptr<platform::decklink::AudioInputPacket>)>;
  using FormatHandler = std::function<void(std::uint32_t events, std::shared_ptr<platform::decklink::DisplayMode>,
                                           std::uint32_t detectedSignalFlags)>;

  void setFrameHandler(FrameHandler handler);
  void setAudioHandler(AudioHandler handler);
  void setFormatHandler(FormatHandler handler);

  platform::decklink::DeckLinkResult VideoInputFrameArrived(
      std::shared_ptr<platform::decklink::VideoInputFrame> frame,
      std::shared_ptr<platform::decklink::AudioInputPacket> audio) noexcept override;
  platform::decklink::DeckLinkResult VideoInputFormatChanged(std::uint32_t events,
                                                             std::shared_ptr<platform::decklink::DisplayMode> mode,
                                                             std::uint32_t detectedSignalFlags) noexcept override;

 private:
  void logArrival(platform::decklink::VideoInputFrame* frame, bool hasAudio);

  mutable std::mutex lock_;
  FrameHandler frameHandler_;
  AudioHandler audioHandler_;
  FormatHandler formatHandler_;
};

}  // namespace qel::capture
