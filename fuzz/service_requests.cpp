// The local service's request handling and room file: whatever a client
// sends (any target, any body, in any order, with faults from their text
// form) gets an HTTP status and, where it says JSON, JSON; a room file is
// read or refused in one line.
//
// Input: a run of op records (fuzz_support.hpp). op % 12:
//   0     a room file; when it reads, the service starts over with its rooms
//   1     GET /api/v1/public/rooms/<bytes>
//   2     GET /api/v1/public/rooms/<bytes>/session?live_only=true
//   3..9  POST of <bytes> as the body to one of the seven POST endpoints
//   10    a fault in its text form, queued when it reads
//   11    any method byte and <bytes> as the target
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "service/service_core.hpp"

using namespace qel;

namespace {

constexpr const char* kPostPaths[] = {
    "/api/v1/public/p2p/connect",
    "/api/v1/public/p2p/refresh-token",
    "/api/v1/public/streamer/rooms",
    "/api/v1/public/streamer/connect",
    "/api/v1/public/streamer/refresh-token",
    "/api/v1/public/streamer/session-quality",
    "/api/v1/auth/login",
};

service::ServiceRooms seedRooms() {
  service::ServiceRooms rooms;
  service::ServiceRoom room;
  room.key = "open";
  room.live = true;
  room.viewerWatermarkPolicyJson = R"({"version":1,"enabled":true})";
  rooms.rooms.push_back(room);
  room.key = "locked";
  room.password = "pw";
  room.streamCodes = {"1234"};
  room.live = false;
  room.viewerWatermarkPolicyJson.reset();
  rooms.rooms.push_back(room);
  rooms.streamerKeys.push_back({"sk", {"*"}});
  rooms.accounts.push_back({"a@b", "pw"});
  (void)service::completeServiceRooms(rooms);
  return rooms;
}

std::unique_ptr<service::ServiceCore> makeCore(service::ServiceRooms rooms) {
  service::ServiceCoreOptions options;
  options.rooms = std::move(rooms);
  options.tokenPoolSize = 2;
  options.recordRequests = false;
  return std::make_unique<service::ServiceCore>(std::move(options));
}

void check(const service::ServiceReply& reply) {
  if (reply.closeWithoutReply) return;
  fuzz::require(reply.status >= 100 && reply.status <= 599);
  // Every reply of the service's own is JSON (the malformed-body fault aside).
  if (reply.status != 200 || reply.body.starts_with("{\"")) {
    (void)platform::parseJson(reply.body);
  }
}

}  // namespace

QEL_FUZZ_TARGET(service_requests, data, size) {
  auto core = makeCore(seedRooms());
  platform::ByteReader reader({data, size});
  while (const auto record = fuzz::nextOpRecord(reader)) {
    const std::string bytes(reinterpret_cast<const char*>(record->body.data()), record->body.size());
    const int op = record->op % 12;
    service::ServiceRequest request;
    if (op == 0) {
      if (auto rooms = service::parseServiceRooms(bytes)) {
        core = makeCore(std::move(*rooms));
      } else {
        fuzz::require(!rooms.error().empty() && rooms.error().find('\n') == std::string::npos);
      }
      continue;
    }
    if (op == 10) {
      if (auto fault = service::parseServiceFault(bytes)) {
        fault->fault.delay = {};  // nothing here waits
        core->addFault(fault->endpoint, std::move(fault->fault));
      }
      continue;
    }
    if (op == 1 || op == 2) {
      request.method = "GET";
      request.target = "/api/v1/public/rooms/" + bytes + (op == 2 ? "/session?live_only=true" : "");
    } else if (op == 11) {
      request.method = (record->op & 0x80) != 0 ? "GET" : "POST";
      request.target = bytes;
    } else {
      request.method = "POST";
      request.target = kPostPaths[op - 3];
      request.body = bytes;
    }
    check(core->handle(request));
  }
  return 0;
}
