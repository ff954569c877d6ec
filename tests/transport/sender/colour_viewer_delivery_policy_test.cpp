// Which viewer gets the direct path, and what a colour delivery result says.
#include "transport/sender/colour_viewer_delivery_policy.hpp"

#include <gtest/gtest.h>

#include "transport/hybrid/colour_media_delivery.hpp"

namespace qel::transport {
namespace {

using Decision = ColourViewerDeliveryPolicy::Decision;

// The first flag of a Decision is true just for the call that made its viewer primary, which is
// why the repeated "b" and the final decision() show false. The second is true while some viewer
// is not the primary.
TEST(ColourViewerDeliveryPolicyTest, FirstViewerIsTheOnlyPrimaryUntilEveryoneHasLeft) {
  ColourViewerDeliveryPolicy policy;
  EXPECT_EQ(policy.registerViewer("a"), (Decision{"a", true, false, 1}));
  EXPECT_EQ(policy.registerViewer("b"), (Decision{"a", false, true, 2}));
  EXPECT_EQ(policy.registerViewer("b"), (Decision{"a", false, true, 2})) << "a repeated identity";
  // With the primary gone, "b" is not moved up and "c" cannot take the place either; the slot
  // opens again once the count reaches 0, so "d" gets it.
  EXPECT_EQ(policy.removeViewer("a"), (Decision{std::nullopt, false, true, 1})) << "the primary leaving";
  EXPECT_EQ(policy.registerViewer("c"), (Decision{std::nullopt, false, true, 2})) << "no promotion";
  EXPECT_EQ(policy.removeViewer("b"), (Decision{std::nullopt, false, true, 1}));
  EXPECT_EQ(policy.removeViewer("c"), (Decision{std::nullopt, false, false, 0})) << "the last leaving";
  EXPECT_EQ(policy.registerViewer("d"), (Decision{"d", true, false, 1}));
  EXPECT_EQ(policy.decision(), (Decision{"d", false, false, 1}));
}

// Identities are compared after Unicode normalisation: the first spelling is the single code point
// for e-acute, the second a plain e followed by a combining accent. Comparing bytes would count
// two viewers and leave one behind on removal.
TEST(ColourViewerDeliveryPolicyTest, OneIdentityInTwoNormalFormsIsOneViewer) {
  ColourViewerDeliveryPolicy policy;
  policy.registerViewer("ren\xC3\xA9");
  EXPECT_EQ(policy.registerViewer("rene\xCC\x81").viewerCount, 1);
  EXPECT_EQ(policy.removeViewer("rene\xCC\x81").viewerCount, 0);
}

TEST(ColourViewerDeliveryPolicyTest, JoinOrderIsDatedFirstThenByIdentity) {
  using namespace std::chrono_literals;
  const ColourViewerDeliveryPolicy::JoinDate t1{1000s};
  const ColourViewerDeliveryPolicy::JoinDate t2{2000s};
  const std::vector<std::pair<std::string, std::optional<ColourViewerDeliveryPolicy::JoinDate>>> viewers{
      {"b", t2}, {"c", t1}, {"a", std::nullopt}, {"a", t1}};
  // "a" and "c" share t1, so identity decides between them; "b" follows at t2 and the undated "a"
  // comes last. The repeated identity is kept, not merged.
  EXPECT_EQ(ColourViewerDeliveryPolicy::orderedViewerIdentities(viewers),
            (std::vector<std::string>{"a", "c", "b", "a"}));
}

// Complete means at least one destination, acceptance by each leg that is a destination, and the
// relay among the destinations whenever the last flag requires it. Acceptance by a leg that is not
// a destination does not help.
TEST(ColourMediaDeliveryResultTest, CompletenessAndPacking) {
  const auto direct = ColourMediaDestinations::direct();
  const auto relay = ColourMediaDestinations::relay();
  const struct {
    ColourMediaDeliveryResult result;
    bool complete;
    const char* why;
  } cases[] = {
      {{direct | relay, true, false, false}, false, "relay refused"},
      {{direct, true, false, false}, true, "direct only, accepted"},
      {{{}, true, true, false}, false, "nowhere"},
      {{direct, true, false, true}, false, "relay required but not a destination"},
      {{relay, false, true, true}, true, "relay only, accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.isComplete(), c.complete) << c.why;

  const ColourMediaDeliveryResult result{direct | relay, true, false, true};
  // From the low byte up: 03 is both destinations, 01 direct accepted, 00 relay not accepted, 01
  // relay required. Unpacking has to mirror this layout.
  EXPECT_EQ(result.packed(), 0x01000103u);
  EXPECT_EQ(ColourMediaDeliveryResult::unpacked(0x01000103u), result);
  EXPECT_TRUE(result.includesRelay());
  EXPECT_TRUE(result.anyAccepted());
  EXPECT_FALSE((ColourMediaDeliveryResult{direct, false, false, false}).anyAccepted());

  auto set = direct;
  set.insert(relay);
  EXPECT_TRUE(direct.isSubset(set));
  EXPECT_TRUE(direct.isDisjoint(relay));
  EXPECT_EQ(set.subtracting(direct), relay);
  EXPECT_EQ(set ^ relay, direct);
  set.remove(direct);
  EXPECT_EQ(set, relay);

  EXPECT_EQ(ColourViewerDeliveryHealth::degraded(2, 1, "relay"), ColourViewerDeliveryHealth::degraded(2, 1, "relay"));
  EXPECT_NE(ColourViewerDeliveryHealth::degraded(2, 1, "relay"), ColourViewerDeliveryHealth::degraded(2, 2, "relay"));
  EXPECT_NE(ColourViewerDeliveryHealth::ready(1), ColourViewerDeliveryHealth::unavailable(1, ""));
}

}  // namespace
}  // namespace qel::transport
