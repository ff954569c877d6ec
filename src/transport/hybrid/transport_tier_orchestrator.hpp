// Decides which tier carries a hybrid transport's media and performs the
// fallback from the direct QUIC path to the QUIC media relay. It owns no
// transport: through its callbacks it reads and replaces the owner's relay
// publisher, direct transport and ICE agent, publishes the mode with a
// reason text and starts the quality monitor. The direct tier is raced by
// the hybrid transport itself, so the tier walk only notes it.
//
// Every relay wait is QUICRelayStartupWaiter on the main loop, bounded by
// `quicRelayTimeoutSeconds`. A fallback's wait is the one `relayRetryTask`;
// a newer fallback cancels it, and a result for a relay that is no longer
// the owner's current one (identity through getQuicRelay) is dropped.
//
// Threads: confined to the main loop: callers run every operation there and
// the tasks it starts run there. Relay state is read under the relay's lock;
// relay connect and disconnect run on the relay's network loop (inline when
// already there). A relay's onStateChange only starts a main-loop task.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace qel::transport {

// What connect(to:) throws when every tier failed.
struct HybridTransportFailure : std::exception {
  explicit HybridTransportFailure(HybridTransportError error) : error(error) {}
  const char* what() const noexcept override { return hybridTransportErrorText(error).data(); }
  HybridTransportError error;
};

class TransportTierOrchestrator : public std::enable_shared_from_this<TransportTierOrchestrator> {
 public:
  TransportTierOrchestrator(HybridTransportConfig config, platform::RunLoop& mainLoop,
                            std::shared_ptr<HybridTransportFactory> factory);
  ~TransportTierOrchestrator();
  TransportTierOrchestrator(const TransportTierOrchestrator&) = delete;
  TransportTierOrchestrator& operator=(const TransportTierOrchestrator&) = delete;

  // The owner renews the publisher token here.
  HybridTransportConfig config;

  // Every callback may be absent; an absent one is skipped. getRoomName
  // gives the name of the owner's room, nothing for no room or a room
  // without a name.
  std::function<std::optional<std::string>()> getRoomName;
  std::function<void(HybridTransportMode, const std::string& reason)> setMode;
  std::function<void(const std::shared_ptr<HybridRelayLeg>&)> onQUICRelayCreated;
  std::function<std::shared_ptr<HybridRelayLeg>()> getQuicRelay;
  std::function<std::shared_ptr<HybridDirectLeg>()> getQuicDirect;
  std::function<HybridTransportMode()> getMode;
  std::function<void()> clearQuicRelay;
  std::function<void()> clearQuicDirect;
  std::function<void()> clearICEAgent;
  std::function<void()> startQualityMonitor;

  // Walks `tierPriority`; throws HybridTransportFailure(notConnected) when
  // no tier could be established. `peer` names the peer in the log only.
  asio::awaitable<void> connect(std::string peer);
  asio::awaitable<bool> attemptQUICRelay();
  void fallbackFromQUICP2P(const std::string& reason);
  // Returns at once; the outcome arrives later as a published mode.
  void fallbackToQUICRelay(const std::string& reason);
  asio::awaitable<bool> wait(std::shared_ptr<HybridRelayLeg> relay, double timeoutSeconds);

  // The owner's disconnect.
  void cancelRelayRetryTask();
  bool hasRelayRetryTask() const { return relayRetryTask_.has_value(); }

 private:
  struct RetryTask {
    platform::Task<void> task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  bool hasRelayConfiguration() const;
  bool isCurrentRelay(const std::shared_ptr<HybridRelayLeg>& relay) const;
  HybridTransportMode currentMode() const;
  void publish(HybridTransportMode mode, const std::string& reason);
  void dropRelay(const std::shared_ptr<HybridRelayLeg>& relay);
  void clearRelayIfCurrent(const std::shared_ptr<HybridRelayLeg>& relay);
  // Every relay that carries or may carry the session is watched, whichever
  // road made or found it: its later failure drops it and, unless the direct
  // path carries the session, publishes the disconnect the owner acts on.
  void watchRelayFailure(const std::shared_ptr<HybridRelayLeg>& relay);
  void watchEstablishedRelay(const std::shared_ptr<HybridRelayLeg>& relay);
  void relayFailed(const std::shared_ptr<HybridRelayLeg>& relay);
  // Cancels the previous retry task and stores the new one, made by
  // `start` with the new task's cancellation flag.
  template <class Start>
  void replaceRelayRetryTask(Start start);

  const std::shared_ptr<spdlog::logger> logger_;
  platform::RunLoop& mainLoop_;
  const std::shared_ptr<HybridTransportFactory> factory_;
  std::optional<RetryTask> relayRetryTask_;
};

}  // namespace qel::transport
