/* The transport core: one handle per relay publisher or relay receiver.
 *
 * Conventions: every function tolerates a null handle; texts are
 * NUL-terminated UTF-8; byte buffers are (pointer, length) and are read only
 * during the call; data handed to a callback is valid only during the
 * callback; nothing unwinds across this interface.
 *
 * Callbacks run synchronously on the thread that reports: the caller's own
 * thread for reports caused by a call here (connecting, disconnect, the
 * direct request, the signalling echo), a runtime worker thread for
 * everything a session reports. No library lock is held while a callback
 * runs, so a callback may call any function here except
 * native_transport_core_destroy for its own handle.
 *
 * native_transport_core_destroy waits for the handle's runtime threads and
 * must not be called from one of them.
 */
#ifndef QEL_NATIVE_TRANSPORT_CORE_H
#define QEL_NATIVE_TRANSPORT_CORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct native_transport_core_handle native_transport_core_handle;

/* Connection states and modes, as reported to the state callback. */
enum {
  NATIVE_TRANSPORT_CORE_STATE_DISCONNECTED = 0,
  NATIVE_TRANSPORT_CORE_STATE_CONNECTING = 1,
  NATIVE_TRANSPORT_CORE_STATE_AUTHENTICATING = 2,
  NATIVE_TRANSPORT_CORE_STATE_CONNECTED = 3,
  NATIVE_TRANSPORT_CORE_STATE_FAILED = 4
};
enum {
  NATIVE_TRANSPORT_CORE_MODE_IDLE = 0,
  NATIVE_TRANSPORT_CORE_MODE_RELAY_PUBLISHER = 1,
  NATIVE_TRANSPORT_CORE_MODE_RELAY_RECEIVER = 2,
  NATIVE_TRANSPORT_CORE_MODE_DIRECT_P2P = 3
};
/* Event kinds. */
enum {
  NATIVE_TRANSPORT_CORE_EVENT_VIDEO = 1,
  NATIVE_TRANSPORT_CORE_EVENT_AUDIO = 2,
  NATIVE_TRANSPORT_CORE_EVENT_METADATA = 3,
  NATIVE_TRANSPORT_CORE_EVENT_COLOR = 4,
  NATIVE_TRANSPORT_CORE_EVENT_TIMECODE = 5,
  NATIVE_TRANSPORT_CORE_EVENT_CONTROL = 6,
  NATIVE_TRANSPORT_CORE_EVENT_SIGNALING = 7,
  NATIVE_TRANSPORT_CORE_EVENT_KEYFRAME_REQUEST = 8
};
/* Results of the connect functions. */
enum {
  NATIVE_TRANSPORT_CORE_OK = 0,
  NATIVE_TRANSPORT_CORE_NULL_HANDLE = -1,
  NATIVE_TRANSPORT_CORE_INVALID_URL = -2,
  NATIVE_TRANSPORT_CORE_INVALID_TOKEN = -3,
  NATIVE_TRANSPORT_CORE_INVALID_ROOM = -4,
  NATIVE_TRANSPORT_CORE_BUSY = -5,
  NATIVE_TRANSPORT_CORE_DIRECT_UNAVAILABLE = -6
};

typedef struct native_transport_core_stats {
  uint8_t state;
  uint8_t mode;
  uint64_t framesQueued;
  uint64_t videoFramesSent;
  uint64_t audioFramesSent;
  uint64_t sidebandMessagesSent;
  uint64_t controlMessagesSent;
  uint64_t bytesSent;
  uint64_t queueDrops;
  uint64_t queueDepth;
  uint64_t connectAttempts;
  uint64_t eventsEmitted;
  uint64_t inboundSignalingMessages;
  uint64_t outboundSignalingMessages;
  uint64_t queueBytes;
  uint64_t queueHighWater;
} native_transport_core_stats;

typedef void (*native_transport_core_state_callback)(void* context, uint8_t state, uint8_t mode, const char* reason);
typedef void (*native_transport_core_event_callback)(void* context, uint8_t kind, const uint8_t* data, size_t length);

native_transport_core_handle* native_transport_core_create(void);
void native_transport_core_destroy(native_transport_core_handle* handle);

void native_transport_core_set_state_callback(native_transport_core_handle* handle,
                                              native_transport_core_state_callback callback, void* context);
void native_transport_core_set_event_callback(native_transport_core_handle* handle,
                                              native_transport_core_event_callback callback, void* context);
void native_transport_core_clear_callbacks(native_transport_core_handle* handle);

/* 0 legacy, 1 media-aware. */
bool native_transport_core_set_relay_queue_policy(native_transport_core_handle* handle, uint32_t policy);

int32_t native_transport_core_connect_relay_publisher(native_transport_core_handle* handle, const char* relay_url,
                                                      const char* token, const char* room_name, size_t queue_capacity);
int32_t native_transport_core_connect_relay_receiver(native_transport_core_handle* handle, const char* relay_url,
                                                     const char* token, const char* room_name);
int32_t native_transport_core_connect_direct_p2p(native_transport_core_handle* handle);
void native_transport_core_disconnect(native_transport_core_handle* handle);

bool native_transport_core_send_video_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_audio_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_metadata(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_color(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_timecode(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_control(native_transport_core_handle* handle, const uint8_t* data, size_t length);
bool native_transport_core_send_raw_packet(native_transport_core_handle* handle, const uint8_t* data, size_t length);

bool native_transport_core_accept_inbound_signaling(native_transport_core_handle* handle, const uint8_t* data,
                                                    size_t length);
bool native_transport_core_emit_outbound_signaling(native_transport_core_handle* handle, const uint8_t* data,
                                                   size_t length);

bool native_transport_core_get_stats(native_transport_core_handle* handle, native_transport_core_stats* stats);
/* Release with native_transport_core_string_free. */
char* native_transport_core_copy_stats_json(native_transport_core_handle* handle);
void native_transport_core_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
