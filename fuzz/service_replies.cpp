// Replies of the service as the client reads them: error bodies, the
// refusal message, the "Retry-After" header, connect and refresh replies
// turned into room descriptions, and the sending side's room list and
// viewer health. Nothing crashes; every hint is a usable wait of at most a
// day (or the default); every description read keeps its invariants (a
// token and a server URL, a canonical room identifier, a media policy of
// its own room type).
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/runtime/clocks.hpp"
#include "services/room_info.hpp"
#include "services/service_replies.hpp"
#include "services/streamer_quality.hpp"
#include "services/streamer_room_info.hpp"
#include "services/viewer_admission_backoff.hpp"

using namespace qel;
using platform::SystemTime;

namespace {

void checkRetryAfter(std::string_view text, SystemTime now) {
  const double hint = services::parseRetryAfterHeader(std::string(text), 60, now);
  fuzz::require(hint == 60 || (hint >= 1 && hint <= services::kLongestRetryAfterSeconds));
  services::ViewerAdmissionBackoff backoff;
  for (int i = 0; i < 3; ++i) {
    const double wait = backoff.nextDelay(true, hint, 1.0);
    fuzz::require(std::isfinite(wait) && wait >= 2 && wait <= 1.1 * services::kLongestRetryAfterSeconds);
    fuzz::require(platform::durationFromSeconds(wait) < std::chrono::hours(48));
  }
}

void checkDescription(const services::RoomInfo& info) {
  fuzz::require(!info.token.empty() && !info.serverURL.empty());
  fuzz::require(!info.roomID || services::canonicalRoomID(info.roomID) == info.roomID);
  fuzz::require(info.mediaPolicy.roomType == info.roomType);
}

}  // namespace

QEL_FUZZ_TARGET(service_replies, data, size) {
  const auto text = fuzz::asText(data, size);

  if (const auto body = services::ServiceErrorBody::parse(text)) {
    fuzz::require(body->error || body->message || body->code);
  }
  (void)services::errorMessage(text);
  (void)services::canonicalRoomID(std::string(text));

  checkRetryAfter(text, SystemTime(std::chrono::seconds(1'717'200'000)));
  checkRetryAfter(text, SystemTime::min());
  checkRetryAfter(text, SystemTime::max());

  const auto json = platform::parseJson(text);
  if (!json) return 0;
  const services::RoomInfoRequestDefaults defaults{"room", "player", "room", size % 2 == 0};
  if (const auto info = services::roomInfoFromConnectReply(*json, defaults)) {
    checkDescription(*info);
    if (const auto refreshed = services::roomInfoUpdatedFromRefreshReply(*info, *json)) {
      checkDescription(*refreshed);
      fuzz::require(refreshed->expiresAt.has_value() && refreshed->serverURL == info->serverURL);
    }
  }
  (void)services::streamerRoomsFromReply(*json);
  (void)services::StreamerViewerHealth::fromJson(*json);
  return 0;
}
