// The round trip of one established QUIC connection, for the receivers'
// path metrics.
//
// It starts with the time the connection's authentication exchange took
// and, once the connection has been sampled, gives the transport's own
// smoothed round-trip time instead. Each reading returns what is known and
// starts the next sample: the connection lives on its owner's run loop and
// may be read only there, so the sample is posted to that loop and lands
// after the reading. A sample that finds no usable value (zero, or not yet
// measured) takes the timing back to the authentication round trip.
//
// Threads: roundTrip() may be called from any thread; the sample runs on
// the connection's loop. `lock_` guards `collecting_` and `smoothed_`; it is
// never held while the connection is touched.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/receiver_path_metrics.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::platform::quic {
class QuicConnection;
}

namespace qel::transport {

class QUICPathTiming : public std::enable_shared_from_this<QUICPathTiming> {
 public:
  using RoundTrip = core::ReceiverPathMetrics::RoundTrip;

  // `authenticationStartedAt`: when the authentication exchange began, on
  // `clocks`' monotonic clock; the authentication round trip is measured
  // from it to now. The connection is kept (strongly) for later samples;
  // its run loop must outlive this object's readings.
  static std::shared_ptr<QUICPathTiming> make(
      std::shared_ptr<platform::quic::QuicConnection> connection,
      std::optional<platform::MonotonicClock::time_point> authenticationStartedAt, const platform::Clocks& clocks);

  // Reads a smoothed round-trip time; called on `loop` only.
  using Sampler = std::function<platform::Duration()>;

  // As above with any source of samples (tests, other transports): each
  // sample runs `sampler` on `loop`, which must outlive this object's
  // readings.
  static std::shared_ptr<QUICPathTiming> make(
      platform::RunLoop& loop, Sampler sampler,
      std::optional<platform::MonotonicClock::time_point> authenticationStartedAt, const platform::Clocks& clocks);

  // The smoothed transport round trip once sampled, else the authentication
  // round trip, else nothing; starts a sample unless one is in flight.
  std::optional<RoundTrip> roundTrip();

  // The authentication round trip, fixed at creation.
  const std::optional<RoundTrip>& authentication() const { return authentication_; }

 private:
  struct Token {};

 public:
  QUICPathTiming(Token, platform::RunLoop& loop, Sampler sampler, std::optional<RoundTrip> authentication);

 private:
  void sampleOnLoop();

  platform::RunLoop& loop_;
  const Sampler sampler_;  // holds the connection
  const std::optional<RoundTrip> authentication_;

  std::mutex lock_;
  bool collecting_ = false;            // guarded by lock_
  std::optional<RoundTrip> smoothed_;  // guarded by lock_
};

}  // namespace qel::transport
