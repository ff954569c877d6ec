/*
 * Drives one transport core handle for a publisher or receiver role and translates between the
 * core's C interface and the adapter's types. Calls go down through connect and a shared send
 * helper, which turn status codes and booleans into expected results. Callbacks come up through
 * static trampolines into handleState and handleEvent, which copy the data, pick up the handlers
 * under the mutex and call them after releasing it. The mutex also guards the last state reason,
 * which serves as the fallback when the core's JSON report gives no explanation for a failure.
 */
#include "transport/native/native_transport_core_bridge.hpp"

#include <algorithm>
#include <utility>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/utf8_validation.hpp"
#include "qel_native_transport_core.h"

namespace qel::transport {

namespace {

// Reinterprets the text in place without copying, so the span is valid only as long as the
// caller's text.
std::span<const std::uint8_t> utf8Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The three argument codes collapse into one error, so a caller cannot tell a bad URL from a bad
// token or room. The reason text is used only when the direct path is unavailable; an unlisted
// status keeps its number in the unknown error.
NativeTransportCoreError connectError(std::int32_t status, const std::optional<std::string>& reason) {
  switch (status) {
    case NATIVE_TRANSPORT_CORE_NULL_HANDLE: return NativeTransportCoreError::nullCore();
    case NATIVE_TRANSPORT_CORE_INVALID_URL:
    case NATIVE_TRANSPORT_CORE_INVALID_TOKEN:
    case NATIVE_TRANSPORT_CORE_INVALID_ROOM: return NativeTransportCoreError::invalidArgument();
    case NATIVE_TRANSPORT_CORE_BUSY: return NativeTransportCoreError::busy();
    case NATIVE_TRANSPORT_CORE_DIRECT_UNAVAILABLE:
      return NativeTransportCoreError::unsupported(reason.value_or("native transport mode unsupported"));
    default: return NativeTransportCoreError::unknown(status);
  }
}

NativeTransportWinner winnerOf(NativeTransportMode mode) {
  switch (mode) {
    case NativeTransportMode::idle: return NativeTransportWinner::none;
    case NativeTransportMode::relayPublisher:
    case NativeTransportMode::relayReceiver: return NativeTransportWinner::relay;
    case NativeTransportMode::directP2P: return NativeTransportWinner::directP2P;
  }
  // Reached only by a value that no case names, since each case returns.
  return NativeTransportWinner::none;
}

}  // namespace

std::shared_ptr<NativeTransportCoreBridge> NativeTransportCoreBridge::create(NativeTransportRole role,
                                                                             NativeRelayQueuePolicy relayQueuePolicy) {
  auto* handle = native_transport_core_create();
  if (handle == nullptr) return nullptr;
  // The policy is applied before a bridge owns the handle, so a refusal has to destroy the handle
  // here. Once the bridge is constructed, its destructor does that instead.
  if (!native_transport_core_set_relay_queue_policy(handle, std::to_underlying(relayQueuePolicy))) {
    native_transport_core_destroy(handle);
    return nullptr;
  }
  std::shared_ptr<NativeTransportCoreBridge> bridge(new NativeTransportCoreBridge(role, handle));
  // The bridge's own address, not a reference: see the header.
  native_transport_core_set_state_callback(handle, &NativeTransportCoreBridge::stateTrampoline, bridge.get());
  native_transport_core_set_event_callback(handle, &NativeTransportCoreBridge::eventTrampoline, bridge.get());
  return bridge;
}

NativeTransportCoreBridge::NativeTransportCoreBridge(NativeTransportRole role, native_transport_core_handle* handle)
    : role_(role), handle_(handle) {}

NativeTransportCoreBridge::~NativeTransportCoreBridge() {
  // Disconnecting comes first, while the handlers and the mutex still exist for callbacks it may
  // cause. The handle is destroyed last because both earlier calls need it.
  native_transport_core_disconnect(handle_);
  // Waits for callbacks that are running: after this, none can reach us.
  native_transport_core_clear_callbacks(handle_);
  native_transport_core_destroy(handle_);
}

// ---- Callbacks ------------------------------------------------------------------------

void NativeTransportCoreBridge::stateTrampoline(void* context, std::uint8_t state, std::uint8_t mode,
                                                const char* reason) {
  if (context == nullptr) return;
  static_cast<NativeTransportCoreBridge*>(context)->handleState(state, mode, reason);
}

void NativeTransportCoreBridge::eventTrampoline(void* context, std::uint8_t kind, const std::uint8_t* data,
                                                std::size_t length) {
  if (context == nullptr) return;
  static_cast<NativeTransportCoreBridge*>(context)->handleEvent(kind, data, length);
}

void NativeTransportCoreBridge::handleState(std::uint8_t state, std::uint8_t mode, const char* reason) {
  std::optional<std::string> text;
  // Copies the C string, since the text is kept in lastStateReason_ after this callback has
  // returned.
  if (reason != nullptr) text.emplace(reason);
  StateHandler handler;
  {
    const std::lock_guard lock(mutex_);
    // Stored on each state change, even without a reason, so a change with a null reason erases
    // the previous text. It is written before the handler runs, so a handler that asks for
    // fallbackReason() can already see it.
    lastStateReason_ = text;
    handler = onStateChange_;
  }
  // Runs without the lock, because the handler may call a setter or fallbackReason(), and these
  // take mutex_ themselves.
  if (handler) handler(nativeTransportState(state), nativeTransportMode(mode), text);
}

void NativeTransportCoreBridge::handleEvent(std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
  // The core's buffer is valid only during this call.
  const auto payload = (data != nullptr && length > 0) ? core::makeSharedBytes(std::span(data, length))
                                                       : core::makeSharedBytes(std::vector<std::uint8_t>{});
  const NativeTransportEvent event{nativeTransportEventTypeFromRaw(kind), payload};
  EventHandler eventHandler;
  SignalingHandler signalingHandler;
  {
    const std::lock_guard lock(mutex_);
    // Both handlers are read under one lock, so a single event works with one consistent pair even
    // if a setter runs at the same time.
    eventHandler = onEvent_;
    signalingHandler = onSignalingOutbound_;
  }
  if (eventHandler) eventHandler(event);
  // A signaling event is delivered twice when both handlers are set: first as a general event,
  // then as text.
  if (event.type != NativeTransportEventType::signaling || !signalingHandler) return;
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  // Bytes that are not valid UTF-8 are withheld from the signaling handler only; the event handler
  // has already received them unchanged.
  if (platform::isValidUtf8(text)) signalingHandler(std::string(text));
}

// ---- Handlers -------------------------------------------------------------------------

NativeTransportCoreAdapter::StateHandler NativeTransportCoreBridge::onStateChange() const {
  const std::lock_guard lock(mutex_);
  return onStateChange_;
}

void NativeTransportCoreBridge::setOnStateChange(StateHandler handler) {
  // The old handler is destroyed outside the lock: it may own anything.
  const std::unique_lock lock(mutex_);
  // After the swap the parameter holds the old handler, and parameters outlive the local lock. The
  // same holds for the other two setters.
  std::swap(onStateChange_, handler);
}

NativeTransportCoreAdapter::EventHandler NativeTransportCoreBridge::onEvent() const {
  const std::lock_guard lock(mutex_);
  return onEvent_;
}

void NativeTransportCoreBridge::setOnEvent(EventHandler handler) {
  const std::unique_lock lock(mutex_);
  // An event already being delivered uses the copy it took earlier, so the old handler may still
  // run once after this returns.
  std::swap(onEvent_, handler);
}

NativeTransportCoreAdapter::SignalingHandler NativeTransportCoreBridge::onSignalingOutbound() const {
  const std::lock_guard lock(mutex_);
  return onSignalingOutbound_;
}

void NativeTransportCoreBridge::setOnSignalingOutbound(SignalingHandler handler) {
  const std::unique_lock lock(mutex_);
  std::swap(onSignalingOutbound_, handler);
}

// ---- Connecting -----------------------------------------------------------------------

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::connect(const NativeTransportConnectOptions& options) {
  std::int32_t status = NATIVE_TRANSPORT_CORE_OK;
  // The preferred direct mode is tested before the role, so it applies to publishers and receivers
  // alike, and the URL, token and room in the options are then ignored.
  if (options.preferredMode == NativeTransportMode::directP2P) {
    status = native_transport_core_connect_direct_p2p(handle_);
  } else if (role_ == NativeTransportRole::receiver) {
    status = native_transport_core_connect_relay_receiver(handle_, options.relayURL.c_str(), options.token.c_str(),
                                                          options.roomName.c_str());
  } else {
    // Clamping before the cast matters: a capacity of 0 or -5 becomes 1, whereas casting -5
    // directly to an unsigned size would give an enormous queue.
    const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(options.queueCapacity, 1));
    status = native_transport_core_connect_relay_publisher(handle_, options.relayURL.c_str(), options.token.c_str(),
                                                           options.roomName.c_str(), capacity);
  }
  if (status == NATIVE_TRANSPORT_CORE_OK) return {};
  // The reason is looked up after the failed call, so it can reflect what the core recorded during
  // that attempt.
  return std::unexpected(connectError(status, reasonForFailure()));
}

