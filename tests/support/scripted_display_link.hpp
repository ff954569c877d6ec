// A display link the test drives: `tick()` runs one refresh, the target time
// is the clock's now plus `lead`, and `whileTargeting` runs once inside the
// next target query (between a tick's first check and its submission), for
// cases that race a reset against a tick. `started` follows start() and
// stop().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "media/display_link_provider.hpp"
#include "media/media_playback_clock.hpp"
#include "platform/media/media_time.hpp"

namespace qel::test {

class ScriptedDisplayLink final : public media::DisplayLinkProvider {
 public:
  std::shared_ptr<media::MediaPlaybackClock> clock;
  FrameCallback callback;
  bool started = false;
  std::optional<platform::MediaTime> lead;
  mutable std::function<void()> whileTargeting;

  FrameCallback frameCallback() const override { return callback; }
  void setFrameCallback(FrameCallback c) override { callback = std::move(c); }
  void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) override { change(callback); }
  double refreshRate() const override { return 60; }
  platform::MediaTime targetTimestamp() const override {
    if (whileTargeting) std::exchange(whileTargeting, nullptr)();
    return lead ? clock->hostNow() + *lead : clock->hostNow();
  }
  void start() override { started = true; }
  void stop() override { started = false; }
  void setDisplay(platform::DisplayId) override {}
  void tick() {
    if (callback) callback();
  }
};

}  // namespace qel::test
