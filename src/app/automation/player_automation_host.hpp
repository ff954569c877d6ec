// What local automation and the bench harness need of the object that owns
// the published state, the session and the statistics, and nothing more:
// the status they report, the join and disconnect they run, the audio delay
// they set and the trace writer they install. Kept narrow so that the
// automation never includes the view model (and this folder stays below
// src/app's top level).
//
// Threads: the main loop; the published state aborts debug builds when it
// is reached from another thread.
#pragma once

#include <memory>
#include <optional>

#include "core/qel_json_value.hpp"
#include "media/bounded_async_frame_queue.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/task.hpp"

namespace qel::core {
class QELBenchTraceSink;
class SessionDiagnostics;
}  // namespace qel::core

namespace qel::app {

struct PlayerPublishedState;

class PlayerAutomationHost {
 public:
  virtual ~PlayerAutomationHost() = default;

  // ---- What the status and the bench read ----
  virtual PlayerPublishedState& published() = 0;
  // The video decode queue's counters.
  virtual media::BoundedAsyncFrameQueue::Snapshot decodeQueueSnapshot() const = 0;
  // When the statistics report was last replaced; none while there is none.
  virtual std::optional<platform::WallClock::time_point> diagnosticReportAt() const = 0;
  // The decoded format the statistics last observed; null before one.
  virtual core::QELJSONValue observedDecodedFormat() const = 0;
  // Whether the session holds its process activity.
  virtual bool mediaSessionActivityHeld() const = 0;
  // The pipeline's counters, replaced by each pipeline start.
  virtual std::shared_ptr<core::SessionDiagnostics> diagnostics() const = 0;

  // ---- What the actions and the bench change ----
  // The user's join and disconnect.
  virtual void connect() = 0;
  virtual void disconnect() = 0;
  // The join under way, if any.
  virtual std::optional<platform::Task<void>> joinTask() const = 0;
  // 0...500 ms; a non-finite value changes nothing.
  virtual void setRequestedAudioDelay(double milliseconds) = 0;
  // The trace writer the session and the statistics record into (none:
  // nothing is recorded).
  virtual void setBenchTraceSink(std::shared_ptr<core::QELBenchTraceSink> sink) = 0;
};

}  // namespace qel::app
