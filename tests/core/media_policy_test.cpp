/*
 * Pins down the limits a room places on its video: which bitrate ceiling applies to which path,
 * how a policy is read from and written to JSON, and how a height cap shrinks a picture. The
 * standard policy for each session type is the reference point, and matchesStandard() and
 * isStandard() compare a received policy with it. applying() then derives a policy that also
 * records the path in use. Most tests are tables whose rows are independent, so a new rule usually
 * means a new row.
 */
#include "core/media_policy.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qel::core {
namespace {

using platform::Json;
using Kind = platform::JsonError::Kind;
using Transport = MediaPolicy::Transport;

// A parse failure is recorded without ending the test, and the caller goes on with a default Json,
// so the failed result is not dereferenced.
Json parse(std::string_view text) {
  auto json = platform::parseJson(text);
  EXPECT_TRUE(json) << text;
  return json ? *json : Json();
}

// Use this for text that must be accepted. Like parse(), it records a failure and carries on, here
// with a default policy, so later expectations may fail as a consequence of the first one.
MediaPolicy read(std::string_view text) {
  auto policy = MediaPolicy::fromJson(parse(text));
  EXPECT_TRUE(policy) << text << ": " << (policy ? "" : policy.error().description());
  return policy ? *policy : MediaPolicy{};
}

TEST(MediaPolicy, BitrateCeilingTable) {
  struct Case {
    std::int32_t room;
    std::int32_t transport;
    std::uint32_t ceiling;
  };
  // Room 1 gets 25 Mbit/s whatever the transport number. Room 2 gets 400 Mbit/s for transport 1
  // alone, and the other transport numbers, even the unknown 99, fall back to the lower 100
  // Mbit/s. An unknown room yields 0 rather than some default ceiling.
  const std::vector<Case> cases{
      {1, 1, 25'000'000},  {1, 2, 25'000'000},  {1, 0, 25'000'000},  {1, -5, 25'000'000},
      {2, 1, 400'000'000}, {2, 2, 100'000'000}, {2, 0, 100'000'000}, {2, 99, 100'000'000},
      {0, 1, 0},           {3, 2, 0},           {-1, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(media_policy_bitrate_ceiling(c.room, c.transport), c.ceiling) << c.room << "/" << c.transport;
  }
}

TEST(MediaPolicy, StandardPoliciesAsJson) {
  // Comparing the dumped text is stricter than comparing values, since it also catches a number
  // written in another form.
  EXPECT_EQ(platform::dumpJson(MediaPolicy::standard(SessionType::colour).toJson()),
            platform::dumpJson(parse(R"({"version":1,"roomType":"colour","maxBitDepth":10,
                "allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
                "bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000}})")));
  const Json editorial = MediaPolicy::standard(SessionType::editorial).toJson();
  EXPECT_EQ(editorial, parse(R"({"version":1,"roomType":"editorial","maxBitDepth":10,
                "allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
                "bitrateCeilings":{"quicRelay":25000000}})"));
  // A ceiling that does not exist has to be left out of the object altogether, not written as
  // null.
  EXPECT_FALSE(editorial["bitrateCeilings"].contains("quicP2P"));
}

TEST(MediaPolicy, JsonRoundTripKeepsEveryField) {
  // The values are picked so that a lost field shows. The chroma list is neither full nor in the
  // standard order, and relayFanoutActive is false rather than unset, so a writer that skipped
  // false values would fail the comparison.
  const MediaPolicy policy{
      .version = 1,
      .roomType = SessionType::colour,
      .maxBitDepth = 10,
      .allowedChromaSubsampling = {ChromaSubsampling::yuv444, ChromaSubsampling::yuv420},
      .bitrateCeilings = {.quicP2P = 200'000'000, .quicRelay = 50'000'000},
      .activeTransport = Transport::quicP2P,
      .relayFanoutActive = false,
      .effectiveMaxBitrate = 200'000'000,
      .maxHeight = 1080,
  };
  auto back = MediaPolicy::fromJson(policy.toJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, policy);
  EXPECT_EQ(policy.toJson()["activeTransport"], Json("quic-p2p"));
}

TEST(MediaPolicy, JsonReadingOfOptionalAndRequiredMembers) {
  // Three kinds of leniency in one text: quicP2P is absent, maxHeight is an explicit null that
  // reads the same as absence, and the unknown member "extra" is ignored.
  const MediaPolicy noP2P = read(R"({"version":1,"roomType":"editorial","maxBitDepth":10,
      "allowedChromaSubsampling":["4:2:0"],"bitrateCeilings":{"quicRelay":5},"maxHeight":null,"extra":1})");
  EXPECT_EQ(noP2P.bitrateCeilings.quicP2P, std::nullopt);
  EXPECT_EQ(noP2P.maxHeight, std::nullopt);

  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view path;
  };
  // Each row expects one error kind and the path to the member at fault, with dots for nesting and
  // an index for list elements. A value of the wrong JSON type is typeMismatch, while a string of
  // the right type but with unknown text is dataCorrupted. Of the two ceilings quicRelay is
  // required, so giving quicP2P alone still fails.
  const std::vector<Case> failures{
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicP2P":1}})",
       Kind::keyNotFound, "bitrateCeilings.quicRelay"},
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicRelay":1},"activeTransport":"quicP2P"})",
       Kind::dataCorrupted, "activeTransport"},
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicRelay":1},"activeTransport":"QUIC-P2P"})",
       Kind::dataCorrupted, "activeTransport"},
      {R"({"version":1,"roomType":"color","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicRelay":1}})",
       Kind::dataCorrupted, "roomType"},
      {R"({"version":"1","roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicRelay":1}})",
       Kind::typeMismatch, "version"},
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:1:1"],
          "bitrateCeilings":{"quicRelay":1}})",
       Kind::dataCorrupted, "allowedChromaSubsampling[1]"},
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":[],
          "bitrateCeilings":{"quicRelay":1},"relayFanoutActive":1})",
       Kind::typeMismatch, "relayFanoutActive"},
      {R"({"version":1,"roomType":"colour","allowedChromaSubsampling":[],"bitrateCeilings":{"quicRelay":1}})",
       Kind::keyNotFound, "maxBitDepth"},
  };
  for (const Case& c : failures) {
    auto policy = MediaPolicy::fromJson(parse(c.text));
    // The assertion ends the test at the first text that is wrongly accepted, because error() may
    // not be read from a result that holds a value.
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error().kind, c.kind) << c.text;
    EXPECT_EQ(policy.error().path, c.path) << c.text;
  }
}

