/*
 * Moves records between a room's publisher and its subscribers and keeps the books on both. A
 * connection is owned through live_ from adopt() to release(), and separately belongs to a room
 * from attachPublisher() or attachSubscriber() until detach(). Publisher records fan out through
 * publish() into the subscribers' queues; reverse records and keyframe requests travel back
 * through the publisher's sendReverse(). Rooms refer to connections weakly, so membership alone
 * keeps none alive. Room state is touched without a lock on the loop, while the counters sit
 * behind countersMutex_.
 */
#include "relay/relay_hub.hpp"

#include <asio/co_spawn.hpp>

#include "platform/runtime/log.hpp"
#include "relay_queue/queued_media_kind.hpp"
#include "relay/relay_auth_request.hpp"
#include "relay/relay_connection.hpp"

namespace qel::relay {
namespace {

using native::Frame;

// The queue reads the record's own type; the class matters only for records
// that do not identify themselves.
std::uint8_t queueClassOf(const std::vector<std::uint8_t>& record) {
  if (record.empty()) return 0;
  switch (record[0]) {
    case 0x01:
    case 0x03: return 1;
    case 0x02:
    case 0x08: return 2;
    // Type 0x04 is split further by its second byte: {0x04, 0x02} gives 4 and {0x04, 0x03} gives
    // 5. A lone 0x04 byte, or another second byte, falls back to 3, so the size check must come
    // before record[1] is read.
    case 0x04:
      if (record.size() >= 2 && record[1] == 0x02) return 4;
      if (record.size() >= 2 && record[1] == 0x03) return 5;
      return 3;
    default: return 0;
  }
}

}  // namespace

RelayHub::RelayHub(platform::RunLoop& loop, RelayOptions options)
    : loop_(loop), options_(std::move(options)), log_(platform::logger("qel.relay")) {}

void RelayHub::spawn(asio::awaitable<void> task) {
  // Counted before the coroutine is launched, so whenIdle() cannot see zero while this task is
  // still to run. The completion handler's shared pointer keeps the hub alive until taskEnded()
  // has run.
  ++tasks_;
  asio::co_spawn(loop_.executor(), std::move(task), [self = shared_from_this()](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        self->log_->warn("connection task ended: {}", e.what());
      } catch (...) {
        self->log_->warn("connection task ended with an unknown error");
      }
    }
    // Reached after a failure as well as a normal end; otherwise one throwing task would leave
    // tasks_ above zero and the idle waiters would never be called.
    self->taskEnded();
  });
}

void RelayHub::taskEnded() {
  if (--tasks_ != 0) return;
  // The list is emptied before the calls, so a waiter may register again through whenIdle()
  // without changing the vector being walked.
  auto waiters = std::exchange(idleWaiters_, {});
  for (auto& waiter : waiters) waiter();
}

void RelayHub::whenIdle(std::function<void()> done) {
  if (tasks_ == 0) {
    // With nothing running, the callback is invoked inside this call, so callers must be ready for
    // it before whenIdle() returns.
    done();
    return;
  }
  idleWaiters_.push_back(std::move(done));
}

void RelayHub::adopt(std::shared_ptr<RelayConnection> connection) {
  // The key is taken first because the move on the next line empties the pointer.
  const RelayConnection* key = connection.get();
  live_.emplace(key, std::move(connection));
  countConnection([](RelayCounters& c) { ++c.connections; });
}

void RelayHub::release(const RelayConnection& connection) {
  // Moved out first: the connection's destructor may run here, and must not
  // run while the map is being changed.
  auto found = live_.find(&connection);
  if (found == live_.end()) return;
  auto keep = std::move(found->second);
  live_.erase(found);
}

void RelayHub::closeAll(std::string_view reason) {
  // Works on a copy of the owners: a close that leads to release() would otherwise erase from
  // live_ in the middle of the walk.
  std::vector<std::shared_ptr<RelayConnection>> all;
  for (const auto& [key, connection] : live_) all.push_back(connection);
  for (const auto& connection : all) connection->close(reason);
}

