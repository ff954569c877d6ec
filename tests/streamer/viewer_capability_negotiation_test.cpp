// Merging viewers' capability reports and adapting the encoder to them.
#include "services/streamer/viewer_capability_negotiation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qel::services {
namespace viewer_negotiation_test {

using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;
using platform::Json;

// Targets built here share 1920 by 1080, 25 frames per second and 60'000'000 bit/s, so they differ
// just in codec, chroma and depth. The bitrate caps expected further down are to be read against
// these 60 Mbit/s.
VideoEncoderConfig encoder(VideoCodec codec, ChromaSubsampling chroma, BitDepth depth) {
  VideoEncoderConfig config;
  config.codec = codec;
  config.chromaSubsampling = chroma;
  config.bitDepth = depth;
  config.width = 1920;
  config.height = 1080;
  config.frameRate = 25;
  config.bitrate = 60'000'000;
  config.keyframeInterval = 50;
  config.maxPendingFrames = 3;
  config.rateControl = core::RateControl::vbr;
  return config;
}

const VideoEncoderConfig kHevc444 = encoder(VideoCodec::hevc, ChromaSubsampling::yuv444, BitDepth::bit10);

Json allHardware() {
  return {{"hevcRext444", "hardware"},
          {"hevcRext422", "hardware"},
          {"hevcMain10", "hardware"},
          {"hevcMain", "hardware"},
          {"h264", "hardware"}};
}

std::string refusalText(const std::expected<VideoEncoderConfig, codecs::VTSessionError>& result) {
  return result ? std::string("(adapted)") : result.error().text;
}

// Puts both outcomes into one string, so a table can expect a format in one row and a refusal in
// the next.
std::string formatOf(const std::expected<VideoEncoderConfig, codecs::VTSessionError>& result) {
  return result ? formatDescription(*result) : result.error().text;
}

TEST(ViewerCapabilityNegotiation, LevelsAreCaselessTextsAndAnythingElseIsNone) {
  // Only a text that spells a level counts. The number 1, true and even an array that holds
  // "hardware" are read as none rather than raising an error, just like a missing key.
  const std::vector<std::pair<Json, DecodeSupportLevel>> cases{
      {"HARDWARE", DecodeSupportLevel::hardware},
      {"Software", DecodeSupportLevel::software},
      {"none", DecodeSupportLevel::none},
      {"yes", DecodeSupportLevel::none},
      {1, DecodeSupportLevel::none},
      {true, DecodeSupportLevel::none},
      {Json::array({"hardware"}), DecodeSupportLevel::none},
  };
  for (const auto& [value, level] : cases) {
    EXPECT_EQ(decodeSupportLevel(Json{{"h264", value}}, "h264"), level) << value.dump();
  }
  EXPECT_EQ(decodeSupportLevel(Json::object(), "h264"), DecodeSupportLevel::none);
  EXPECT_EQ(decodeSupportLevel(std::nullopt), DecodeSupportLevel::none);
}

TEST(ViewerCapabilityNegotiation, TheRecordOnlyNarrowsAndAnOmittedKeyBecomesNone) {
  auto first = allHardware();
  first["hevcMain10"] = "SOFTWARE";
  // With no earlier record the report's levels are taken over as they are, but stored in lower
  // case, so "SOFTWARE" becomes "software".
  auto record = mergeViewerCapabilities(std::nullopt, first);
  EXPECT_EQ(record, (ViewerCapabilityRecord{{"hevcRext444", "hardware"},
                                            {"hevcRext422", "hardware"},
                                            {"hevcMain10", "software"},
                                            {"hevcMain", "hardware"},
                                            {"h264", "hardware"}}));

  // A later, richer claim for Main 10 cannot widen it; a weaker one narrows,
  // and a key left out counts as none.
  Json second = allHardware();
  second["hevcRext444"] = "software";
  second.erase("hevcRext422");
  record = mergeViewerCapabilities(record, second);
  EXPECT_EQ(record, (ViewerCapabilityRecord{{"hevcRext444", "software"},
                                            {"hevcRext422", "none"},
                                            {"hevcMain10", "software"},
                                            {"hevcMain", "hardware"},
                                            {"h264", "hardware"}}));
}

TEST(ViewerCapabilityNegotiation, ExactFormatsStayHardwareOnlyWhileEveryReportNamesThem) {
  const Json listed{{"h264", "software"},
                    {"video_formats",
                     {{{"codec", "hevc"}, {"chroma", "4:2:2"}, {"bit_depth", 10}},
                      {{"codec", "hevc"}, {"chroma", "4:4:4"}, {"bit_depth", 10}},
                      {{"codec", "av1"}, {"chroma", "4:2:0"}, {"bit_depth", 10}}}}};
  auto record = mergeViewerCapabilities(std::nullopt, listed);
  EXPECT_EQ(record.at("format/hevc/4:2:2/10"), "hardware");
  EXPECT_EQ(record.at("format/hevc/4:4:4/10"), "hardware");
  // The report gives h264 only as software, and the exact format still becomes hardware. A format
  // that nothing in the report names, such as HEVC 4:2:0 8-bit, is stored as none instead of being
  // left out.
  EXPECT_EQ(record.at("format/h264/4:2:0/8"), "hardware");  // from the "h264" key
  EXPECT_EQ(record.at("format/hevc/4:2:0/8"), "none");
  EXPECT_EQ(record.size(), 5u + 7u);

  // Once the record has exact formats, a report without a list still
  // narrows them through its profile keys.
  record = mergeViewerCapabilities(record, allHardware());
  // The second report has hevcRext444 and hevcRext422 both in hardware, but only the first of them
  // upholds its 10-bit format: 4:4:4 stays, while 4:2:2 falls to none although its profile key
  // says hardware.
  EXPECT_EQ(record.at("format/hevc/4:4:4/10"), "hardware");
  EXPECT_EQ(record.at("format/hevc/4:2:2/10"), "none");
}

// The first report has no list, so its record holds five profile keys and no exact format. Merging
// can only narrow, so a later list cannot add one: 4:4:4 10-bit is written as none although the
// second report names it.
TEST(ViewerCapabilityNegotiation, AListAfterAReportWithoutOneLeavesNoExactFormat) {
  const auto first = mergeViewerCapabilities(std::nullopt, allHardware());
  EXPECT_EQ(first.size(), 5u);
  Json second = allHardware();
  second["video_formats"] = Json::array({{{"codec", "hevc"}, {"chroma", "4:4:4"}, {"bit_depth", 10}}});
  const auto record = mergeViewerCapabilities(first, second);
  for (const auto& candidate : codecs::HardwareVideoFormats::candidates()) {
    EXPECT_EQ(record.at(exactFormatKey(candidate)), "none") << exactFormatKey(candidate);
  }
  // The presence of exact keys selects the exact path, whatever their values. All of them are
  // none, so the viewer is refused even though all five profile keys still say hardware.
  EXPECT_EQ(refusalText(adaptToViewerCapabilities(kHevc444, record, false)),
            "viewer has no compatible exact video format");
}

TEST(ViewerCapabilityNegotiation, TheProfilePathMovesDownToWhatTheViewerDecodes) {
  // The records in this table hold no exact format keys, which puts them on the profile path. An
  // absent key counts as none, so a row names just the keys that matter to it.
  struct Case {
    const char* name;
    VideoEncoderConfig target;
    ViewerCapabilityRecord record;
    std::string outcome;  // format description or refusal text
  };
  const auto hevc420x8 = encoder(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit8);
  const auto hevc420x10 = encoder(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10);
  const auto h264x444 = encoder(VideoCodec::h264, ChromaSubsampling::yuv444, BitDepth::bit8);
  // The rows walk down from 4:4:4 over 4:2:2, Main 10 and Main to H.264. Software is enough for
  // the last three but not for hevcRext444: with that in software and hevcRext422 in hardware, a
  // 4:4:4 target ends at 4:2:2 10-bit. An H.264 target is refused rather than moved to HEVC.
  const std::vector<Case> cases{
      {"4:4:4 kept", kHevc444, {{"hevcRext444", "hardware"}}, "hevc 4:4:4 10-bit"},
      {"RExt in software is not enough",
       kHevc444,
       {{"hevcRext444", "software"}, {"hevcRext422", "hardware"}},
       "hevc 4:2:2 10-bit"},
      {"Main 10 in software", kHevc444, {{"hevcMain10", "software"}}, "hevc 4:2:0 10-bit"},
      {"an 8-bit target skips Main 10",
       hevc420x8,
       {{"hevcMain10", "hardware"}, {"hevcMain", "software"}},
       "hevc 4:2:0 8-bit"},
      {"H.264 last", hevc420x10, {{"h264", "software"}}, "h264 4:2:0 8-bit"},
      {"no HEVC and no H.264",
       kHevc444,
       {{"hevcRext444", "none"}},
       "viewer cannot decode the requested profile and has no supported fallback"},
      {"H.264 narrowed to 4:2:0 8-bit", h264x444, {{"h264", "hardware"}}, "h264 4:2:0 8-bit"},
      {"H.264 never moves to HEVC",
       h264x444,
       {{"h264", "none"}, {"hevcMain", "hardware"}},
       "viewer cannot decode H.264"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatOf(adaptToViewerCapabilities(c.target, c.record, false)), c.outcome) << c.name;
  }
}

TEST(ViewerCapabilityNegotiation, TheExactPathPrefersCodecThenChromaThenDepth) {
  struct Case {
    const char* name;
    VideoEncoderConfig target;
    std::vector<std::string> hardwareKeys;
    std::string outcome;
  };
  const auto h264 = encoder(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
  const auto hevc422 = encoder(VideoCodec::hevc, ChromaSubsampling::yuv422, BitDepth::bit10);
  // For a 4:4:4 10-bit HEVC target, 4:4:4 8-bit beats 4:2:2 10-bit because chroma is compared
  // before depth, and HEVC 4:2:0 beats H.264 4:4:4 because the codec is compared before chroma.
  // Chroma richer than the target is no choice at all, even if nothing else is left.
  const std::vector<Case> cases{
      {"chroma outranks depth", kHevc444, {"format/hevc/4:2:2/10", "format/hevc/4:4:4/8"}, "hevc 4:4:4 8-bit"},
      {"the target's depth among equals",
       hevc422,
       {"format/hevc/4:2:0/8", "format/hevc/4:2:0/10"},
       "hevc 4:2:0 10-bit"},
      {"the target's codec before richer H.264",
       kHevc444,
       {"format/h264/4:4:4/8", "format/hevc/4:2:0/8"},
       "hevc 4:2:0 8-bit"},
      {"HEVC falls back to H.264", hevc422, {"format/h264/4:2:0/8"}, "h264 4:2:0 8-bit"},
      {"no richer chroma than asked", hevc422, {"format/hevc/4:4:4/10"}, "viewer has no compatible exact video format"},
      {"H.264 never moves to HEVC",
       h264,
       {"format/hevc/4:2:0/8", "format/hevc/4:2:0/10"},
       "viewer has no compatible exact video format"},
  };
  for (const auto& c : cases) {
    // These two profile keys must have no effect once exact keys exist. In the last row the h264
    // key alone would let the H.264 target pass, but no exact H.264 format is offered, so a
    // refusal is expected.
    ViewerCapabilityRecord record{{"hevcRext444", "hardware"}, {"h264", "hardware"}};
    // The candidates start as none and the row's keys are switched on afterwards. The other way
    // round, this loop would erase the formats the row offers.
    for (const auto& candidate : codecs::HardwareVideoFormats::candidates()) record[exactFormatKey(candidate)] = "none";
    for (const auto& key : c.hardwareKeys) record[key] = "hardware";
    EXPECT_EQ(formatOf(adaptToViewerCapabilities(c.target, record, false)), c.outcome) << c.name;
  }
}

TEST(ViewerCapabilityNegotiation, HDRMovedOffHEVC10BitBecomesSDROnlyWhenAllowed) {
  // What decides is the format the stream ends up with, not whether it was changed: moving from
  // 4:4:4 to 4:2:2 at 10 bits keeps HDR, moving to H.264 8-bit does not.
  auto hdr = kHevc444;
  hdr.colorPrimaries = core::VTColorPrimaries::bt2020;
  hdr.transferFunction = core::VTTransferFunction::pq;
  hdr.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  const ViewerCapabilityRecord h264Only{{"h264", "hardware"}};

  const auto mapped = adaptToViewerCapabilities(hdr, h264Only, true);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(formatDescription(*mapped), "h264 4:2:0 8-bit");
  // The mapping replaces primaries, transfer function and matrix together, while the signal range
  // and the bitrate stay those of the HDR configuration.
  EXPECT_EQ(mapped->colorContract(),
            (core::VideoColorContract{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                      core::VTMatrixCoefficients::bt709, hdr.signalRange}));
  EXPECT_EQ(mapped->bitrate, hdr.bitrate);

  EXPECT_EQ(refusalText(adaptToViewerCapabilities(hdr, h264Only, false)),
            "viewer requires SDR; enable HDR-to-SDR mapping before adapting the stream");
  // HEVC 10-bit keeps HDR whatever the flag.
  const auto kept = adaptToViewerCapabilities(hdr, {{"hevcRext422", "hardware"}}, false);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->transferFunction, core::VTTransferFunction::pq);
}

TEST(ViewerCapabilityNegotiation, TheViewersLimitIsReadSafelyAndNeverBelowTheSmallestStep) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A missing key, zero, negatives, text, NaN, both infinities and 0.5, which is less than one
  // whole bit, give the default. Finite numbers too large for int64 are clamped to its maximum, so
  // 1e300 counts while infinity does not. Other values are cut to whole bits, 12'500'000.9 to
  // 12'500'000, and raised to the smallest step if they lie below it, as 1 does.
  const std::vector<std::pair<Json, std::int64_t>> cases{
      {Json(), kDefaultViewerBitrateLimitBps},
      {0, kDefaultViewerBitrateLimitBps},
      {-5, kDefaultViewerBitrateLimitBps},
      {"12000000", kDefaultViewerBitrateLimitBps},
      {std::nan(""), kDefaultViewerBitrateLimitBps},
      {std::numeric_limits<double>::infinity(), kDefaultViewerBitrateLimitBps},
      {-std::numeric_limits<double>::infinity(), kDefaultViewerBitrateLimitBps},
      {1e300, kMax},
      {std::numeric_limits<std::uint64_t>::max(), kMax},
      {1, kMinimumViewerBitrateCeilingBps},
      {0.5, kDefaultViewerBitrateLimitBps},
      {12'500'000.9, 12'500'000},
      {12'000'000, 12'000'000},
  };
  for (const auto& [value, limit] : cases) {
    Json report = allHardware();
    if (!value.is_null()) report["maxVideoBitrate"] = value;
    EXPECT_EQ(viewerBitrateLimit(report), limit) << value.dump();
  }
}

