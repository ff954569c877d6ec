// The exported C functions of the transport core. Each tolerates a null
// handle and lets nothing unwind into the caller: an exception (in practice
// only allocation failure) becomes the function's refusal value.
// The library is built with hidden visibility; only these declarations are
// exported (and the version script keeps everything else local).
#pragma GCC visibility push(default)
#include "qel_native_transport_core.h"
#pragma GCC visibility pop

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "relay_queue/queued_media_kind.hpp"
#include "transport_core/transport_core.hpp"
#include "platform/data/json_object_reader.hpp"

using qel::native::QueueClass;
using qel::native::transport_core::ConnectionMode;
using qel::native::transport_core::ConnectionState;
using qel::native::transport_core::ConnectStatus;
using qel::native::transport_core::EventKind;
using qel::native::transport_core::RelayQueuePolicy;
using qel::native::transport_core::TransportCore;

// The codes the C++ side uses are the C header's, value for value.
static_assert(std::to_underlying(ConnectionState::disconnected) == NATIVE_TRANSPORT_CORE_STATE_DISCONNECTED);
static_assert(std::to_underlying(ConnectionState::connecting) == NATIVE_TRANSPORT_CORE_STATE_CONNECTING);
static_assert(std::to_underlying(ConnectionState::authenticating) == NATIVE_TRANSPORT_CORE_STATE_AUTHENTICATING);
static_assert(std::to_underlying(ConnectionState::connected) == NATIVE_TRANSPORT_CORE_STATE_CONNECTED);
static_assert(std::to_underlying(ConnectionState::failed) == NATIVE_TRANSPORT_CORE_STATE_FAILED);
static_assert(std::to_underlying(ConnectionMode::idle) == NATIVE_TRANSPORT_CORE_MODE_IDLE);
static_assert(std::to_underlying(ConnectionMode::relayPublisher) == NATIVE_TRANSPORT_CORE_MODE_RELAY_PUBLISHER);
static_assert(std::to_underlying(ConnectionMode::relayReceiver) == NATIVE_TRANSPORT_CORE_MODE_RELAY_RECEIVER);
static_assert(std::to_underlying(ConnectionMode::directP2P) == NATIVE_TRANSPORT_CORE_MODE_DIRECT_P2P);
// Event kinds reach the host as a bare byte in the event callback, so a mismatch here would make
// it read one kind as another.
static_assert(std::to_underlying(EventKind::video) == NATIVE_TRANSPORT_CORE_EVENT_VIDEO);
static_assert(std::to_underlying(EventKind::audio) == NATIVE_TRANSPORT_CORE_EVENT_AUDIO);
static_assert(std::to_underlying(EventKind::metadata) == NATIVE_TRANSPORT_CORE_EVENT_METADATA);
static_assert(std::to_underlying(EventKind::color) == NATIVE_TRANSPORT_CORE_EVENT_COLOR);
static_assert(std::to_underlying(EventKind::timecode) == NATIVE_TRANSPORT_CORE_EVENT_TIMECODE);
static_assert(std::to_underlying(EventKind::control) == NATIVE_TRANSPORT_CORE_EVENT_CONTROL);
static_assert(std::to_underlying(EventKind::signaling) == NATIVE_TRANSPORT_CORE_EVENT_SIGNALING);
static_assert(std::to_underlying(EventKind::keyframeRequest) == NATIVE_TRANSPORT_CORE_EVENT_KEYFRAME_REQUEST);
// The connect functions return these values as plain int32_t through code(), with no translation
// table in between.
static_assert(std::to_underlying(ConnectStatus::started) == NATIVE_TRANSPORT_CORE_OK);
static_assert(std::to_underlying(ConnectStatus::nullHandle) == NATIVE_TRANSPORT_CORE_NULL_HANDLE);
static_assert(std::to_underlying(ConnectStatus::invalidUrl) == NATIVE_TRANSPORT_CORE_INVALID_URL);
static_assert(std::to_underlying(ConnectStatus::invalidToken) == NATIVE_TRANSPORT_CORE_INVALID_TOKEN);
static_assert(std::to_underlying(ConnectStatus::invalidRoom) == NATIVE_TRANSPORT_CORE_INVALID_ROOM);
static_assert(std::to_underlying(ConnectStatus::busy) == NATIVE_TRANSPORT_CORE_BUSY);
static_assert(std::to_underlying(ConnectStatus::directUnavailable) == NATIVE_TRANSPORT_CORE_DIRECT_UNAVAILABLE);
// The policy codes have no C names, only the header's "0 legacy, 1 media-aware".
static_assert(std::to_underlying(RelayQueuePolicy::legacy) == 0);
// The policy setter compares the host's raw number with these two enumerators and refuses others,
// so 2 returns false.
static_assert(std::to_underlying(RelayQueuePolicy::mediaAware) == 1);

