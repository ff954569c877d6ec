// The relay's shared state on its loop: rooms (one publisher, any number of
// subscribers, each subscriber with its own media-aware queue), the
// counters, and the tasks every connection runs.
//
// A room exists while it has a client. When the last one leaves, the room
// is forgotten; its counters stay readable among the last
// kRememberedEndedRooms rooms to end (tests and log lines read them just
// after the clients have gone), and the oldest of those is forgotten as
// another room ends. Relay-wide totals are kept for the relay's life.
//
// Threads: the loop's thread, except counters() and roomCounters(), which
// any thread may call.
#pragma once

#include <spdlog/logger.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/run_loop.hpp"
#include "relay/relay_counters.hpp"
#include "relay/relay_options.hpp"
#include "relay_queue/queued_media_kind.hpp"
#include "relay_queue/relay_queue.hpp"

namespace qel::relay {

class RelayConnection;

// Ended rooms whose counters are still kept.
inline constexpr std::size_t kRememberedEndedRooms = 32;

class RelayHub : public std::enable_shared_from_this<RelayHub> {
 public:
  RelayHub(platform::RunLoop& loop, RelayOptions options);

  platform::RunLoop& loop() const { return loop_; }
  const RelayOptions& options() const { return options_; }
  const std::shared_ptr<spdlog::logger>& log() const { return log_; }

  // Runs `task` on the loop, counted until it ends; an exception that ends
  // it is logged.
  void spawn(asio::awaitable<void> task);
  // Called once no task runs any more (right away when none does).
  void whenIdle(std::function<void()> done);

  // Keeps a new connection alive until it ends (release()).
  void adopt(std::shared_ptr<RelayConnection> connection);
  void release(const RelayConnection& connection);
  // Ends every connection (shutdown).
  void closeAll(std::string_view reason);

  // A publisher passed authentication: it replaces the room's previous one.
  void attachPublisher(const std::shared_ptr<RelayConnection>& publisher);
  // A subscriber passed authentication: the queue its records wait in.
  native::RelayQueueReceiver attachSubscriber(const std::shared_ptr<RelayConnection>& subscriber);
  // The connection ended; its queue (if a subscriber) closes.
  void detach(const RelayConnection& connection);

  // A record from the room's publisher, for every subscriber.
  void publish(const std::string& room, native::Frame record);
  // A subscriber's reverse record, for the room's publisher (validated by
  // the caller).
  void reverse(const std::string& room, std::vector<std::uint8_t> record);

  // Counter updates, by room: a room that is neither open nor among the
  // remembered ended ones is not counted.
  void count(const std::string& room, const std::function<void(RelayRoomCounters&)>& change);
  void countConnection(const std::function<void(RelayCounters&)>& change);
  RelayCounters counters() const;
  // One room's counters, without copying the others' (zero when unknown).
  RelayRoomCounters roomCounters(const std::string& room) const;

 private:
  struct Subscriber {
    std::weak_ptr<RelayConnection> connection;
    native::RelayQueueSender sender;
    // The mid-gop-start fault: a picture other than a keyframe has reached
    // it, and its video flows as it comes.
    bool videoStarted = false;
  };
  struct Room {
    std::weak_ptr<RelayConnection> publisher;
    std::map<const RelayConnection*, Subscriber> subscribers;
  };

  void requestKeyframe(const std::string& room, std::string_view reason);
  // Under the mid-gop-start fault: true when `record` is kept from the
  // subscriber because its video has not started yet.
  bool withheldBeforeMidGop(Subscriber& subscriber, const native::ClassifiedFrame& record, const std::string& room);
  void taskEnded();
  // The room's entry, made (and no longer counted as ended) when it opens.
  Room& openRoom(const std::string& name);
  // The room's last client has left.
  void endRoom(std::map<std::string, Room>::iterator room);

  platform::RunLoop& loop_;
  RelayOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  std::map<std::string, Room> rooms_;
  std::map<const RelayConnection*, std::shared_ptr<RelayConnection>> live_;
  std::size_t tasks_ = 0;
  std::vector<std::function<void()>> idleWaiters_;

  mutable std::mutex countersMutex_;
  RelayCounters counters_;              // open rooms and the remembered ended ones
  std::deque<std::string> endedRooms_;  // oldest first; guarded by countersMutex_
};

}  // namespace qel::relay
