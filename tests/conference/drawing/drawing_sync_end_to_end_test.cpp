// Three players on real threads: each room runs on its own strand, the
// drawing services on one main loop, as in the program.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conference/drawing/drawing_sync_service.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/main_executor.hpp"

namespace qel::conference {
namespace drawing_sync_end_to_end_test {

using namespace std::chrono_literals;
using platform::room::Room;

// Plays several drawing services against each other through one loopback room. The test thread
// only starts work and waits: everything that touches a drawing service goes through onMain(), as
// the services belong to the main loop.
class DrawingSyncEndToEndTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoom = "editorial";

  struct Player {
    std::shared_ptr<Room> room;
    std::shared_ptr<DrawingSyncService> drawing;
  };

  // The loop's thread starts in the body, when all members, those declared after `runner`
  // included, are constructed.
  DrawingSyncEndToEndTest() {
    service->createRoom(kRoom);
    runner = std::thread([this] { main.run(); });
  }

  // The order matters: the services detach on the loop while it still runs, then the loop stops,
  // then the thread is joined. Destroying a joinable thread would end the program.
  ~DrawingSyncEndToEndTest() override {
    onMain([this] {
      for (auto& player : players) player.drawing->detach();
      players.clear();
    });
    main.stop();
    runner.join();
  }

