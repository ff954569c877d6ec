// The task that runs one session on the handle's runtime and reports its
// end, but only while its generation is still the handle's: a superseded
// session ends silently.
//
// Threads: start_session_task() from any thread; the session and its end
// handling run on one runtime worker.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "common/native_error.hpp"
#include "common/native_runtime.hpp"
#include "core_state/core_state.hpp"

namespace qel::native::transport_core {

using SessionResult = std::expected<void, NativeError>;

// The end of a session: stops it and reports failed (with the error's text,
// also kept as the fallback reason) or disconnected.
void finish_session(CoreState& core, std::uint64_t generation, ConnectionMode mode, const SessionResult& result);

// `session(RunLoop&)` returns asio::awaitable<SessionResult>; it runs on one
// worker loop for its whole life.
template <class Session>
void start_session_task(NativeRuntime& runtime, std::shared_ptr<CoreState> core, std::uint64_t generation,
                        ConnectionMode mode, Session session) {
  platform::RunLoop& loop = runtime.worker();
  auto running = core->session_running();
  runtime.spawn(loop,
                [core = std::move(core), running = std::move(running), generation, mode,
                 session = std::move(session), &loop]() mutable -> asio::awaitable<void> {
                  SessionResult result;
                  try {
                    result = co_await session(loop);
                  } catch (const std::exception& error) {
                    // Also a cancellation: the runtime's shutdown has moved the generation
                    // on first, so finish_session stays silent then. Any other abort
                    // (a lost completion inside the session) is a failure the host must
                    // see, or the handle would stay "connecting" and refuse every connect.
                    result = std::unexpected(NativeError::make(error.what()));
                  } catch (...) {
                    result = std::unexpected(NativeError::make("relay session task failed"));
                  }
                  finish_session(*core, generation, mode, result);
                });
}

}  // namespace qel::native::transport_core