// What the host holds as an opaque pointer. It is the sole owner of the core, and create never
// hands one out with an empty core, so later calls need to test only the handle itself.
struct native_transport_core_handle {
  std::unique_ptr<TransportCore> core;
};

namespace {

// The result is borrowed: it stays valid only as long as the handle does, so the host must not
// destroy a handle while another thread is still inside a call on it.
TransportCore* coreOf(native_transport_core_handle* handle) { return handle ? handle->core.get() : nullptr; }

constexpr int32_t code(ConnectStatus status) { return std::to_underlying(status); }

// Runs the work and turns a throw into false. The host therefore cannot tell an exception from an
// ordinary refusal by the core.
template <class F>
bool guardedBool(F&& work) noexcept {
  try {
    return work();
  } catch (...) {
    return false;
  }
}

// The three prefixes share their first byte and differ in the second, which alone separates
// metadata, colour and timecode. They are static arrays, so the spans made from them never dangle.
constexpr std::uint8_t kSidebandMetadata[] = {0x04, 0x01};
constexpr std::uint8_t kSidebandColor[] = {0x04, 0x02};
constexpr std::uint8_t kSidebandTimecode[] = {0x04, 0x03};

// The common path of the six typed send functions. The prefix travels as its own argument, apart
// from the host's buffer, and the queue class is lowered to its number for the core. False means a
// null handle, a throw or a refusal by the core.
bool sendWith(native_transport_core_handle* handle, std::span<const std::uint8_t> prefix, const uint8_t* data,
              size_t length, QueueClass queueClass) noexcept {
  auto* core = coreOf(handle);
  if (core == nullptr) return false;
  return guardedBool([&] { return core->send(prefix, data, length, std::to_underlying(queueClass)); });
}

}  // namespace

extern "C" {

native_transport_core_handle* native_transport_core_create(void) {
  try {
    auto core = TransportCore::create();
    if (!core) return nullptr;
    // If this allocation throws, the local still owns the core and releases it on the way to the
    // null result.
    return new native_transport_core_handle{std::move(core)};
  } catch (...) {
    return nullptr;
  }
}

void native_transport_core_destroy(native_transport_core_handle* handle) {
  if (handle == nullptr) return;
  try {
    // Shutdown comes first, while the handle and its core are still whole; sessions and callbacks
    // may still be using the core at this point.
    handle->core->shutdown();
  } catch (...) {}
  // Placed after the try block so that the memory is released even when shutdown throws. The
  // pointer is dead from here on, and a second destroy with it would free it twice.
  delete handle;
}

void native_transport_core_set_state_callback(native_transport_core_handle* handle,
                                              native_transport_core_state_callback callback, void* context) {
  auto* core = coreOf(handle);
  if (core == nullptr) return;
  // Lock failures are the only possible throw; nothing may unwind into C.
  try {
    // The context is kept next to the function and handed back as the first argument of each call,
    // so it must stay alive until the callback is replaced or cleared.
    core->core().set_state_callback(callback, context);
  } catch (...) {}
}

void native_transport_core_set_event_callback(native_transport_core_handle* handle,
                                              native_transport_core_event_callback callback, void* context) {
  auto* core = coreOf(handle);
  if (core == nullptr) return;
  try {
    core->core().set_event_callback(callback, context);
  } catch (...) {}
}

void native_transport_core_clear_callbacks(native_transport_core_handle* handle) {
  auto* core = coreOf(handle);
  if (core == nullptr) return;
  try {
    // Waits for running callbacks, so afterwards the host may release its contexts. Called from
    // inside a callback it does not wait, and the context of that running call is then still in
    // use.
    core->core().clear_callbacks();
  } catch (...) {}
}

bool native_transport_core_set_relay_queue_policy(native_transport_core_handle* handle, uint32_t policy) {
  auto* core = coreOf(handle);
  if (core == nullptr) return false;
  // Also false while connecting, authenticating or connected, so the policy has to be chosen
  // before a connect or after the session has ended.
  return guardedBool([&] { return core->core().set_relay_queue_policy(policy); });
}

int32_t native_transport_core_connect_relay_publisher(native_transport_core_handle* handle, const char* relay_url,
                                                      const char* token, const char* room_name, size_t queue_capacity) {
  auto* core = coreOf(handle);
  if (core == nullptr) return code(ConnectStatus::nullHandle);
  try {
    // The status covers only the start. How the session ends is reported later through the state
    // callback, as failed or disconnected, and only if no newer connect, disconnect or destroy has
    // superseded it.
    return code(core->connect_relay_publisher(relay_url, token, room_name, queue_capacity));
  } catch (...) {
    // Nothing started; the host sees no report and may try again.
    return code(ConnectStatus::busy);
  }
}

// Takes no queue capacity, unlike the publisher, although a receiver session has a sending queue
// too, for its reverse frames.
int32_t native_transport_core_connect_relay_receiver(native_transport_core_handle* handle, const char* relay_url,
                                                     const char* token, const char* room_name) {
  auto* core = coreOf(handle);
  if (core == nullptr) return code(ConnectStatus::nullHandle);
  try {
    return code(core->connect_relay_receiver(relay_url, token, room_name));
  } catch (...) {
    // Busy thus has two meanings for the host: a session is already under way, or the start threw.
    return code(ConnectStatus::busy);
  }
}

int32_t native_transport_core_connect_direct_p2p(native_transport_core_handle* handle) {
  auto* core = coreOf(handle);
  if (core == nullptr) return code(ConnectStatus::nullHandle);
  try {
    return code(core->connect_direct_p2p());
  } catch (...) {
    // A throw is reported as directUnavailable here, where the relay connects answer busy.
    return code(ConnectStatus::directUnavailable);
  }
}

void native_transport_core_disconnect(native_transport_core_handle* handle) {
  auto* core = coreOf(handle);
  if (core == nullptr) return;
  try {
    // The generation moves on before the old session is stopped, so that session's own closing
    // report is dropped instead of reaching the host late.
    core->disconnect();
  } catch (...) {}
}

bool native_transport_core_send_video_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  // Video, audio and control pass an empty prefix: the bytes go to the core as the host gave them,
  // and only the queue class tells the three apart.
  return sendWith(handle, {}, data, length, QueueClass::video);
}

