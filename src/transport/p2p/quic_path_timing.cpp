/*
 * Serves a cached round trip and refreshes it one reading behind. Both factories reduce their
 * input to a sampler and a fixed authentication time; roundTrip() then posts sampleOnLoop(), whose
 * result a later reading picks up. `collecting_` links the two: it is set when a sample is posted
 * and cleared once that sample has landed.
 */
#include "transport/p2p/quic_path_timing.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "platform/quic/quic_connection.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

std::shared_ptr<QUICPathTiming> QUICPathTiming::make(
    std::shared_ptr<platform::quic::QuicConnection> connection,
    std::optional<platform::MonotonicClock::time_point> authenticationStartedAt, const platform::Clocks& clocks) {
  // Taken before the lambda below moves `connection` away, since the order in which arguments are
  // evaluated is unspecified.
  platform::RunLoop& loop = connection->loop();
  return make(
      loop, [connection = std::move(connection)] { return connection->stats().smoothedRtt; }, authenticationStartedAt,
      clocks);
}

std::shared_ptr<QUICPathTiming> QUICPathTiming::make(
    platform::RunLoop& loop, Sampler sampler,
    std::optional<platform::MonotonicClock::time_point> authenticationStartedAt, const platform::Clocks& clocks) {
  std::optional<RoundTrip> authentication;
  if (authenticationStartedAt) {
    const std::chrono::duration<double, std::milli> elapsed = clocks.monotonicNow() - *authenticationStartedAt;
    authentication = RoundTrip::authentication(elapsed.count());
  }
  return std::make_shared<QUICPathTiming>(Token{}, loop, std::move(sampler), authentication);
}

QUICPathTiming::QUICPathTiming(Token, platform::RunLoop& loop, Sampler sampler, std::optional<RoundTrip> authentication)
    : loop_(loop), sampler_(std::move(sampler)), authentication_(authentication) {}

std::optional<QUICPathTiming::RoundTrip> QUICPathTiming::roundTrip() {
  std::scoped_lock hold(lock_);
  // An empty sampler would throw when called, so no sample is posted for one. A burst of readings
  // shares one posted sample.
  if (!collecting_ && sampler_) {
    collecting_ = true;
    // Held weakly: a timing dropped before its sample lands is not kept
    // alive by it.
    loop_.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->sampleOnLoop();
    });
  }
  if (smoothed_) return smoothed_;
  return authentication_;
}

void QUICPathTiming::sampleOnLoop() {
  // Runs before `lock_` is taken, so a slow sampler does not hold up readers. A sample of 12500 µs
  // becomes 12.5.
  const double milliseconds = std::chrono::duration<double, std::milli>(sampler_()).count();
  std::scoped_lock hold(lock_);
  if (std::isfinite(milliseconds) && milliseconds > 0) {
    smoothed_ = RoundTrip::transport(milliseconds);
  } else {
    smoothed_.reset();
  }
  collecting_ = false;
}

}  // namespace qel::transport
