// The endpoints of the local service, by the short names the harness, the
// fault switches and the log lines use (never the request path: paths carry
// room keys).
//
//   room-preview            GET  /api/v1/public/rooms/KEY
//   live-session            GET  /api/v1/public/rooms/KEY/session?live_only=true
//   connect                 POST /api/v1/public/p2p/connect
//   refresh-token           POST /api/v1/public/p2p/refresh-token
//   streamer-rooms          POST /api/v1/public/streamer/rooms
//   streamer-connect        POST /api/v1/public/streamer/connect
//   streamer-refresh-token  POST /api/v1/public/streamer/refresh-token
//   session-quality         POST /api/v1/public/streamer/session-quality
//   login                   POST /api/v1/auth/login
//   session-review-comments          GET, POST /api/v1/public/session-review/ROOM_ID/comments
//   session-review-comments-resolve  POST      /api/v1/public/session-review/ROOM_ID/comments/resolve
//   session-review-snapshot          GET       /api/v1/public/session-review/ROOM_ID
//   session-review-note              GET       /api/v1/public/session-review/ROOM_ID/notes/NOTE_ID
//   session-review-frame             GET       /api/v1/public/session-review/ROOM_ID/frames/FRAME_ID
//   session-review-command           POST      /api/v1/public/session-review/ROOM_ID/{hold,resume,notes,drawings}
//   player-update-feed      GET  /updates/player/feed.json (only with a feed)
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::service {

enum class ServiceEndpoint : std::uint8_t {
  roomPreview,
  liveSession,
  connect,
  refreshToken,
  streamerRooms,
  streamerConnect,
  streamerRefreshToken,
  sessionQuality,
  login,
  sessionReviewComments,
  sessionReviewCommentsResolve,
  sessionReviewSnapshot,
  sessionReviewNote,
  sessionReviewFrame,
  sessionReviewCommand,
  playerUpdateFeed,
};

}  // namespace qel::service

template <>
struct qel::platform::WireNames<qel::service::ServiceEndpoint> {
  static constexpr std::array<std::string_view, 16> texts{
      "room-preview",     "live-session",           "connect",         "refresh-token", "streamer-rooms",
      "streamer-connect", "streamer-refresh-token", "session-quality", "login",
      "session-review-comments", "session-review-comments-resolve",
      "session-review-snapshot", "session-review-note", "session-review-frame", "session-review-command",
      "player-update-feed"};
};
