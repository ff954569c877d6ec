// The display link: refresh ticks from a DisplayTickSource, with a 16 ms
// timer in their place when no source can be made or started, or a started
// one stays silent for 0.5 s (then it reports 60 Hz and no refresh time, so
// targetTimestamp() gives the current host time).
//
// States: idle; starting (a source is being made); running on the source;
// running on the timer. start() is refused unless idle; stop() returns to
// idle from any state. Each start and stop begins a new generation, and
// every older start, watchdog and timer tick compares against it and gives
// way.
//
// stop() may be called from any thread. From outside a tick it returns only
// once no tick handler that was running when it began is still running.
// From inside a tick (the handler stopping its own link) it cannot wait for
// itself: it returns at once and the source is stopped on the deferred-stop
// loop, which keeps what it stops alive until then. Destroying the provider
// performs stop(), so the last owner may let go inside a tick.
//
// Threads: ticks run on the source's thread or, for the timer, on the tick
// loop; the watchdog runs on the tick loop. Handlers run with no lock held.
// Locks: the retarget lock before the state lock; neither is held while the
// source is called or a handler runs.
#pragma once

#include <memory>
#include <optional>

#include "media/display_link_provider.hpp"
#include "platform/display/display_tick_source.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::media {

// Where a display link's own work runs: the timer ticks and the watchdog
// (`ticks`), and stops asked for from inside a tick (`deferredStops`).
struct DisplayLinkQueues {
  platform::RunLoop& ticks;
  platform::RunLoop& deferredStops;

  // The process-wide queues: "qel.media.display-link" and
  // "qel.media.display-link.deferred-stop".
  static DisplayLinkQueues shared();
};

// Refreshes per second of a nominal period: scale ÷ value, or 60 when the
// period is indefinite or not a positive fraction.
double refreshRateOf(const platform::RefreshPeriod& period);

class SystemDisplayLinkProvider final : public DisplayLinkProvider {
 public:
  // `display`: the display to tick for; none for all active displays.
  SystemDisplayLinkProvider(std::shared_ptr<platform::DisplayTickSourceFactory> sources, DisplayLinkQueues queues,
                            std::optional<platform::DisplayId> display = std::nullopt);
  ~SystemDisplayLinkProvider() override;

  SystemDisplayLinkProvider(const SystemDisplayLinkProvider&) = delete;
  SystemDisplayLinkProvider& operator=(const SystemDisplayLinkProvider&) = delete;

  FrameCallback frameCallback() const override;
  void setFrameCallback(FrameCallback callback) override;
  void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) override;
  double refreshRate() const override;
  platform::MediaTime targetTimestamp() const override;
  void start() override;
  void stop() override;
  void setDisplay(platform::DisplayId display) override;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// A provider for all active displays on the process-wide queues.
std::shared_ptr<DisplayLinkProvider> makeDisplayLinkProvider(
    std::shared_ptr<platform::DisplayTickSourceFactory> sources);

}  // namespace qel::media
