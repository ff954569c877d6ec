// Signalling envelopes: the one canonical byte form and the session gate's
// admission, replay memory and rollback, on clock readings passed in.
#include "transport/p2p/p2p_signaling_envelope.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "transport/p2p/p2p_signaling_session_gate.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {
namespace {

using E = P2PSignalingError;

constexpr std::uint64_t T = 1'700'000'000'000;
const std::string sessionA = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string sessionB = "8d8ac610-566d-4ef0-9c22-186b2a5ed793";

// A valid envelope that tests spoil one field at a time. The payload holds quotes and a slash so
// that the canonical text shows how each is written.
P2PSignalingEnvelope envelope(std::string messageId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427") {
  return {2,        std::move(messageId), sessionA, "quic-native-endpoint", R"({"host":"10.0.0.2/x"})",
          "host-1", "viewer-1",           T};
}

// For envelopes meant to be valid: value() throws when the encoder refuses one.
std::string bytesOf(const P2PSignalingEnvelope& e) { return canonicalEnvelopeJSON(e).value(); }

// Changes the first match only. A missing match is recorded as a failure, so a case cannot pass by
// quietly testing the unaltered text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

std::string messageId(int i) {
  char text[37];
  // Zero padding keeps the last group at twelve digits, so 7 ends in 000000000007 and the text
  // remains a valid UUID. 36 characters and the terminator fill the 37 bytes.
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

// What comes with the bytes from outside the envelope. The defaults suit envelope(), so a case
// names just the field it changes. The sender here is the one the room reports, separate from the
// senderId written in the envelope.
struct Arrival {
  std::optional<std::string_view> sender = "host-1";
  std::optional<std::string_view> role = "streamer";
  std::optional<std::string_view> local = "viewer-1";
  std::uint64_t now = T;
};

class SignalingGateTest : public ::testing::Test {
 protected:
  P2PSignalingSessionGate gate;

  // Binds the peer but no session, so the first envelope admitted picks the session.
  void SetUp() override { gate.bind("host-1", std::nullopt, false); }

  std::expected<P2PSignalingAdmission, E> admit(std::string_view bytes, Arrival a = {}) {
    return gate.admitSignalingEnvelope(bytes, a.sender, a.role, a.local, false, a.now);
  }
};

TEST(P2PSignalingEnvelopeTest, CanonicalTextIsExactAndRoundTrips) {
  const std::string text = bytesOf(envelope());
  // Compared as a whole, since key order, the lack of spaces and the plain slash are all part of
  // the canonical form.
  EXPECT_EQ(text, R"({"schemaVersion":2,"messageId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
                  R"("sessionId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","type":"quic-native-endpoint",)"
                  R"("payload":"{\"host\":\"10.0.0.2/x\"}","senderId":"host-1","targetId":"viewer-1",)"
                  R"("timestamp":1700000000000})");
  EXPECT_EQ(P2PSignalingEnvelope::parseCanonical(text), envelope());

  auto control = envelope();
  control.senderId = std::string("a\x01\x1f", 3);
  EXPECT_NE(bytesOf(control).find(R"("a\u0001\u001f")"), std::string::npos);

  // Each entry spoils one field of a valid envelope, so a failure points at that field's rule.
  // Lambdas without captures convert to the plain function pointer stored here.
  const struct {
    P2PSignalingEnvelope (*make)();
    const char* why;
  } invalid[] = {
      {[] {
         auto e = envelope();
         e.schemaVersion = 1;
         return e;
       },
       "schema 1"},
      {[] {
         auto e = envelope();
         e.type = "Quic";
         return e;
       },
       "type upper case"},
      {[] {
         auto e = envelope();
         e.type = "9x";
         return e;
       },
       "type starts with a digit"},
      {[] {
         auto e = envelope();
         e.type = std::string(65, 'a');
         return e;
       },
       "type of 65 bytes"},
      {[] {
         auto e = envelope();
         e.payload = std::string(12289, 'a');
         return e;
       },
       "payload of 12289 bytes"},
      {[] {
         auto e = envelope();
         e.payload = "\xff";
         return e;
       },
       "payload not UTF-8"},
      {[] {
         auto e = envelope();
         e.senderId = "";
         return e;
       },
       "empty sender"},
      {[] {
         auto e = envelope();
         e.targetId = std::string(256, 'v');
         return e;
       },
       "target of 256 bytes"},
      {[] {
         auto e = envelope();
         // The version is the first digit of the third group; 0 here and 9 below are both refused.
         // The variant is the first digit of the fourth group, where c is refused.
         e.sessionId = "3f2504e0-4f89-01d3-9a0c-0305e82c3301";
         return e;
       },
       "version 0"},
      {[] {
         auto e = envelope();
         e.sessionId = "3f2504e0-4f89-91d3-9a0c-0305e82c3301";
         return e;
       },
       "version 9"},
      {[] {
         auto e = envelope();
         e.messageId = "3f2504e0-4f89-41d3-ca0c-0305e82c3301";
         return e;
       },
       "variant c"},
  };
  for (const auto& c : invalid) EXPECT_EQ(canonicalEnvelopeJSON(c.make()).error(), E::malformed) << c.why;

  auto big = envelope();
  // 3000 bytes become 18000 once escaped, above the 16384 allowed for the whole text. The error is
  // therefore oversize, where a payload too long in itself gives malformed.
  big.payload = std::string(3000, '\x01');  // six bytes each once escaped
  EXPECT_EQ(canonicalEnvelopeJSON(big).error(), E::oversize);
}

TEST_F(SignalingGateTest, CraftedBytesMeetTheirCase) {
  const std::string good = bytesOf(envelope());
  auto upper = envelope("1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
  upper.sessionId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  auto anotherSender = envelope();
  anotherSender.senderId = "host-2";
  auto toSomeoneElse = envelope();
  toSomeoneElse.targetId = "viewer-2";

  // A valid envelope whose canonical text is exactly 16384 bytes.
  auto largest = envelope();
  largest.payload.clear();
  // With an empty payload the text takes 232 bytes, which leaves 16384 - 232 = 16152. A payload of
  // plain letters at its own limit would not fill that, so some bytes must be newlines, each
  // adding one byte more than a letter: their number is the room less the payload limit.
  const std::size_t room = maximumSignalingMessageBytes - bytesOf(largest).size();
  const std::size_t newlines = room - maximumSignalingPayloadBytes;  // two bytes each once escaped
  largest.payload = std::string(newlines, '\n') + std::string(maximumSignalingPayloadBytes - newlines, 'a');
  ASSERT_EQ(bytesOf(largest).size(), maximumSignalingMessageBytes);

  // Entries differ from a good arrival in one respect where they can. The two for host-2 show
  // separate checks: an envelope whose senderId disagrees with the room is senderMismatch, while
  // one that agrees but is not from the bound host-1 is wrongPeer. Moving now and leaving the
  // timestamp alone tests the age limits: 300000 ms old and 30000 ms ahead still pass, one more
  // fails.
  const struct {
    std::string bytes;
    Arrival arrival;
    std::optional<E> error;  // none: admitted
    const char* why;
  } cases[] = {
      {"", {}, E::oversize, "empty"},
      {std::string(16385, ' '), {}, E::oversize, "16385 bytes"},
      {bytesOf(largest), {}, std::nullopt, "16384 bytes"},
      {good, {.sender = std::nullopt}, E::unauthenticated, "no sender"},
      {good, {.sender = ""}, E::unauthenticated, "empty sender"},
      {good, {.local = ""}, E::unboundPeer, "no local identity"},
      {good, {.role = std::nullopt}, E::wrongRole, "no role"},
      {good, {.role = "player"}, E::wrongRole, "a player on the player side"},
      {good, {.role = "StReAmEr"}, std::nullopt, "role in mixed case"},
      {replaced(good, "\"type\":", "\"type\": "), {}, E::malformed, "space after a colon"},
      {replaced(good, ",\"targetId\":\"viewer-1\"", ""), {}, E::malformed, "missing key"},
      {replaced(replaced(good, "{\"schemaVersion\":2,", "{"), "}", ",\"schemaVersion\":2}"),
       {},
       E::malformed,
       "reordered"},
      {replaced(good, "}", ",\"extra\":1}"), {}, E::malformed, "extra key"},
      {replaced(good, "\"schemaVersion\":2", "\"schemaVersion\":2.0"), {}, E::malformed, "2.0"},
      {replaced(good, "\"schemaVersion\":2", "\"schemaVersion\":1"), {}, E::malformed, "version 1"},
      {replaced(good, "/x", "\\/x"), {}, E::malformed, "escaped solidus"},
      {replaced(good, "41d2-883f", "01d2-883f"), {}, E::malformed, "version digit 0"},
      {replaced(good, "41d2-883f", "91d2-883f"), {}, E::malformed, "version digit 9"},
      {replaced(good, "41d2-883f", "41d2-c83f"), {}, E::malformed, "variant digit c"},
      {bytesOf(upper), {}, std::nullopt, "upper-case ids"},
      {good, {.sender = "host-2"}, E::senderMismatch, "senderId names the bound peer, the room another"},
      {bytesOf(anotherSender), {.sender = "host-2"}, E::wrongPeer, "not the bound peer"},
      {bytesOf(toSomeoneElse), {}, E::wrongTarget, "another target"},
      {good, {.now = T + 300'000}, std::nullopt, "exactly 300000 ms old"},
      {good, {.now = T + 300'001}, E::stale, "a millisecond older"},
      {good, {.now = T - 30'000}, std::nullopt, "exactly 30000 ms ahead"},
      {good, {.now = T - 30'001}, E::future, "a millisecond further"},
  };
  for (const auto& c : cases) {
    // Binds afresh for each case. Several cases admit the same message, which would otherwise be
    // refused as a replay of an earlier one.
    SetUp();
    const auto result = admit(c.bytes, c.arrival);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.why << ": " << p2pSignalingErrorName(result.error());
      // A refusal must leave no trace: a remembered key would block a proper resend, and a started
      // session would shut out the real one.
      EXPECT_TRUE(gate.replayKeys().empty()) << c.why;
      EXPECT_FALSE(gate.activeSessionId()) << c.why;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(result) << c.why << ": " << p2pSignalingErrorName(result.error());
    }
  }
}

TEST_F(SignalingGateTest, ClockEdgesNearZeroAndTheEndOfTime) {
  auto early = envelope();
  early.timestamp = 0;
  // The age is exactly 300000 ms, the oldest allowed, at the lowest timestamp there is.
  EXPECT_TRUE(admit(bytesOf(early), {.now = 300'000})) << "nothing is stale while now <= 300000";
  auto late = envelope(messageId(1));
  late.timestamp = std::numeric_limits<std::uint64_t>::max();
  // Only 29999 ms ahead, yet expected to be refused as future: here now + 30000 would be one past
  // the largest 64-bit value.
  EXPECT_EQ(admit(bytesOf(late), {.now = std::numeric_limits<std::uint64_t>::max() - 29'999}).error(), E::future);
}

TEST_F(SignalingGateTest, UnboundGateAdmitsNothing) {
  gate.bind(std::nullopt, std::nullopt, true);
  EXPECT_FALSE(gate.activeSessionId());
  // The envelope and arrival are the ones the bound gate admits, so the missing peer alone
  // accounts for the refusal.
  EXPECT_EQ(admit(bytesOf(envelope())).error(), E::unboundPeer);
}

TEST_F(SignalingGateTest, FirstAdmissionStartsTheSessionAndRollbackForgetsIt) {
  const auto first = admit(bytesOf(envelope()));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->sessionStarted);
  // The key joins sender, session and message with NUL bytes. They are added as characters because
  // a "\0" literal would append nothing.
  EXPECT_EQ(first->replayKey, std::string("host-1") + '\0' + sessionA + '\0' + envelope().messageId);
  EXPECT_EQ(admit(bytesOf(envelope())).error(), E::replay);

  auto other = envelope(messageId(7));
  other.sessionId = sessionB;
  // A new message id rules out a replay; what is refused is the second session while the first is
  // active.
  EXPECT_EQ(admit(bytesOf(other)).error(), E::wrongSession);

  // This admission started the session and nothing has been admitted since, so both its key and
  // the session go. That lets sessionB, refused a moment ago, start below.
  gate.rollback(*first);
  EXPECT_FALSE(gate.activeSessionId());
  EXPECT_TRUE(gate.replaySet().empty());
  const auto started = admit(bytesOf(other));
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->sessionStarted);

  // A session that outlived other admissions stays when one is rolled back.
  const auto second = admit(bytesOf(envelope(messageId(8))));
  EXPECT_EQ(second.error(), E::wrongSession);
  auto same = other;
  same.messageId = messageId(9);
  const auto third = admit(bytesOf(same));
  ASSERT_TRUE(third);
  // Takes back the admission that started sessionB, but third has been admitted since, so the
  // session stays and third's key is the one left.
  gate.rollback(*started);
  EXPECT_TRUE(gate.activeSessionId());
  EXPECT_EQ(gate.replayKeys().size(), 1u);
}

TEST_F(SignalingGateTest, SessionStartedInUpperCaseIsForgottenOnRollback) {
  auto upper = envelope();
  upper.sessionId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  const auto admitted = admit(bytesOf(upper));
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(admitted->sessionStarted);
  // Rollback has to recognise the session whatever the letter case; a comparison of differing
  // spellings would leave it active.
  gate.rollback(*admitted);
  EXPECT_FALSE(gate.activeSessionId());
}

TEST_F(SignalingGateTest, RemembersTheLast1024AndRollbackOfAnEvictedKeyChangesNothing) {
  // The session is fixed at binding, so no admission below reports having started it.
  gate.bind("host-1", *platform::Uuid::parse(sessionA), false);
  std::optional<P2PSignalingAdmission> first;
  // One more than the gate remembers: admitting number 1024 pushes out number 0 and leaves 1 to
  // 1024.
  for (int i = 0; i < 1025; ++i) {
    auto admitted = admit(bytesOf(envelope(messageId(i))));
    ASSERT_TRUE(admitted) << i;
    EXPECT_FALSE(admitted->sessionStarted);
    if (i == 0) first = *admitted;
  }
  // The list and the set must shrink together; a key left in just one of them would break either
  // the eviction order or the replay check.
  EXPECT_EQ(gate.replayKeys().size(), 1024u);
  EXPECT_EQ(gate.replaySet().size(), 1024u);
  // Key 0 is already gone, so there is nothing to take back, and no other key may be removed in
  // its place.
  gate.rollback(*first);
  EXPECT_EQ(gate.replayKeys().size(), 1024u);
  // Number 0 is admitted as new and pushes out the oldest key, number 1. Number 1024 is still
  // held, so it remains a replay.
  EXPECT_TRUE(admit(bytesOf(envelope(messageId(0))))) << "the first key was forgotten";
  EXPECT_EQ(admit(bytesOf(envelope(messageId(1024)))).error(), E::replay);
}

TEST_F(SignalingGateTest, OneIdentityInTwoNormalFormsIsOnePeerAndOneReplay) {
  const std::string nfc = "ren\xC3\xA9";   // "rené", é precomposed
  // Six bytes where the precomposed form has five, so a bytewise comparison would see two
  // different peers.
  const std::string nfd = "rene\xCC\x81";  // e and a combining acute
  gate.bind(nfc, std::nullopt, false);
  auto composed = envelope();
  composed.senderId = nfc;
  auto decomposed = envelope();
  decomposed.senderId = nfd;
  ASSERT_TRUE(admit(bytesOf(composed), {.sender = nfd}));
  // Same message id under the other spelling: the replay key must be built from the normalised
  // sender, or this would be admitted again.
  EXPECT_EQ(admit(bytesOf(decomposed), {.sender = nfd}).error(), E::replay);
  // Dropping the accent makes a different name. The message has already been admitted, so the
  // result also shows that the sender is checked before replay.
  EXPECT_EQ(admit(bytesOf(decomposed), {.sender = "rene"}).error(), E::senderMismatch);
}

TEST_F(SignalingGateTest, NothingOfACredentialReachesTheLog) {
  const std::string secret = "c2WmlkH6WEFceWCsiWpgzR0tnXM8LW2xjO6gFWVsQUj";
  auto carrying = envelope();
  carrying.payload = R"({"clientAuth":{"secret":")" + secret + R"("}})";
  // Both captures are in place before the first admission, so lines from the refused and the
  // admitted envelope are both seen.
  const test_support::LogCapture hybrid(transportLogger(TransportLoggerOwner::hybridP2PTransport));
  const test_support::LogCapture direct(transportLogger(TransportLoggerOwner::quicDirectTransport));
  const auto rejected = admit(bytesOf(carrying), {.sender = "host-2"});
  ASSERT_FALSE(rejected);
  ASSERT_TRUE(admit(bytesOf(carrying)));
  EXPECT_EQ(p2pSignalingErrorName(rejected.error()), "senderMismatch");
  for (const auto* capture : {&hybrid, &direct}) {
    for (const auto& line : capture->messages()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qel::transport
