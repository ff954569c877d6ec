// The display the end-to-end cases play to: a 60 Hz fake display whose
// refresh ticks run on the display link's tick queue, each naming its
// refresh's presentation time, as a window's frame swaps would. On the
// link's bare fallback timer a loaded machine's late wake-ups read as
// pictures shown late or not at all; here a late tick still presents for
// the refresh it belongs to.
//
// Thread note: makeLink() runs where the pipeline starts (the main loop);
// refreshTarget() on the tick's thread, during the tick.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "media/system_display_link_provider.hpp"
#include "platform/display/fake_display_tick_source.hpp"

namespace qel::app {

class E2EDisplay {
 public:
  // A display link on this display, remembered as the latest one made.
  std::shared_ptr<media::SystemDisplayLinkProvider> makeLink() {
    auto link = std::make_shared<media::SystemDisplayLinkProvider>(sources_, media::DisplayLinkQueues::shared());
    const std::lock_guard lock(mutex_);
    latest_ = link;
    return link;
  }

  // The presentation time, in monotonic seconds, of the refresh the latest
  // link is preparing; none when it is gone or names none.
  std::optional<double> refreshTarget() const {
    const auto link = [this] {
      const std::lock_guard lock(mutex_);
      return latest_.lock();
    }();
    if (!link) return std::nullopt;
    const auto target = link->targetTimestamp();
    return target.isNumeric() ? std::optional(target.seconds()) : std::nullopt;
  }

 private:
  std::shared_ptr<platform::FakeDisplayTickSourceFactory> sources_ =
      std::make_shared<platform::FakeDisplayTickSourceFactory>(media::DisplayLinkQueues::shared().ticks,
                                                               std::vector<platform::FakeDisplay>{{.id = {1}}});
  mutable std::mutex mutex_;
  std::weak_ptr<media::SystemDisplayLinkProvider> latest_;
};

}  // namespace qel::app
