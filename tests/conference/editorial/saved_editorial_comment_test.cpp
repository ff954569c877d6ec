/*
 * Decodes hand-written JSON replies and checks which comments survive and how their fields read.
 * Two small builders assemble the text, and one helper decodes it with a fixed read time. The
 * tests go from the outside in: a fault in the reply's envelope yields no list at all, a fault in
 * one comment removes that comment alone, and a fault in some single fields only brings in a
 * substitute value or none.
 */
#include "conference/editorial/saved_editorial_comment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/data/iso8601.hpp"

namespace qel::conference {
namespace {

using namespace std::chrono_literals;

// Whole seconds on purpose: the sample comment's createdAt is 250 ms later, so a result shows
// whether the written time or this fallback was used.
const platform::SystemTime kSavedReadTime = *platform::parseIso8601("2026-03-05T07:08:09Z");

std::optional<std::vector<SavedEditorialComment>> decodeSaved(const std::string& text) {
  return SavedEditorialComment::decodeList(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                           kSavedReadTime);
}

std::string savedReply(const std::string& comments) { return R"({"version":1,"comments":[)" + comments + "]}"; }

// The extra text is spliced in after createdAt, so it must be empty or begin with a comma. It may
// repeat a key that is already there; the field tests rely on the later value winning.
std::string savedComment(const std::string& extra) {
  return R"({"id":"c","wireId":"w","authorIdentity":"ann","authorName":"Ann","content":"text",)"
         R"("createdAt":"2026-03-05T07:08:09.250Z")" +
         extra + "}";
}

TEST(SavedEditorialComment, TheReplyMustBeVersionOneWithAList) {
  struct Case {
    const char* body;
    std::optional<std::size_t> count;
  };
  // The version is compared loosely as a number: 1.5 and true pass, while 2 and the text "1" do
  // not. No count means the reply is refused, which differs from 0, a valid empty list.
  const Case cases[] = {
      {R"({"version":1,"comments":[]})", 0},
      {R"({"version":1.5,"comments":[]})", 0},
      {R"({"version":true,"comments":[]})", 0},
      {R"({"version":2,"comments":[]})", std::nullopt},
      {R"({"version":"1","comments":[]})", std::nullopt},
      {R"({"version":1})", std::nullopt},
      {R"({"version":1,"comments":{}})", std::nullopt},
      {R"([{"version":1,"comments":[]}])", std::nullopt},
      {R"({"version":1,"comments":[)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, count] : cases) {
    const auto list = decodeSaved(body);
    EXPECT_EQ(list.has_value(), count.has_value()) << body;
    if (list && count) EXPECT_EQ(list->size(), *count) << body;
  }
}

TEST(SavedEditorialComment, ACommentBreakingItsRulesIsLeftOutAndTheOthersKept) {
  struct Case {
    const char* name;
    std::string object;
    bool kept;
  };
  // An unreadable createdAt of "x" is not what drops these objects, since such a time falls back
  // to the read time.
  const Case cases[] = {
      {"complete", savedComment(""), true},
      {"empty content",
       R"({"id":"c","wireId":"w","authorIdentity":"ann","authorName":"A","content":"",)"
       R"("createdAt":"x"})",
       false},
      {"no author name", R"({"id":"c","wireId":"w","authorIdentity":"ann","content":"t","createdAt":"x"})", false},
      {"no id", R"({"wireId":"w","authorIdentity":"ann","authorName":"A","content":"t","createdAt":"x"})", false},
      {"wire id of 161",
       R"({"id":"","wireId":")" + std::string(161, 'w') +
           R"(","authorIdentity":"ann","authorName":"A","content":"t","createdAt":"x"})",
       false},
      {"not an object", "5", false},
  };
  for (const auto& [name, object, kept] : cases) {
    // A good comment follows the object under test, so a kept object gives 2 entries and a dropped
    // one gives 1.
    const auto list = decodeSaved(savedReply(object + "," + savedComment("")));
    ASSERT_TRUE(list) << name;
    EXPECT_EQ(list->size(), kept ? 2u : 1u) << name;
  }
}

TEST(SavedEditorialComment, FieldsReadAsTheServiceWroteThem) {
  const auto read = [](const std::string& extra) { return decodeSaved(savedReply(savedComment(extra))).value().at(0); };

  const auto plain = read("");
  EXPECT_EQ(plain.id, "c");
  EXPECT_EQ(plain.authorName, "Ann");
  EXPECT_EQ(plain.createdAt, kSavedReadTime + 250ms);
  EXPECT_FALSE(plain.resolved);
  EXPECT_FALSE(plain.timecode);

  // 08:08:09 at +01:00 is 07:08:09 UTC, which equals the read time.
  EXPECT_EQ(read(R"(,"createdAt":"2026-03-05T08:08:09+01:00")").createdAt, kSavedReadTime);
  EXPECT_EQ(read(R"(,"createdAt":"yesterday")").createdAt, kSavedReadTime);
  // An empty name falls back to the identity, whereas a missing name drops the whole comment.
  EXPECT_EQ(read(R"(,"authorName":"")").authorName, "ann");
  EXPECT_EQ(read(R"(,"timecode":" 01:02:03:04 ")").timecode, "01:02:03:04");
  EXPECT_FALSE(read(R"(,"timecode":"1:02:03:04")").timecode);

  struct Resolution {
    const char* extra;
    bool resolved;
    std::optional<std::string> by;
  };
  const Resolution resolutions[] = {
      {R"(,"resolved":true,"resolvedBy":"Bob")", true, "Bob"},
      {R"(,"resolved":1)", true, std::nullopt},
      {R"(,"resolved":2)", false, std::nullopt},
      {R"(,"resolved":"true")", false, std::nullopt},
      {R"(,"resolved":true,"resolvedBy":"")", true, std::nullopt},
  };
  for (const auto& [extra, resolved, by] : resolutions) {
    const auto value = read(extra);
    EXPECT_EQ(value.resolved, resolved) << extra;
    EXPECT_EQ(value.resolvedBy, by) << extra;
  }

  // A marker colour counts only together with the kind "marker"; alone it is ignored and the
  // comment is still kept.
  const auto colourOnly = read(R"(,"markerColor":"Red")");
  EXPECT_FALSE(colourOnly.review.isMarker());
  EXPECT_FALSE(colourOnly.review.markerColor());
  const auto marker = read(R"(,"kind":"marker","markerColor":"Red","parentKey":"3:annw0")");
  EXPECT_TRUE(marker.review.isMarker());
  EXPECT_EQ(marker.review.markerColor(), EditorialMarkerColor::red);
  EXPECT_EQ(marker.review.parentKey(), "3:annw0");
}

}  // namespace
}  // namespace qel::conference