  // Runs `work` on the main loop and blocks until it is done, so it may capture locals by
  // reference. Called from the main loop itself it would wait for itself forever.
  void onMain(const std::function<void()>& work) {
    std::promise<void> done;
    main.post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Polls on the main loop until `condition` holds, for at most 20 s.
  bool eventually(const std::function<bool()>& condition) {
    // The condition runs on the loop, but the sleep between tries is on the test thread, so the
    // services keep working meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      bool met = false;
      onMain([&] { met = condition(); });
      if (met) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Returns a reference into `players`, which a later push_back could invalidate by reallocating.
  // A test that keeps several must reserve room for all of them first.
  Player& join(const std::string& identity, platform::room::ParticipantAttributes attributes = {}) {
    platform::room::LoopbackGrant grant;
    grant.room = kRoom;
    grant.identity = identity;
    grant.name = identity;
    grant.attributes = std::move(attributes);
    service->registerGrant("token-" + identity, grant);
    auto room = Room::create(link);
    std::promise<bool> connected;
    room->connect(platform::room::LoopbackRoom::kUrl, "token-" + identity, {.autoSubscribe = false},
                  [&](platform::room::RoomResult<void> result) { connected.set_value(result.has_value()); });
    // Waits for the connection before the service is made, so attach() meets a connected room; the
    // wait also keeps `connected` alive for the callback.
    EXPECT_TRUE(connected.get_future().get());
    Player player{room, nullptr};
    onMain([&] {
      player.drawing = DrawingSyncService::create(main, EditorialInboundAdmission::create());
      player.drawing->attach(room);
    });
    players.push_back(player);
    return players.back();
  }

  // Call it on the main loop. The cast is there because strokes() is not const.
  static std::vector<std::string> idsOf(const DrawingSyncService& drawing) {
    std::vector<std::string> ids;
    for (const auto& stroke : const_cast<DrawingSyncService&>(drawing).strokes().value()) {
      ids.push_back(stroke.authorId + "/" + stroke.id);
    }
    return ids;
  }

  // Leaves the author empty; the tests expect "a/s1", so the committing service fills in its own
  // identity.
  static StrokeData stroke(const std::string& id) {
    StrokeData made;
    made.id = id;
    made.points = {{0.1f, 0.1f, 1}, {0.5f, 0.6f, 1}, {0.9f, 0.2f, 1}};
    return made;
  }

  platform::MainExecutor main;
  std::thread runner;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::vector<Player> players;
};

TEST_F(DrawingSyncEndToEndTest, StrokesUndoAndClearConvergeOnAllThreeInTheAuthorsOrder) {
  players.reserve(3);
  auto& a = join("a");
  auto& b = join("b");
  auto& c = join("c", {{"qel.role", "owner"}});

  // Each stroke shows at A only once the room has taken it. The next
  // follows when all three show it, and more than the receivers' 25 ms
  // stroke gate later.
  std::vector<std::string> expected;
  for (const std::string id : {"s1", "s2", "s3"}) {
    // Both statements run in one task of the loop, so nothing can be delivered between them: the
    // new stroke must not be visible yet.
    onMain([&] {
      a.drawing->commitStroke(stroke(id));
      EXPECT_EQ(idsOf(*a.drawing), expected);
    });
    expected.push_back("a/" + id);
    for (const auto* each : {&a, &b, &c}) EXPECT_TRUE(eventually([&] { return idsOf(*each->drawing) == expected; }));
    std::this_thread::sleep_for(40ms);
  }

  // Takes back s3, the newest stroke of "a", and the other two players must follow.
  onMain([&] { a.drawing->undoLastStroke(); });
  for (const auto* each : {&a, &b, &c}) {
    EXPECT_TRUE(eventually([&] { return idsOf(*each->drawing) == std::vector<std::string>{"a/s1", "a/s2"}; }));
  }

  // The clear comes from "c", the owner, although the remaining strokes belong to "a".
  onMain([&] { c.drawing->clearDrawing(); });
  for (const auto* each : {&a, &b, &c}) {
    EXPECT_TRUE(eventually([&] { return const_cast<DrawingSyncService&>(*each->drawing).strokes().value().empty(); }));
  }
}

TEST_F(DrawingSyncEndToEndTest, LateJoinersGetTheHistoryFromAModeratorAndAskTheNextWhenOneLeaves) {
  // Five joins follow: alpha, b, zeta, c and d.
  players.reserve(5);
  auto& owner = join("alpha", {{"qel.role", "owner"}});
  std::vector<std::string> drawn;
  for (const std::string id : {"s1", "s2", "s3", "s4", "s5"}) {
    onMain([&] { owner.drawing->commitStroke(stroke(id)); });
    drawn.push_back("alpha/" + id);
  }
  // Waiting here means the strokes were taken before anyone else joins, so what later players show
  // can come only from a history answer.
  EXPECT_TRUE(eventually([&] { return idsOf(*owner.drawing) == drawn; }));

  auto& b = join("b");
  EXPECT_TRUE(eventually([&] { return idsOf(*b.drawing) == drawn; }));
  auto& admin = join("zeta", {{"qel.role", "admin"}});
  // zeta must hold the history itself before it can hand it on to "c" below.
  EXPECT_TRUE(eventually([&] { return idsOf(*admin.drawing) == drawn; }));

  // The owner, asked first, leaves before its answer goes out.
  service->delayNextPublishes(kRoom, "alpha", 1, 30s);
  auto& c = join("c");
  // Alpha is removed only once "c" is known to be waiting for it; otherwise "c" might ask zeta
  // from the start and the change of moderator would go untested. The 30 s delay outlasts the 20 s
  // of polling, so alpha's answer cannot slip in first.
  EXPECT_TRUE(eventually([&] { return c.drawing->allowedSyncSenderIdentity() == "alpha"; }));
  service->removeClient(kRoom, "alpha");
  EXPECT_TRUE(eventually([&] { return idsOf(*c.drawing) == drawn; }));

  // Without a moderator in the room nothing is asked.
  service->removeClient(kRoom, "zeta");
  auto& d = join("d");
  // The players left, "b" and "c", have the history but no moderator role, so the newcomer stays
  // idle with nothing queued.
  onMain([&] {
    EXPECT_EQ(d.drawing->historySyncState(), DrawingSyncService::HistorySyncState::idle);
    EXPECT_EQ(d.drawing->pendingReliablePublications(), 0u);
  });
}

}  // namespace drawing_sync_end_to_end_test
}  // namespace qel::conference
