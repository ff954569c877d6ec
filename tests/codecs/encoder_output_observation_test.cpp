/*
 * Checks what is learned about an encoder's output from its own parameter sets. The H.264 parser
 * reads profile, depth, chroma, range and colour from an SPS; an observation joins such values
 * with the session's info, and verify compares them with the requested configuration. The tests
 * build SPS units bit by bit from field structs or a BitWriter, so each malformed or unusual
 * stream differs from a good one in a known place. JSON forms and session error texts are pinned
 * as well.
 */
#include "codecs/encoder/encoder_output_observation.hpp"

#include <gtest/gtest.h>

#include "codecs/encoder/h264_sps_parser.hpp"
#include "platform/data/json_object_reader.hpp"
#include "sps_builders.hpp"

namespace qel::codecs {
namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;
using test::BitWriter;
using test::H264SpsFields;
using test::HevcSpsFields;

VideoEncoderConfig observationConfig() {
  VideoEncoderConfig config;
  config.width = 640;
  config.height = 360;
  config.frameRate = 30;
  config.bitrate = 2'000'000;
  config.keyframeInterval = 30;
  config.maxPendingFrames = 3;
  return config;
}

// The type is read from the first byte before the vector is moved into the unit, so bytes must not
// be empty. The codec matters because H.264 and HEVC keep the type in different bits of that byte.
NALUnit parameterSetUnit(std::vector<std::uint8_t> bytes, NALCodec codec) {
  const auto type = nalUnitType(bytes[0], codec);
  return NALUnit{type, std::move(bytes), true};
}

// The base SPS that the H.264 cases copy and then change in one or two fields; unchanged, it
// satisfies observationConfig().
H264SpsFields highProfile709() {
  H264SpsFields sps;
  sps.vui = true;
  sps.fullRange = false;
  sps.colour = std::array<int, 3>{1, 1, 1};
  return sps;
}

const VTEncoderSessionInfo kObservedSessionInfo{"qel.ffmpeg.libx264", false, 0, 0, false};

TEST(EncoderOutputObservationTest, ObservationsPassOrFailWithTheExactMessage) {
  struct Case {
    const char* name;
    std::vector<NALUnit> sets;
    VideoEncoderConfig config;
    std::optional<std::string> message;  // absent: passes
  };
  // This configuration and hevcSps below describe the same stream: the SPS stores depth less 8, so
  // 2 means 10 bits, and colour 9/16/9 answers to BT.2020 primaries, PQ and the BT.2020 matrix.
  // Change one and the other must follow, or the passing HEVC case fails.
  auto hevc422 = observationConfig();
  hevc422.codec = VideoCodec::hevc;
  hevc422.chromaSubsampling = ChromaSubsampling::yuv422;
  hevc422.bitDepth = BitDepth::bit10;
  hevc422.colorPrimaries = core::VTColorPrimaries::bt2020;
  hevc422.transferFunction = core::VTTransferFunction::pq;
  hevc422.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  HevcSpsFields hevcSps;
  hevcSps.profileIdc = 4;
  hevcSps.chromaFormatIdc = 2;
  hevcSps.bitDepthLumaMinus8 = 2;
  hevcSps.bitDepthChromaMinus8 = 2;
  hevcSps.vui = true;
  hevcSps.fullRange = false;
  hevcSps.colour = std::array<int, 3>{9, 16, 9};
  const std::vector<std::uint8_t> vps{0x40, 0x01, 0x0C};
  // Only the profile differs from the passing H.264 case. The message doesn't name the profile, so
  // this case expects a mismatch text whose values all look right.
  auto baseline = highProfile709();
  baseline.profileIdc = 66;
  auto noVui = highProfile709();
  noVui.vui = false;
  // Here the request changes and the stream doesn't: full range is asked for while the SPS still
  // signals false.
  auto fullRange = hevc422;
  fullRange.signalRange = core::SignalRange::full;

  // Optional values appear in the message as Optional(x) or nil, so a missing VUI reads
  // differently from one that signals false. The passing HEVC case puts a VPS first, which observe
  // must pass over to reach the SPS.
  const Case cases[] = {
      {"H.264 High 4:2:0 BT.709",
       {parameterSetUnit(highProfile709().unit(), NALCodec::h264)},
       observationConfig(),
       std::nullopt},
      {"Baseline",
       {parameterSetUnit(baseline.unit(), NALCodec::h264)},
       observationConfig(),
       "depth=8, chroma=1, range=Optional(false), colour=Optional(1)/Optional(1)/Optional(1)"},
      {"no VUI",
       {parameterSetUnit(noVui.unit(), NALCodec::h264)},
       observationConfig(),
       "depth=8, chroma=1, range=nil, colour=nil/nil/nil"},
      {"HEVC 4:2:2 10-bit PQ",
       {parameterSetUnit(vps, NALCodec::hevc), parameterSetUnit(hevcSps.unit(), NALCodec::hevc)},
       hevc422,
       std::nullopt},
      {"HEVC range differs",
       {parameterSetUnit(hevcSps.unit(), NALCodec::hevc)},
       fullRange,
       "depth=10, chroma=2, range=Optional(false), colour=Optional(9)/Optional(16)/Optional(9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto observation = EncoderOutputObservation::observe(c.sets, c.config, kObservedSessionInfo);
    ASSERT_TRUE(observation);
    EXPECT_EQ(observation->encoderID, kObservedSessionInfo.encoderID);
    EXPECT_EQ(observation->usingHardware, false);
    EXPECT_EQ(observation->sessionProperties, kObservedSessionInfo);
    const auto verdict = observation->verify(c.config);
    // Cases without a message end here, because verdict.error() may only be read when verify has
    // failed.
    if (!c.message) {
      EXPECT_TRUE(verdict);
      continue;
    }
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), VTSessionError::observedFormatMismatch(*c.message));
    EXPECT_EQ(verdict.error().description(), "Observed encoder output differs: " + *c.message);
  }
}

