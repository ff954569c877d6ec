/*
 * Checks the texts and built-in values that describe a session: transport tiers, connection names,
 * and the editorial and colour profiles. Tiers are read in two ways, a tolerant JSON reader that
 * also takes older spellings and an exact conversion that does not. TransportProfile::make derives
 * a tier order from its flags unless it is given one, and the profiles combine such a transport
 * with video and audio settings and lead to a media policy for their type.
 */
#include "core/session_profile.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/media_policy.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::core {
namespace {

using platform::fromWire;
using platform::Json;
using Kind = platform::JsonError::Kind;

// Several texts may lead to one tier, but writing gives a single text per tier. Reading "sfu" and
// writing it back therefore yields "relay-quic", so a round trip does not preserve older
// spellings.
TEST(TransportTier, JsonReadingAcceptsTheOlderSpellings) {
  struct Case {
    const char* text;
    TransportTier tier;
  };
  const std::vector<Case> cases{
      {"p2p-quic", TransportTier::p2pQuic},     {"relay-quic", TransportTier::relayQuic},
      {"quic-relay", TransportTier::relayQuic}, {"sfu", TransportTier::relayQuic},
      {"sctp-p2p", TransportTier::p2pQuic},
  };
  for (const Case& c : cases) {
    auto tier = readTransportTier(Json(c.text));
    ASSERT_TRUE(tier) << c.text;
    EXPECT_EQ(*tier, c.tier) << c.text;
  }
  // Written back, an older spelling becomes the tier's own text.
  EXPECT_EQ(platform::toJson(*readTransportTier(Json("sfu"))), Json("relay-quic"));
  // The exact conversion knows only the two texts.
  EXPECT_EQ(fromWire<TransportTier>("sfu"), std::nullopt);
  EXPECT_EQ(fromWire<TransportTier>("p2p-quic"), TransportTier::p2pQuic);
}

TEST(TransportTier, JsonReadingFailsOnOtherTextsWithItsOwnDescription) {
  // Letter case matters. Text that matches no tier is dataCorrupted, while a value that is not
  // text at all, like the number below, is a typeMismatch.
  auto upper = readTransportTier(Json("P2P-QUIC"));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().kind, Kind::dataCorrupted);
  EXPECT_EQ(upper.error().description(), "Unknown TransportTier: P2P-QUIC");

  // The second argument is the path of the value, which the description puts in front of the
  // message so that a bad list entry can be located.
  auto nested = readTransportTier(Json("webrtc"), "tierPriority[1]");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().description(), "tierPriority[1]: Unknown TransportTier: webrtc");

  auto number = readTransportTier(Json(0));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().kind, Kind::typeMismatch);

  // The array reader applies the given element reader to each entry, so older spellings also work
  // inside a list and the order of the entries is kept.
  auto list = platform::readJsonArray(*platform::parseJson(R"(["sfu","sctp-p2p"])"), "", jsonTransportTier);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector{TransportTier::relayQuic, TransportTier::p2pQuic}));
}

