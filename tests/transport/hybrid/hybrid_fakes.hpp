// Scripted children of the hybrid transport: a relay publisher and a direct
// transport whose state, counters and callbacks the test drives, and the
// factory that hands them out. They run their callbacks on the thread that
// scripts them (the test's ManualExecutor owner), as the real ones run them
// on their network queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/runtime/sleep.hpp"
#include "transport/hybrid/hybrid_transport_factory.hpp"
#include "transport/relay/quic_relay_native_publisher_backend.hpp"

namespace qel::transport::hybrid_fakes {

// Gives tests a relay leg and a direct leg whose state, results and callbacks they set by hand,
// and a factory that creates the legs and keeps them for inspection. A test scripts a leg through
// public fields and the setState, fire and deliver methods, while the transport calls the
// overridden interface, which records what it was asked to do. State, handlers and recorded sends
// sit behind a mutex in each leg. Handlers are copied out under it and run after its release, so
// that they may call back into the leg. Factory settings apply at creation, so they must be in
// place before a leg is requested.
class ScriptedRelayLeg final : public HybridRelayLeg {
 public:
  struct Connect {
    std::string url;
    std::string token;
    std::string room;
  };

  // --- scripting
  void setState(QUICRelayState state) {
    // The copies are needed because the mutex is not recursive: an observer that calls state()
    // while it is held would deadlock. They also keep the iteration valid when a callback adds or
    // removes observers; one removed meanwhile is still called for this change.
    std::vector<std::function<void(QUICRelayState)>> observers;
    std::function<void(QUICRelayState)> handler;
    {
      const std::lock_guard lock(mutex_);
      // Setting the state the leg already has is silent, so a test that wants a callback must move
      // to a different one.
      if (state_ == state) return;
      state_ = state;
      for (const auto& [id, observer] : observers_) observers.push_back(observer);
      handler = onStateChange_;
    }
    // Observers run in the order they were added, since the map is keyed by a rising id, and the
    // onStateChange handler comes last. They get the state of this call even if an earlier
    // callback has already moved the leg on.
    for (const auto& observer : observers) observer(state);
    if (handler) handler(state);
  }
  // Changes only the number that connectionGeneration() returns. connect and disconnect leave it
  // alone, so a test that plays a reconnection sets it and calls fireReconnected separately.
  void setConnectionGeneration(std::uint32_t generation) {
    const std::lock_guard lock(mutex_);
    generation_ = generation;
  }
  void fireReconnected() { call(onReconnected_); }
  void fireRecoveryKeyframeRequired() { call(onRecoveryKeyframe_); }
  void fireViewerKeyframeRequested(std::uint8_t streamId) {
    std::function<void(std::uint8_t)> handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onViewerKeyframe_;
    }
    if (handler) handler(streamId);
  }
  void fireVideoSendFailed(const VideoSendFailure& failure) {
    VideoSendFailedHandler handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onVideoSendFailed_;
    }
    if (handler) handler(failure, [] { return true; });
  }
  // What connect() moves the state to (connecting unless told).
  QUICRelayState stateOnConnect = QUICRelayState::connecting;
  std::vector<Connect> connects;
  std::vector<std::string> tokens;  // adopted by updatePublisherToken
  // Counts calls, not changes: disconnect() on a leg that is already disconnected still adds one.
  int disconnects = 0;
  // The getters return these values as they stand. Sending does not change them, so a queue that
  // fills up has to be scripted.
  int pending = 0;
  std::uint64_t drops = 0;
  std::uint64_t bytesQueued = 0;
  std::uint64_t highWater = 0;
  std::uint64_t attempts = 0;
  // Starts as a present zero, not as an absent value; reset it to make unacknowledgedBytes()
  // return nothing.
  std::optional<std::uint64_t> unacknowledged = 0;
  std::string_view engine = QUICRelayEngineLabels::platform;
  std::string_view carrier = "quic_relay_v3_persistent_stream";
  std::optional<std::string> reason;
  bool hasStateHandler() const {
    const std::lock_guard lock(mutex_);
    return static_cast<bool>(onStateChange_);
  }

  // --- HybridRelayLeg
  std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) override {
    QUICRelayState now;
    std::uint64_t id = 0;
    {
      // Registration and the reading of the state share one lock, so a change made before it is in
      // `now` and one made after it reaches the observer through setState.
      const std::lock_guard lock(mutex_);
      id = nextObserver_++;
      observers_.emplace(id, observer);
      now = state_;
    }
    // The new observer hears the current state before the caller has the observation in hand, so
    // it must cope with a call during registration. On a new leg that first call says
    // disconnected.
    observer(now);
    // The lambda holds a plain pointer to the leg, so it must not run after the leg is destroyed.
    return std::make_unique<QUICRelayStateObservation>([this, id] {
      const std::lock_guard lock(mutex_);
      observers_.erase(id);
    });
  }
  QUICRelayState state() const override {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  std::uint32_t connectionGeneration() const override {
    const std::lock_guard lock(mutex_);
    return generation_;
  }
  // The call is listed before the state moves, so a callback already finds it in `connects`. With
  // stateOnConnect at connected the relay is up before connect() returns; if the leg is already in
  // that state, nothing is announced.
  void connect(const std::string& relayURL, const std::string& token, const std::string& roomName) override {
    connects.push_back({relayURL, token, roomName});
    setState(stateOnConnect);
  }
  void disconnect() override {
    ++disconnects;
    setState(QUICRelayState::disconnected);
  }
  void updatePublisherToken(const std::string& token) override {
    if (!token.empty()) tokens.push_back(token);
  }
  void setOnStateChange(std::function<void(QUICRelayState)> handler) override { set(onStateChange_, handler); }
  void setOnReconnected(std::function<void()> handler) override { set(onReconnected_, handler); }
  void setOnRecoveryKeyframeRequired(std::function<void()> handler) override { set(onRecoveryKeyframe_, handler); }
  void setOnViewerKeyframeRequested(std::function<void(std::uint8_t)> handler) override {
    set(onViewerKeyframe_, handler);
  }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override { set(onVideoSendFailed_, handler); }
  int pendingSends() const override { return pending; }
  std::uint64_t backpressureDrops() const override { return drops; }
  std::uint64_t queuedBytes() const override { return bytesQueued; }
  std::uint64_t queueHighWater() const override { return highWater; }
  std::uint64_t connectAttempts() const override { return attempts; }
  std::optional<std::uint64_t> unacknowledgedBytes() const override { return unacknowledged; }
  std::string_view transportEngine() const override { return engine; }
  std::string_view transportCarrier() const override { return carrier; }
  std::optional<std::string> fallbackReason() const override { return reason; }
  // Keeps a copy of the record only on success. The state is read under the same lock that adds
  // the record, so the check cannot go stale in between.
  bool sendRawPacket(std::span<const std::uint8_t> record) override {
    if (!acceptSends) return false;
    const std::lock_guard lock(mutex_);
    if (state_ != QUICRelayState::connected) return false;
    rawSent_.emplace_back(record.begin(), record.end());
    return true;
  }
  // state() has released the mutex before sendRawPacket takes it again; holding it across both
  // would deadlock. The second check there refuses the record if the state changed between the two
  // calls.
  bool sendRawPacketIfConnected(std::span<const std::uint8_t> record) override {
    return state() == QUICRelayState::connected && sendRawPacket(record);
  }
  // Frames are recorded whatever the state and acceptSends are, unlike raw records, so an entry in
  // frames() does not show that the relay was connected.
  void sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                      std::uint32_t frameId) override {
    const std::lock_guard lock(mutex_);
    frames_.push_back({{data.begin(), data.end()}, isKeyFrame, timestamp, frameId});
  }

  // --- what was sent
  struct Frame {
    std::vector<std::uint8_t> data;
    bool isKeyFrame = false;
    std::uint64_t timestamp = 0;
    std::uint32_t frameId = 0;
  };
  // Whether a connected relay accepts records (a full queue refuses them).
  std::atomic<bool> acceptSends{true};
  std::vector<std::vector<std::uint8_t>> rawSent() const {
    const std::lock_guard lock(mutex_);
    return rawSent_;
  }
  std::vector<Frame> frames() const {
    const std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  // Both arguments must deduce the same F, so the value has to be of exactly the member's type. An
  // empty function clears the handler, and firing it then does nothing.
  template <class F>
  void set(F& field, F value) {
    const std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  void call(const std::function<void()>& field) {
    std::function<void()> handler;
    {
      const std::lock_guard lock(mutex_);
      handler = field;
    }
    if (handler) handler();
  }

  // Guards the fields below it. Apart from the atomic acceptSends, the public scripting fields are
  // outside it and belong to the thread that drives the test.
  mutable std::mutex mutex_;
  QUICRelayState state_ = QUICRelayState::disconnected;
  std::uint32_t generation_ = 0;
  std::map<std::uint64_t, std::function<void(QUICRelayState)>> observers_;
  std::uint64_t nextObserver_ = 0;
  std::vector<std::vector<std::uint8_t>> rawSent_;
  std::vector<Frame> frames_;
  std::function<void(QUICRelayState)> onStateChange_;
  std::function<void()> onReconnected_;
  std::function<void()> onRecoveryKeyframe_;
  std::function<void(std::uint8_t)> onViewerKeyframe_;
  VideoSendFailedHandler onVideoSendFailed_;
};

// A server endpoint as the real server issues it: a fresh credential that
// expires `lifetimeMs` after `nowMs`.
inline QUICDirectEndpoint scriptedEndpoint(std::uint64_t nowMs, std::uint64_t lifetimeMs = 300'000,
                                           std::string host = "192.0.2.10") {
  // The secret bytes do not vary, so two credentials made for the same time differ by their
  // connection id. With nowMs 1 and the default lifetime, the credential expires at 300001.
  ClientAuthSecret secret{};
  secret.fill(7);
  return {.host = std::move(host),
          .port = 4433,
          .tlsFingerprint = std::string(64, 'a'),
          .localPort = 4433,
          .protocolHint = std::string(nativeProtocolHint),
          .capabilities = advertisedDirectCapabilities(),
          .clientAuth = QUICDirectClientAuth{.version = 1,
                                             .connectionId = platform::Uuid::generate(),
                                             .secret = encodeClientAuthSecret(secret),
                                             .expiresAtMs = nowMs + lifetimeMs}};
}

// Plays both ends: connectToServer is a scripted dial and startServer a scripted listener, while
// the role is only reported, not enforced. A dial or a delayed start needs a loop; without one the
// leg can still change state, record sends and be compared by address.
class ScriptedDirectLeg final : public HybridDirectLeg {
 public:
  explicit ScriptedDirectLeg(QUICDirectRole role = QUICDirectRole::client, platform::RunLoop* loop = nullptr)
      : role_(role), loop_(loop) {}

  // --- scripting: the state changes as the real transport's do, with its
  // onStateChange called after the change.
  void setState(QUICDirectState state) {
    std::function<void(QUICDirectState)> handler;
    {
      const std::lock_guard lock(mutex_);
      if (state_ == state) return;
      state_ = state;
      handler = onStateChange_;
    }
    if (handler) handler(state);
  }
  // The failed state is written before the failure handler runs and not through setState, so the
  // handler already reads failed from state() while onStateChange stays silent. With
  // thenFailedState false the state does not move, which lets a test report a failure on a leg
  // that still counts as connected.
  void fail(const QELTransportFailure& failure, bool thenFailedState) {
    if (thenFailedState) {
      const std::lock_guard lock(mutex_);
      state_ = QUICDirectState::failed;
    }
    std::function<void(const QELTransportFailure&)> handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onFailure_;
    }
    if (handler) handler(failure);
  }
  // The frame is a temporary that ends with the handler call, so a handler that wants to keep it
  // must copy it. Without a handler the record is dropped, not queued.
  void deliver(std::vector<std::uint8_t> record) {
    std::function<void(const QUICReceivedFrame&)> handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onFrame_;
    }
    if (handler) handler(QUICReceivedFrame{std::move(record)});
  }
  void fireVideoSendFailed(const VideoSendFailure& failure) {
    VideoSendFailedHandler handler;
    {
      const std::lock_guard lock(mutex_);
      handler = onVideoSendFailed_;
    }
    if (handler) handler(failure, [] { return true; });
  }
  // Looks at the state, failure and frame handlers only; the others may still be unset when this
  // is true.
  bool hasHandlers() const {
    const std::lock_guard lock(mutex_);
    return onStateChange_ && onFailure_ && onFrame_;
  }
  void fireConnectionReady() {
    std::function<void()> handler;
    {
      const std::lock_guard lock(mutex_);
      // Taking the handler out makes it one-shot: a second fire does nothing until another is set.
      // Clearing it before the call also preserves a handler that the callback itself installs.
      handler = std::exchange(onConnectionReady_, nullptr);
    }
    if (handler) handler();
  }
  // An automatic rotation as the server makes it: a new credential, then
  // the callback with the updated endpoint.
  void fireEndpointRotated(std::uint64_t nowMs, std::uint64_t lifetimeMs = 300'000) {
    std::function<void(const QUICDirectEndpoint&)> handler;
    QUICDirectEndpoint rotated;
    {
      const std::lock_guard lock(mutex_);
      // Keeps the current endpoint's host, or uses the default one when there is no endpoint yet.
      // The result is stored before the handler runs, so the callback reads the same endpoint
      // through endpoint().
      rotated = scriptedEndpoint(nowMs, lifetimeMs, endpoint_ ? endpoint_->host : "192.0.2.10");
      endpoint_ = rotated;
      handler = onEndpointRotated_;
    }
    if (handler) handler(rotated);
  }
  void setEndpoint(std::optional<QUICDirectEndpoint> endpoint) {
    const std::lock_guard lock(mutex_);
    endpoint_ = std::move(endpoint);
  }
  // What startServer gives (absent: a fresh endpoint on the loop's wall
  // clock), after `startDelay` on the loop.
  std::optional<std::expected<QUICDirectEndpoint, QUICDirectError>> startResult;
  platform::Duration startDelay{0};
  // When set, rotation fails with it before the state is looked at, and `rotations` does not grow.
  std::optional<QUICDirectError> rotationError;
  int starts = 0;
  int rotations = 0;

  std::uint32_t generation = 1;
  int pending = 0;
  int limit = 32;
  std::uint64_t drops = 0;
  QUICDirectMediaCarrier carrier = QUICDirectMediaCarrier::persistentStream;
  // What connectedPathTiming() gives (none unless told).
  std::shared_ptr<QUICPathTiming> pathTiming;
  int stops = 0;
  // How a client dial ends (absent: connected) and after how long on the
  // loop; a dial still waiting at `timeoutSeconds` times out.
  std::optional<QUICDirectError> connectError;
  platform::Duration connectDelay{0};
  std::vector<std::pair<std::string, std::uint16_t>> dialled;
  // The state a successful dial leaves (a connection already lost: failed).
  QUICDirectState stateAfterConnect = QUICDirectState::connected;
  // Called as a dial starts, to script it by the address dialled.
  std::function<void(ScriptedDirectLeg&, const std::string& host)> beforeDial;

  // --- HybridDirectLeg
  QUICDirectRole role() const override { return role_; }
  QUICDirectState state() const override {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  std::uint32_t lifecycleGeneration() const override { return generation; }
  int pendingSends() const override { return pending; }
  int maxPendingSends() const override { return limit; }
  std::uint64_t backpressureDrops() const override { return drops; }
  QUICDirectMediaCarrier mediaCarrier() const override { return carrier; }
  std::shared_ptr<QUICPathTiming> connectedPathTiming() const override { return pathTiming; }
  // The generation moves before the state does, so an onStateChange handler already sees the new
  // number. A second stop() raises both counters again but calls no handler, because the state is
  // already disconnected.
  void stop() override {
    ++stops;
    ++generation;
    setState(QUICDirectState::disconnected);
  }
  void setOnStateChange(std::function<void(QUICDirectState)> handler) override { set(onStateChange_, handler); }
  void setOnFailure(std::function<void(const QELTransportFailure&)> handler) override { set(onFailure_, handler); }
  void setOnFrameReceived(std::function<void(const QUICReceivedFrame&)> handler) override { set(onFrame_, handler); }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override { set(onVideoSendFailed_, handler); }
  asio::awaitable<std::expected<void, QUICDirectError>> connectToServer(std::string host, std::uint16_t port,
                                                                        std::string, std::set<std::string>,
                                                                        std::optional<QUICDirectClientAuth>,
                                                                        double timeoutSeconds) override {
    // The dial is listed before beforeDial runs, so the hook finds its own address last in
    // `dialled`. A connectDelay or connectError set by the hook applies to this same dial, because
    // both are read afterwards.
    dialled.emplace_back(host, port);
    if (beforeDial) beforeDial(*this, host);
    setState(QUICDirectState::starting);
    // This local hides the member `limit`, which is about pending sends. With a timeout of 2 s and
    // a connectDelay of 5 s the leg sleeps 2 s and reports a timeout; with both at 2 s it sleeps 2
    // s and goes on, since only a longer delay is late.
    const auto limit = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(timeoutSeconds));
    try {
      co_await platform::sleepFor(*loop_, std::min(connectDelay, limit));
    } catch (const std::system_error&) {
      // Going through stop() means that a dial whose sleep is cancelled also shows in `stops` and
      // in the generation.
      stop();
      co_return std::unexpected(QUICDirectError::cancelled());
    }
    // Comes before connectError, so a dial that is both late and scripted to fail reports the
    // timeout.
    if (connectDelay > limit) {
      setState(QUICDirectState::failed);
      co_return std::unexpected(QUICDirectError::connectionTimeout());
    }
    if (connectError) {
      setState(QUICDirectState::failed);
      co_return std::unexpected(*connectError);
    }
    // The state handler runs before the caller gets the result. If stateAfterConnect is failed,
    // the dial still returns success and only state() tells the caller that the connection is
    // gone.
    setState(stateAfterConnect);
    co_return std::expected<void, QUICDirectError>{};
  }
  std::optional<QUICDirectEndpoint> endpoint() const override {
    const std::lock_guard lock(mutex_);
    return endpoint_;
  }
  asio::awaitable<std::expected<QUICDirectEndpoint, QUICDirectError>> startServer(std::string, std::uint16_t) override {
    ++starts;
    setState(QUICDirectState::starting);
    // With no delay the start runs through without suspending and needs no loop.
    if (startDelay > platform::Duration::zero()) co_await platform::sleepFor(*loop_, startDelay);
    // The clock is read after the delay, so the default endpoint's lifetime counts from the end of
    // the start. startResult stays set and answers later starts too.
    auto result = startResult ? *startResult : scriptedEndpoint(wallMs());
    if (!result) {
      setState(QUICDirectState::failed);
      co_return result;
    }
    // Stored before waitingForPeer is announced, so that a state handler can already read the
    // endpoint.
    setEndpoint(*result);
    setState(QUICDirectState::waitingForPeer);
    co_return result;
  }
  std::expected<QUICDirectEndpoint, QUICDirectError> rotateClientAuthCredential() override {
    if (rotationError) return std::unexpected(*rotationError);
    if (state() != QUICDirectState::waitingForPeer) {
      return std::unexpected(QUICDirectError::invalidState("Credential rotation requires a waiting server"));
    }
    ++rotations;
    // Unlike fireEndpointRotated, this goes back to the default host and does not call
    // onEndpointRotated; the caller gets the new endpoint as the result.
    auto rotated = scriptedEndpoint(wallMs());
    setEndpoint(rotated);
    return rotated;
  }
  void setOnConnectionReady(std::function<void()> handler) override { set(onConnectionReady_, handler); }
  void setOnEndpointRotated(std::function<void(const QUICDirectEndpoint&)> handler) override {
    set(onEndpointRotated_, handler);
  }
  bool sendRawVideoPacket(std::span<const std::uint8_t> packet, const QUICDirectVideoPacketSummary& info) override {
    return record({.bytes = {packet.begin(), packet.end()}, .carrier = Sent::Carrier::video, .info = info});
  }
  bool sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure) override {
    return record({.bytes = {packet.begin(), packet.end()},
                   .carrier = Sent::Carrier::persistent,
                   .enforceBackpressure = enforceDroppableBackpressure});
  }
  bool sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag, const std::string& label,
                         bool coalescible, QUICDirectReverseCompletion completion) override {
    if (!record({.bytes = {message.begin(), message.end()},
                 .carrier = Sent::Carrier::reverse,
                 .channelTag = channelTag,
                 .label = label,
                 .coalescible = coalescible,
                 .hasCompletion = static_cast<bool>(completion)})) {
      return false;
    }
    // Kept, not run, so that the test decides when the send ends. A refused send has returned
    // above, and its completion is neither stored nor called.
    if (completion) completions.push_back(std::move(completion));
    return true;
  }

  // --- what was sent: accepted while connected and `acceptSends` holds.
  struct Sent {
    enum class Carrier : std::uint8_t { video, persistent, reverse };
    std::vector<std::uint8_t> bytes;
    Carrier carrier = Carrier::persistent;
    // Present for video packets only; the other two carriers leave it empty.
    std::optional<QUICDirectVideoPacketSummary> info;
    bool enforceBackpressure = false;
    std::uint8_t channelTag = 0;
    std::string label;
    bool coalescible = false;
    bool hasCompletion = false;
  };
  std::atomic<bool> acceptSends{true};
  std::vector<Sent> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  // The completions of accepted reverse sends, for the test to finish.
  std::vector<QUICDirectReverseCompletion> completions;

 private:
  bool record(Sent sent) {
    if (!acceptSends) return false;
    const std::lock_guard lock(mutex_);
    if (state_ != QUICDirectState::connected) return false;
    sent_.push_back(std::move(sent));
    return true;
  }

  template <class F>
  void set(F& field, F value) {
    const std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  // Without a loop the time is a constant, so default endpoints made that way share one expiry.
  std::uint64_t wallMs() const {
    if (!loop_) return 1'700'000'000'000;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(loop_->clocks().wallNow().time_since_epoch()).count());
  }

  const QUICDirectRole role_;
  // Not owned: the loop has to outlive the leg and the coroutines that sleep on it.
  platform::RunLoop* const loop_;
  std::optional<QUICDirectEndpoint> endpoint_;
  std::function<void()> onConnectionReady_;
  std::function<void(const QUICDirectEndpoint&)> onEndpointRotated_;
  mutable std::mutex mutex_;
  QUICDirectState state_ = QUICDirectState::disconnected;
  std::function<void(QUICDirectState)> onStateChange_;
  std::function<void(const QELTransportFailure&)> onFailure_;
  std::function<void(const QUICReceivedFrame&)> onFrame_;
  VideoSendFailedHandler onVideoSendFailed_;
  std::vector<Sent> sent_;
};