bool native_transport_core_send_audio_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  return sendWith(handle, {}, data, length, QueueClass::audio);
}

bool native_transport_core_send_metadata(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  // The length counts the payload alone. For a 10-byte description the core gets the two prefix
  // bytes and a length of 10.
  return sendWith(handle, kSidebandMetadata, data, length, QueueClass::metadata);
}

bool native_transport_core_send_color(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  return sendWith(handle, kSidebandColor, data, length, QueueClass::color);
}

bool native_transport_core_send_timecode(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  return sendWith(handle, kSidebandTimecode, data, length, QueueClass::timecode);
}

bool native_transport_core_send_control(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  return sendWith(handle, {}, data, length, QueueClass::control);
}

bool native_transport_core_send_raw_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length) {
  auto* core = coreOf(handle);
  if (core == nullptr) return false;
  // Neither a prefix nor a queue class is given here, so the core has only the bytes to go by.
  return guardedBool([&] { return core->send_raw_packet(data, length); });
}

// Signalling goes around sendWith in both directions, since it carries no prefix and no queue
// class.
bool native_transport_core_accept_inbound_signaling(native_transport_core_handle* handle, const uint8_t* data,
                                                    size_t length) {
  auto* core = coreOf(handle);
  if (core == nullptr) return false;
  return guardedBool([&] { return core->accept_inbound_signaling(data, length); });
}

bool native_transport_core_emit_outbound_signaling(native_transport_core_handle* handle, const uint8_t* data,
                                                   size_t length) {
  auto* core = coreOf(handle);
  if (core == nullptr) return false;
  return guardedBool([&] { return core->emit_outbound_signaling(data, length); });
}

bool native_transport_core_get_stats(native_transport_core_handle* handle, native_transport_core_stats* stats) {
  auto* core = coreOf(handle);
  if (core == nullptr || stats == nullptr) return false;
  return guardedBool([&] {
    // State, mode and counters are all copied from this one snapshot. It is taken before the first
    // write to the host's struct, so if taking it throws, the struct is left untouched.
    const auto snapshot = core->core().stats()->snapshot();
    stats->state = snapshot.state;
    stats->mode = snapshot.mode;
    qel::transport::copyNativeTransportCounters(*stats, snapshot);
    return true;
  });
}

// The returned text belongs to the host, which must give it back through
// native_transport_core_string_free. Null means a null handle, a failed allocation or a text that
// cannot be a C string.
char* native_transport_core_copy_stats_json(native_transport_core_handle* handle) {
  auto* core = coreOf(handle);
  if (core == nullptr) return nullptr;
  try {
    const std::string json = core->core().stats()->snapshot().to_json();
    // A NUL inside the text would make a C reader stop early and see cut-off JSON, so no text is
    // returned at all.
    if (json.find('\0') != std::string::npos) return nullptr;
    auto* text = new (std::nothrow) char[json.size() + 1];
    if (text == nullptr) return nullptr;
    // The extra byte copies the terminator that c_str() guarantees: 200 characters of JSON take a
    // 201-byte buffer.
    std::memcpy(text, json.c_str(), json.size() + 1);
    return text;
  } catch (...) {
    return nullptr;
  }
}

// Matches the new[] in the stats copy, so C's free() must not be used on that text. Null is
// accepted and does nothing.
void native_transport_core_string_free(char* text) { delete[] text; }

}  // extern "C"
