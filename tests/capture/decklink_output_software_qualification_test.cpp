// The DeckLink output's self-check: every check holds on the CPU converter,
// the report round-trips through JSON, and a damaged report is refused with
// the key named.
#include "capture/decklink_output_software_qualification.hpp"

#include <gtest/gtest.h>

#include "capture/decklink/qel_gpu_converter.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::capture {
namespace {

TEST(DeckLinkOutputSoftwareQualificationTest, EveryCheckHoldsOnTheCPUConverter) {
  const auto report = DeckLinkOutputSoftwareQualification::run();
  const std::map<std::string, bool> expectedChecks{
      {"exact_rational_audio_phase", true}, {"drop_frame_29_97", true},      {"drop_frame_59_94", true},
      {"production_colour_packer", true},   {"dynamic_test_surface", true},
  };
  // Comparing the whole map also catches a missing or renamed check, which allChecksPassed() would
  // not notice.
  EXPECT_EQ(report.checks, expectedChecks);
  EXPECT_TRUE(report.allChecksPassed());

  // At 48 kHz a 30000/1001 frame lasts 1601.6 samples. Rounding the running total down gives 1601,
  // 3203, 4804, 6406 and 8008, whose steps are these five counts. At 60000/1001 a frame lasts
  // 800.8 samples and five frames take exactly 4004.
  const std::vector<std::int64_t> five2997{1601, 1602, 1601, 1602, 1602};
  const std::vector<std::int64_t> five5994{800, 801, 801, 801, 801};
  std::vector<std::int64_t> expected2997, expected5994;
  // The pattern repeats every five frames, so four copies cover the 20 frames reported.
  for (int i = 0; i < 4; ++i) {
    expected2997.insert(expected2997.end(), five2997.begin(), five2997.end());
    expected5994.insert(expected5994.end(), five5994.begin(), five5994.end());
  }
  // 48000 * 1001 / 24000 is exactly 2002, so this rate needs no alternating pattern.
  EXPECT_EQ(report.audioCadences.at("23.976"), std::vector<std::int64_t>(20, 2002));
  EXPECT_EQ(report.audioCadences.at("29.97"), expected2997);
  EXPECT_EQ(report.audioCadences.at("59.94"), expected5994);
  // Both checkpoints are the first frame of minute one, where drop-frame skips two labels at 29.97
  // and four at 59.94.
  EXPECT_EQ(report.timecodeCheckpoints, (std::map<std::string, std::string>{{"29.97_frame_1800", "00:01:00;02"},
                                                                            {"59.94_frame_3600", "00:01:00;04"}}));
  EXPECT_TRUE(DeckLinkOutputColorTransformProbe::verify(QELGpuConverter::create().get()));
  EXPECT_FALSE(DeckLinkOutputColorTransformProbe::verify(nullptr));
}

TEST(DeckLinkOutputSoftwareQualificationTest, JsonRoundTripsAndRefusesADamagedReport) {
  const auto report = DeckLinkOutputSoftwareQualification::run();
  const auto text = platform::dumpJson(report.toJson());
  ASSERT_TRUE(text.has_value());
  const auto parsed = platform::parseJson(*text);
  ASSERT_TRUE(parsed.has_value());
  const auto decoded = DeckLinkOutputSoftwareQualification::fromJson(*parsed);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().description();
  EXPECT_EQ(*decoded, report);

  struct Case {
    const char* key;
    platform::Json replacement;  // null: the key is removed
    const char* path;
  };
  // A missing key or a wrong container is reported at the top-level key, a bad entry at the entry
  // itself. Some keys contain a dot, so "audioCadences.29.97" is two levels deep, not three.
  const Case cases[] = {
      {"checks", nullptr, "checks"},
      {"audioCadences", nullptr, "audioCadences"},
      {"timecodeCheckpoints", nullptr, "timecodeCheckpoints"},
      {"checks", platform::Json::array(), "checks"},
      {"checks", platform::Json{{"drop_frame_29_97", "yes"}}, "checks.drop_frame_29_97"},
      {"audioCadences", platform::Json{{"29.97", {1601, "x"}}}, "audioCadences.29.97"},
      {"timecodeCheckpoints", platform::Json{{"29.97_frame_1800", 5}}, "timecodeCheckpoints.29.97_frame_1800"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so the reported path can only come from that one change.
    auto damaged = *parsed;
    if (c.replacement.is_null()) {
      damaged.erase(c.key);
    } else {
      damaged[c.key] = c.replacement;
    }
    const auto refused = DeckLinkOutputSoftwareQualification::fromJson(damaged);
    ASSERT_FALSE(refused.has_value()) << c.key;
    // Only the start of the path is compared, which leaves room for a deeper position such as the
    // index of the bad list element.
    EXPECT_EQ(refused.error().path.rfind(c.path, 0), 0u) << refused.error().path;
  }
}

TEST(DeckLinkOutputSoftwareQualificationTest, AllChecksPassedNeedsEveryCheck) {
  DeckLinkOutputSoftwareQualification report;
  // A report with no checks passes, so a true result does not by itself show that anything ran.
  EXPECT_TRUE(report.allChecksPassed());
  report.checks = {{"a", true}, {"b", false}, {"c", true}};
  EXPECT_FALSE(report.allChecksPassed());
  report.checks["b"] = true;
  EXPECT_TRUE(report.allChecksPassed());
}

}  // namespace
}  // namespace qel::capture