// These names must match to the letter: "quicrelay", "Live" and the spelling "color" are all
// refused.
TEST(ConnectionVocabularies, ConvertExactly) {
  EXPECT_EQ(fromWire<ActiveTransport>("quicRelay"), ActiveTransport::quicRelay);
  EXPECT_EQ(fromWire<ActiveTransport>("quicrelay"), std::nullopt);
  EXPECT_EQ(fromWire<ICECandidateType>("serverReflexive"), ICECandidateType::serverReflexive);
  EXPECT_EQ(fromWire<ConnectionStatus>("Live"), std::nullopt);
  EXPECT_EQ(fromWire<SessionType>("colour"), SessionType::colour);
  EXPECT_EQ(fromWire<SessionType>("color"), std::nullopt);
  auto unknown = platform::readWireEnum<SessionType>(Json("review"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::dataCorrupted);
}

// The relay tier stays in the default order even when the relay flag is off, as the second row
// shows. The order alone therefore does not tell whether the relay may be used; relayEnabled holds
// that separately.
TEST(TransportProfile, DefaultPriorityFollowsPeerToPeerAlone) {
  struct Case {
    bool p2p;
    bool relay;
    std::vector<TransportTier> priority;
  };
  const std::vector<Case> cases{
      {false, true, {TransportTier::relayQuic}},
      {false, false, {TransportTier::relayQuic}},
      {true, false, {TransportTier::p2pQuic, TransportTier::relayQuic}},
      {true, true, {TransportTier::p2pQuic, TransportTier::relayQuic}},
  };
  for (const Case& c : cases) {
    const TransportProfile profile = TransportProfile::make(c.p2p, c.relay);
    EXPECT_EQ(profile.tierPriority, c.priority) << c.p2p << c.relay;
    EXPECT_EQ(profile.relayEnabled, c.relay);
  }
  // An empty list passed on purpose is kept. The default order applies when the argument is left
  // out, not when the list is empty.
  EXPECT_TRUE(TransportProfile::make(true, true, std::vector<TransportTier>{}).tierPriority.empty());
}

TEST(SessionProfile, BuiltInProfiles) {
  const SessionProfile& editorial = SessionProfile::editorial();
  EXPECT_EQ(editorial.type, SessionType::editorial);
  EXPECT_FALSE(editorial.transport.p2pEnabled);
  EXPECT_TRUE(editorial.transport.relayEnabled);
  EXPECT_EQ(editorial.transport.tierPriority, std::vector{TransportTier::relayQuic});
  EXPECT_EQ(editorial.video.defaultChroma, ChromaSubsampling::yuv420);
  EXPECT_EQ(editorial.video.maxChroma, ChromaSubsampling::yuv444);
  EXPECT_EQ(editorial.video.defaultBitrate, 3'000'000);
  EXPECT_EQ(editorial.video.maxBitrate, 15'000'000);

  const SessionProfile& colour = SessionProfile::colour();
  EXPECT_EQ(colour.type, SessionType::colour);
  EXPECT_TRUE(colour.transport.p2pEnabled);
  EXPECT_EQ(colour.transport.tierPriority, (std::vector{TransportTier::p2pQuic, TransportTier::relayQuic}));
  EXPECT_EQ(colour.video.defaultChroma, ChromaSubsampling::yuv444);
  EXPECT_EQ(colour.video.defaultBitrate, 25'000'000);
  EXPECT_EQ(colour.video.maxBitrate, 400'000'000);

  // These settings must be the same in both profiles, so a change to one of them in a single
  // profile fails here. The values that set the profiles apart are checked above.
  for (const SessionProfile* profile : {&editorial, &colour}) {
    const VideoProfile& v = profile->video;
    EXPECT_EQ(v.maxBitDepth, BitDepth::bit10);
    EXPECT_EQ(v.defaultCodec, VideoCodec::hevc);
    EXPECT_EQ(v.defaultBitDepth, BitDepth::bit10);
    EXPECT_EQ(v.defaultGOP, GOPStructure::longGOP);
    EXPECT_EQ(v.defaultColorPreset, ColorPreset::sdrRec709);
    EXPECT_EQ(v.allowedCodecs, (std::vector{VideoCodec::h264, VideoCodec::hevc}));
    // Checks just the number of chroma formats, not which ones they are or their order.
    EXPECT_EQ(v.allowedChroma.size(), 3u);
    EXPECT_EQ(v.defaultKeyframeInterval, 50);
    const AudioProfile& a = profile->audio;
    EXPECT_EQ(a.maxChannels, 16);
    EXPECT_EQ(a.defaultCodec, AudioCodec::opus);
    EXPECT_EQ(a.defaultChannels, 2);
    EXPECT_EQ(a.sampleRate, 48'000);
    EXPECT_EQ(a.bitrate, 256'000);
    EXPECT_EQ(a.allowedCodecs, std::vector{AudioCodec::opus});
  }
}

TEST(SessionProfile, ForTypeAndStandardPolicy) {
  EXPECT_EQ(SessionProfile::forType(SessionType::colour).type, SessionType::colour);
  EXPECT_EQ(SessionProfile::forType(SessionType::editorial).video.maxBitrate, 15'000'000);
  // The profile's policy must equal the one built directly from its session type, so the two
  // routes cannot drift apart for colour sessions.
  EXPECT_EQ(SessionProfile::colour().standardMediaPolicy(), MediaPolicy::standard(SessionType::colour));
  // Editorial sessions have peer to peer off, and their policy carries no ceiling for that route:
  // nullopt, not a ceiling of 0.
  EXPECT_EQ(SessionProfile::editorial().standardMediaPolicy().bitrateCeilings.quicP2P, std::nullopt);
}

}  // namespace
}  // namespace qel::core
