// A display link that never ticks by itself: a test calls `callback` when it
// wants a refresh, or never. `started` follows start() and stop().
#pragma once

#include <functional>
#include <utility>

#include "media/display_link_provider.hpp"

namespace qel::app::test {

class IdleDisplayLink final : public media::DisplayLinkProvider {
 public:
  FrameCallback callback;
  bool started = false;
  FrameCallback frameCallback() const override { return callback; }
  void setFrameCallback(FrameCallback c) override { callback = std::move(c); }
  void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) override { change(callback); }
  double refreshRate() const override { return 60; }
  platform::MediaTime targetTimestamp() const override { return {}; }
  void start() override { started = true; }
  void stop() override { started = false; }
  void setDisplay(platform::DisplayId) override {}
};

}  // namespace qel::app::test
