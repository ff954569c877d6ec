// On each display refresh, the picture due at the refresh's target time
// goes from the playout buffer to the presentation target, and a sample of
// each colour revision's pictures has its colour examined.
//
// Why no picture of an ended, replaced or reset pipeline reaches the target
// once end(), begin() or reset() has returned, although the target is
// called with the state lock released:
// - A tick checks the identity (generation, attempt) and the presentation
//   epoch twice under the state lock: once before it takes a picture from
//   the playout buffer (its ticket), once more right before the submission,
//   and that second check and the submission run inside the gate.
// - Whoever ends a pipeline (end(), a new begin()) changes the identity
//   under the state lock and then passes the gate once (fence()). A tick
//   whose second check came first has finished its submission when the
//   fence returns, before the caller resets the target's presentation; a
//   tick checking after the change sees another identity and drops its
//   picture.
// - A reset keeps the identity: it grows the hand-off epoch and fences, so
//   no decode holding an older ticket enqueues any more (accept() checks
//   and enqueues inside the gate); then it empties the playout buffer, grows
//   the presentation epoch under the lock, fences, and resets the target. A
//   tick that took its picture before the buffer was emptied holds the older
//   presentation epoch and drops it; a tick whose ticket carries the new
//   epoch took its picture after the buffer was emptied, from a buffer no
//   older picture can enter again.
// The gate is held only around playout-buffer, tap and target calls, which
// do not wait on other threads, and ranks below the locks they take.
#include <chrono>
#include <mutex>
#include <optional>

#include "media/color_revision_attachments.hpp"
#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "media/presentation_target.hpp"
#include "media/presented_colour_sampler.hpp"
#include "media/video_playout_buffer.hpp"
#include "media/video_presenter.hpp"

namespace qel::media {

void VideoPresenter::tick(std::uint64_t generation, const Identity& attempt,
                          const std::weak_ptr<DisplayLinkProvider>& displayLink) {
  // 1-2. The ticket: the identity is current; the tick is counted.
  struct TickTicket {
    std::uint64_t epoch = 0;
    std::shared_ptr<VideoPlayoutBuffer> playoutBuffer;
  };
  const auto ticket = withState([&](State& state) -> std::optional<TickTicket> {
    if (!state.isPipeline(generation, attempt)) return std::nullopt;
    ++state.counters.displayLinkTicks;
    return TickTicket{state.presentationEpoch, state.playoutBuffer};
  });
  if (!ticket || !ticket->playoutBuffer) return;

  // 3-4. The target time and the picture due, with no lock held.
  platform::MediaTime target;
  std::optional<double> interval;
  if (const auto link = displayLink.lock()) {
    target = link->targetTimestamp();
    const double rate = link->refreshRate();
    if (rate > 0) interval = 1.0 / rate;
  } else {
    target = ticket->playoutBuffer->playbackClock()->hostNow();
  }
  auto picture = ticket->playoutBuffer->frameForDisplay(target, interval);
  if (!picture) return;
  const auto now = uptimeNs();
  const auto stamp = readColorRevisionAttachments(*picture);

  // 5-8. The second check and the submission, inside the gate; the picture
  // is counted among its colour revision's.
  std::uint64_t colourNumber = 0;
  {
    const std::lock_guard gate(gate_);
    const bool presentable = withState([&](State& state) {
      if (!state.isPipeline(generation, attempt) || state.presentationEpoch != ticket->epoch) return false;
      ++state.counters.playoutPresentedFrames;
      state.lastPresentedAtNs = now;
      colourNumber = state.colourSampler.count(stamp);
      return true;
    });
    if (!presentable) return;
    if (target_ && !outputTestRunning_.load(std::memory_order_acquire)) target_->submit(picture);
  }

  // 9. A sampled picture is examined and its colour told, outside every
  // lock of the presenter.
  if (!onColourSample_ || !isColorDetectionSample(colourNumber)) return;
  auto sample = PresentedColourSampler::examine(*picture, *stamp);
  sample.generation = generation;
  sample.attempt = attempt;
  onColourSample_(sample);
}

}  // namespace qel::media
