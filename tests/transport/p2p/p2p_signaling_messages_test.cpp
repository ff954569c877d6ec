// The signalling vocabulary: type names, probe payloads, the once-only
// acknowledgement gate and the fingerprint normaliser.
#include "transport/p2p/p2p_signaling_messages.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

TEST(P2PSignalingMessagesTest, TypeNamesReadExactly) {
  // Listed in the order of the enum's values, because the loop casts each index to the type. A
  // type inserted in the middle of the enum must go in the same place here.
  const std::vector<std::string> names{"quic-endpoint",
                                       "quic-ice-candidates",
                                       "quic-native-endpoint",
                                       "quic-native-ice-candidates",
                                       "quic-advertisement-ack",
                                       "quic-native-probe",
                                       "lan-probe",
                                       "browser-probe",
                                       "rd-e2ee-offer",
                                       "rd-e2ee-answer",
                                       "rd-e2ee-ready"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto type = static_cast<P2PSignalingMessageType>(i);
    EXPECT_EQ(p2pSignalingMessageTypeName(type), names[i]);
    EXPECT_EQ(parseP2PSignalingMessageType(names[i]), type);
  }
  // Names match exactly: a different case, a trailing space or a bare prefix is no type.
  for (const char* other : {"", "LAN-probe", "lan-probe ", "rd-e2ee"}) {
    EXPECT_FALSE(parseP2PSignalingMessageType(other)) << other;
  }
  EXPECT_EQ(parseHybridAuthenticatedSignalingType("rd-e2ee-answer"), HybridAuthenticatedSignalingType::rdE2EEAnswer);
  // A valid signalling type, but outside the narrower authenticated set, whose parser must refuse
  // it.
  EXPECT_FALSE(parseHybridAuthenticatedSignalingType("lan-probe"));
  EXPECT_EQ(messageType(HybridAuthenticatedSignalingType::rdE2EEReady), P2PSignalingMessageType::rdE2EEReady);
  EXPECT_EQ(advertisementAcknowledgementPayload.size(), 13u);
}

TEST(P2PSignalingMessagesTest, ProbePayloadsRoundTripAndRefuseBadInput) {
  const QUICNativeProbeEnvelope probe{1, "native-quic-qel-p2p", 1, "198.51.100.4", 40000};
  EXPECT_TRUE(probe.isValid());
  EXPECT_EQ(decodeQUICNativeProbeEnvelope(*encodeQUICNativeProbeEnvelope(probe)), probe);
  auto noPort = probe;
  noPort.port = 0;
  auto otherProtocol = probe;
  otherProtocol.protocolName = "webtransport-h3";
  EXPECT_FALSE(noPort.isValid());
  EXPECT_FALSE(otherProtocol.isValid());

  const LANProbePayload lan{{"192.168.1.0/24", "10.0.0.0/24"}};
  EXPECT_EQ(decodeLANProbePayload(*encodeLANProbePayload(lan)), lan);
  const BrowserProbePayload browser{"203.0.113.9", 3478};
  EXPECT_EQ(decodeBrowserProbePayload(*encodeBrowserProbePayload(browser)), browser);
  // Equal payloads must hash alike, or lookups in an unordered container would miss them.
  EXPECT_EQ(std::hash<BrowserProbePayload>{}(browser), std::hash<BrowserProbePayload>{}({"203.0.113.9", 3478}));

  // Decoding is strict. The key here is misspelt, the port below is one above the 16-bit limit,
  // and the last text carries four fields where a full probe has five.
  EXPECT_FALSE(decodeLANProbePayload(R"({"prefix":["10.0.0.0/24"]})"));
  EXPECT_FALSE(decodeBrowserProbePayload(R"({"ip":"203.0.113.9","port":65536})"));
  EXPECT_FALSE(decodeBrowserProbePayload("{\"ip\":\"\xff\",\"port\":1}")) << "not UTF-8";
  EXPECT_FALSE(
      decodeQUICNativeProbeEnvelope(R"({"schemaVersion":1,"protocol":"native-quic-qel-p2p","ip":"a","port":1})"));
}

TEST(P2PSignalingMessagesTest, AcknowledgementGoesOutOnceOnTheSecondHalf) {
  // Either half may come first, so both orders are run, each with a new gate.
  for (const bool endpointFirst : {true, false}) {
    QUICNativeAdvertisementAckGate gate;
    const std::string first = endpointFirst ? "quic-native-endpoint" : "quic-native-ice-candidates";
    const std::string second = endpointFirst ? "quic-native-ice-candidates" : "quic-native-endpoint";
    EXPECT_FALSE(gate.record("lan-probe"));
    EXPECT_FALSE(gate.record(first));
    // A repeat of the first half does not stand in for the second, so there is still nothing to
    // acknowledge.
    EXPECT_FALSE(gate.record(first));
    EXPECT_TRUE(gate.record(second));
    // The gate has already answered true once; from here neither half may set off another
    // acknowledgement.
    EXPECT_FALSE(gate.record(second));
    EXPECT_FALSE(gate.record(first));
    EXPECT_FALSE(gate.record("quic-endpoint"));
  }
}

TEST(P2PSignalingMessagesTest, FingerprintNormalisationKeepsHexDigitsOnly) {
  // Letters are lowered, and the colon, space, dash and z are dropped: AB, cd, 0F and 9 join to
  // abcd0f9. The length is not checked, so an odd number of digits passes.
  EXPECT_EQ(normalizedHexFingerprint("AB:cd 0F-9z"), "abcd0f9");
  EXPECT_EQ(normalizedHexFingerprint(""), "");
}

}  // namespace
}  // namespace qel::transport