TEST(EncoderOutputObservationTest, NoObservationWithoutAParseableSPS) {
  auto hevc = observationConfig();
  hevc.codec = VideoCodec::hevc;
  HevcSpsFields mixedDepths;
  // An observation has a single bitDepth, so an SPS whose luma and chroma depths differ can't be
  // represented and gives none.
  mixedDepths.bitDepthChromaMinus8 = 2;
  const std::vector<std::uint8_t> pps{0x68, 0xCE, 0x3C, 0x80};
  EXPECT_FALSE(EncoderOutputObservation::observe({parameterSetUnit(pps, NALCodec::h264)}, observationConfig(),
                                                 kObservedSessionInfo));
  EXPECT_FALSE(EncoderOutputObservation::observe({parameterSetUnit(mixedDepths.unit(), NALCodec::hevc)}, hevc,
                                                 kObservedSessionInfo));
  // An H.264 SPS is no SPS of an HEVC stream.
  EXPECT_FALSE(EncoderOutputObservation::observe({parameterSetUnit(highProfile709().unit(), NALCodec::h264)}, hevc,
                                                 kObservedSessionInfo));
}

TEST(EncoderOutputObservationTest, JsonRoundTripAndRequiredKeys) {
  EncoderOutputObservation observation{100, 8, 1, false, 1, 1, 1, false, "qel.ffmpeg.libx264", kObservedSessionInfo};
  const auto json = observation.toJson();
  EXPECT_EQ(json["sessionProperties"]["encoderID"], "qel.ffmpeg.libx264");
  EXPECT_EQ(EncoderOutputObservation::fromJson(json), observation);

  // Fields left unset are omitted from the JSON instead of being written as null. The depth of 8
  // appears although it isn't set here, so it is the default.
  EncoderOutputObservation bare;
  bare.profileIDC = 244;
  bare.chromaFormatIDC = 3;
  EXPECT_EQ(bare.toJson(), (platform::Json{{"profileIDC", 244}, {"bitDepth", 8}, {"chromaFormatIDC", 3}}));
  // Each required key is removed from a fresh copy of the full JSON, so every failure has a single
  // cause.
  for (const char* key : {"profileIDC", "bitDepth", "chromaFormatIDC"}) {
    auto missing = json;
    missing.erase(key);
    EXPECT_FALSE(EncoderOutputObservation::fromJson(missing)) << key;
  }
  // Unknown keys are ignored, and the absent optional ones don't stop the read.
  auto extra = bare.toJson();
  extra["other"] = "ignored";
  EXPECT_EQ(EncoderOutputObservation::fromJson(extra), bare);

  const VTEncoderSessionInfo empty;
  EXPECT_EQ(empty.toJson(), platform::Json::object());
  EXPECT_EQ(VTEncoderSessionInfo::fromJson(kObservedSessionInfo.toJson()), kObservedSessionInfo);
}

