#include "transport_core/transport_core.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "common/c_text.hpp"
#include "common/stop_signal.hpp"
#include "core_state/relay_session_inputs.hpp"
#include "core_state/session_closures.hpp"
#include "core_state/session_task.hpp"
#include "relay/relay_publisher.hpp"
#include "relay_queue/queued_media_kind.hpp"
#include "relay_queue/relay_queue_config.hpp"
#include "relay_receiver/relay_receiver.hpp"

namespace qel::native::transport_core {

namespace {

constexpr std::size_t kDefaultPublisherQueueCapacity = 240;
// A stopped publisher's close: the stream's finish and the relay's
// acknowledgement, each bounded by a second, and a margin.
constexpr auto kSessionEndBound = std::chrono::milliseconds(2500);

// The receiver's reverse queue: fixed limits, whatever the host chose for
// the publisher.
RelayQueueConfig reverse_queue_config() { return RelayQueueConfig::make(1024, 4194304, std::chrono::seconds(30)); }

struct NewSession {
  std::string relayUrl;
  std::string token;
  std::string roomName;
  std::uint64_t generation = 0;
};

// What both connects do first: the texts (URL, token, room; the first
// failure decides the code), the busy rule, then a new generation that
// silences the old session before it is stopped, and fresh session
// counters. A refused connect changes nothing.
std::expected<NewSession, ConnectStatus> begin_session(CoreState& core, const char* relayUrl, const char* token,
                                                       const char* roomName) {
  auto url = readCText(relayUrl);
  if (!url) return std::unexpected(ConnectStatus::invalidUrl);
  auto tokenText = readCText(token);
  if (!tokenText) return std::unexpected(ConnectStatus::invalidToken);
  auto room = readCText(roomName);
  if (!room) return std::unexpected(ConnectStatus::invalidRoom);
  if (core.busy()) return std::unexpected(ConnectStatus::busy);

  const auto generation = core.advance_generation();
  core.stop_current_session();
  core.stats()->reset_session_counters();
  return NewSession{std::move(*url), std::move(*tokenText), std::move(*room), generation};
}

Frame copy_record(std::span<const std::uint8_t> prefix, const std::uint8_t* data, std::size_t length) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(prefix.size() + length);
  bytes->insert(bytes->end(), prefix.begin(), prefix.end());
  bytes->insert(bytes->end(), data, data + length);
  return bytes;
}

using RelaySessionRun = asio::awaitable<SessionResult> (*)(NativeRuntime&, platform::RunLoop&, RelaySessionInputs);

// What both connects do once their queue exists: report connecting, install
// the session's queue and stop signal, and start the session task.
void start_relay_session(NativeRuntime& runtime, const std::shared_ptr<CoreState>& core, NewSession session,
                         std::pair<RelayQueueSender, RelayQueueReceiver> queue, ConnectionMode mode,
                         std::string_view connectingText, RelaySessionRun run) {
  const auto generation = session.generation;
  auto stop = makeStopSignal();
  core->report_state_for(generation, ConnectionState::connecting, mode, connectingText);
  core->install_session(std::move(queue.first), std::move(stop.sender), generation);

  RelaySessionInputs inputs{
      .relayUrl = std::move(session.relayUrl),
      .token = std::move(session.token),
      .roomName = std::move(session.roomName),
      .stats = core->stats(),
      .report = StateReporter(core, generation),
      .deliver = EventDeliverer(core, generation),
      .queue = std::move(queue.second),
      .stop = std::move(stop.receiver),
  };
  auto task = [&runtime, run, inputs = std::make_shared<RelaySessionInputs>(std::move(inputs))](
                  platform::RunLoop& loop) { return run(runtime, loop, std::move(*inputs)); };
  start_session_task(runtime, core, generation, mode, std::move(task));
}

}  // namespace

std::uint8_t raw_packet_queue_class(std::uint8_t typeByte) {
  switch (typeByte) {
    case 0x02: return std::to_underlying(QueueClass::audio);
    case 0x04: return std::to_underlying(QueueClass::metadata);
    case 0x05:
    case 0x06:
    case 0x07: return std::to_underlying(QueueClass::control);
    default: return std::to_underlying(QueueClass::video);
  }
}

std::unique_ptr<TransportCore> TransportCore::create() {
  auto runtime = NativeRuntime::create({"qel.native.transport-core", "qel-ntc-worker", "qel-ntc-block"});
  if (!runtime) return nullptr;
  return std::unique_ptr<TransportCore>(new TransportCore(std::move(runtime)));
}

TransportCore::TransportCore(std::unique_ptr<NativeRuntime> runtime) : runtime_(std::move(runtime)) {}

TransportCore::~TransportCore() { shutdown(); }

