#include "core_state/session_task.hpp"

#include <utility>

#include "platform/runtime/log.hpp"

namespace qel::native::transport_core {

void finish_session(CoreState& core, std::uint64_t generation, ConnectionMode mode, const SessionResult& result) {
  if (core.current_generation() != generation) return;
  // Only this session's slots: a connect that superseded it after the check
  // above keeps its own session.
  core.stop_session(generation);
  if (!result) {
    // The host sees the outermost text only; the log keeps the causes.
    static const auto log = platform::logger("qel.native.transport-core");
    log->error("relay session (mode {}) failed: {}", std::to_underlying(mode), result.error().chain());
    core.report_state_for(generation, ConnectionState::failed, mode, result.error().text, result.error().text);
    return;
  }
  core.report_state_for(generation, ConnectionState::disconnected, ConnectionMode::idle, "disconnected");
}

}  // namespace qel::native::transport_core