TEST(MediaPolicy, TransportRawValuesAreExact) {
  EXPECT_EQ(platform::fromWire<Transport>("quic-p2p"), Transport::quicP2P);
  EXPECT_EQ(platform::fromWire<Transport>("quic-relay"), Transport::quicRelay);
  // The ceiling's JSON key is spelled quicRelay, but that spelling is not a transport value.
  EXPECT_EQ(platform::fromWire<Transport>("quicRelay"), std::nullopt);
  EXPECT_EQ(platform::fromWire<Transport>("Quic-Relay"), std::nullopt);
}

// A colour policy as the service would send it.
std::string colourPolicy(std::string_view ceilings, std::string_view tail = "") {
  // The ceilings argument must be a whole JSON object, and the tail must bring its own leading
  // comma, as in ,"maxHeight":1080, because the closing brace is added straight after it.
  return std::string(R"({"version":1,"roomType":"colour","maxBitDepth":10,)") +
         R"("allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],"bitrateCeilings":)" + std::string(ceilings) +
         std::string(tail) + "}";
}

TEST(MediaPolicy, MatchesStandardAcceptsOnlyTheStandardOrATightenedStandardWithAHeightCap) {
  const std::string full = R"({"quicP2P":400000000,"quicRelay":100000000})";
  const std::string lower = R"({"quicP2P":200000000,"quicRelay":50000000})";
  struct Case {
    std::string text;
    // Whether the policy is acceptable: the standard itself, or a tightened form of it.
    bool matches;
    // Whether the policy is the untightened standard. This is the narrower test, so a row with
    // true here also has true for matches.
    bool standard;
  };
  // Ceilings may be lowered only together with a positive maxHeight: 200/50 Mbit/s passes with a
  // cap of 1080 but fails with no cap or a cap of 0. A cap never excuses a ceiling that is zero or
  // above the standard, even by 1 bit/s. The set of ceilings must also agree, so colour needs
  // quicP2P and editorial must not have it. Version, bit depth and the chroma list have to equal
  // the standard, and the list's order counts.
  const std::vector<Case> cases{
      {colourPolicy(full), true, true},
      {colourPolicy(full, R"(,"maxHeight":1080)"), true, false},
      {colourPolicy(lower, R"(,"maxHeight":1080)"), true, false},
      {colourPolicy(lower), false, false},
      {colourPolicy(R"({"quicP2P":400000000,"quicRelay":100000001})", R"(,"maxHeight":1080)"), false, false},
      {colourPolicy(lower, R"(,"maxHeight":0)"), false, false},
      {colourPolicy(R"({"quicP2P":0,"quicRelay":50000000})", R"(,"maxHeight":720)"), false, false},
      {colourPolicy(R"({"quicP2P":400000001,"quicRelay":50000000})", R"(,"maxHeight":720)"), false, false},
      {colourPolicy(R"({"quicRelay":100000000})"), false, false},
      {colourPolicy(R"({"quicRelay":100000000})", R"(,"maxHeight":720)"), false, false},
      // The sender's state never counts against the room's limits.
      {colourPolicy(full, R"(,"activeTransport":"quic-p2p","relayFanoutActive":true,"effectiveMaxBitrate":1)"), true,
       true},
      {R"({"version":1,"roomType":"editorial","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicRelay":25000000}})",
       true, true},
      {R"({"version":1,"roomType":"editorial","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicRelay":10000000},"maxHeight":720})",
       true, false},
      {R"({"version":1,"roomType":"editorial","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicP2P":25000000,"quicRelay":25000000}})",
       false, false},
      {R"({"version":1,"roomType":"editorial","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicP2P":1,"quicRelay":10000000},"maxHeight":720})",
       false, false},
      {R"({"version":1,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":["4:4:4","4:2:2","4:2:0"],
          "bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000}})",
       false, false},
      {R"({"version":2,"roomType":"colour","maxBitDepth":10,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000}})",
       false, false},
      {R"({"version":1,"roomType":"colour","maxBitDepth":12,"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],
          "bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000},"maxHeight":1080})",
       false, false},
  };
  for (const Case& c : cases) {
    const MediaPolicy policy = read(c.text);
    EXPECT_EQ(policy.matchesStandard(), c.matches) << c.text;
    EXPECT_EQ(policy.isStandard(), c.standard) << c.text;
  }
}

