// The presenter's identity, hand-off, reset, taps and readings. The display
// tick and the ordering argument are in video_presenter_tick.cpp.
#include "media/video_presenter.hpp"

#include <chrono>
#include <utility>

#include "media/display_link_provider.hpp"
#include "media/external_video_playout.hpp"
#include "media/media_lock_ranks.hpp"
#include "media/presentation_target.hpp"
#include "media/video_playout_buffer.hpp"

namespace qel::media {

std::shared_ptr<VideoPresenter> VideoPresenter::create(const platform::Clocks& clocks) {
  return std::shared_ptr<VideoPresenter>(new VideoPresenter(clocks));
}

VideoPresenter::VideoPresenter(const platform::Clocks& clocks)
    : clocks_(clocks),
      gate_(lock_rank::kVideoPresenterGate, "video presenter gate"),
      stateLock_(lock_rank::kVideoPresenterState, "video presenter state") {}

void VideoPresenter::setTarget(std::shared_ptr<PresentationTarget> target) { target_ = std::move(target); }

void VideoPresenter::onColourSample(std::function<void(const PresentedColourSample&)> handler) {
  onColourSample_ = std::move(handler);
}

std::uint64_t VideoPresenter::uptimeNs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.monotonicNow().time_since_epoch()).count());
}

void VideoPresenter::begin(std::uint64_t generation, Identity attempt) {
  withState([&](State& state) {
    state.current = true;
    state.generation = generation;
    state.attempt = std::move(attempt);
    state.lastPresentedAtNs = 0;
    state.colourSampler.restart();
  });
  fence();
}

void VideoPresenter::startPlayout(std::shared_ptr<VideoPlayoutBuffer> playoutBuffer) {
  // The old buffer is released after the lock: its last pictures go back to
  // the decoder's memory from here, not under the lock.
  const auto old = withState([&](State& state) {
    state.counters.displayLinkTicks = 0;
    state.counters.playoutPresentedFrames = 0;
    state.counters.lastEnqueuedPTSUs = 0;
    return std::exchange(state.playoutBuffer, std::move(playoutBuffer));
  });
}

void VideoPresenter::end() {
  const auto old = withState([](State& state) {
    state.current = false;
    state.lastPresentedAtNs = 0;
    state.colourSampler.restart();
    return std::exchange(state.playoutBuffer, nullptr);
  });
  fence();
}

bool VideoPresenter::isCurrent(std::uint64_t generation, const Identity& attempt) const {
  return withState([&](const State& state) { return state.isPipeline(generation, attempt); });
}

std::optional<VideoPresenter::Ticket> VideoPresenter::issueTicket(std::uint64_t generation, const Identity& attempt) {
  return withState([&](const State& state) -> std::optional<Ticket> {
    if (!state.isPipeline(generation, attempt)) return std::nullopt;
    return Ticket{.generation = generation, .attempt = attempt, .handOffEpoch = state.handOffEpoch};
  });
}

bool VideoPresenter::accept(const Ticket& ticket, std::shared_ptr<platform::PixelBuffer> picture,
                            platform::MediaTime pts, platform::MediaTime arrival,
                            const std::optional<core::ReviewFrameReference>& reviewSource) {
  // Inside the gate: a reset cannot empty the buffer between the check and
  // the enqueue, so no picture of an older ticket is left in it.
  const std::lock_guard gate(gate_);
  struct Destinations {
    std::shared_ptr<VideoPlayoutBuffer> playoutBuffer;
    std::shared_ptr<ExternalVideoPlayout> deckLink;
    std::shared_ptr<ExternalVideoPlayout> ndi;
  };
  const auto destinations = withState([&](State& state) -> std::optional<Destinations> {
    if (!state.isPipeline(ticket.generation, ticket.attempt) || state.handOffEpoch != ticket.handOffEpoch)
      return std::nullopt;
    if (const auto us = pts.converted(1'000'000, platform::MediaTime::Rounding::towardZero); us && us->value >= 0)
      state.counters.lastEnqueuedPTSUs = static_cast<std::uint64_t>(us->value);
    return Destinations{state.playoutBuffer, state.deckLinkTap, state.ndiTap};
  });
  if (!destinations) return false;
  if (destinations->deckLink) destinations->deckLink->enqueue(picture, pts, reviewSource);
  if (destinations->ndi) destinations->ndi->enqueue(picture, pts, reviewSource);
  if (destinations->playoutBuffer) destinations->playoutBuffer->enqueue(std::move(picture), pts, arrival);
  return true;
}