TEST(ViewerCapabilityNegotiation, AFullReportKeepsTheFormatAndLogsKeep) {
  const auto report = allHardware();
  const auto change =
      planViewerCapabilityChange(kHevc444, mergeViewerCapabilities(std::nullopt, report), report, 100'000'000, false);
  ASSERT_TRUE(change.has_value());
  EXPECT_TRUE(change->formatUnchanged);
  EXPECT_EQ(change->bitrateCapBps, 60'000'000);
  EXPECT_EQ(change->logLine,
            "Viewer caps: RExt444=hardware RExt422=hardware Main10=hardware Main=hardware H264=hardware -> keep hevc "
            "4:4:4 10-bit, cap=60Mbps");
  EXPECT_EQ(narrowedReceiverCeiling(std::nullopt, change->bitrateCapBps), 60'000'000);
}

TEST(ViewerCapabilityNegotiation, ANarrowerReportDowngradesAndCapsTheBitrate) {
  auto record = mergeViewerCapabilities(std::nullopt, allHardware());
  Json second = allHardware();
  second["hevcRext444"] = "none";
  record = mergeViewerCapabilities(record, second);
  // The 4:4:4 target moves down to 4:2:2 10-bit and the cap follows the new format: 45 Mbit/s,
  // below both the configured 60 and the 100 passed in.
  const auto change = planViewerCapabilityChange(kHevc444, record, second, 100'000'000, false);
  ASSERT_TRUE(change.has_value());
  EXPECT_FALSE(change->formatUnchanged);
  EXPECT_EQ(change->logLine,
            "Viewer caps: RExt444=none RExt422=hardware Main10=hardware Main=hardware H264=hardware -> DOWNGRADE hevc "
            "4:4:4 10-bit -> hevc 4:2:2 10-bit, cap=45Mbps");
  EXPECT_EQ(change->reason, "Viewer capability: hevc 4:4:4 10-bit -> hevc 4:2:2 10-bit");
  EXPECT_EQ(formatDescription(change->config), "hevc 4:2:2 10-bit");
  EXPECT_EQ(change->config.bitrate, 45'000'000);
  // The ceiling only goes down: 60 Mbit/s meets a cap of 45 and becomes 45, but 30 stays 30, since
  // a higher cap must not raise it.
  EXPECT_EQ(narrowedReceiverCeiling(60'000'000, change->bitrateCapBps), 45'000'000);
  EXPECT_EQ(narrowedReceiverCeiling(30'000'000, change->bitrateCapBps), 30'000'000);
}