TEST(MediaPolicy, BitrateCeilingForAPath) {
  const MediaPolicy colour = MediaPolicy::standard(SessionType::colour);
  const MediaPolicy editorial = MediaPolicy::standard(SessionType::editorial);
  EXPECT_EQ(colour.bitrateCeiling(Transport::quicP2P, false), 400'000'000);
  // Relay fanout overrides a direct transport, so the relay ceiling applies although the transport
  // is still quicP2P.
  EXPECT_EQ(colour.bitrateCeiling(Transport::quicP2P, true), 100'000'000);
  EXPECT_EQ(colour.bitrateCeiling(Transport::quicRelay, false), 100'000'000);
  EXPECT_EQ(colour.bitrateCeiling(std::nullopt, false), 100'000'000);
  // Editorial has no quicP2P ceiling, so the direct path takes the relay figure instead of going
  // unlimited.
  EXPECT_EQ(editorial.bitrateCeiling(Transport::quicP2P, false), 25'000'000);
}

TEST(MediaPolicy, ApplyingRecordsThePathAndItsCeiling) {
  const MediaPolicy colour = MediaPolicy::standard(SessionType::colour);
  // applying() returns a new policy and leaves its receiver as it was, which is why the const
  // standard policy can be reused for each case below.
  const MediaPolicy fanout = colour.applying(Transport::quicP2P, true);
  EXPECT_EQ(fanout.activeTransport, Transport::quicP2P);
  EXPECT_EQ(fanout.relayFanoutActive, true);
  EXPECT_EQ(fanout.effectiveMaxBitrate, 100'000'000);
  EXPECT_EQ(colour.applying(Transport::quicP2P, false).effectiveMaxBitrate, 400'000'000);

  const MediaPolicy noPath = colour.applying(std::nullopt, false);
  EXPECT_EQ(noPath.activeTransport, std::nullopt);
  EXPECT_EQ(noPath.relayFanoutActive, false);
  // With no path known, the lower relay ceiling is recorded rather than left unset.
  EXPECT_EQ(noPath.effectiveMaxBitrate, 100'000'000);
  EXPECT_EQ(noPath.bitrateCeilings, colour.bitrateCeilings);
  EXPECT_TRUE(noPath.matchesStandard());
  // The two differ although the limits are the same: the applied policy now holds a fanout flag
  // and an effective bitrate that the standard one leaves unset. matchesStandard() disregards
  // those, but equality does not.
  EXPECT_NE(noPath, colour);
}