// The steps, ordered through the gate (see video_presenter_tick.cpp):
// 1. a new hand-off epoch, then the fence: no decode of an older ticket
//    enqueues from here on;
// 2. the buffer emptied;
// 3. a new presentation epoch, then the fence: a tick that took its picture
//    before the buffer was emptied no longer shows it (nor counts as having
//    presented one since the reset);
// 4. the target's presentation reset.
void VideoPresenter::reset(std::uint64_t generation, const Identity& attempt) {
  const auto playoutBuffer = withState([&](State& state) -> std::shared_ptr<VideoPlayoutBuffer> {
    if (!state.isPipeline(generation, attempt)) return nullptr;
    ++state.handOffEpoch;
    return state.playoutBuffer;
  });
  if (!playoutBuffer) return;
  fence();
  playoutBuffer->flush(true);
  withState([](State& state) {
    ++state.presentationEpoch;
    state.lastPresentedAtNs = 0;
  });
  fence();
  if (target_) target_->resetPresentation(true);
}

void VideoPresenter::fence() { const std::lock_guard gate(gate_); }

void VideoPresenter::followColourRevision(std::uint64_t generation, const Identity& attempt,
                                          const MediaColorRevisionStamp& stamp) {
  withState([&](State& state) {
    if (state.isPipeline(generation, attempt)) state.colourSampler.follow(stamp);
  });
}

std::uint64_t VideoPresenter::lastPresentedAtNs(std::uint64_t generation, const Identity& attempt) const {
  return withState([&](const State& state) -> std::uint64_t {
    return state.isPipeline(generation, attempt) ? state.lastPresentedAtNs : 0;
  });
}

void VideoPresenter::attachDisplayLink(const std::shared_ptr<DisplayLinkProvider>& displayLink,
                                       std::uint64_t generation, Identity attempt) {
  displayLink->setFrameCallback([weakSelf = weak_from_this(), generation, attempt = std::move(attempt),
                                 weakLink = std::weak_ptr(displayLink)] {
    if (const auto self = weakSelf.lock()) self->tick(generation, attempt, weakLink);
  });
}

std::shared_ptr<ExternalVideoPlayout> VideoPresenter::setTap(Tap tap, std::shared_ptr<ExternalVideoPlayout> playout) {
  return withState([&](State& state) {
    auto& slot = tap == Tap::ndi ? state.ndiTap : state.deckLinkTap;
    return std::exchange(slot, std::move(playout));
  });
}

std::shared_ptr<ExternalVideoPlayout> VideoPresenter::tap(Tap tap) const {
  return withState([&](const State& state) { return tap == Tap::ndi ? state.ndiTap : state.deckLinkTap; });
}

std::shared_ptr<ExternalVideoPlayout> VideoPresenter::tapFor(Tap tap, std::uint64_t generation,
                                                             const Identity& attempt) const {
  return withState([&](const State& state) -> std::shared_ptr<ExternalVideoPlayout> {
    if (!state.isPipeline(generation, attempt)) return nullptr;
    return tap == Tap::ndi ? state.ndiTap : state.deckLinkTap;
  });
}

std::shared_ptr<VideoPlayoutBuffer> VideoPresenter::playoutBuffer() const {
  return withState([](const State& state) { return state.playoutBuffer; });
}

VideoPresenter::Counters VideoPresenter::counters() const {
  return withState([](const State& state) {
    auto counters = state.counters;
    counters.colourRevisionPictures = state.colourSampler.pictures();
    return counters;
  });
}

}  // namespace qel::media
