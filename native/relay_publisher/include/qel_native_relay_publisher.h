/* The relay publisher library: publishes one programme to the media relay
 * over one persistent QUIC stream. The caller hands it complete relay
 * records; the library length-prefixes them and knows nothing of media.
 *
 * Every function may be called from any thread and ignores a null handle.
 * The state callback runs on the thread that reports (the caller's for
 * "connecting" and "disconnect requested", a runtime thread otherwise); its
 * text is valid only during the call. native_relay_publisher_destroy must
 * not be called from a runtime thread (from inside a session's callback).
 */
#ifndef QEL_NATIVE_RELAY_PUBLISHER_H
#define QEL_NATIVE_RELAY_PUBLISHER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RelayPublisherHandle RelayPublisherHandle;

enum {
  NATIVE_RELAY_PUBLISHER_DISCONNECTED = 0,
  NATIVE_RELAY_PUBLISHER_CONNECTING = 1,
  NATIVE_RELAY_PUBLISHER_AUTHENTICATING = 2,
  NATIVE_RELAY_PUBLISHER_CONNECTED = 3,
  NATIVE_RELAY_PUBLISHER_FAILED = 4
};

typedef struct NativeRelayPublisherStats {
  uint8_t state;
  uint64_t framesQueued;
  uint64_t framesSent;
  uint64_t bytesSent;
  uint64_t queueDrops;
  uint64_t queueDepth;
  uint64_t connectAttempts;
  uint64_t queueBytes;
  uint64_t queueHighWater;
} NativeRelayPublisherStats;

typedef void (*NativeRelayPublisherStateCallback)(void* context, uint8_t state, const char* message);

RelayPublisherHandle* native_relay_publisher_create(void);
void native_relay_publisher_set_state_callback(RelayPublisherHandle* handle, NativeRelayPublisherStateCallback callback,
                                               void* context);
/* 0 started; -1 null handle; -2/-3/-4 url, token or room null or not UTF-8;
 * -5 busy (connecting, authenticating or connected). */
int32_t native_relay_publisher_connect(RelayPublisherHandle* handle, const char* url, const char* token,
                                       const char* room, size_t queue_capacity);
bool native_relay_publisher_send(RelayPublisherHandle* handle, const uint8_t* data, size_t length);
bool native_relay_publisher_get_stats(RelayPublisherHandle* handle, NativeRelayPublisherStats* stats);
void native_relay_publisher_disconnect(RelayPublisherHandle* handle);
void native_relay_publisher_clear_callbacks(RelayPublisherHandle* handle);
void native_relay_publisher_destroy(RelayPublisherHandle* handle);

#ifdef __cplusplus
}
#endif

#endif
