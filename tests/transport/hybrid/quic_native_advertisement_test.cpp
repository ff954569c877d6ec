// The native advertisement: offer and candidate envelope validity, the
// selector's fingerprint memory, and the dial list.
#include "transport/hybrid/quic_native_advertisement.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

// Builds offers, candidate envelopes and dial lists from small helpers and checks what the
// advertisement code accepts, remembers and orders. An offer and an envelope belong together
// through their certificate fingerprint, which the selector uses to find the candidates recorded
// for an offer. The helpers take one digit that fills the whole fingerprint, so different digits
// stand for different peers. The dial list is tested separately, from an endpoint and its
// candidates.
std::string fingerprint(char digit, std::size_t digits = 64) {
  // Upper case with ":" between byte pairs, as certificates are shown.
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) {
    // The separator goes before each even position except the first, so 64 digits carry 31 colons.
    // The colons do not count towards the length, which is why 63 and 65 digits are the failing
    // cases.
    if (i > 0 && i % 2 == 0) out += ':';
    out += digit;
  }
  return out;
}

// A valid offer that tests spoil one field at a time. Its values match the direct endpoint built
// in the validity test, where the two are compared as a whole.
QUICNativeEndpointOffer offer(char digit = 'A') {
  QUICNativeEndpointOffer o;
  o.tlsFingerprint = fingerprint(digit);
  o.host = "192.0.2.10";
  o.port = 4433;
  o.localPort = 4433;
  o.capabilities = advertisedDirectCapabilities();
  return o;
}

// A higher index gives a lower priority, so candidates made with rising indexes are already in
// dialling order.
ICECandidate host(std::string ip, std::uint16_t port, std::size_t index = 0) {
  return {std::move(ip), port, ICECandidate::CandidateKind::host,
          iceCandidatePriority(ICECandidate::CandidateKind::host, index)};
}

QUICNativeCandidateEnvelope envelopeOf(char digit, std::size_t count = 1) {
  std::vector<ICECandidate> candidates;
  for (std::size_t i = 0; i < count; ++i) candidates.push_back(host("10.0.0." + std::to_string(i + 1), 5000, i));
  return QUICNativeCandidateEnvelope::make(fingerprint(digit), candidates);
}

