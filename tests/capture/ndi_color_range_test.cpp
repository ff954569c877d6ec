// The colour element's range rewrite: the documented examples, shapes that
// step over quoted values, and the hand-written scanner against the
// regular expression it stands in for.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/qel_ndi_color_info_xml.hpp"

namespace qel::capture {
namespace {

struct RangeCase {
  std::optional<std::string> metadata;
  bool fullRange;
  std::optional<std::string> expected;
};

TEST(NdiColorRange, RewritesInsertsWrapsOrKeepsTheRange) {
  const std::vector<RangeCase> cases = {
      {R"(<ndi_color_info transfer="bt_709"/>)", true, R"(<ndi_color_info range="full" transfer="bt_709"/>)"},
      {R"(<ndi_color_info transfer="bt_709"/>)", false, R"(<ndi_color_info transfer="bt_709"/>)"},
      {R"(<ndi_color_info range='full' matrix="bt_709"/>)", false,
       R"(<ndi_color_info range="limited" matrix="bt_709"/>)"},
      // The leading white space of the attribute goes with it.
      {"<ndi_color_info\n\t range = \"limited\"/>", true, R"(<ndi_color_info range="full"/>)"},
      // A ">" inside a quoted value does not end the tag.
      {R"(<ndi_color_info note="a>b" range="full">x</ndi_color_info>)", false,
       R"(<ndi_color_info note="a>b" range="limited">x</ndi_color_info>)"},
      // A range after the end of the start tag is not the element's.
      {R"(<ndi_color_info matrix="bt_709"> range="limited")", true,
       R"(<ndi_color_info range="full" matrix="bt_709"> range="limited")"},
      // Not an element name on its own: the search moves to the next one.
      {R"(<ndi_color_infox/><ndi_color_info range="full"/>)", false,
       R"(<ndi_color_infox/><ndi_color_info range="limited"/>)"},
      // An unclosed quote fails the first element; the second still counts.
      {R"(<ndi_color_info a="<ndi_color_info range='full'/>)", false,
       R"(<ndi_color_info a="<ndi_color_info range="limited"/>)"},
      {"<other/>", true, R"(<ndi_color_info range="full"><other/></ndi_color_info>)"},
      {"<other/>", false, "<other/>"},
      {std::nullopt, true, R"(<ndi_color_info range="full"/>)"},
      {std::string(), true, R"(<ndi_color_info range="full"/>)"},
      {std::nullopt, false, std::nullopt},
      {std::string(), false, std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata.value_or("(absent)") + (c.fullRange ? " full" : " limited"));
    const auto metadata = c.metadata ? std::optional<std::string_view>(*c.metadata) : std::nullopt;
    EXPECT_EQ(QELNDIColorInfoApplyingRange(metadata, c.fullRange), c.expected);
  }
}

TEST(NdiColorRange, EscapesTheAmpersandFirst) {
  EXPECT_EQ(escapeNDIXMLAttribute(R"(a&b"c<d>&amp;)"), "a&amp;b&quot;c&lt;d>&amp;amp;");
  EXPECT_EQ(QELNDIColorInfoXML("p\"3", std::nullopt, "", true),
            R"(<ndi_color_info primaries="p&quot;3" range="full"/>)");
}

// What the expression finds, rewritten the same way.
std::string rewrittenByExpression(const std::string& text, bool fullRange) {
  static const std::regex expression(
      R"re(<ndi_color_info(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*?(?:(\s+range\s*=\s*(?:"[^"]*"|'[^']*'))|/?>))re");
  std::smatch match;
  const std::string range = fullRange ? R"( range="full")" : R"( range="limited")";
  if (!std::regex_search(text, match, expression)) {
    return fullRange ? R"(<ndi_color_info range="full">)" + text + "</ndi_color_info>" : text;
  }
  if (match[1].matched)
    return text.substr(0, std::size_t(match.position(1))) + range +
           text.substr(std::size_t(match.position(1) + match.length(1)));
  if (!fullRange) return text;
  std::string result = text;
  result.insert(std::size_t(match.position(0)) + 15, range);
  return result;
}

TEST(NdiColorRange, AgreesWithTheExpressionOnAwkwardShapes) {
  const std::vector<std::string> shapes = {
      R"(<ndi_color_info range="a" range='b'/>)",
      R"(<ndi_color_info x='"' range="full"/>)",
      R"(<ndi_color_info x="'" range='full'/>)",
      "<ndi_color_info range =\t'full'>",
      R"(<ndi_color_info/range="full">)",
      "<ndi_color_info\vrange=\"x\"/>",
      R"(<ndi_color_info x=">" / range="full"/>)",
      R"(<ndi_color_info range=full/>)",
      R"(<ndi_color_info "unclosed <ndi_color_info range="full">)",
      R"(prefix <ndi_color_info    rangex="1" range="2">)",
      R"(<ndi_color_info)",
      R"(<ndi_color_info )",
      "<ndi_color_info range=\"",
  };
  for (const auto& shape : shapes) {
    for (const bool fullRange : {false, true}) {
      SCOPED_TRACE(shape);
      EXPECT_EQ(QELNDIColorInfoApplyingRange(shape, fullRange), rewrittenByExpression(shape, fullRange));
    }
  }
}

TEST(NdiColorRange, AMegabyteOfUnclosedElementsIsRewrittenWithoutBlowingUp) {
  std::string metadata;
  while (metadata.size() < (1U << 20)) metadata += "<ndi_color_info \"   '  ";
  const auto rewritten = QELNDIColorInfoApplyingRange(metadata, true);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(rewritten->size(),
            metadata.size() + std::string(R"(<ndi_color_info range="full"></ndi_color_info>)").size());
}

}  // namespace
}  // namespace qel::capture
