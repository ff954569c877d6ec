// The direct session's credential: its secret text, well-formedness and the
// JSON forms of the credential and the endpoint.
#include "transport/direct/quic_direct_client_auth.hpp"

#include <string>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

// Checks the text codecs of the direct session's credential and endpoint by round trips and by
// tables of inputs that must be refused. countingSecret feeds sampleCredential, and both return
// the same value on every call, so a decoded copy can be compared with a fresh one. A decoder
// answers a refused input with an empty result, not with a partly filled one. Judging the values
// of a credential is a separate step, isWellFormed.
ClientAuthSecret countingSecret() {
  ClientAuthSecret secret{};
  // The cast keeps the low eight bits: i = 0 gives 250, i = 1 gives 287 - 256 = 31, i = 31 gives
  // 117. Since 37 is odd, all 32 bytes differ, so a swapped or dropped byte shows up.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(i * 37 + 250);
  return secret;
}

QUICDirectClientAuth sampleCredential() {
  return {1, *platform::Uuid::parse("6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e"), encodeClientAuthSecret(countingSecret()),
          1'700'000'300'000};
}

TEST(QUICDirectClientAuthTest, SecretTextReadsOnlyInItsCanonicalSpelling) {
  const std::string good = encodeClientAuthSecret(countingSecret());
  ASSERT_EQ(good.size(), 43u);
  EXPECT_EQ(decodeClientAuthSecret(good), countingSecret());

  // The last letter carries four bits of the 32nd byte and two unused
  // ones, which are zero in the canonical text: the next letter sets one.
  std::string strayBits = good;
  // Here the last byte is 117, whose low four bits 0101 and two zero bits make 20, the letter U.
  // The next letter, V, is 21 and would decode to the same 32 bytes if the spare bits were
  // ignored.
  strayBits.back() = char(good.back() + 1);
  // The rows with a swapped letter stay 43 characters long, so a length check alone would let them
  // through.
  const struct {
    std::string text;
    const char* why;
  } refused[] = {
      {good + "A", "44 characters"},         {good.substr(0, 42), "42 characters"},
      {"+" + good.substr(1), "a plus"},      {"/" + good.substr(1), "a slash"},
      {good.substr(0, 42) + "=", "padding"}, {strayBits, "low bits set past the 32 bytes"},
  };
  for (const auto& c : refused) EXPECT_FALSE(decodeClientAuthSecret(c.text).has_value()) << c.why;
}

TEST(QUICDirectClientAuthTest, WellFormedNeedsVersionOneAReadableSecretAndAnExpiry) {
  EXPECT_TRUE(sampleCredential().isWellFormed());
  auto noExpiry = sampleCredential();
  noExpiry.expiresAtMs = 0;
  auto version2 = sampleCredential();
  version2.version = 2;
  auto badSecret = sampleCredential();
  // One letter more than the 43 that hold 32 bytes.
  badSecret.secret = std::string(44, 'A');
  // Each copy spoils one field of a credential that passes, so every refusal has a single cause.
  for (const auto& c : {noExpiry, version2, badSecret}) EXPECT_FALSE(c.isWellFormed());
}

TEST(QUICDirectClientAuthTest, CredentialJSONRoundTripsAndFailsWhole) {
  const auto text = encodeQUICDirectClientAuthJSON(sampleCredential());
  ASSERT_TRUE(text);
  EXPECT_EQ(decodeQUICDirectClientAuthJSON(*text), sampleCredential());
  // Decoding does not judge the values: a stale or odd credential decodes.
  EXPECT_TRUE(decodeQUICDirectClientAuthJSON(
      R"({"version":7,"connectionId":"6F1C2A9E-0B7D-4C55-9A3E-1D2F3B4C5D6E","secret":"x","expiresAtMs":0})"));
  // Version 7 decodes above while 256, one past what eight bits hold, does not: presence, type and
  // range are checked here, meaning is not.
  for (const char* bad : {
           R"({"connectionId":"6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e","secret":"x","expiresAtMs":1})",
           R"({"version":256,"connectionId":"6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e","secret":"x","expiresAtMs":1})",
           R"({"version":1,"connectionId":"6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e","secret":"x","expiresAtMs":-1})",
           R"({"version":1,"connectionId":"6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e","secret":"x","expiresAtMs":2.5})",
           R"({"version":1,"connectionId":"not-a-uuid","secret":"x","expiresAtMs":1})",
           R"({"version":1,"connectionId":"6f1c2a9e-0b7d-4c55-9a3e-1d2f3b4c5d6e","secret":5,"expiresAtMs":1})",
       }) {
    EXPECT_FALSE(decodeQUICDirectClientAuthJSON(bad).has_value()) << bad;
  }
}

TEST(QUICDirectEndpointTest, OptionalKeysReadAsThePartSaysAndCredentialIsWrittenOnlyWhenPresent) {
  const auto bare =
      decodeQUICDirectEndpointJSON(R"({"host":"10.0.0.2","port":4433,"tlsFingerprint":"ab","localPort":4433})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->protocolHint, "unknown");
  EXPECT_TRUE(bare->capabilities.empty());
  EXPECT_FALSE(bare->clientAuth);

  const auto written = encodeQUICDirectEndpointJSON(*bare);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("clientAuth"), std::string::npos);
  EXPECT_NE(written->find(R"("protocol":"unknown")"), std::string::npos);
  EXPECT_NE(written->find(R"("capabilities":[])"), std::string::npos);

  QUICDirectEndpoint full{
      "192.0.2.7", 50000, "AA:BB", 50000, std::string(nativeProtocolHint), advertisedDirectCapabilities(),
      sampleCredential()};
  EXPECT_EQ(advertisedDirectCapabilities(),
            (std::vector<std::string>{"client-auth-v1", "single-bidi-carrier-v1", "media-credit-stream-v1"}));
  // The keys that were absent above are all set here, so one lost in writing or reading breaks the
  // equality.
  EXPECT_EQ(decodeQUICDirectEndpointJSON(*encodeQUICDirectEndpointJSON(full)), full);

  // Port 70000 is past 65535. The last two rows show that an optional key may be absent but not
  // malformed: an empty clientAuth fails the whole endpoint instead of being dropped.
  for (const char* bad : {R"({"port":1,"tlsFingerprint":"ab","localPort":1})",
                          R"({"host":"h","port":70000,"tlsFingerprint":"ab","localPort":1})",
                          R"({"host":"h","port":1,"tlsFingerprint":"ab"})",
                          R"({"host":"h","port":1,"tlsFingerprint":"ab","localPort":1,"protocol":3})",
                          R"({"host":"h","port":1,"tlsFingerprint":"ab","localPort":1,"clientAuth":{}})"}) {
    EXPECT_FALSE(decodeQUICDirectEndpointJSON(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qel::transport