TEST(MediaPolicy, ConstrainedDimensions) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> maxHeight;
    std::int64_t width, height;
    std::int64_t expectedWidth, expectedHeight;
  };
  // Width follows the cap as given, before the height is made even: 1921 * 721 / 1080 is about
  // 1282, whereas scaling by 720 would end at 1280. Rounding comes first, then the low bit is
  // cleared, then the minimum of 2 applies, so a width of 1 goes from 0.67 to 1 to 0 and ends at
  // 2. In the last row the width is held at kMax, which is odd, and so comes out as kMax - 1.
  const std::vector<Case> cases{
      {1080, 3840, 2160, 1920, 1080},
      {1080, 1920, 1080, 1920, 1080},  // already within the cap
      {721, 1921, 1080, 1282, 720},    // 1282.48 rounds down; odd cap loses its low bit
      {720, 1279, 1080, 852, 720},     // 852.67 rounds to 853, then loses its low bit
      {720, 1, 1080, 2, 720},          // never narrower than 2
      {1, 1920, 1080, 2, 2},           // a cap of 1 still gives an even, non-zero height
      {0, 3840, 2160, 3840, 2160},     // no usable cap
      {-4, 3840, 2160, 3840, 2160},
      {std::nullopt, 3840, 2160, 3840, 2160},
      {1080, 0, 2160, 0, 2160},  // no usable width
      {1080, -3840, 2160, -3840, 2160},
      // The double product rounds past the int64 range: held at the width.
      {kMax - 1, kMax, kMax, kMax - 1, kMax - 1},
  };
  for (const Case& c : cases) {
    MediaPolicy policy = MediaPolicy::standard(SessionType::colour);
    policy.maxHeight = c.maxHeight;
    const auto size = policy.constrainedDimensions(c.width, c.height);
    // The extra parentheses keep the macro from splitting the braced value at its comma. The -999
    // only marks an unset cap in the failure message.
    EXPECT_EQ(size, (MediaPolicy::Dimensions{c.expectedWidth, c.expectedHeight}))
        << c.maxHeight.value_or(-999) << " " << c.width << "x" << c.height << " -> " << size.width << "x"
        << size.height;
  }
}

}  // namespace
}  // namespace qel::core
