// The display tick: once per display refresh the player asks the playout
// buffer for that refresh's picture. A provider produces the tick, reports
// the refresh rate and the host time at which the coming refresh is shown,
// and follows the display that shows the video window.
//
// Threads: every member may be called from any thread, including from inside
// the frame callback, which runs on the provider's tick thread with no lock
// of the provider held.
#pragma once

#include <functional>

#include "platform/display/display_tick_source.hpp"
#include "platform/media/media_time.hpp"

namespace qel::media {

class DisplayLinkProvider {
 public:
  using FrameCallback = std::function<void()>;

  virtual ~DisplayLinkProvider() = default;

  // The installed tick handler (empty: none).
  virtual FrameCallback frameCallback() const = 0;
  virtual void setFrameCallback(FrameCallback callback) = 0;
  // Reads, changes and writes back the handler as one step. `change` runs
  // under the provider's lock and must not call the provider.
  virtual void modifyFrameCallback(const std::function<void(FrameCallback&)>& change) = 0;

  // Refreshes per second.
  virtual double refreshRate() const = 0;
  // Host time (monotonic, timescale 1,000,000,000) of the coming refresh;
  // never earlier than now.
  virtual platform::MediaTime targetTimestamp() const = 0;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void setDisplay(platform::DisplayId display) = 0;
};

}  // namespace qel::media
