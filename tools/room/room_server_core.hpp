// What a room server's client sessions share: the rules, the options, the
// log, the sessions themselves and the counters.
//
// Threads: the server's loop, except counters (any thread, under their
// mutex).
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/runtime/run_loop.hpp"
#include "room/room_server.hpp"
#include "room/room_server_options.hpp"

namespace qel::room_server {

class RoomSession;

class RoomServerCore {
 public:
  RoomServerCore(platform::RunLoop& loop, RoomServerOptions options,
                 std::shared_ptr<platform::room::LoopbackRoom> rules);

  platform::RunLoop& loop() { return loop_; }
  const RoomServerOptions& options() const { return options_; }
  platform::room::LoopbackRoom& rules() { return *rules_; }
  const std::shared_ptr<spdlog::logger>& log() const { return log_; }

  void adopt(std::shared_ptr<RoomSession> session);
  void forget(const RoomSession& session);
  // The session of a joined client, by the rules' client id.
  void joined(std::uint64_t clientId, const std::shared_ptr<RoomSession>& session);
  void left(std::uint64_t clientId);
  std::shared_ptr<RoomSession> sessionOf(std::uint64_t clientId) const;
  void closeAll(std::string_view reason);
  // Runs `idle` once no session is left.
  void whenIdle(std::function<void()> idle);

  template <class Change>
  void count(Change change) {
    const std::lock_guard lock(countersMutex_);
    change(counters_);
  }
  RoomServerCounters counters() const {
    const std::lock_guard lock(countersMutex_);
    return counters_;
  }

 private:
  platform::RunLoop& loop_;
  const RoomServerOptions options_;
  const std::shared_ptr<platform::room::LoopbackRoom> rules_;
  std::shared_ptr<spdlog::logger> log_;
  std::unordered_map<const RoomSession*, std::shared_ptr<RoomSession>> sessions_;
  std::vector<std::function<void()>> idle_;
  std::unordered_map<std::uint64_t, std::weak_ptr<RoomSession>> byClient_;
  mutable std::mutex countersMutex_;
  RoomServerCounters counters_;
};

}  // namespace qel::room_server
