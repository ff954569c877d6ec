#include "services/room_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/data/iso8601.hpp"

namespace qel::services {
namespace {

using core::MediaPolicy;
using core::SessionType;
using platform::Json;

Json minimalReply() { return Json{{"token", "lk-token"}, {"server_url", "wss://lk.example"}}; }

RoomInfoRequestDefaults viewerDefaults() { return {"room-a", "player", "room-a", false}; }

TEST(CanonicalRoomIDTest, AcceptsOnlyVersionedRfcUuids) {
  struct Row {
    std::optional<std::string> text;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {" 3F2504E0-4F89-41D3-9A0C-0305E82C3301\n", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
      {"3f2504e0-4f89-81d3-ba0c-0305e82c3301", "3f2504e0-4f89-81d3-ba0c-0305e82c3301"},
      {"3f2504e0-4f89-01d3-9a0c-0305e82c3301", std::nullopt},  // version 0
      {"3f2504e0-4f89-91d3-9a0c-0305e82c3301", std::nullopt},  // version 9
      {"3f2504e0-4f89-41d3-ca0c-0305e82c3301", std::nullopt},  // variant c
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", std::nullopt},
      {"3f2504e04f8941d39a0c0305e82c3301", std::nullopt},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(canonicalRoomID(row.text), row.expected) << row.text.value_or("(absent)");
}

// The same positions without trimming: request ids are checked as they come.
TEST(CanonicalRoomIDTest, TheUuidRuleItselfTrimsNothing) {
  EXPECT_TRUE(isCanonicalUUIDString("3F2504E0-4F89-41D3-9A0C-0305E82C3301"));
  EXPECT_TRUE(isCanonicalUUIDString("3f2504e0-4f89-81d3-Ba0c-0305e82c3301"));
  EXPECT_FALSE(isCanonicalUUIDString(" 3f2504e0-4f89-41d3-9a0c-0305e82c3301"));
  EXPECT_FALSE(isCanonicalUUIDString("3f2504e0-4f89-41d3-9a0c-0305e82c330"));
}

TEST(RoomInfoTest, ConnectReplyMembersAndDefaults) {
  Json reply = minimalReply();
  auto info = roomInfoFromConnectReply(reply, viewerDefaults());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->roomKey, "room-a");
  EXPECT_EQ(info->roomName, "room-a");
  EXPECT_EQ(info->role, "player");
  EXPECT_EQ(info->roomType, SessionType::editorial);
  EXPECT_EQ(info->mediaPolicy, MediaPolicy::standard(SessionType::editorial));
  EXPECT_EQ(info->viewerWatermarkPolicy, core::ViewerWatermarkPolicy::disabled());
  EXPECT_FALSE(info->expiresAt || info->roomID || info->streamCode || info->relayURL);
  EXPECT_TRUE(info->metadata.empty());

  reply.update(Json{{"room_type", "p2p"},
                    {"stream_code", ""},
                    {"role", "viewer"},
                    {"room_name", "remote-stage"},
                    {"expires_at", "2026-05-01T12:00:00.250Z"},
                    {"session_secret", "s3cret"},
                    {"participant_id", "p-1"},
                    {"relay_url", "https://relay.example:4433"},
                    {"relay_subscriber_token", "sub-1"},
                    {"room_id", "not-a-uuid"},
                    {"roomId", "3F2504E0-4F89-41D3-9A0C-0305E82C3301"}});
  info = roomInfoFromConnectReply(reply, viewerDefaults());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->roomType, SessionType::colour);
  EXPECT_EQ(info->streamCode, "");
  EXPECT_EQ(info->role, "viewer");
  EXPECT_FALSE(info->hasNoRemotePrefix());
  EXPECT_EQ(info->expiresAt, platform::parseIso8601("2026-05-01T12:00:00.250Z"));
  EXPECT_EQ(info->roomID, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(info->relaySubscriberToken, "sub-1");
  EXPECT_EQ(info->mediaPolicy, MediaPolicy::standard(SessionType::colour));
}

TEST(RoomInfoTest, RoomTypeExpiryAndIdentifierRules) {
  struct Row {
    Json members;
    SessionType roomType;
    bool hasExpiry;
    std::optional<std::string> roomID;
  };
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const Row rows[] = {
      {{{"room_type", "Colour"}}, SessionType::editorial, false, std::nullopt},
      {{{"room_type", 3}}, SessionType::editorial, false, std::nullopt},
      {{{"room_type", "colour"}, {"expires_at", "2026-05-01T12:00:00Z"}}, SessionType::colour, true, std::nullopt},
      {{{"expires_at", "2026-05-01"}}, SessionType::editorial, false, std::nullopt},
      {{{"expires_at", ""}}, SessionType::editorial, false, std::nullopt},
      {{{"id", id}}, SessionType::editorial, false, id},
      {{{"room", {{"room_id", id}}}}, SessionType::editorial, false, id},
      {{{"room", {{"id", "x"}, {"room_id", id}}}, {"id", 7}}, SessionType::editorial, false, id},
  };
  for (const auto& row : rows) {
    Json reply = minimalReply();
    reply.update(row.members);
    const auto info = roomInfoFromConnectReply(reply, viewerDefaults());
    ASSERT_TRUE(info) << row.members.dump();
    EXPECT_EQ(info->roomType, row.roomType) << row.members.dump();
    EXPECT_EQ(info->expiresAt.has_value(), row.hasExpiry) << row.members.dump();
    EXPECT_EQ(info->roomID, row.roomID) << row.members.dump();
  }
}

TEST(RoomInfoTest, RepliesWithoutUsableTokenOrServerAreInvalid) {
  const Json replies[] = {
      Json::array(),
      Json{{"token", ""}, {"server_url", "wss://x"}},
      Json{{"token", 5}, {"server_url", "wss://x"}},
      Json{{"token", "t"}},
      Json{{"token", "t"}, {"server_url", ""}},
  };
  for (const auto& reply : replies) {
    const auto info = roomInfoFromConnectReply(reply, viewerDefaults());
    ASSERT_FALSE(info) << reply.dump();
    EXPECT_TRUE(isInvalidReply(info.error()));
  }
  Json badPolicy = minimalReply();
  badPolicy["viewer_watermark_policy"] = "on";
  const auto info = roomInfoFromConnectReply(badPolicy, viewerDefaults());
  ASSERT_FALSE(info);
  EXPECT_EQ(std::get<core::ViewerWatermarkPolicyError>(info.error()), core::ViewerWatermarkPolicyError::invalidPolicy());
}

TEST(RoomInfoTest, MediaPolicyIsKeptOnlyWhenItMatchesTheStandardOfTheRoomType) {
  const Json colour = MediaPolicy::standard(SessionType::colour).toJson();
  Json version2 = colour;
  version2["version"] = 2;
  Json aboveCeiling = colour;
  aboveCeiling["bitrateCeilings"]["quicRelay"] = colour["bitrateCeilings"]["quicRelay"].get<std::int64_t>() + 1;
  Json tightened = colour;
  tightened["maxHeight"] = 1080;
  tightened["bitrateCeilings"]["quicRelay"] = 1'000'000;
  if (tightened["bitrateCeilings"].contains("quicP2P")) tightened["bitrateCeilings"]["quicP2P"] = 1'000'000;

  struct Row {
    std::string roomType;
    Json policy;
    bool kept;
  };
  const Row rows[] = {
      {"colour", tightened, true},
      {"editorial", tightened, false},  // another room type's policy
      {"colour", version2, false},
      {"colour", aboveCeiling, false},
      {"colour", Json{{"version", 1}}, false},
      {"colour", Json("policy"), false},
  };
  for (const auto& row : rows) {
    Json reply = minimalReply();
    reply["room_type"] = row.roomType;
    reply["media_policy"] = row.policy;
    const auto info = roomInfoFromConnectReply(reply, viewerDefaults());
    ASSERT_TRUE(info);
    const auto roomType = info->roomType;
    EXPECT_EQ(info->mediaPolicy.roomType, roomType);
    EXPECT_EQ(info->mediaPolicy != MediaPolicy::standard(roomType), row.kept) << row.policy.dump();
  }
}

TEST(RoomInfoTest, StreamerRepliesPreferTheirRoomKey) {
  Json reply = minimalReply();
  reply["room_key"] = "other-room";
  const auto info = roomInfoFromConnectReply(reply, {"room-a", "streamer", "room-a", true});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->roomKey, "other-room");
  EXPECT_EQ(info->roomName, "room-a");
  EXPECT_EQ(info->role, "streamer");
}

TEST(RoomInfoTest, RefreshReplacesOnlyTheShortLivedCredentials) {
  Json connect = minimalReply();
  connect.update(Json{{"relay_publisher_token", "pub-1"},
                      {"relay_subscriber_token", "sub-1"},
                      {"session_secret", "s"},
                      {"room_id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                      {"viewer_watermark_policy", core::ViewerWatermarkPolicy::disabled().toJson()}});
  const auto current = roomInfoFromConnectReply(connect, viewerDefaults()).value();

  const Json refresh = {{"token", "lk-2"}, {"expires_at", "2026-05-01T13:00:00Z"}, {"relay_subscriber_token", "sub-2"}};
  const auto updated = roomInfoUpdatedFromRefreshReply(current, refresh);
  ASSERT_TRUE(updated);
  RoomInfo expected = current;
  expected.token = "lk-2";
  expected.expiresAt = platform::parseIso8601("2026-05-01T13:00:00Z");
  expected.relayPublisherToken = std::nullopt;
  expected.relaySubscriberToken = "sub-2";
  EXPECT_EQ(*updated, expected);

  for (const Json& invalid : {Json{{"token", "lk-2"}}, Json{{"token", "lk-2"}, {"expires_at", "2026-05-01"}},
                              Json{{"token", ""}, {"expires_at", "2026-05-01T13:00:00Z"}}, Json::array()}) {
    const auto result = roomInfoUpdatedFromRefreshReply(current, invalid);
    ASSERT_FALSE(result) << invalid.dump();
    EXPECT_TRUE(isInvalidReply(result.error()));
  }
}

}  // namespace
}  // namespace qel::services