TEST(QUICNativeEndpointOfferTest, ValidityAndItsEndpoint) {
  EXPECT_TRUE(offer().isValid());
  const struct {
    void (*change)(QUICNativeEndpointOffer&);
    bool valid;
    const char* why;
  } cases[] = {
      {[](auto& o) { o.certificateHashAlgorithm = "SHA-256"; }, true, "algorithm in upper case"},
      {[](auto& o) { o.certificateHashAlgorithm = "sha256"; }, false, "algorithm without hyphen"},
      {[](auto& o) { o.tlsFingerprint = fingerprint('a', 63); }, false, "63 digits"},
      {[](auto& o) { o.tlsFingerprint = fingerprint('a', 65); }, false, "65 digits"},
      {[](auto& o) { o.alpn = "h3"; }, false, "another ALPN"},
      {[](auto& o) { o.host.clear(); }, false, "no host"},
      {[](auto& o) { o.port = 0; }, false, "port 0"},
      {[](auto& o) { o.capabilities.clear(); }, true, "capabilities play no part"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid offer, so a failure can be blamed on its one change.
    auto o = offer();
    c.change(o);
    EXPECT_EQ(o.isValid(), c.valid) << c.why;
  }

  // Decoding checks that the required fields are there, not that the offer is valid: the two-digit
  // fingerprint passes. A missing localPort falls back to port, here 9, while missing capabilities
  // make the decoding fail.
  const auto decoded = decodeQUICNativeEndpointOffer(
      R"({"schemaVersion":1,"protocol":"native-quic-qel-p2p","protocolVersion":1,"alpn":"qel-p2p",)"
      R"("certificateHashAlgorithm":"sha-256","tlsFingerprint":"ab","host":"h","port":9,"capabilities":[]})");
  ASSERT_TRUE(decoded) << "no localPort";
  EXPECT_EQ(decoded->endpoint().localPort, 9);
  EXPECT_EQ(decoded->endpoint().protocolHint, "native-quic-qel-p2p");
  EXPECT_FALSE(decodeQUICNativeEndpointOffer(
      R"({"schemaVersion":1,"protocol":"native-quic-qel-p2p","protocolVersion":1,"alpn":"qel-p2p",)"
      R"("certificateHashAlgorithm":"sha-256","tlsFingerprint":"ab","host":"h","port":9})"))
      << "no capabilities";

  QUICDirectEndpoint direct{
      "192.0.2.10", 4433, fingerprint('A'), 4433, std::string(nativeProtocolHint), advertisedDirectCapabilities(),
      std::nullopt};
  // The endpoint survives the way into an offer, through JSON and back without losing a field.
  const auto made = QUICNativeEndpointOffer::from(direct);
  EXPECT_EQ(made, offer());
  EXPECT_EQ(decodeQUICNativeEndpointOffer(*encodeQUICNativeEndpointOffer(made)), made);
  EXPECT_EQ(made.endpoint(), direct);
}

TEST(QUICNativeCandidateEnvelopeTest, ValidityIsWholeAndConversionSkipsUnknownKinds) {
  EXPECT_TRUE(envelopeOf('b', 64).isValid());
  EXPECT_FALSE(envelopeOf('b', 65).isValid());
  EXPECT_TRUE(envelopeOf('b', 0).isValid());
  auto withRelay = envelopeOf('b', 3);
  // One unknown kind invalidates the whole envelope, yet conversion leaves out just that entry, so
  // 2 of 3 candidates remain. The text itself survives encoding and decoding.
  withRelay.candidates[1].candidateType = "relay";
  EXPECT_FALSE(withRelay.isValid());
  EXPECT_EQ(withRelay.iceCandidates().size(), 2u);
  EXPECT_EQ(decodeQUICNativeCandidateEnvelope(*encodeQUICNativeCandidateEnvelope(withRelay)), withRelay);

  QUICNativeOfferSelector selector;
  // An envelope that is refused must leave no fingerprint behind, or it would use up one of the
  // eight places.
  EXPECT_FALSE(selector.record(envelopeOf('b', 65)));
  EXPECT_FALSE(selector.record(withRelay));
  EXPECT_TRUE(selector.fingerprintOrder.empty());
}

TEST(QUICNativeOfferSelectorTest, KeepsEightFingerprintsAndTheLatestEnvelopeOfEach) {
  QUICNativeOfferSelector selector;
  const std::string digits = "0123456789";
  // Nine fingerprints, 0 to 8, go into eight places, so the oldest one is pushed out.
  for (char d : digits.substr(0, 9)) ASSERT_TRUE(selector.record(envelopeOf(d)));
  EXPECT_EQ(selector.fingerprintOrder.size(), 8u);
  EXPECT_TRUE(selector.candidates(offer('0')).empty()) << "the first was forgotten";
  EXPECT_EQ(selector.candidates(offer('1')).size(), 1u);

  // Recording a known fingerprint replaces its candidates but keeps its age. The order is still 1,
  // 2, 3 and so on, with 3 at index 2.
  ASSERT_TRUE(selector.record(envelopeOf('3', 4)));
  EXPECT_EQ(selector.fingerprintOrder.front(), normalizedHexFingerprint(fingerprint('1')));
  EXPECT_EQ(selector.candidates(offer('3')).size(), 4u) << "replaced in place";
  EXPECT_EQ(selector.fingerprintOrder[2], normalizedHexFingerprint(fingerprint('3')));

  auto invalidOffer = offer('1');
  // Fingerprint 1 is still remembered, so the empty result comes from the offer's invalid port
  // alone.
  invalidOffer.port = 0;
  EXPECT_TRUE(selector.candidates(invalidOffer).empty());
}

TEST(DialCandidatesTest, SortsDeduplicatesAndKeepsTheEndpoint) {
  QUICDirectEndpoint endpoint{"192.0.2.10", 4433, "", 4433, "", {}, std::nullopt};
  const std::vector<ICECandidate> few{
      {"10.0.0.9", 5000, ICECandidate::CandidateKind::srflx, 0x64FFFFFF},
      {"10.0.0.9", 5000, ICECandidate::CandidateKind::host, 0x7EFFFFFF},
      {"0.0.0.0", 5000, ICECandidate::CandidateKind::host, 0x7EFFFFFF},
      {"10.0.0.8", 0, ICECandidate::CandidateKind::host, 0x7EFFFFFF},
      {"10.0.0.1", 5001, ICECandidate::CandidateKind::upnp, 0x6EFFFFFF},
      {"10.0.0.1", 5000, ICECandidate::CandidateKind::upnp, 0x6EFFFFFF},
  };
  // The host entry outranks the srflx one for the same address and port, and one of the pair is
  // kept. The unspecified address and port 0 are dropped. The two upnp entries tie on priority, so
  // the lower port goes first, and the endpoint itself is added last.
  EXPECT_EQ(dialCandidates(endpoint, few),
            (std::vector<QUICDirectDialCandidate>{
                {"10.0.0.9", 5000}, {"10.0.0.1", 5000}, {"10.0.0.1", 5001}, {"192.0.2.10", 4433}}));

  std::vector<ICECandidate> many;
  for (std::size_t i = 0; i < 70; ++i) many.push_back(host("10.1.0." + std::to_string(i), 6000, i));
  const auto list = dialCandidates(endpoint, many);
  // Of 70 candidates the best 64 stay, and the last of the 65 places goes to the endpoint.
  ASSERT_EQ(list.size(), 65u);
  EXPECT_EQ(list[63], (QUICDirectDialCandidate{"10.1.0.63", 6000}));
  EXPECT_EQ(list.back(), (QUICDirectDialCandidate{"192.0.2.10", 4433}));

  // The endpoint's address among the first 65 is simply kept in place.
  many.push_back({"192.0.2.10", 4433, ICECandidate::CandidateKind::host, 0x7FFFFFFF});
  const auto withOwn = dialCandidates(endpoint, many);
  // The endpoint now leads by priority, so nothing is appended and 64 others follow it, up to
  // 10.1.0.63.
  ASSERT_EQ(withOwn.size(), 65u);
  EXPECT_EQ(withOwn.front(), (QUICDirectDialCandidate{"192.0.2.10", 4433}));
  EXPECT_EQ(withOwn.back(), (QUICDirectDialCandidate{"10.1.0.63", 6000}));

  endpoint.host = "0.0.0.0";
  EXPECT_EQ(dialCandidates(endpoint, std::vector<ICECandidate>(many.begin(), many.begin() + 70)).back(),
            (QUICDirectDialCandidate{"10.1.0.64", 6000}));
}

}  // namespace
}  // namespace qel::transport