TEST(ViewerCapabilityNegotiation, TheCapFollowsTheChosenFormatAndTheViewersFloor) {
  const Json h264Only{{"h264", "software"}, {"maxVideoBitrate", 1}};
  const auto hevc420 = encoder(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit8);
  const auto change = planViewerCapabilityChange(hevc420, mergeViewerCapabilities(std::nullopt, h264Only), h264Only,
                                                 100'000'000, false);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(formatDescription(change->config), "h264 4:2:0 8-bit");
  // The report of 1 bit/s counts as the smallest step, not as 1 bit/s.
  EXPECT_EQ(change->bitrateCapBps, kMinimumViewerBitrateCeilingBps);
  EXPECT_EQ(change->config.bitrate, kMinimumViewerBitrateCeilingBps);

  const auto h264 = encoder(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8);
  // The tightest limit wins. With 100 and 60 Mbit/s allowed, H.264 4:2:0 8-bit still gets 20 and
  // HEVC 4:2:0 8-bit gets 25, which follow from the format. For 4:4:4 10-bit with the largest
  // possible last argument, the 100 Mbit/s decide.
  EXPECT_EQ(viewerBitrateCap(h264, 100'000'000, 60'000'000), 20'000'000);
  EXPECT_EQ(viewerBitrateCap(hevc420, 100'000'000, 60'000'000), 25'000'000);
  EXPECT_EQ(viewerBitrateCap(kHevc444, 100'000'000, std::numeric_limits<std::int64_t>::max()), 100'000'000);

  const Json noH264{{"h264", "none"}};
  // A refusal passes through the plan with its text unchanged, the same one
  // adaptToViewerCapabilities gives for an H.264 target.
  EXPECT_EQ(planViewerCapabilityChange(h264, mergeViewerCapabilities(std::nullopt, noH264), noH264, 100'000'000, false)
                .error()
                .text,
            "viewer cannot decode H.264");
}

}  // namespace viewer_negotiation_test
}  // namespace qel::services