ConnectStatus TransportCore::connect_relay_publisher(const char* relayUrl, const char* token, const char* roomName,
                                                     std::size_t queueCapacity) {
  auto texts = begin_session(*core_, relayUrl, token, roomName);
  if (!texts) return texts.error();
  const auto generation = texts->generation;
  const auto& stats = core_->stats();

  const auto capacity = queueCapacity == 0 ? kDefaultPublisherQueueCapacity : queueCapacity;
  const auto config = RelayQueueConfig::from_environment(capacity);
  // Weak: the queue may outlive the handle inside a session that is winding
  // down, and a hook must never keep the core alive.
  auto recovery = [weak = std::weak_ptr<CoreState>(core_), generation](std::string_view reason) {
    const auto core = weak.lock();
    if (!core || core->current_generation() != generation) return;
    core->emit_event(EventKind::keyframeRequest, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  };
  const bool mediaAware = core_->relay_queue_policy() == RelayQueuePolicy::mediaAware;
  auto queue = create_relay_queue(mediaAware, config, stats, std::move(recovery));
  stats->connectAttempts.fetch_add(1, std::memory_order_relaxed);
  start_relay_session(*runtime_, core_, std::move(*texts), std::move(queue), ConnectionMode::relayPublisher,
                      "connecting relay publisher", &run_relay_publisher);
  return ConnectStatus::started;
}

ConnectStatus TransportCore::connect_relay_receiver(const char* relayUrl, const char* token, const char* roomName) {
  auto texts = begin_session(*core_, relayUrl, token, roomName);
  if (!texts) return texts.error();
  auto queue = create_relay_queue(false, reverse_queue_config(), core_->stats(), [](std::string_view) {});
  start_relay_session(*runtime_, core_, std::move(*texts), std::move(queue), ConnectionMode::relayReceiver,
                      "connecting relay receiver", &run_relay_receiver);
  return ConnectStatus::started;
}

ConnectStatus TransportCore::connect_direct_p2p() {
  core_->stats()->set_fallback_reason(std::string(kDirectPathUnavailable));
  core_->report_state(ConnectionState::failed, ConnectionMode::directP2P, kDirectPathUnavailable);
  return ConnectStatus::directUnavailable;
}

void TransportCore::disconnect() {
  // A connect racing in from another thread after this point wins: its
  // report is the newer one.
  const auto generation = core_->advance_generation();
  core_->stop_current_session();
  core_->report_state_for(generation, ConnectionState::disconnected, ConnectionMode::idle, "disconnect requested");
}

bool TransportCore::send(std::span<const std::uint8_t> prefix, const std::uint8_t* data, std::size_t length,
                         std::uint8_t queueClass) {
  if (data == nullptr || length == 0) return false;
  // Cheap refusal first: outside the connected state the copy is wasted.
  if (core_->stats()->state.load(std::memory_order_relaxed) != std::to_underlying(ConnectionState::connected)) {
    return false;
  }
  return core_->offer(copy_record(prefix, data, length), queueClass);
}

bool TransportCore::send_raw_packet(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return false;
  return send({}, data, length, raw_packet_queue_class(data[0]));
}

bool TransportCore::accept_inbound_signaling(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return false;
  core_->stats()->inboundSignalingMessages.fetch_add(1, std::memory_order_relaxed);
  core_->emit_event(EventKind::signaling, data, length);
  return true;
}

bool TransportCore::emit_outbound_signaling(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length == 0) return false;
  core_->stats()->outboundSignalingMessages.fetch_add(1, std::memory_order_relaxed);
  core_->emit_event(EventKind::signaling, data, length);
  return true;
}

void TransportCore::shutdown() {
  if (!runtime_) return;
  core_->clear_callbacks();
  core_->advance_generation();
  core_->stop_current_session();
  // A stopped publisher finishes its stream and waits for the relay's
  // acknowledgement (within its own bounds) before it closes: the runtime
  // goes only after that, or a last record lost on the way is never resent.
  (void)core_->wait_sessions_ended(kSessionEndBound);

  // The runtime is dropped on a thread of its own: its threads are joined
  // there, and a failure there must not reach the caller. Held raw until
  // that thread takes it, so that it leaks (rather than being torn down
  // here) when the thread cannot start.
  NativeRuntime* runtime = runtime_.release();
  try {
    std::thread exit([runtime] {
      pthread_setname_np(pthread_self(), "qel-ntc-exit");
      std::unique_ptr<NativeRuntime> owned(runtime);
      try {
        owned->shutdown();
        owned.reset();
      } catch (...) {}
    });
    exit.join();
  } catch (...) {
    std::fputs("qel_native_transport_core: failed to spawn runtime shutdown thread; leaking runtime\n", stderr);
  }
}

}  // namespace qel::native::transport_core
