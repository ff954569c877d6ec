// Several clients on their own strands, each publishing from several
// threads at once: every message arrives once, and in order per publishing
// thread. Meant for the ThreadSanitizer build as much as for the others.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"

namespace qel::platform::room {
namespace {

constexpr int kClients = 4;
// Each thread numbers its own messages, so order is checked per thread; nothing is promised
// between two threads of one client.
constexpr int kThreadsPerClient = 3;
constexpr int kMessagesPerThread = 150;

// Counts messages per (sender, thread) and checks their sequence numbers.
class OrderChecker final : public RoomDelegate {
 public:
  // A payload has the form thread/sequence. "2/17" from client-1 gives the key "client-1/2" and
  // the sequence 17. The sender is used without a null check, as this test sends no data from the
  // service.
  void roomDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string&) override {
    const std::string text(payload.begin(), payload.end());
    const auto slash = text.find('/');
    const auto key = sender->identity().value_or("?") + "/" + text.substr(0, slash);
    const int sequence = std::stoi(text.substr(slash + 1));
    const std::lock_guard lock(mutex_);
    // A new key starts at 0, which is also the first sequence number each thread sends.
    auto& next = next_[key];
    // A gap, a repeat and a swap all show up as a mismatch. After 0, 1, 3 the expected number was
    // 2, so the flag is set, and it is never cleared again; counting goes on from 4.
    if (sequence != next) outOfOrder_ = true;
    next = sequence + 1;
    ++received_;
    changed_.notify_all();
  }

  // Returns at once if enough has arrived already, and gives false after 60 seconds, so a lost
  // message fails the test instead of hanging it.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return received_ >= count; });
  }

  bool outOfOrder() const {
    const std::lock_guard lock(mutex_);
    return outOfOrder_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> next_;
  int received_ = 0;
  bool outOfOrder_ = false;
};

TEST(RoomStress, ManyPublishersOnManyThreadsLoseAndReorderNothing) {
  auto service = std::make_shared<LoopbackRoom>();
  service->createRoom("stress");
  LoopbackRoomLink link(service);
  std::vector<std::shared_ptr<Room>> rooms;
  std::vector<std::shared_ptr<OrderChecker>> checkers;
  for (int c = 0; c < kClients; ++c) {
    const auto identity = "client-" + std::to_string(c);
    service->registerGrant(identity, {"stress", identity, {}, {}, {}});
    auto room = Room::create(link);
    auto checker = std::make_shared<OrderChecker>();
    room->addDelegate(checker);
    // The callback refers to this local promise, so the wait on its future has to finish before
    // the loop body ends.
    std::promise<RoomResult<void>> connected;
    room->connect(LoopbackRoom::kUrl, identity, {}, [&](RoomResult<void> r) { connected.set_value(std::move(r)); });
    ASSERT_TRUE(connected.get_future().get().has_value());
    rooms.push_back(room);
    checkers.push_back(checker);
  }
  // Every client has seen every other join before anyone publishes.
  for (const auto& room : rooms) {
    // Waits up to 6000 times 10 ms, about a minute. It matters because data from a sender the
    // receiver does not know yet is dropped, which would look like a loss.
    for (int spin = 0; room->remoteParticipants().size() < kClients - 1 && spin < 6000; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(room->remoteParticipants().size(), static_cast<std::size_t>(kClients - 1));
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> publishers;
  for (int c = 0; c < kClients; ++c) {
    for (int t = 0; t < kThreadsPerClient; ++t) {
      // The loop counters are captured by value, as they change while the threads run; the rest is
      // shared by reference until the join below.
      publishers.emplace_back([&, c, t] {
        const auto local = rooms[c]->localParticipant();
        for (int i = 0; i < kMessagesPerThread; ++i) {
          const auto text = std::to_string(t) + "/" + std::to_string(i);
          local->publishData(std::vector<std::uint8_t>(text.begin(), text.end()), {"stress", true, {}},
                             [&](RoomResult<void> r) {
                               if (!r) ++failures;
                             });
          // At messages 0, 50 and 100, reads another client's room, so that reads from foreign
          // threads mix with its own changes.
          if (i % 50 == 0) (void)rooms[(c + 1) % kClients]->remoteParticipants();
        }
      });
    }
  }
  // After this every publish has been started, but not necessarily delivered, hence the wait in
  // the checkers.
  for (auto& thread : publishers) thread.join();

  // Three other clients times 3 threads times 150 messages makes 1350; a client's own messages
  // don't come back to it.
  const int expected = (kClients - 1) * kThreadsPerClient * kMessagesPerThread;
  for (const auto& checker : checkers) {
    EXPECT_TRUE(checker->waitFor(expected));
    EXPECT_FALSE(checker->outOfOrder());
  }
  EXPECT_EQ(failures.load(), 0);
  // Drops the rooms while failures still exists. It was declared after them and would otherwise be
  // destroyed first, although publish completions refer to it.
  rooms.clear();
}

}  // namespace
}  // namespace qel::platform::room
