// The second half of a picture's road: a decoded picture is handed to the
// external playout taps and the playout buffer, and on each display refresh
// the picture due goes from the buffer to the presentation target. The
// presenter owns the playout buffer of the current pipeline, the display
// link registration, the presentation gate and epochs, the output test's
// hold on the target, the presentation counters and the colour sampling of
// the presented pictures (PresentedColourSampler): its owner hears of a
// sampled picture's colour, never of each picture. It calls no decoder,
// card, runtime or speaker: its taps only queue.
//
// Identity: a pipeline is (generation, attempt), given by begin() and
// dropped by end(); work stamped with another identity is dropped.
//
// Thread note
// - accept: the decode worker; tick: the display link's thread; the rest
//   any thread. The colour sample handler runs on the tick's thread with no
//   lock of the presenter held.
// - The state lock is held only to read and write the presenter's fields;
//   the gate is held around the playout-buffer, tap and target calls that
//   must not interleave with a reset or a teardown (see
//   video_presenter_tick.cpp for why that is enough).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/review_frame_reference.hpp"
#include "media/media_color_revision_policy.hpp"
#include "media/presented_colour_sampler.hpp"
#include "platform/data/uuid.hpp"
#include "platform/media/media_time.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::media {

class DisplayLinkProvider;
class ExternalVideoPlayout;
class PresentationTarget;
class VideoPlayoutBuffer;

class VideoPresenter final : public std::enable_shared_from_this<VideoPresenter> {
 public:
  using Identity = std::optional<platform::Uuid>;

  // Taken by a decode before it decodes: the picture it makes is accepted
  // only while no reset or teardown came between.
  struct Ticket {
    std::uint64_t generation = 0;
    Identity attempt;
    std::uint64_t handOffEpoch = 0;
  };

  struct Counters {
    std::uint64_t displayLinkTicks = 0;
    std::uint64_t playoutPresentedFrames = 0;
    std::uint64_t lastEnqueuedPTSUs = 0;
    // Presented pictures of the colour revision counted now.
    std::uint64_t colourRevisionPictures = 0;
  };

  enum class Tap : std::uint8_t { deckLink, ndi };

  // `clocks` outlives the presenter (the uptime of presentation stamps).
  static std::shared_ptr<VideoPresenter> create(const platform::Clocks& clocks);
  VideoPresenter(const VideoPresenter&) = delete;
  VideoPresenter& operator=(const VideoPresenter&) = delete;

  // Once, before any pipeline begins. None: pictures are taken from the
  // buffer and counted but shown nowhere (no renderer could be made).
  void setTarget(std::shared_ptr<PresentationTarget> target);
  // Once, before any pipeline begins: where a sampled picture's colour goes
  // (a picture the tick put on the target counts, also while the output test
  // holds it: the picture was due all the same).
  void onColourSample(std::function<void(const PresentedColourSample&)> handler);

  // ---- Identity ----
  // The pipeline (generation, attempt) is current; once this returns no
  // picture of the one it replaces reaches the buffer or the target.
  void begin(std::uint64_t generation, Identity attempt);
  // The current pipeline presents from `playoutBuffer`; the tick and
  // hand-off counters start over and the old buffer is let go.
  void startPlayout(std::shared_ptr<VideoPlayoutBuffer> playoutBuffer);
  // No pipeline is current and the buffer is let go; once this returns no
  // picture of the old pipeline reaches the buffer or the target.
  void end();
  bool isCurrent(std::uint64_t generation, const Identity& attempt) const;

  // ---- Hand-off (decode side) ----
  // None when (generation, attempt) is not current.
  std::optional<Ticket> issueTicket(std::uint64_t generation, const Identity& attempt);
  // The picture to the taps and the playout buffer, unless the ticket went
  // stale. Returns whether it was taken.
  bool accept(const Ticket& ticket, std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
              platform::MediaTime arrival, const std::optional<core::ReviewFrameReference>& reviewSource);
  // For the same identity: tickets issued so far go stale, the buffer is
  // emptied, a picture taken from it before is not shown, and the target
  // forgets its picture. Other identities: nothing.
  void reset(std::uint64_t generation, const Identity& attempt);
  // Returns once no picture checked against an identity or epoch replaced
  // before this call can still reach the playout buffer or the target.
  void fence();