void RelayHub::attachPublisher(const std::shared_ptr<RelayConnection>& publisher) {
  Room& room = openRoom(publisher->room());
  const auto previous = room.publisher.lock();
  // The newcomer takes the slot before the old publisher is closed. When the old one later
  // detaches, it no longer matches the slot and leaves its successor in place.
  room.publisher = publisher;
  count(publisher->room(), [](RelayRoomCounters& c) { ++c.publishersAccepted; });
  log_->info("room {}: publisher joined ({} subscribers)", printableRoom(publisher->room()), room.subscribers.size());
  if (previous && previous != publisher) previous->close("publisher replaced");
}

native::RelayQueueReceiver RelayHub::attachSubscriber(const std::shared_ptr<RelayConnection>& subscriber) {
  const std::string name = subscriber->room();
  // A queue that lost picture continuity asks the publisher for a keyframe.
  // It may call from whichever thread offered the record, so the request
  // hops onto the loop.
  auto recovery = [weak = weak_from_this(), name, &loop = loop_](std::string_view reason) {
    // The reason is copied into a string because the view may not outlive this call. The weak
    // pointer lets a late request lapse once the hub is gone.
    loop.post([weak, name, reason = std::string(reason)] {
      if (const auto hub = weak.lock()) hub->requestKeyframe(name, reason);
    });
  };
  auto stats = std::make_shared<native::RelayQueueStats>();
  const auto config =
      native::RelayQueueConfig::make(options_.queueCapacity, options_.queueMaxBytes,
                                     std::chrono::duration_cast<std::chrono::nanoseconds>(options_.queueMaxAge));
  auto [sender, receiver] =
      native::create_relay_queue(true, config, std::move(stats), std::move(recovery), loop_.clocks());
  Room& room = openRoom(name);
  room.subscribers[subscriber.get()] = Subscriber{subscriber, std::move(sender)};
  const std::size_t now = room.subscribers.size();
  count(name, [now](RelayRoomCounters& c) {
    ++c.subscribersAccepted;
    c.subscribers = now;
  });
  log_->info("room {}: subscriber joined ({} subscribers)", printableRoom(name), now);
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(receiver);
}

void RelayHub::detach(const RelayConnection& connection) {
  const auto found = rooms_.find(connection.room());
  if (found == rooms_.end()) return;
  Room& room = found->second;
  if (connection.role() == RelayRole::subscriber) {
    // Nothing erased means this subscriber never joined or has already left; returning here keeps
    // the count and the log from reporting it twice.
    if (room.subscribers.erase(&connection) == 0) return;
    const std::size_t now = room.subscribers.size();
    count(connection.room(), [now](RelayRoomCounters& c) { c.subscribers = now; });
    const RelayRoomCounters c = roomCounters(connection.room());
    log_->info("room {}: subscriber left ({} subscribers; {} records out, {} dropped)",
               printableRoom(connection.room()), now, c.recordsOut, c.drops);
  } else {
    // A replaced publisher stops here, so it neither clears the new publisher nor ends the room.
    if (room.publisher.lock().get() != &connection) return;
    room.publisher.reset();
    const RelayRoomCounters c = roomCounters(connection.room());
    log_->info("room {}: publisher left ({} records in, {} reverse forwarded)", printableRoom(connection.room()),
               c.recordsIn, c.reverseForwarded);
  }
  if (room.subscribers.empty() && room.publisher.expired()) endRoom(found);
}

RelayHub::Room& RelayHub::openRoom(const std::string& name) {
  // References into a std::map survive other insertions, so callers may hold the returned Room
  // while further rooms open; it is valid until endRoom() erases it.
  const auto [room, opened] = rooms_.try_emplace(name);
  if (opened) {
    // Reopened while its counters are still remembered: they count on, and
    // are no longer the ended room's to forget.
    const std::lock_guard lock(countersMutex_);
    std::erase(endedRooms_, name);
  }
  return room->second;
}

void RelayHub::endRoom(std::map<std::string, Room>::iterator room) {
  // The name is copied out before the erase, which destroys the key it comes from.
  std::string name = room->first;
  rooms_.erase(room);
  const std::lock_guard lock(countersMutex_);
  endedRooms_.push_back(std::move(name));
  // When a 33rd room ends, the oldest name leaves the front and its counters go with it, keeping
  // 32.
  if (endedRooms_.size() > kRememberedEndedRooms) {
    counters_.rooms.erase(endedRooms_.front());
    endedRooms_.pop_front();
  }
}

