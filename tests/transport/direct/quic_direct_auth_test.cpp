// The client-auth-v1 wire, the host's admission policy on manual clock
// readings, and the player's acknowledgement gate.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/direct/quic_direct_auth_wire.hpp"
#include "transport/direct/quic_direct_client_auth_gate.hpp"
#include "transport/direct/quic_direct_server_auth_policy.hpp"

namespace qel::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using E = QUICDirectAuthError;
namespace wire = QUICDirectAuthWire;

// Wall clock in milliseconds and uptime in nanoseconds. The two have unrelated origins, so a test
// can move one without the other.
constexpr std::uint64_t nowMs = 1'700'000'000'000;
constexpr std::uint64_t nowNs = 5'000'000'000;

// Consecutive bytes from the seed, wrapping past 255. Different seeds give different first bytes
// and so different identifiers.
platform::Uuid uuid(std::uint8_t seed) {
  platform::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = std::uint8_t(seed + i);
  return id;
}

// The same lifetime gives the same credential on every call, so tests can build it again for
// comparison instead of sharing one. The default of 300'000 ms equals the 300 s cap tested further
// down.
QUICDirectClientAuth credential(std::uint64_t lifetimeMs = 300'000) {
  ClientAuthSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = std::uint8_t(0xA0 ^ i);
  return {1, uuid(0x10), encodeClientAuthSecret(secret), nowMs + lifetimeMs};
}

Bytes preface(const QUICDirectClientAuth& auth = credential()) { return *wire::encodeClientAuthPreface(auth); }

TEST(QUICDirectAuthWireTest, PrefaceRoundTripsAndIsCheckedInOrder) {
  const Bytes good = preface();
  // One byte of marker, one of version, 16 of identifier and 32 of secret make 50, which is why
  // the secret is compared from offset 18.
  ASSERT_EQ(good.size(), 50u);
  EXPECT_EQ(good[0], 0xFC);
  EXPECT_EQ(good[1], 0x01);
  EXPECT_EQ(good[2], 0x10);  // the identifier's first text byte
  const auto decoded = wire::decodeClientAuthPreface(good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->connectionId, credential().connectionId);
  EXPECT_EQ(decoded->secret, Bytes(good.begin() + 18, good.end()));

  Bytes short49(good.begin(), good.end() - 1);
  Bytes long51 = good;
  long51.push_back(0);
  Bytes marker = good;
  marker[0] = 0xFD;
  Bytes version = good;
  version[1] = 0x02;
  // With both bytes wrong the marker error must win, which fixes the order of the checks: data of
  // another kind is not reported as an unsupported version.
  Bytes markerAndVersion = marker;
  markerAndVersion[1] = 0x02;
  const struct {
    Bytes data;
    E error;
  } cases[] = {{short49, E::invalidLength},
               {long51, E::invalidLength},
               {marker, E::invalidMarker},
               {version, E::unsupportedVersion},
               {markerAndVersion, E::invalidMarker}};
  for (const auto& c : cases) EXPECT_EQ(wire::decodeClientAuthPreface(c.data).error(), c.error);

  auto badVersion = credential();
  badVersion.version = 2;
  // '!' is not a character of the secret's text encoding, so the encoder refuses the credential
  // instead of sending a damaged secret.
  auto badSecret = credential();
  badSecret.secret.back() = '!';
  auto expired = credential();
  expired.expiresAtMs = 0;  // the expiry is not the encoder's business
  EXPECT_EQ(wire::encodeClientAuthPreface(badVersion).error(), E::invalidCredential);
  EXPECT_EQ(wire::encodeClientAuthPreface(badSecret).error(), E::invalidCredential);
  EXPECT_TRUE(wire::encodeClientAuthPreface(expired));
}

TEST(QUICDirectAuthWireTest, AcknowledgementVerifiesLengthMarkerVersionAndIdentifier) {
  const Bytes good = wire::encodeClientAuthAcknowledgement(uuid(1));
  // Marker, version and the 16 identifier bytes; an acknowledgement carries no secret.
  ASSERT_EQ(good.size(), 18u);
  EXPECT_TRUE(wire::verifyClientAuthAcknowledgement(good, uuid(1)));
  Bytes marker = good;
  // 0xFC is the marker of the preface, so a preface cannot pass for an acknowledgement.
  marker[0] = 0xFC;
  Bytes version = good;
  version[1] = 0;
  const struct {
    Bytes data;
    platform::Uuid expected;
    E error;
  } cases[] = {{Bytes(good.begin(), good.end() - 1), uuid(1), E::invalidLength},
               {marker, uuid(1), E::invalidMarker},
               {version, uuid(1), E::unsupportedVersion},
               {good, uuid(2), E::connectionMismatch}};
  for (const auto& c : cases) EXPECT_EQ(wire::verifyClientAuthAcknowledgement(c.data, c.expected).error(), c.error);
}