TEST(ParseH264SPSTest, ReadsProfileDepthChromaAndColour) {
  auto sps = highProfile709();
  sps.profileIdc = 244;
  sps.chromaFormatIdc = 3;
  sps.fullRange = true;
  sps.colour = std::array<int, 3>{12, 13, 6};
  // Picture order count type 1 adds fields ahead of the VUI; misreading their length would shift
  // the range and colour read after them.
  sps.pocType = 1;
  EXPECT_EQ(parseH264SPS(sps.unit()), (H264SPSObservation{244, 8, 3, true, 12, 13, 6}));

  // With nothing in the stream to read, the parser must supply 8-bit 4:2:0 itself: the result
  // holds chroma 1, not the 3 set below.
  H264SpsFields main;  // Main profile: no chroma or depth syntax
  main.profileIdc = 77;
  main.chromaFormatIdc = 3;  // not written
  EXPECT_EQ(parseH264SPS(main.unit()),
            (H264SPSObservation{77, 8, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(ParseH264SPSTest, ScalingListsStopAtAZeroNextScale) {
  // List 0 ends after one delta (8 - 8 = 0); list 6 (64 entries) reads all
  // of its deltas; whatever follows must still be read in place.
  auto sps = highProfile709();
  // Scales start from 8, so 64 deltas of 1 climb from 9 to 72 and never reach zero, which is why
  // list 6 is read to its end. The flags written false mark lists that carry no deltas.
  sps.scalingMatrix = [](BitWriter& w) {
    w.flag(true);
    w.flag(true).se(-8);  // next scale 0: the list stops here
    for (int i = 1; i < 6; ++i) w.flag(false);
    w.flag(true);
    for (int j = 0; j < 64; ++j) w.se(1);
    w.flag(false);
  };
  EXPECT_EQ(parseH264SPS(sps.unit()), (H264SPSObservation{100, 8, 1, false, 1, 1, 1}));
}

TEST(ParseH264SPSTest, MalformedInputIsAbsent) {
  const auto good = highProfile709().unit();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> unit;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header only", {0x67}});
  // Cuts after 2, 5, 8 and so on bytes end the data inside different fields; each must give no
  // result rather than a partial one.
  for (std::size_t cut = 2; cut < good.size(); cut += 3) {
    cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(cut))});
  }
  // An Exp-Golomb code with 31 leading zeros needs 31 more bits after its one, and only 16 follow.
  BitWriter zeros;
  zeros.bits(100, 8).bits(0, 8).bits(30, 8).bits(0, 31).bits(1, 1).bits(0xFFFF, 16);
  cases.push_back({"31 leading zeros", test::withHeader({0x67}, test::escaped(zeros.bytes()))});
  // Builds a complete SPS of picture order count type 1 whose cycle has the given number of
  // entries, all zero. The entry count and the entries written always agree, so a rejection can't
  // come from a short stream.
  auto cycleOf = [](std::uint32_t length) {
    BitWriter cycle;
    cycle.bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(1).flag(false).se(0).se(0).ue(length);
    for (std::uint32_t i = 0; i < length; ++i) cycle.se(0);
    cycle.ue(1).flag(false).ue(10).ue(10).flag(true).flag(true).flag(false).flag(false).trailing();
    return test::withHeader({0x67}, test::escaped(cycle.bytes()));
  };
  // This also proves the builder itself sound, so the failure at 256 is down to the length alone.
  ASSERT_TRUE(parseH264SPS(cycleOf(255)));  // the longest cycle allowed
  cases.push_back({"cycle of 256", cycleOf(256)});
  auto depths = highProfile709();
  depths.bitDepthChromaMinus8 = 2;
  cases.push_back({"depths differ", depths.unit()});
  for (const auto& c : cases) {
    EXPECT_FALSE(parseH264SPS(c.unit)) << c.name << " " << c.unit.size();
  }
}

TEST(ParseH264SPSTest, EmulationPreventionIsRemoved) {
  // sar 0 x 0 puts 00 00 00 00 in the VUI: escaped twice in the unit.
  BitWriter w;
  // Written by hand because the zeros must fall inside the VUI. Range and colour come after them,
  // so an escape byte left in place would shift both. The unit ends right after the colour codes,
  // and the parse must succeed without later VUI fields.
  w.bits(66, 8).bits(0, 8).bits(30, 8).ue(0).ue(0).ue(0).ue(0).ue(1).flag(false).ue(10).ue(10).flag(true).flag(true);
  w.flag(false).flag(true).flag(true).bits(255, 8).bits(0, 16).bits(0, 16);
  w.flag(false).flag(true).bits(5, 3).flag(true).flag(true).bits(9, 8).bits(18, 8).bits(9, 8).trailing();
  const auto unit = test::withHeader({0x67}, test::escaped(w.bytes()));
  // The header adds one byte, so anything beyond that was inserted by escaping.
  ASSERT_GT(unit.size(), w.bytes().size() + 1);  // escaped at least once
  EXPECT_EQ(parseH264SPS(unit), (H264SPSObservation{66, 8, 1, true, 9, 18, 9}));
}

TEST(VTSessionErrorTest, DescriptionsAndDiagnosticPayloads) {
  using core::QELJSONValue;
  struct Case {
    VTSessionError error;
    std::string description;
    std::string stage;
  };
  const Case cases[] = {
      {VTSessionError::sessionCreationFailed(-12908), "VT Session Failed: -12908", "create"},
      {VTSessionError::propertyRejected("AverageBitRate", -12902), "Encoder property AverageBitRate rejected: -12902",
       "set_property"},
      {VTSessionError::prepareFailed(-12912), "Encoder preparation failed: -12912", "prepare"},
      {VTSessionError::encodingFailed(-12903), "Encoder frame failed: -12903", "encode"},
      {VTSessionError::invalidConfiguration("unsupported codec/chroma/depth tuple"),
       "Invalid encoder configuration: unsupported codec/chroma/depth tuple", "configuration"},
      {VTSessionError::observedFormatMismatch("keyframe SPS could not be parsed"),
       "Observed encoder output differs: keyframe SPS could not be parsed", "bitstream_validation"},
      {VTSessionError::hardwareEncoderUnavailable(), "Hardware encoder not available", "capability"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.description);
    // Domain, message and stage are in every payload. The property name is added only for a
    // rejected property, and osStatus only for errors that carry a status, so an absent status is
    // never reported as zero.
    QELJSONValue::Object expected{{"domain", QELJSONValue::string("VideoToolbox")},
                                  {"message", QELJSONValue::string(c.description)},
                                  {"stage", QELJSONValue::string(c.stage)}};
    if (c.error.kind == VTSessionError::Kind::propertyRejected) {
      expected.emplace("property", QELJSONValue::string("AverageBitRate"));
    }
    if (c.error.carriesStatus()) expected.emplace("osStatus", QELJSONValue::integer(c.error.status));
    EXPECT_EQ(c.error.diagnosticPayload(), expected) << c.description;
  }
}

}  // namespace
}  // namespace qel::codecs
