// The service session's two tasks for a stream that runs: each relay
// publisher token a credential refresh brings goes to the sender's
// transport (on its main loop; the relay's next connect presents it), and
// each session-quality window is sampled from the session's diagnostics and
// the sender's statistics, with the encoder's configuration, the source's
// rate and the viewers present as they are at that moment.
//
//   auto tasks = std::make_unique<StreamerServiceTasks>(serviceSession, serviceFeedsOf(road));  // once streaming
//   ...
//   tasks.reset();   // before the road stops
//   road.stop();
//
// The sampler is made with the tasks, so the first window starts once the
// stream runs. Without diagnostics (a stream sent without a session) only
// the refresh runs.
//
// Thread note: make and destroy on one thread, not the service session's
// loop; the feeds are called on that loop. The service session is stopped
// for good with the tasks: it runs them once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/session_diagnostics.hpp"
#include "core/video_encoder_config.hpp"
#include "services/streamer/streamer_service_session.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services::streamer {

class SendingRoad;

struct StreamerServiceFeeds {
  std::shared_ptr<transport::HybridStreamSender> sender;
  // None: no session-quality reports.
  std::shared_ptr<core::SessionDiagnostics> diagnostics;
  // The encoder's configuration as it runs.
  std::function<core::VideoEncoderConfig()> config;
  // The source's own frame rate, if it knows one.
  std::function<std::optional<double>()> sourceFps;
};

// What a started road feeds the tasks.
StreamerServiceFeeds serviceFeedsOf(const SendingRoad& road);

class StreamerServiceTasks {
 public:
  // Starts the session's tasks (it must have connected).
  StreamerServiceTasks(std::shared_ptr<StreamerServiceSession> session, StreamerServiceFeeds feeds);
  // Stops.
  ~StreamerServiceTasks();
  StreamerServiceTasks(const StreamerServiceTasks&) = delete;
  StreamerServiceTasks& operator=(const StreamerServiceTasks&) = delete;

  // Ends the tasks (within the session's bound); no feed is called after it
  // returns. Idempotent.
  void stop();

 private:
  const std::shared_ptr<StreamerServiceSession> session_;
};

}  // namespace qel::services::streamer