// The running time of such a comparison should not tell how many leading bytes matched. These
// cases check the results, not the timing.
TEST(QUICDirectAuthWireTest, ConstantTimeEqualsComparesLengthsToo) {
  const Bytes abc{1, 2, 3};
  EXPECT_TRUE(wire::constantTimeEquals(Bytes{}, Bytes{}));
  EXPECT_TRUE(wire::constantTimeEquals(abc, abc));
  EXPECT_FALSE(wire::constantTimeEquals(abc, Bytes{1, 2}));
  EXPECT_FALSE(wire::constantTimeEquals(Bytes{1, 2, 0}, Bytes{1, 2}));  // a zero pad is no match
  EXPECT_FALSE(wire::constantTimeEquals(abc, Bytes{1, 2, 4}));
  EXPECT_EQ(quicDirectAuthErrorName(E::groupNotAuthenticated), "groupNotAuthenticated");
}

class ServerAuthPolicyTest : public ::testing::Test {
 protected:
  // The policy is installed at the two clock readings above, and GoogleTest builds a new fixture
  // for each test, so nothing used up in one test carries over.
  QUICDirectServerAuthPolicy policy = QUICDirectServerAuthPolicy::make(credential(), nowMs, nowNs);

  // Takes a group through the two steps that must come before verification. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void admitWithStream(const platform::Uuid& group) {
    ASSERT_TRUE(policy.admitGroup(group));
    ASSERT_TRUE(policy.reserveAuthenticationStream(group));
  }
};

TEST_F(ServerAuthPolicyTest, AdmitsSixtyFivePendingGroupsWithFourStreamsEach) {
  // Fills the table of pending groups to its limit of 65, so the next new group is refused.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(policy.admitGroup(uuid(std::uint8_t(i)))) << i;
  EXPECT_EQ(policy.admitGroup(uuid(200)).error(), E::groupLimitReached);
  // Admitting a known group again succeeds even with the table full and takes no second place.
  EXPECT_TRUE(policy.admitGroup(uuid(3)));  // already pending
  EXPECT_EQ(policy.pendingGroups.size(), 65u);

  // The limit of four streams counts per group. Group 200 was refused above, so for it the answer
  // is that the group is unknown, not that a limit was reached.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(policy.reserveAuthenticationStream(uuid(3)));
  EXPECT_EQ(policy.reserveAuthenticationStream(uuid(3)).error(), E::primaryStreamLimitReached);
  EXPECT_EQ(policy.reserveAuthenticationStream(uuid(200)).error(), E::unknownGroup);
}

TEST_F(ServerAuthPolicyTest, WrongProofsLeaveTheCredentialAndTheFirstRightOneBurnsIt) {
  ASSERT_TRUE(policy.admitGroup(uuid(1)));
  // Admission alone is not enough: until a stream is reserved, even the right proof is turned
  // away, and the credential is not used up.
  EXPECT_EQ(policy.verifyClientAuthPreface(preface(), uuid(1), nowMs, nowNs).error(), E::unknownGroup)
      << "no reserved stream";
  ASSERT_TRUE(policy.reserveAuthenticationStream(uuid(1)));
  admitWithStream(uuid(2));

  Bytes wrongSecret = preface();
  // Flips one bit, so the length and the identifier stay right and only the secret differs.
  wrongSecret.back() ^= 1;
  auto otherCredential = credential();
  otherCredential.connectionId = uuid(0x77);
  EXPECT_EQ(policy.verifyClientAuthPreface(wrongSecret, uuid(1), nowMs, nowNs).error(), E::secretMismatch);
  EXPECT_EQ(policy.verifyClientAuthPreface(preface(otherCredential), uuid(1), nowMs, nowNs).error(),
            E::connectionMismatch);
  // 49 zero bytes have a wrong marker too, so the reported error shows that the length is checked
  // first.
  EXPECT_EQ(policy.verifyClientAuthPreface(Bytes(49), uuid(1), nowMs, nowNs).error(), E::invalidLength);
  EXPECT_FALSE(policy.credentialConsumed);

  // The one stream reserved for this group has carried three failed attempts and still serves for
  // the right one. Success returns the connection's identifier and makes this group the owner.
  EXPECT_EQ(policy.verifyClientAuthPreface(preface(), uuid(1), nowMs, nowNs), credential().connectionId);
  EXPECT_TRUE(policy.isCredentialOwner(uuid(1)));
  // Once consumed, the credential is refused to its owner as well as to the other pending group,
  // so a preface cannot be replayed.
  EXPECT_EQ(policy.verifyClientAuthPreface(preface(), uuid(1), nowMs, nowNs).error(), E::credentialConsumed);
  EXPECT_EQ(policy.verifyClientAuthPreface(preface(), uuid(2), nowMs, nowNs).error(), E::credentialConsumed);
  // With an owner in place no new group is admitted, and the error differs from the one for a full
  // table.
  EXPECT_EQ(policy.admitGroup(uuid(9)).error(), E::groupNotAuthenticated);

  EXPECT_EQ(policy.promoteGroup(uuid(2)).error(), E::groupNotAuthenticated);
  // Proving the secret and being authenticated are two steps: the owner counts as authenticated
  // only after promoteGroup, and a group that is not the owner cannot be promoted.
  EXPECT_FALSE(policy.isAuthenticatedGroup(uuid(1)));
  EXPECT_TRUE(policy.promoteGroup(uuid(1)));
  EXPECT_TRUE(policy.isAuthenticatedGroup(uuid(1)));
  EXPECT_FALSE(policy.isAuthenticatedGroup(uuid(2)));
}

