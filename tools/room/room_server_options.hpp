// How a room server runs: where it listens, its certificate, the rooms and
// grants it starts with, the admin secret, and what one client may make it
// hold.
//
// Thread note: plain values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::room_server {

inline constexpr std::uint16_t kDefaultRoomPort = 4446;

struct RoomDefinition {
  std::string name;
  std::optional<std::string> metadata;
};

struct GrantDefinition {
  std::string token;
  platform::room::LoopbackGrant grant;
};

// What a rooms file holds (see room_config.hpp).
struct RoomConfig {
  std::size_t maximumDataPayloadBytes = platform::room::kDefaultMaximumDataPayloadBytes;
  std::vector<RoomDefinition> rooms;
  std::vector<GrantDefinition> grants;
};

// The transport the room server serves with: until a client's join is
// granted it gets one stream, a small window and no datagrams.
platform::quic::QuicTransportSettings roomTransportSettings();

struct RoomServerOptions {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = kDefaultRoomPort;  // 0: any free port (tests)
  platform::quic::QuicIdentity identity;
  RoomConfig config;
  // The admin call's shared secret; absent, admin calls are refused.
  std::optional<std::string> adminSecret;

  // How long a client has, after its handshake, to be joined (or to finish
  // its admin call).
  platform::Duration joinTimeout = std::chrono::seconds(10);
  // Calls a client has refused (a bad token, say) before it is hung up on.
  int maximumRefusedJoins = 8;
  // Records a client may send before its join is granted (a join, an admin
  // call, and little else).
  int maximumUnjoinedRecords = 16;
  // Bytes the server holds for one joined client that does not read: its
  // events and answers not yet handed to the connection. Past it the client
  // is closed as too slow.
  std::size_t outboxLimitBytes = 8u << 20;
  // Bytes held for a client past which the video units of the tracks it
  // subscribes to are dropped (until the next keyframe, which the
  // publisher is asked for) instead of queued.
  std::size_t mediaOutboxLimitBytes = 64u << 10;
  // Publishes a client may have waiting behind a held-back one.
  std::size_t maximumWaitingCalls = 1024;

  platform::quic::QuicTransportSettings transport = roomTransportSettings();
};

}  // namespace qel::room_server
