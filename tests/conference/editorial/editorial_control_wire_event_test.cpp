/*
 * Feeds raw packets to the control event reader and checks which ones become an event and which
 * are ignored. Two helpers build the inputs: JSON dumped to bytes, and a sender whose role travels
 * as an attribute. A table varies packet, sender and local identity, and a second test sends the
 * mute-request writer's output back through the reader, so both ends must agree on the format.
 */
#include "conference/editorial/editorial_control_wire_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qel::conference {
namespace {

using platform::Json;
using ControlEvent = EditorialControlWireEvent;

std::vector<std::uint8_t> controlPacket(const Json& object) {
  const auto text = object.dump();
  // Char iterators can't convert to byte elements, so the braces pick the range constructor; the
  // packet carries no terminating zero.
  return {text.begin(), text.end()};
}

AuthenticatedEditorialParticipant controlSender(const std::string& identity, const std::string& role) {
  // The display name derives from the identity, so "boss" yields the "Name of boss" that the
  // expected mute requests carry.
  return *AuthenticatedEditorialParticipant::make(identity, "Name of " + identity, {{"qel.role", role}});
}

TEST(EditorialControlWire, MuteRequestsOnlyFromModeratorsForTheLocalIdentity) {
  const Json muteMe{{"version", 1}, {"type", "mute-request"}, {"targetIdentity", "me"}};
  const Json keyframe{{"version", 1}, {"type", "keyframe-request"}};
  struct Case {
    const char* what;
    Json packet;
    std::optional<AuthenticatedEditorialParticipant> from;
    std::optional<std::string_view> local;
    std::optional<ControlEvent> expected;
  };
  // The role "ADMIN" counts despite its upper case, while the target "Me" does not match "me".
  const Case cases[] = {
      {"owner asks me", muteMe, controlSender("boss", "owner"), "me",
       ControlEvent{ControlEvent::MuteRequest{"me", "boss", "Name of boss"}}},
      {"admin asks me", muteMe, controlSender("boss", "ADMIN"), "me",
       ControlEvent{ControlEvent::MuteRequest{"me", "boss", "Name of boss"}}},
      {"owner names another", Json{{"type", "mute-request"}, {"targetIdentity", "you"}}, controlSender("boss", "owner"),
       "me", std::nullopt},
      {"target differs in case", Json{{"type", "mute-request"}, {"targetIdentity", "Me"}},
       controlSender("boss", "owner"), "me", std::nullopt},
      {"participant names me", muteMe, controlSender("peer", "participant"), "me", std::nullopt},
      {"no target", Json{{"type", "mute-request"}}, controlSender("boss", "owner"), "me", std::nullopt},
      {"keyframe from anyone", keyframe, controlSender("peer", "participant"), "me",
       ControlEvent{ControlEvent::KeyframeRequest{"peer"}}},
      {"keyframe without local identity", keyframe, controlSender("peer", "participant"), std::nullopt, std::nullopt},
      {"mute without local identity", muteMe, controlSender("boss", "owner"), std::nullopt, std::nullopt},
      {"no sender", keyframe, std::nullopt, "me", std::nullopt},
      {"other type", Json{{"type", "unmute-request"}}, controlSender("boss", "owner"), "me", std::nullopt},
      {"type not a string", Json{{"type", 1}}, controlSender("boss", "owner"), "me", std::nullopt},
  };
  for (const auto& [what, packet, from, local, expected] : cases) {
    EXPECT_EQ(ControlEvent::read(controlPacket(packet), from, local), expected) << what;
  }
  // An empty array is valid JSON and comes from an owner, yet it is refused because it is not an
  // object.
  EXPECT_FALSE(ControlEvent::read(std::vector<std::uint8_t>{'[', ']'}, controlSender("boss", "owner"), "me"));
}

TEST(EditorialControlWire, MuteRequestWriterChecksTheTarget) {
  const auto packet = encodeEditorialMuteRequest("me");
  ASSERT_TRUE(packet);
  EXPECT_EQ(std::string(packet->begin(), packet->end()),
            R"({"targetIdentity":"me","type":"mute-request","version":1})");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(ControlEvent::read(*packet, controlSender("boss", "owner"), "me"),
            (ControlEvent{ControlEvent::MuteRequest{"me", "boss", "Name of boss"}}));
  // The target must hold 1 to 160 characters: 160 is the last length accepted, 161 the first
  // refused.
  EXPECT_FALSE(encodeEditorialMuteRequest(""));
  EXPECT_FALSE(encodeEditorialMuteRequest(std::string(161, 'x')));
  EXPECT_TRUE(encodeEditorialMuteRequest(std::string(160, 'x')));
}

}  // namespace
}  // namespace qel::conference
