// Shared pieces of the local service's tests: a small room set, a service
// on the tests' relay identity, and a plain HTTPS client that trusts it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/data/json_object_reader.hpp"
#include "service/local_service.hpp"
#include "support/relay_identity.hpp"

namespace qel::service_tool_test {

inline service::ServiceRoom makeRoom(std::string key, bool live) {
  service::ServiceRoom room;
  room.key = std::move(key);
  room.name = room.key + " room";
  room.id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  room.live = live;
  room.relayURL = "https://127.0.0.1:4443";
  return room;
}

// "open": live, no password, any stream code. "locked": live, password
// "pw", stream code "1234". "waiting": not live. "suspended": its viewer
// refreshes are refused. Streamer key "sk" may publish to all, "sk-open"
// to "open" only; one account.
inline service::ServiceRooms sampleRooms() {
  service::ServiceRooms rooms;
  rooms.rooms.push_back(makeRoom("open", true));
  service::ServiceRoom locked = makeRoom("locked", true);
  locked.password = "pw";
  locked.streamCodes = {"1234"};
  locked.type = "colour";
  rooms.rooms.push_back(locked);
  rooms.rooms.push_back(makeRoom("waiting", false));
  service::ServiceRoom suspended = makeRoom("suspended", true);
  suspended.tenantSuspended = true;
  rooms.rooms.push_back(suspended);
  rooms.streamerKeys.push_back({"sk", {"*"}});
  rooms.streamerKeys.push_back({"sk-open", {"open"}});
  rooms.accounts.push_back({"ann@example.com", "account-pw"});
  return rooms;
}

inline std::unique_ptr<service::LocalService> startService(service::ServiceRooms rooms = sampleRooms(),
                                                           std::string basePath = {},
                                                           std::optional<std::string> playerUpdateFeed = {}) {
  qel::testing::trustRelayIdentity();
  service::LocalServiceOptions options;
  options.rooms = std::move(rooms);
  options.identity = qel::testing::relayIdentity();
  options.setTrustVariable = false;
  options.basePath = std::move(basePath);
  options.playerUpdateFeed = std::move(playerUpdateFeed);
  auto started = service::LocalService::start(std::move(options));
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started ? std::move(*started) : nullptr;
}

struct HttpsReply {
  int status = 0;
  httplib::Headers headers;
  std::string body;

  platform::Json json() const {
    auto parsed = platform::parseJson(body);
    EXPECT_TRUE(parsed) << body;
    return parsed ? *parsed : platform::Json();
  }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A client that verifies the service's certificate against its anchors
// file. Paths go out exactly as given.
class HttpsProbe {
 public:
  explicit HttpsProbe(const service::LocalService& service) : client_("127.0.0.1", service.port()) {
    client_.set_ca_cert_path(service.anchorsFile().string());
    client_.enable_server_certificate_verification(true);
    client_.set_url_encode(false);
    client_.set_read_timeout(std::chrono::seconds(20));
  }

  // Empty when no HTTP reply came (the error is kept in lastError).
  std::optional<HttpsReply> get(const std::string& target) { return keep(client_.Get(target.c_str())); }
  std::optional<HttpsReply> post(const std::string& path, const platform::Json& body) {
    return keep(client_.Post(path.c_str(), body.dump(), "application/json"));
  }
  std::optional<HttpsReply> postText(const std::string& path, const std::string& body) {
    return keep(client_.Post(path.c_str(), body, "application/json"));
  }

  httplib::Error lastError = httplib::Error::Success;

 private:
  std::optional<HttpsReply> keep(httplib::Result result) {
    lastError = result.error();
    if (!result) return std::nullopt;
    return HttpsReply{result->status, result->headers, result->body};
  }
  httplib::SSLClient client_;
};

inline platform::Json connectBody(const std::string& roomKey, const std::string& role = "player") {
  return {{"room_key", roomKey}, {"role", role}, {"watermark_contract", 1}};
}

}  // namespace qel::service_tool_test