  // ---- Colour sampling ----
  // The owner made `stamp` the colour revision of (generation, attempt):
  // pictures of an older one are no longer counted.
  void followColourRevision(std::uint64_t generation, const Identity& attempt, const MediaColorRevisionStamp& stamp);
  // Uptime (monotonic ns, the presenter's clocks) of the refresh that last
  // put a picture of (generation, attempt) on the target; 0 when none did
  // since it began or was reset.
  std::uint64_t lastPresentedAtNs(std::uint64_t generation, const Identity& attempt) const;

  // ---- Display ----
  // The tick registered with `displayLink` for (generation, attempt); the
  // callback holds the presenter weakly.
  void attachDisplayLink(const std::shared_ptr<DisplayLinkProvider>& displayLink, std::uint64_t generation,
                         Identity attempt);
  // One display refresh: the picture due goes to the target unless the
  // output test owns it. Without a link (gone), the playback clock's now is
  // the target time.
  void tick(std::uint64_t generation, const Identity& attempt, const std::weak_ptr<DisplayLinkProvider>& displayLink);
  // While set, the tick hands the target no programme picture: the output
  // test's own frames are what the preview shows.
  void setOutputTestRunning(bool running) { outputTestRunning_.store(running, std::memory_order_release); }
  bool outputTestRunning() const { return outputTestRunning_.load(std::memory_order_acquire); }

  // ---- Taps and readings ----
  // Returns the tap it replaces; the caller stops that one (stopping waits
  // for its worker, which must not happen under anyone's lock).
  std::shared_ptr<ExternalVideoPlayout> setTap(Tap tap, std::shared_ptr<ExternalVideoPlayout> playout);
  std::shared_ptr<ExternalVideoPlayout> tap(Tap tap) const;
  // The tap while (generation, attempt) is current; none otherwise.
  std::shared_ptr<ExternalVideoPlayout> tapFor(Tap tap, std::uint64_t generation, const Identity& attempt) const;
  std::shared_ptr<VideoPlayoutBuffer> playoutBuffer() const;
  Counters counters() const;

 private:
  explicit VideoPresenter(const platform::Clocks& clocks);

  struct State {
    bool current = false;
    std::uint64_t generation = 0;
    Identity attempt;
    std::shared_ptr<VideoPlayoutBuffer> playoutBuffer;
    std::shared_ptr<ExternalVideoPlayout> deckLinkTap;
    std::shared_ptr<ExternalVideoPlayout> ndiTap;
    // Grows at each reset before the buffer is emptied: a decode whose
    // ticket is older is not handed off.
    std::uint64_t handOffEpoch = 0;
    // Grows at each reset after the buffer was emptied: a tick whose ticket
    // is older took its picture before and drops it.
    std::uint64_t presentationEpoch = 0;
    Counters counters;
    std::uint64_t lastPresentedAtNs = 0;
    PresentedColourSampler colourSampler;

    bool isPipeline(std::uint64_t g, const Identity& a) const { return current && generation == g && attempt == a; }
  };

  template <class F>
  decltype(auto) withState(F&& work) const {
    const std::lock_guard lock(stateLock_);
    return std::forward<F>(work)(state_);
  }
  std::uint64_t uptimeNs() const;

  const platform::Clocks& clocks_;
  std::shared_ptr<PresentationTarget> target_;
  std::function<void(const PresentedColourSample&)> onColourSample_;
  mutable platform::OrderedMutex gate_;
  mutable platform::OrderedMutex stateLock_;
  mutable State state_;
  std::atomic<bool> outputTestRunning_{false};
};

}  // namespace qel::media