TEST(ServerAuthPolicyExpiryTest, ExpiresOnEitherClockAndTheWallClockCannotLengthenLife) {
  constexpr std::uint64_t second = 1'000'000'000;
  // The expiry itself already counts as expired: 299'999 ms passes and 300'000 ms does not. The
  // uptime limit is the lifetime at installation, at most 300 s, so a wall clock set back an hour
  // gains nothing at 301 s. With a lifetime of one hour, 400 s of wall time would still pass, but
  // 301 s of uptime do not. A credential with no lifetime left stays expired even if the wall
  // clock then reads 1 ms earlier.
  const struct {
    std::uint64_t lifetimeMs;  // the credential's, at installation
    std::uint64_t laterMs;     // wall clock at verification
    std::uint64_t laterNs;     // uptime at verification
    bool expired;
    const char* why;
  } cases[] = {
      {300'000, nowMs + 299'999, nowNs + 299 * second, false, "inside both"},
      {300'000, nowMs + 300'000, nowNs + 10 * second, true, "wall clock at the expiry"},
      {300'000, nowMs + 10'000, nowNs + 300 * second, true, "uptime at the expiry"},
      {300'000, nowMs - 3'600'000, nowNs + 301 * second, true, "wall clock moved back an hour"},
      {3'600'000, nowMs + 400'000, nowNs + 301 * second, true, "a long expiry is capped at 300 s"},
      {0, nowMs - 1, nowNs, true, "expired at installation"},
  };
  for (const auto& c : cases) {
    // Installs and presents the same credential, so identifier and secret match and time alone
    // decides the result.
    auto policy = QUICDirectServerAuthPolicy::make(credential(c.lifetimeMs), nowMs, nowNs);
    ASSERT_TRUE(policy.admitGroup(uuid(1)));
    ASSERT_TRUE(policy.reserveAuthenticationStream(uuid(1)));
    const auto result =
        policy.verifyClientAuthPreface(preface(credential(c.lifetimeMs)), uuid(1), c.laterMs, c.laterNs);
    if (c.expired) {
      EXPECT_EQ(result.error(), E::expired) << c.why;
    } else {
      EXPECT_TRUE(result) << c.why;
    }
  }
  // Five nanoseconds below the largest value, adding 300 s would wrap to a small number and the
  // credential would seem long expired. The sum stops at the largest value instead.
  const auto saturated =
      QUICDirectServerAuthPolicy::make(credential(), nowMs, std::numeric_limits<std::uint64_t>::max() - 5);
  EXPECT_EQ(saturated.monotonicExpiryNs, std::numeric_limits<std::uint64_t>::max());
}

TEST(QUICDirectClientAuthGateTest, AcceptsTheAcknowledgementOnceAndStaysAuthenticated) {
  using State = QUICDirectClientAcknowledgementPolicy::State;
  const Bytes ack = wire::encodeClientAuthAcknowledgement(uuid(4));

  QUICDirectClientAuthGate gate(uuid(4));
  // An early acknowledgement is refused but does no harm: the state stays as it was and the
  // preface can still be sent.
  EXPECT_FALSE(gate.acceptAcknowledgement(ack)) << "before the preface went out";
  EXPECT_EQ(gate.state(), State::readyToSendPreface);
  EXPECT_TRUE(gate.beginWaitingForAcknowledgement());
  EXPECT_FALSE(gate.beginWaitingForAcknowledgement()) << "the preface is sent once";
  EXPECT_TRUE(gate.acceptAcknowledgement(ack));
  // A repeated acknowledgement returns false without undoing the success, and neither does a late
  // fail(): the authenticated state is final.
  EXPECT_FALSE(gate.acceptAcknowledgement(ack));
  gate.fail();
  EXPECT_EQ(gate.state(), State::authenticated);

  QUICDirectClientAuthGate other(uuid(4));
  ASSERT_TRUE(other.beginWaitingForAcknowledgement());
  // While waiting, an acknowledgement for another connection ends the attempt for good, so the
  // right one arriving afterwards is refused too.
  EXPECT_FALSE(other.acceptAcknowledgement(wire::encodeClientAuthAcknowledgement(uuid(5))));
  EXPECT_EQ(other.state(), State::failed);
  EXPECT_FALSE(other.acceptAcknowledgement(ack));
}

}  // namespace
}  // namespace qel::transport
