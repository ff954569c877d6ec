// A person in the play room road's room as a test plays it: joined through
// the service with a stream code (the owner's, or the viewers'), it sends
// session review commands through the service's interface as a player
// does (the owner's hold, note, drawing and resume), and is in the room as
// a participant of its own, sending what a player sends there and writing
// down what it receives.
//
// Threads: the test thread; the room's delegate calls come on the room's
// strand and go into the recorder, which locks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_e2e/play_room_road.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/participant.hpp"
#include "platform/room/room.hpp"
#include "support/room_event_recorder.hpp"

namespace qel::app::test {

class RoomPerson {
 public:
  using Json = nlohmann::json;

  explicit RoomPerson(const PlayRoomRoad& road, std::string streamCode = PlayRoomRoad::kOwnerCode)
      : client_(host(road.serviceURL()), port(road.serviceURL())) {
    client_.set_ca_cert_path(road.certificate().string());
    client_.enable_server_certificate_verification(true);
    client_.set_read_timeout(std::chrono::seconds(30));
    const auto reply = client_.Post("/api/v1/public/p2p/connect",
                                    Json{{"room_key", "dev"}, {"role", "player"}, {"stream_code", streamCode}}.dump(),
                                    "application/json");
    if (!reply || reply->status != 200) {
      why_ = reply ? std::to_string(reply->status) + " " + reply->body : std::string("the service did not answer");
      return;
    }
    grant_ = Json::parse(reply->body, nullptr, false);
    if (!grant_.is_object() || !grant_.contains("token")) {
      why_ = "no token in " + reply->body;
      return;
    }
    room_->addDelegate(recorder);
    std::promise<platform::room::RoomResult<void>> joined;
    room_->connect(grant_["server_url"].get<std::string>(), grant_["token"].get<std::string>(),
                   {.autoSubscribe = false, .reconnectAttempts = 0},
                   [&](platform::room::RoomResult<void> result) { joined.set_value(std::move(result)); });
    const auto join = joined.get_future().get();
    if (!join) {
      why_ = join.error().what();
      return;
    }
    identity_ = room_->localParticipant()->identity().value_or("");
  }

  ~RoomPerson() {
    std::promise<void> left;
    room_->disconnect([&](platform::room::RoomResult<void>) { left.set_value(); });
    left.get_future().wait_for(std::chrono::seconds(20));
  }

  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& identity() const { return identity_; }

  // The review's snapshot as this person reads it.
  Json snapshot() {
    const auto reply = client_.Get(reviewPath(), bearer());
    return reply && reply->status == 200 ? Json::parse(reply->body, nullptr, false) : Json();
  }

  // "hold", "resume", "notes" or "drawings": the new snapshot, or the
  // refusal's status and body.
  std::pair<int, Json> command(const std::string& name, const Json& body) {
    const auto reply = client_.Post(reviewPath() + "/" + name, bearer(), body.dump(), "application/json");
    if (!reply) return {0, Json()};
    return {reply->status, Json::parse(reply->body, nullptr, false)};
  }

  // Sends `payload` into the room on `topic` (to `to` alone when given) and
  // waits for the room to take it.
  bool publish(const std::string& topic, std::span<const std::uint8_t> payload, bool reliable = true,
               std::vector<std::string> to = {}) {
    std::promise<bool> sent;
    room_->localParticipant()->publishData(
        payload, {.topic = topic, .reliable = reliable, .destinationIdentities = std::move(to)},
        [&](platform::room::RoomResult<void> result) { sent.set_value(result.has_value()); });
    return sent.get_future().get();
  }

  std::shared_ptr<test_support::RoomEventRecorder> recorder = std::make_shared<test_support::RoomEventRecorder>();

 private:
  static std::string host(const std::string& url) {
    const auto from = url.find("://") + 3;
    return url.substr(from, url.rfind(':') - from);
  }
  static int port(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

  std::string reviewPath() const { return "/api/v1/public/session-review/" + grant_.value("room_id", std::string()); }
  httplib::Headers bearer() const { return {{"Authorization", "Bearer " + grant_.value("token", std::string())}}; }

  httplib::SSLClient client_;
  Json grant_;
  std::string why_;
  std::string identity_;
  platform::room::NetworkRoomLink link_;
  std::shared_ptr<platform::room::Room> room_ = platform::room::Room::create(link_);
};

}  // namespace qel::app::test
