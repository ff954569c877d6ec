/*
 * Passes what the card delivers to three replaceable handlers. Each card call copies the handlers
 * it needs under the lock, releases it and calls the copies, so a handler may itself set handlers
 * without deadlock, and a replaced one may still be finishing a call. The card is answered OK
 * whether or not a handler is set.
 */
#include "capture/decklink/qel_decklink_input_callback.hpp"

#include <spdlog/logger.h>

#include "capture/decklink/decklink_input_log.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

void QELDeckLinkInputCallback::setFrameHandler(FrameHandler handler) {
  std::lock_guard guard(lock_);
  frameHandler_ = std::move(handler);
}

void QELDeckLinkInputCallback::setAudioHandler(AudioHandler handler) {
  std::lock_guard guard(lock_);
  audioHandler_ = std::move(handler);
}

void QELDeckLinkInputCallback::setFormatHandler(FormatHandler handler) {
  std::lock_guard guard(lock_);
  formatHandler_ = std::move(handler);
}

// Handlers must not throw: nothing here catches, and leaving a noexcept function by exception
// calls std::terminate.
dl::DeckLinkResult QELDeckLinkInputCallback::VideoInputFormatChanged(std::uint32_t events,
                                                                     std::shared_ptr<dl::DisplayMode> mode,
                                                                     std::uint32_t detectedSignalFlags) noexcept {
  FormatHandler handler;
  {
    std::lock_guard guard(lock_);
    handler = formatHandler_;
  }
  if (handler) handler(events, std::move(mode), detectedSignalFlags);
  return dl::kResultOk;
}

dl::DeckLinkResult QELDeckLinkInputCallback::VideoInputFrameArrived(
    std::shared_ptr<dl::VideoInputFrame> frame, std::shared_ptr<dl::AudioInputPacket> audio) noexcept {
  logArrival(frame.get(), audio != nullptr);
  FrameHandler frameHandler;
  AudioHandler audioHandler;
  {
    std::lock_guard guard(lock_);
    frameHandler = frameHandler_;
    audioHandler = audioHandler_;
  }
  // Video goes before the audio of the same call. Either may be null, and the other is still
  // delivered.
  if (frame && frameHandler) frameHandler(std::move(frame));
  if (audio && audioHandler) audioHandler(std::move(audio));
  return dl::kResultOk;
}

void QELDeckLinkInputCallback::logArrival(dl::VideoInputFrame* frame, bool hasAudio) {
  auto& counts = deckLinkInputLogCounts();
  // Counted before the early return, so that calls carrying only audio are included.
  if (hasAudio) ++counts.sinkAudioPackets;
  if (frame && hasAudio) ++counts.sinkBoth;
  if (!frame) return;
  // n is this call's own copy, so the tests below agree even if another input counts on meanwhile.
  const int n = ++counts.sinkVideoFrames;
  const auto& log = deckLinkInputLogger();
  if (n <= 5) {
    const std::uint32_t flags = frame->GetFlags();
    log->info("[QELDeckLink] Frame #{} flags: 0x{:X}, hasNoInputSource={}", n, flags,
              (flags & dl::kFrameHasNoInputSource) != 0 ? 1 : 0);
  }
  // Logs at frames 1, 3000, 6000 and so on.
  if (n == 1 || n % 3000 == 0) {
    log->info("[QELDeckLink] Frame stats: video={}, audio={}, both={}", n, counts.sinkAudioPackets.load(),
              counts.sinkBoth.load());
  }
}

}  // namespace qel::capture
