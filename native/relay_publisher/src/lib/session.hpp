// One session of the relay publisher library: connect to the relay (one
// staggered attempt per resolved address), authenticate as a publisher with
// protocol version 3, open the persistent media stream, then write every
// queued frame length-prefixed until stopped, superseded or failed.
//
// The session reports through Inner::set_state, and only while it is the
// current session: once a newer connect, a disconnect or a destroy has
// raised the generation it stays silent.
//
// Threads: run_session runs on one worker loop of the runtime for its whole
// life (the QUIC layer is single-threaded per loop).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/native_runtime.hpp"
#include "common/relay_connect.hpp"
#include "common/relay_endpoint.hpp"
#include "common/stop_signal.hpp"
#include "lib/frame_queue.hpp"
#include "lib/inner.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::native::relay_publisher {

// Bounds on the steps that wait for the relay. Keep-alives hold a silent
// connection open for ever, so without them a relay that completes the
// handshake and then never answers would hang the session.
struct SessionLimits {
  platform::Duration authStepTimeout = std::chrono::seconds(3);
  platform::Duration connectDeadline = std::chrono::seconds(8);
  friend bool operator==(const SessionLimits&, const SessionLimits&) = default;
};

// Close reasons the relay sees (application error code 0).
inline constexpr const char* kCloseDisconnect = "disconnect";
inline constexpr const char* kCloseQueueClosed = "queue closed";
inline constexpr const char* kCloseSuperseded = "publisher superseded";

struct SessionArgs {
  std::string url;
  std::string token;
  std::string room;
  FrameReceiver frames;
  std::shared_ptr<Inner> inner;
  std::uint64_t id = 0;
  StopSignalReceiver stop;
  SessionLimits limits;
  RelayResolver resolver = resolveRelayHost;  // blocking name resolution (tests give their own)
};

struct PublisherConnection {
  std::shared_ptr<platform::quic::QuicConnection> connection;
  std::shared_ptr<platform::quic::QuicStream> media;  // the persistent stream, sentinel written
};

// Connects to the relay at `url` and authenticates. The endpoint it builds
// is left in `endpoint`, so the caller closes it (and with it every
// connection) however the connect ends, cancelled included. Reports
// "authenticating" (while still current) once a connection won the race.
asio::awaitable<std::expected<PublisherConnection, NativeError>> connect_publisher(
    NativeRuntime& runtime, platform::RunLoop& loop, const SessionArgs& args, std::optional<RelayEndpoint>& endpoint);

// The task connect spawns; everything it has to say goes through
// Inner::set_state.
asio::awaitable<void> run_session(NativeRuntime& runtime, platform::RunLoop& loop, SessionArgs args);

}  // namespace qel::native::relay_publisher
