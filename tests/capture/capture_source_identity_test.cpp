/*
 * Checks, without any hardware, how a capture input is picked, named and reported, and that a
 * shared value survives use from two threads. The device choice runs over plain structs through a
 * helper that also logs every identifier query, so a test can judge both the result and the work
 * done to get it. Error texts and source names are checked against tables of literal expectations.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/base/capture_locked_box.hpp"
#include "capture/decklink/resolve_blackmagic_device.hpp"
#include "capture/ndi/ndi_error.hpp"
#include "capture/ndi/ndi_source_info.hpp"

namespace qel::capture {
namespace {

// Stands in for a device, since the resolver learns about it only through the function it is
// given. An empty identifier is a card that cannot be told apart by one.
struct Card {
  std::string name;
  std::optional<std::string> identifier;
};

// Resolves over `cards`, recording whom the identifier function asked.
struct Resolution {
  std::expected<Card, BlackmagicError> result;
  std::vector<std::string> asked;
};

// The callback writes into the same object that receives the result, so `asked` keeps the order of
// the queries.
Resolution resolve(const std::vector<Card>& cards, const BlackmagicInputSelection& selection) {
  Resolution resolution;
  resolution.result = resolveBlackmagicDevice(
      cards,
      [&](const Card& card) {
        resolution.asked.push_back(card.name);
        return card.identifier;
      },
      selection);
  return resolution;
}

// An automatic choice takes the first card without asking for identifiers. A named one asks in
// order, passes over A, which has none, and stops at the first match: C and D share an identifier,
// so C wins and D is not asked. The comparison is case-sensitive, so "p1a2b/0" asks all four in
// vain. A selection that needs confirming fails in the same way with or without cards.
TEST(ResolveBlackmagicDeviceTest, FollowsTheSelectionAskingOnlyWhomItMust) {
  using Error = BlackmagicError::Kind;
  const std::vector<Card> cards = {
      {"A", std::nullopt}, {"B", "P1A2B/1"}, {"C", "P1A2B/0"}, {"D", "P1A2B/0"}};
  const std::vector<Card> none;
  struct Case {
    const std::vector<Card>* cards;
    BlackmagicInputSelection selection;
    std::optional<std::string> chosen;
    std::optional<Error> error;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {&cards, BlackmagicInputSelection::device("P1A2B/0"), "C", std::nullopt, {"A", "B", "C"}},
      {&cards, BlackmagicInputSelection::automatic(), "A", std::nullopt, {}},
      {&none, BlackmagicInputSelection::automatic(), std::nullopt, Error::noDeviceFound, {}},
      {&none, BlackmagicInputSelection::device("P1A2B/0"), std::nullopt, Error::selectedInputUnavailable, {}},
      {&cards, BlackmagicInputSelection::device("p1a2b/0"), std::nullopt, Error::selectedInputUnavailable,
       {"A", "B", "C", "D"}},
      {&cards, BlackmagicInputSelection::needsSelection(), std::nullopt, Error::selectionRequired, {}},
      {&none, BlackmagicInputSelection::needsSelection(), std::nullopt, Error::selectionRequired, {}},
  };
  for (const auto& c : cases) {
    const auto resolution = resolve(*c.cards, c.selection);
    const std::string where = c.selection.deviceIdentifier + " over " + std::to_string(c.cards->size());
    // Each case sets exactly one of `chosen` and `error`. A case with neither would dereference an
    // empty optional in the other branch.
    if (c.chosen) {
      ASSERT_TRUE(resolution.result.has_value()) << where;
      EXPECT_EQ(resolution.result->name, *c.chosen) << where;
    } else {
      ASSERT_FALSE(resolution.result.has_value()) << where;
      EXPECT_EQ(resolution.result.error().kind, *c.error) << where;
    }
    EXPECT_EQ(resolution.asked, c.asked) << where;
  }
}

// The reason passed to a failure is inserted untouched, which is why " timed out " leaves two
// spaces after the colon and one at the end.
TEST(CaptureErrorsTest, DescriptionsAreTheFixedTexts) {
  using B = BlackmagicError::Kind;
  const std::pair<std::string, const char*> cases[] = {
      {BlackmagicError::captureStartFailed("card gone").description(), "Failed to start capture: card gone"},
      {BlackmagicError::of(B::noDeviceFound).description(), "No Blackmagic device found"},
      {BlackmagicError::of(B::selectedInputUnavailable).description(),
       "The selected Blackmagic input is unavailable. Reconnect it or select another input."},
      {BlackmagicError::of(B::selectionRequired).description(),
       "Select your Blackmagic input again to confirm the device."},
      {BlackmagicError::of(B::deviceNotCapable).description(), "Device does not support capture"},
      {BlackmagicError::of(B::bridgeNotAvailable).description(), "DeckLink bridge not available"},
      {BlackmagicError::of(B::audioStartFailed).description(), "Failed to start audio capture"},
      {NDIError::connectionFailed(" timed out ").description(), "NDI connection failed:  timed out "},
      {NDIError::of(NDIError::Kind::noSourceSelected).description(), "No NDI source selected"},
      {NDIError::of(NDIError::Kind::bridgeNotAvailable).description(), "NDI runtime not available"},
      {NDIError::of(NDIError::Kind::discoveryFailed).description(), "NDI source discovery failed"},
  };
  for (const auto& [description, text] : cases) EXPECT_EQ(description, text);
}

// The name is split at the first "(" and the stream ends at the last ")", so "A (B (C))" gives "A"
// and "B (C)". If no ")" follows the "(" or nothing but blanks lies between them, the stream is
// the whole name, while the machine is still cut at the "(". The machine may be empty, as in
// "(Feed)".
TEST(NDISourceInfoTest, SplitsNamesIntoMachineAndStream) {
  struct Case {
    std::string name;
    std::string machine;
    std::string stream;
  };
  const Case cases[] = {
      {"STUDIO-MAC (Program Out)", "STUDIO-MAC", "Program Out"},
      {"Camera 1", "Camera 1", "Camera 1"},
      {" Camera 1\t", " Camera 1\t", " Camera 1\t"},  // no parentheses: not trimmed
      {"HOST ( )", "HOST", "HOST ( )"},
      {"(Feed)", "", "Feed"},
      {"A (B (C))", "A", "B (C)"},
      {"A) (B", "A)", "A) (B"},
      {"HOST (", "HOST", "HOST ("},
      {"\tHOST\t(\tOut \t)", "HOST", "Out"},
      // Only spaces and tabs are trimmed; line breaks and other bytes stay.
      {"HOST\n(\nOut\n)", "HOST\n", "\nOut\n"},
      {"\xff\xfe (\xc3(\x80)", "\xff\xfe", "\xc3(\x80"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const NDISourceInfo info("ndi-0", c.name, "");
    EXPECT_EQ(info.machineName(), c.machine) << c.name;
    EXPECT_EQ(info.streamName(), c.stream) << c.name;
  }
  // Trimming applies only to the derived parts; the stored name keeps its outer spaces.
  const NDISourceInfo kept("ndi-3", " X (Y) ", "10.0.0.2:5961");
  EXPECT_EQ(kept.id(), "ndi-3");
  EXPECT_EQ(kept.name(), " X (Y) ");
  EXPECT_EQ(kept.url(), "10.0.0.2:5961");
}

TEST(CaptureLockedBoxTest, EveryChangeHoldsTheLock) {
  CaptureLockedBox<std::optional<std::pair<std::int64_t, std::int64_t>>> detectedSize(std::nullopt);
  EXPECT_EQ(detectedSize.value(), std::nullopt);
  detectedSize.setValue(std::pair{1920, 1080});
  EXPECT_EQ(detectedSize.value(), (std::pair<std::int64_t, std::int64_t>{1920, 1080}));

  CaptureLockedBox<int> counter(0);
  auto add = [&] {
    // The increment reads and writes inside one hold of the lock. Done as value() followed by
    // setValue(), the other thread could step in between and the total could fall short of 2 x
    // 1000.
    for (int i = 0; i < 1000; ++i) counter.withValue([](int& value) { ++value; });
  };
  std::thread other(add);
  add();
  other.join();
  EXPECT_EQ(counter.value(), 2000);
}

}  // namespace
}  // namespace qel::capture