// Hands out relays queued by the test (or fresh ones), keeping every one made.
class ScriptedHybridFactory final : public HybridTransportFactory {
 public:
  explicit ScriptedHybridFactory(platform::RunLoop* loop = nullptr) : loop_(loop) {}
  std::shared_ptr<HybridDirectLeg> makeDirectTransport(QUICDirectRole role, bool) override {
    auto leg = std::make_shared<ScriptedDirectLeg>(role, loop_);
    // The hook runs before the leg is listed or returned, so its settings are in place before the
    // transport can use the leg.
    if (prepareDirect) prepareDirect(*leg);
    directs.push_back(leg);
    return leg;
  }
  // Scripts each direct leg as it is made.
  std::function<void(ScriptedDirectLeg&)> prepareDirect;
  std::shared_ptr<HybridRelayLeg> makeRelayPublisher() override {
    auto relay = std::make_shared<ScriptedRelayLeg>();
    // Takes one queued state per relay, in order. With only connected queued, the first relay
    // connects at once and the second keeps the default, connecting.
    if (!nextRelayState.empty()) {
      relay->stateOnConnect = nextRelayState.front();
      nextRelayState.pop_front();
    }
    relays.push_back(relay);
    return relay;
  }

  std::deque<QUICRelayState> nextRelayState;
  // Ownership is shared, so a leg that the transport has dropped can still be inspected, and the
  // size counts what was made over the factory's whole life, not what is in use.
  std::vector<std::shared_ptr<ScriptedRelayLeg>> relays;
  std::vector<std::shared_ptr<ScriptedDirectLeg>> directs;

 private:
  platform::RunLoop* const loop_;
};

}  // namespace qel::transport::hybrid_fakes
