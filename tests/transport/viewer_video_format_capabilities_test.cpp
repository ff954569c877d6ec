/*
 * Checks how a viewer's JSON report becomes a list of formats, and how the reports of several
 * viewers combine into the formats they can all take. Reports arrive through update, under a
 * viewer's name or in one shared anonymous set, and commonFormats then filters the caller's
 * candidates by everything stored so far.
 */
#include "transport/viewer_video_format_capabilities.hpp"
#include "platform/data/json_object_reader.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace qel::transport {
namespace {

using codecs::HardwareVideoFormat;
using Formats = std::vector<HardwareVideoFormat>;

// The flat JSON keys in the cases below map onto these: hevcMain is the 8-bit hevc entry,
// hevcMain10 the 10-bit 4:2:0 one and hevcRext444 the 10-bit 4:4:4 one.
const HardwareVideoFormat h264{"h264", "4:2:0", 8};
const HardwareVideoFormat hevc{"hevc", "4:2:0", 8};
const HardwareVideoFormat hevc10{"hevc", "4:2:0", 10};
const HardwareVideoFormat hevc422{"hevc", "4:2:2", 10};
const HardwareVideoFormat hevc444{"hevc", "4:4:4", 10};

TEST(ViewerVideoFormatCapabilities, ParsesCapabilityMessages) {
  // Results are compared as vectors, so order and repeats matter. A flat key counts when its value
  // is "hardware" or "software"; "none" and the capitalised "Hardware" add nothing.
  const struct Case {
    const char* json;
    Formats formats;
  } cases[] = {
      {R"({"video_formats": [{"codec": "hevc", "chroma": "4:2:2", "bit_depth": 10}], "h264": "software"})",
       {hevc422, h264}},
      {R"({"video_formats": [{"codec": "av1", "chroma": "4:2:0", "bit_depth": 8}]})", {}},
      {R"({"hevcRext444": "Hardware"})", {}},
      {R"({"hevcMain10": "hardware", "hevcMain": "software"})", {hevc10, hevc}},
      {R"({"h264": "none"})", {}},
      {R"({"hevcRext444": "hardware", "hevcMain10": "hardware", "h264": "hardware", "hevcMain": "hardware"})",
       {hevc444, hevc10, h264, hevc}},
      // "video_formats" replaces the two flat 10-bit keys.
      {R"({"video_formats": [], "hevcMain10": "hardware", "hevcMain": "hardware"})", {hevc}},
      // The flat 8-bit keys add nothing already listed; the list keeps its own repeats.
      {R"({"video_formats": [{"codec": "h264", "chroma": "4:2:0", "bit_depth": 8},
                             {"codec": "h264", "chroma": "4:2:0", "bit_depth": 8.0}], "h264": "hardware"})",
       {h264, h264}},
      // Not an array of objects: the flat keys are read instead.
      {R"({"video_formats": [{"codec": "h264", "chroma": "4:2:0", "bit_depth": 8}, 3], "hevcMain10": "hardware"})",
       {hevc10}},
      // Wrong types and fractional depths are skipped.
      {R"({"video_formats": [{"codec": "hevc", "chroma": "4:2:0", "bit_depth": 10.5},
                             {"codec": "hevc", "chroma": "4:2:0", "bit_depth": "10"},
                             {"codec": 1, "chroma": "4:2:0", "bit_depth": 8},
                             {"chroma": "4:2:0", "bit_depth": 8}], "h264": true})",
       {}},
      {R"([1, 2])", {}},
  };
  for (const auto& c : cases) {
    auto json = platform::parseJson(std::string_view(c.json));
    // Stops the test on text that does not parse, because the next line dereferences the result.
    ASSERT_TRUE(json) << c.json;
    EXPECT_EQ(ViewerVideoFormatCapabilities::parseFormats(*json), c.formats) << c.json;
  }
}

// Reports without a name can't replace one another, so each later one intersects the set: {h264,
// hevc} and then {h264} leave {h264}.
TEST(ViewerVideoFormatCapabilities, AnonymousViewersNarrowTheirSharedSet) {
  ViewerVideoFormatCapabilities capabilities;
  capabilities.update(std::nullopt, Formats{h264, hevc});
  capabilities.update(std::nullopt, Formats{h264});
  EXPECT_EQ(capabilities.anonymous, ViewerVideoFormatCapabilities::FormatSet{h264});
  EXPECT_EQ(capabilities.commonFormats(Formats{hevc, h264}), Formats{h264});
}

// A single set of reports is carried through the whole test, so each expectation depends on the
// updates and removals before it.
TEST(ViewerVideoFormatCapabilities, NamedViewersReplaceTheirReportsAndCanLeave) {
  ViewerVideoFormatCapabilities capabilities;
  EXPECT_EQ(capabilities.commonFormats(Formats{hevc10, h264}), (Formats{hevc10, h264}));  // nobody yet

  capabilities.update("ana", Formats{h264, hevc10, {"av1", "4:2:0", 8}});
  capabilities.update("ben", Formats{hevc});
  // Ana admits h264 and hevc10, ben only hevc, so no candidate suits both.
  EXPECT_TRUE(capabilities.commonFormats(Formats{h264, hevc, hevc10}).empty());
  // Ben's new report must replace {hevc}; intersecting with it would leave him nothing and the
  // next check would fail.
  capabilities.update("ben", Formats{hevc10, h264});
  EXPECT_EQ(capabilities.commonFormats(Formats{hevc, hevc10, h264}), (Formats{hevc10, h264}));
  EXPECT_EQ(capabilities.named.at("ana").size(), 2u);  // the non-candidate was filtered out

  capabilities.update("cy", Formats{});  // reported nothing usable: admits nothing
  EXPECT_TRUE(capabilities.commonFormats(Formats{h264}).empty());
  capabilities.remove("cy");
  // Removing a name that never reported changes nothing.
  capabilities.remove("nobody");
  EXPECT_EQ(capabilities.commonFormats(Formats{h264}), Formats{h264});

  capabilities.update(std::nullopt, Formats{hevc10});
  // The anonymous set narrows the result alongside the named viewers: ana and ben both still take
  // h264, but the anonymous report holds hevc10 alone.
  EXPECT_EQ(capabilities.commonFormats(Formats{h264, hevc10}), Formats{hevc10});

  capabilities.reset();
  EXPECT_EQ(capabilities, ViewerVideoFormatCapabilities{});
}

}  // namespace
}  // namespace qel::transport
