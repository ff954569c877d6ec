// The hybrid transport's shared values: raw texts, error texts, the colour
// viewer's configuration, and ICE candidates with their JSON and priorities.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/hybrid/hybrid_transport_mode.hpp"
#include "transport/hybrid/ice_candidate.hpp"

namespace qel::transport {
namespace {

using Kind = ICECandidate::CandidateKind;

TEST(HybridTransportValuesTest, RawTextsReadExactly) {
  for (auto mode : {HybridTransportMode::disconnected, HybridTransportMode::connecting, HybridTransportMode::quicP2P,
                    HybridTransportMode::quicRelay}) {
    // The parser's result is compared with the mode itself, so an empty result fails as surely as
    // a wrong mode.
    EXPECT_EQ(parseHybridTransportMode(hybridTransportModeText(mode)), mode);
  }
  // The round trip would still pass if both directions shared a wrong spelling, so one text is
  // pinned literally.
  EXPECT_EQ(hybridTransportModeText(HybridTransportMode::quicP2P), "quicP2P");
  for (auto type : {CandidateType::host, CandidateType::srflx, CandidateType::relay, CandidateType::unknown}) {
    EXPECT_EQ(parseCandidateType(candidateTypeText(type)), type);
  }
  // Parsing is exact: another case, a fragment or an empty text gives no mode, not a default.
  for (const char* other : {"", "QUICP2P", "quicp2p", "p2p"}) EXPECT_FALSE(parseHybridTransportMode(other)) << other;
  // "upnp" is refused here although ICECandidate::CandidateKind has such a value: CandidateType is
  // a separate enumeration with its own texts.
  for (const char* other : {"", "Host", "upnp", "prflx"}) EXPECT_FALSE(parseCandidateType(other)) << other;
}

TEST(HybridTransportValuesTest, EveryErrorHasItsText) {
  const std::vector<std::pair<HybridTransportError, std::string>> texts{
      {HybridTransportError::notConnected, "Transport not connected"},
      {HybridTransportError::noTargetIdentity, "No target identity specified"},
      {HybridTransportError::sdpCreationFailed, "Failed to create SDP"},
      {HybridTransportError::p2pChannelNotOpen, "P2P data channel not open"},
      {HybridTransportError::sendFailed, "Failed to send data"},
      {HybridTransportError::timeout, "Connection timeout"},
      {HybridTransportError::messageTooLarge, "Message exceeds data channel size limit; caller must pre-chunk"},
  };
  for (const auto& [error, text] : texts) EXPECT_EQ(hybridTransportErrorText(error), text);
}

TEST(HybridTransportValuesTest, ColourViewerConfiguration) {
  const auto config = HybridTransportConfig::colourViewer();
  ASSERT_EQ(config.iceServers.size(), 1u);
  const auto& urls = config.iceServers[0].urls;
  // Asserted, not just expected, because the loop below indexes the five ports by the position of
  // each URL.
  ASSERT_EQ(urls.size(), 5u);
  const std::vector<std::string> ports{":19302", ":19302", ":3478", ":443", ":3478"};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The colon is part of the suffix, so a URL ending in ":13478" would not pass for ":3478". The
    // order of the servers is checked too.
    EXPECT_TRUE(urls[i].starts_with("stun:") && urls[i].ends_with(ports[i])) << urls[i];
  }
  EXPECT_FALSE(config.iceServers[0].username || config.iceServers[0].credential);
  EXPECT_EQ(config.iceServers[0], ICEServerConfig::publicSTUN());
  EXPECT_EQ(&ICEServerConfig::publicSTUN(), &ICEServerConfig::publicSTUN());  // made once
  EXPECT_FALSE(config.relayURL || config.relayPublisherToken);
  EXPECT_EQ(config.p2pTimeoutMs, 30000);
  EXPECT_EQ(config.qualityCheckIntervalMs, 2000);
  EXPECT_EQ(config.tierPriority, (std::vector{core::TransportTier::p2pQuic, core::TransportTier::relayQuic}));
}

// A host candidate starts at 0x7EFFFFFF and loses 256 for each address index, which lowers the
// middle 16 bits and leaves the low byte at 0xFF. Index 65535 takes away 0xFFFF00 and gives
// 0x7E0000FF.
TEST(ICECandidateTest, PrioritiesFollowKindAndAddressIndex) {
  EXPECT_EQ(iceCandidatePriority(Kind::host, 0), 0x7EFFFFFFu);
  EXPECT_EQ(iceCandidatePriority(Kind::host, 1), 0x7EFFFFFFu - 256);
  EXPECT_EQ(iceCandidatePriority(Kind::host, 2), 0x7EFFFFFFu - 512);
  EXPECT_EQ(iceCandidatePriority(Kind::host, 65535), 0x7E0000FFu);
  // Without the limit, 1,000,000 * 256 would be subtracted, giving 0x6FBDBFFF: the borrow would
  // reach the top byte, which ranks the kinds.
  EXPECT_EQ(iceCandidatePriority(Kind::host, 1'000'000), 0x7E0000FFu) << "past the 16-bit local preference";
  EXPECT_EQ(iceCandidatePriority(Kind::upnp), 0x6EFFFFFFu);
  EXPECT_EQ(iceCandidatePriority(Kind::srflx), 0x64FFFFFFu);
}

TEST(ICECandidateTest, JSONListDecodesWholeOrNotAtAll) {
  // The entries cover the three kinds and the ends of the ranges: ports 1 and 65535, priorities 0
  // and 4294967295.
  const std::vector<ICECandidate> list{{"10.0.0.2", 5000, Kind::host, 0x7EFFFFFF},
                                       {"2001:db8::1", 65535, Kind::srflx, 0},
                                       {"203.0.113.1", 1, Kind::upnp, 4294967295u}};
  EXPECT_EQ(decodeICECandidatesJSON(*encodeICECandidatesJSON(list)), list);
  EXPECT_TRUE(decodeICECandidatesJSON(R"([{"ip":"a","port":1,"type":"host","priority":2,"foundation":"x"}])"))
      << "a fifth key is ignored";
  // Each text breaks one rule: an unknown kind, a port past 16 bits, a priority of 2^32, a
  // negative priority, a missing key, a good entry followed by a bad one, and a bare object in
  // place of the array.
  for (const char* bad : {
           R"([{"ip":"a","port":1,"type":"relay","priority":2}])",
           R"([{"ip":"a","port":65536,"type":"host","priority":2}])",
           R"([{"ip":"a","port":1,"type":"host","priority":4294967296}])",
           R"([{"ip":"a","port":1,"type":"host","priority":-1}])",
           R"([{"ip":"a","port":1,"type":"host"}])",
           R"([{"ip":"a","port":1,"type":"host","priority":2},{"ip":"b","port":1,"type":"x","priority":2}])",
           R"({"ip":"a","port":1,"type":"host","priority":2})",
       }) {
    EXPECT_FALSE(decodeICECandidatesJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace qel::transport
