// Clients of one room service on one virtual-time executor: the in-process
// loopback service, or the same rules served by a room server in this
// process and reached over QUIC (RoomTest runs its cases on both;
// LoopbackRoomTest's cases need the loopback's virtual time).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "room/local_room_service.hpp"
#include "support/room_event_recorder.hpp"

namespace qel::platform::room {

enum class Backend { loopback, network };

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::loopback ? "Loopback" : "Network";
}

// Has no gtest base of its own, so both the parameterised and the plain test class can inherit it
// beside theirs. Clients are locals of a test body and are destroyed before the fixture, whose
// executor and link their rooms were created with.
class RoomFixture {
 protected:
  struct Client {
    std::string identity;
    std::shared_ptr<Room> room;
    std::shared_ptr<test_support::RoomEventRecorder> events;
  };

  static constexpr const char* kRoom = "review";

  explicit RoomFixture(Backend backend) : backend_(backend) {
    // The body runs after the default member initialisers, so service already holds a loopback
    // room here. The network case replaces it with the server's own rules, so grants made through
    // service reach the server's state directly.
    if (backend_ == Backend::network) {
      auto started = room_server::LocalRoomService::start();
      if (!started) throw std::runtime_error(started.error());
      server_ = std::move(*started);
      service = server_->rules();
      link_ = std::make_unique<NetworkRoomLink>();
    } else {
      link_ = std::make_unique<LoopbackRoomLink>(service);
    }
    // Created on whichever rules object was chosen above, before any client can connect; doing it
    // earlier would put the room in the loopback object that the network case discards.
    service->createRoom(kRoom, "first metadata");
  }

  RoomLink& link() { return *link_; }
  Backend backend() const { return backend_; }
  std::string url() const { return server_ ? server_->url(kRoom) : LoopbackRoom::kUrl; }

  // Runs what is ready; over the network, until nothing has arrived for a
  // while (answers and events come from another thread).
  void settle() {
    executor.runUntilIdle();
    if (backend_ == Backend::loopback) return;
    using Clock = std::chrono::steady_clock;
    // Real time, not the executor's: virtual time cannot hurry the other thread's work. At the
    // deadline settle() simply returns, and the caller's expectations decide.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    auto quietSince = Clock::now();
    while (Clock::now() < deadline) {
      if (executor.runUntilIdle() > 0) {
        // Work restarts the quiet period: with work at 0 and 250 ms, the return comes at about 550
        // ms, not 300.
        quietSince = Clock::now();
      } else if (Clock::now() - quietSince >= kQuiet) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Runs until `done` holds (at most a generous while).
  template <class Done>
  bool settleUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before anything runs, so one that already holds returns true at
    // once. Virtual time is not advanced here, so a loopback condition that needs it would use up
    // the whole 30 seconds.
    while (!done()) {
      if (executor.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  static ParticipantPermissions withMetadataRight() {
    ParticipantPermissions permissions;
    permissions.canUpdateMetadata = true;
    return permissions;
  }

  std::string grant(const std::string& identity, ParticipantPermissions permissions = {},
                    ParticipantAttributes attributes = {}) {
    const std::string token = "token-" + identity;
    service->registerGrant(token, {kRoom, identity, identity + " name", std::move(attributes), permissions});
    return token;
  }

  Client makeClient(const std::string& identity) {
    Client client{identity, Room::create(link(), &executor), std::make_shared<test_support::RoomEventRecorder>()};
    // Attached before any connect, so the recorder also catches the state changes of connecting.
    client.room->addDelegate(client.events);
    return client;
  }

  // A connected client whose recorder starts empty; earlier clients' events
  // are cleared too.
  Client join(const std::string& identity, ParticipantPermissions permissions = {},
              ParticipantAttributes attributes = {}, ConnectOptions options = {false, 3}) {
    const auto token = grant(identity, permissions, std::move(attributes));
    auto client = makeClient(identity);
    const auto connected =
        await<void>([&](auto done) { client.room->connect(url(), token, options, std::move(done)); });
    EXPECT_TRUE(connected.has_value()) << connected.error().what();
    // The join's events must have arrived before the recorders are emptied, or they would turn up
    // in the test's first expectation.
    settle();
    for (auto& other : clients_) other->take();
    client.events->take();
    clients_.push_back(client.events);
    return client;
  }

  // Starts an operation, runs the executor until idle and returns its result.
  template <class T, class Start>
  RoomResult<T> await(Start start) {
    std::optional<RoomResult<T>> result;
    start([&result](RoomResult<T> r) { result.emplace(std::move(r)); });
    // Waiting for the answer is not enough: the settle() that follows lets the events the
    // operation caused reach the other clients, which tests read next. The return value is ignored
    // because an empty result already tells of a timeout.
    settleUntil([&] { return result.has_value(); });
    settle();
    if (!result) return std::unexpected(RoomError(RoomErrorCode::cancelled, "the operation did not complete"));
    return std::move(*result);
  }

  RoomResult<void> publish(const Client& client, const std::string& text, DataPublishOptions options) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return await<void>(
        [&](auto done) { client.room->localParticipant()->publishData(bytes, std::move(options), std::move(done)); });
  }

  RoomResult<std::shared_ptr<LocalTrackPublication>> setSource(const Client& client, TrackSource source, bool enabled) {
    return await<std::shared_ptr<LocalTrackPublication>>(
        [&](auto done) { client.room->localParticipant()->setSourceEnabled(source, enabled, std::move(done)); });
  }

  static DataPublishOptions topic(std::string name, std::vector<std::string> to = {}, bool reliable = true) {
    return DataPublishOptions{std::move(name), reliable, std::move(to)};
  }

  static std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

  static constexpr auto kQuiet = std::chrono::milliseconds(300);

  const Backend backend_;
  // Members are destroyed in reverse order, so the link goes before the service and the server,
  // and the executor outlives them all.
  ManualExecutor executor;
  std::unique_ptr<room_server::LocalRoomService> server_;
  std::shared_ptr<LoopbackRoom> service = std::make_shared<LoopbackRoom>(LoopbackRoomOptions{.previewsOwnVideo = true});
  std::unique_ptr<RoomLink> link_;

 private:
  // Recorders from join() only; a client from makeClient() is not listed, so its events are kept
  // when others join.
  std::vector<std::shared_ptr<test_support::RoomEventRecorder>> clients_;
};

class RoomTest : public ::testing::TestWithParam<Backend>, public RoomFixture {
 protected:
  RoomTest() : RoomFixture(GetParam()) {}
};

class LoopbackRoomTest : public ::testing::Test, public RoomFixture {
 protected:
  LoopbackRoomTest() : RoomFixture(Backend::loopback) {}
};

}  // namespace qel::platform::room
