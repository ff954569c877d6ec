/*
 * Keeps the sessions of one server alive and finds them by client id. adopt() takes ownership,
 * forget() gives it up when a session ends, and the last one to go sets off the callbacks left
 * with whenIdle(). The id map holds weak pointers, so an entry there does not keep a session
 * alive.
 */
#include "room/room_server_core.hpp"

#include "platform/runtime/log.hpp"
#include "room/room_session.hpp"

namespace qel::room_server {

RoomServerCore::RoomServerCore(platform::RunLoop& loop, RoomServerOptions options,
                               std::shared_ptr<platform::room::LoopbackRoom> rules)
    : loop_(loop), options_(std::move(options)), rules_(std::move(rules)), log_(platform::logger("qel.room")) {}

void RoomServerCore::adopt(std::shared_ptr<RoomSession> session) {
  const RoomSession* key = session.get();
  sessions_.emplace(key, std::move(session));
}

void RoomServerCore::forget(const RoomSession& session) {
  // Released after the caller's frame: the session is still on the stack.
  auto found = sessions_.find(&session);
  if (found == sessions_.end()) return;
  loop_.post([keep = std::move(found->second)] {});
  sessions_.erase(found);
  if (!sessions_.empty()) return;
  // Taken out before they are posted, so each callback runs once; the task that releases the last
  // session was posted ahead of them.
  auto idle = std::exchange(idle_, {});
  for (auto& run : idle) loop_.post(std::move(run));
}

void RoomServerCore::joined(std::uint64_t clientId, const std::shared_ptr<RoomSession>& session) {
  byClient_[clientId] = session;
}

void RoomServerCore::left(std::uint64_t clientId) { byClient_.erase(clientId); }

std::shared_ptr<RoomSession> RoomServerCore::sessionOf(std::uint64_t clientId) const {
  const auto found = byClient_.find(clientId);
  return found == byClient_.end() ? nullptr : found->second.lock();
}

void RoomServerCore::closeAll(std::string_view reason) {
  std::vector<std::shared_ptr<RoomSession>> sessions;
  sessions.reserve(sessions_.size());
  // Works on a copy: close() leads to forget(), which erases from sessions_ and would invalidate
  // the iterator of a loop over it.
  for (const auto& [key, session] : sessions_) sessions.push_back(session);
  for (const auto& session : sessions) session->close(reason);
}

void RoomServerCore::whenIdle(std::function<void()> idle) {
  if (sessions_.empty()) {
    loop_.post(std::move(idle));
    return;
  }
  idle_.push_back(std::move(idle));
}

}  // namespace qel::room_server