void NativeTransportCoreBridge::disconnect() { native_transport_core_disconnect(handle_); }

// ---- Sending --------------------------------------------------------------------------

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::send(CoreSend function, Bytes data) const {
  // Empty data is refused before the core is called, which gives the caller invalidArgument rather
  // than sendFailed. The core answers only true or false, so sendFailed carries no further detail.
  if (data.empty()) return std::unexpected(NativeTransportCoreError::invalidArgument());
  if (!function(handle_, data.data(), data.size())) return std::unexpected(NativeTransportCoreError::sendFailed());
  return {};
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendVideo(Bytes data, std::uint64_t, std::uint32_t) {
  return send(&native_transport_core_send_video_packet, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendAudio(Bytes data, std::uint64_t, std::uint32_t) {
  return send(&native_transport_core_send_audio_packet, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendRawRelayPacket(Bytes data) {
  return send(&native_transport_core_send_raw_packet, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendMetadata(Bytes data, std::uint64_t) {
  return send(&native_transport_core_send_metadata, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendColor(Bytes data, std::uint64_t) {
  return send(&native_transport_core_send_color, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendTimecode(Bytes data, std::uint64_t) {
  return send(&native_transport_core_send_timecode, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendControl(Bytes data) {
  return send(&native_transport_core_send_control, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::handleSignalingInbound(Bytes data) {
  // Inbound signaling shares the send helper, so a message the core does not accept is also
  // reported as sendFailed.
  return send(&native_transport_core_accept_inbound_signaling, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::emitSignalingOutbound(Bytes data) {
  return send(&native_transport_core_emit_outbound_signaling, data);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendMetadataJSON(std::string_view json,
                                                                               std::uint64_t timestampNs) {
  // The text is passed on as bytes without being parsed, so malformed JSON is not detected here;
  // empty text fails as invalidArgument in send.
  return sendMetadata(utf8Bytes(json), timestampNs);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendColorJSON(std::string_view json,
                                                                            std::uint64_t timestampNs) {
  return sendColor(utf8Bytes(json), timestampNs);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendTimecode(std::string_view json,
                                                                           std::uint64_t timestampNs) {
  // Converting to bytes selects the other sendTimecode overload; passing the string view on would
  // make this function call itself.
  return sendTimecode(utf8Bytes(json), timestampNs);
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::sendControlJSON(std::string_view json) {
  return sendControl(utf8Bytes(json));
}

NativeTransportCoreAdapter::Result NativeTransportCoreBridge::handleSignalingInboundJSON(std::string_view json) {
  return handleSignalingInbound(utf8Bytes(json));
}

// ---- Statistics and status report -----------------------------------------------------

NativeTransportStats NativeTransportCoreBridge::stats() const {
  native_transport_core_stats raw{};
  // A failed query discards raw altogether and returns the empty statistics, which mode() and
  // currentWinner() then build on.
  if (!native_transport_core_get_stats(handle_, &raw)) return NativeTransportStats::empty();
  NativeTransportStats stats;
  stats.state = nativeTransportState(raw.state);
  stats.mode = nativeTransportMode(raw.mode);
  copyNativeTransportCounters(stats, raw);
  return stats;
}

// Queries the core on each call instead of remembering a mode, so two successive calls may give
// different answers.
NativeTransportMode NativeTransportCoreBridge::mode() const { return stats().mode; }

NativeTransportWinner NativeTransportCoreBridge::currentWinner() const { return winnerOf(mode()); }

std::optional<std::string> NativeTransportCoreBridge::diagnosticsJSON() const {
  char* text = native_transport_core_copy_stats_json(handle_);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  // The library allocated the text, so it must go back through the library's own free function,
  // and only after the copy is made.
  native_transport_core_string_free(text);
  return copy;
}

std::optional<std::string> NativeTransportCoreBridge::statusReportText(std::string_view key) const {
  const auto report = diagnosticsJSON();
  if (!report) return std::nullopt;
  const auto json = platform::parseJson(*report);
  if (!json || !json->is_object()) return std::nullopt;
  const auto member = json->find(std::string(key));
  // A missing key and a value that is not a string both count as no text, as do an absent report
  // and one that is not a JSON object.
  if (member == json->end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::string> NativeTransportCoreBridge::reasonForFailure() const {
  // An empty reason counts as none: with "" in the report and "timeout" as the last state reason,
  // the result is "timeout". The report is fetched before the lock is taken, so mutex_ is not held
  // during the library call.
  if (auto reason = statusReportText("fallbackReason"); reason && !reason->empty()) return reason;
  const std::lock_guard lock(mutex_);
  return lastStateReason_;
}

std::optional<std::string> NativeTransportCoreBridge::fallbackReason() const { return reasonForFailure(); }

}  // namespace qel::transport