void RelayHub::publish(const std::string& name, Frame record) {
  const auto found = rooms_.find(name);
  if (found == rooms_.end()) return;
  const std::uint8_t queueClass = queueClassOf(*record);
  const bool midGopStart = options_.fault == RelayFault::midGopStart;
  // Classified once per record rather than per subscriber, and only under the fault, which alone
  // uses the result.
  const native::ClassifiedFrame info =
      midGopStart ? native::classify_frame(*record, queueClass) : native::ClassifiedFrame{};
  // Refusals are summed locally so the counters are locked once per record. With three subscribers
  // and one full queue, recordsIn and drops both rise by one; a record withheld by the fault is
  // not a drop.
  std::uint64_t dropped = 0;
  for (auto& [key, subscriber] : found->second.subscribers) {
    if (midGopStart && withheldBeforeMidGop(subscriber, info, name)) continue;
    if (!subscriber.sender.try_send(record, queueClass)) ++dropped;
  }
  count(name, [dropped](RelayRoomCounters& c) {
    ++c.recordsIn;
    c.drops += dropped;
  });
}

void RelayHub::reverse(const std::string& name, std::vector<std::uint8_t> record) {
  const auto found = rooms_.find(name);
  const auto publisher = found == rooms_.end() ? nullptr : found->second.publisher.lock();
  // A missing room, a missing publisher and a refused send all end up as reverseDropped.
  const bool sent = publisher && publisher->sendReverse(record);
  count(name, [sent](RelayRoomCounters& c) { ++(sent ? c.reverseForwarded : c.reverseDropped); });
}

// A subscriber that arrived just before a keyframe would never need one; the
// fault keeps that chance from it. Parity goes too: it could rebuild a
// keyframe that was kept back.
bool RelayHub::withheldBeforeMidGop(Subscriber& subscriber, const native::ClassifiedFrame& record,
                                    const std::string& room) {
  if (subscriber.videoStarted) return false;
  // The first non-keyframe chunk opens the gate and is itself delivered. For keyframe, delta,
  // keyframe, the first is withheld and the other two pass.
  if (record.kind == native::QueuedMediaKind::videoChunk && !record.keyframe) {
    subscriber.videoStarted = true;
    log_->warn("room {}: a subscriber's video starts at frame {} (mid-gop-start fault)", printableRoom(room),
               record.frame_id);
    return false;
  }
  return record.isVideo() || record.kind == native::QueuedMediaKind::fecParity;
}

void RelayHub::requestKeyframe(const std::string& name, std::string_view reason) {
  // Looked up anew because the request was posted: the room may have ended or changed publisher
  // since the queue asked.
  const auto found = rooms_.find(name);
  const auto publisher = found == rooms_.end() ? nullptr : found->second.publisher.lock();
  if (!publisher) return;
  static constexpr std::uint8_t kKeyframeRequest[] = {0x06, 0x0A, 0x00};
  // Only a request that could be sent is counted, so keyframeRequests does not include failed
  // attempts.
  if (publisher->sendReverse(kKeyframeRequest)) {
    count(name, [](RelayRoomCounters& c) { ++c.keyframeRequests; });
    log_->debug("room {}: keyframe requested ({})", printableRoom(name), reason);
  }
}

void RelayHub::count(const std::string& room, const std::function<void(RelayRoomCounters&)>& change) {
  // A write that completes after its room ended still counts while the
  // room is remembered; a forgotten room is not brought back.
  const bool open = rooms_.contains(room);
  const std::lock_guard lock(countersMutex_);
  if (const auto found = counters_.rooms.find(room); found != counters_.rooms.end()) {
    // The change runs with countersMutex_ held, so it must not call count(), counters() or
    // roomCounters(); the mutex is not recursive.
    change(found->second);
  } else if (open) {
    change(counters_.rooms[room]);
  }
}

void RelayHub::countConnection(const std::function<void(RelayCounters&)>& change) {
  const std::lock_guard lock(countersMutex_);
  change(counters_);
}

RelayCounters RelayHub::counters() const {
  const std::lock_guard lock(countersMutex_);
  // The copy is made before the lock is released, so the caller gets one consistent snapshot.
  return counters_;
}

RelayRoomCounters RelayHub::roomCounters(const std::string& room) const {
  const std::lock_guard lock(countersMutex_);
  return counters_.room(room);
}

}  // namespace qel::relay
