/*
 * Pins the text forms of the stream description enums: exact wire strings, display names and the
 * looser spellings accepted from JSON. expectTexts compares the case list from allWireCases with
 * an expected table and passes each text through toWire and fromWire. JSON reading is tested along
 * two paths: readWireEnum takes just the exact wire text, while the readSM functions also take
 * aliases and ignore letter case. Both report unknown text as dataCorrupted and a wrong JSON type
 * as typeMismatch. errorOf extracts the error of a failed lenient read for comparison.
 */
#include "transport/wire/stream_description_enums.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::transport {
namespace {

using platform::Json;
using Kind = platform::JsonError::Kind;

// Callers must spell out E, because it cannot be deduced from a nested braced list.
template <class E>
void expectTexts(const std::vector<std::pair<E, std::string_view>>& expected) {
  const auto cases = platform::allWireCases<E>();
  // A size mismatch has to stop the helper here, since the loop indexes expected by positions
  // taken from cases. The assertion returns from this helper alone, so the calling test goes on
  // with its next enum.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Comparing by position makes the order of the cases part of the contract: swapping two of
    // them fails even when their texts are unchanged.
    EXPECT_EQ(cases[i], expected[i].first) << i;
    EXPECT_EQ(platform::toWire(cases[i]), expected[i].second);
    EXPECT_EQ(platform::fromWire<E>(expected[i].second), cases[i]);
  }
}

TEST(StreamDescriptionEnums, RawValuesInCaseOrder) {
  // The wire text can differ from the enumerator: h265 travels as "hevc", so renaming an
  // enumerator must not change its string.
  expectTexts<SMVideoCodec>({{SMVideoCodec::h264, "h264"}, {SMVideoCodec::h265, "hevc"}, {SMVideoCodec::av1, "av1"}});
  expectTexts<SMAudioCodec>({{SMAudioCodec::none, "none"},
                             {SMAudioCodec::pcm, "pcm"},
                             {SMAudioCodec::aac, "aac"},
                             {SMAudioCodec::opus, "opus"}});
  expectTexts<ChromaSubsampling>({{ChromaSubsampling::yuv420, "4:2:0"},
                                  {ChromaSubsampling::yuv422, "4:2:2"},
                                  {ChromaSubsampling::yuv444, "4:4:4"}});
  expectTexts<SMWhitePoint>({{SMWhitePoint::d65, "d65"}, {SMWhitePoint::dci, "dci"}});
  // The enumerators say rec709 and rec2020 while the wire says "bt709" and "bt2020"; the "rec"
  // spellings are accepted by the lenient reader tested below.
  expectTexts<SMColorPrimaries>({{SMColorPrimaries::rec709, "bt709"},
                                 {SMColorPrimaries::rec2020, "bt2020"},
                                 {SMColorPrimaries::p3, "p3"},
                                 {SMColorPrimaries::dciP3, "dci-p3"}});
  expectTexts<SMTransferFunction>({{SMTransferFunction::gamma22, "gamma22"},
                                   {SMTransferFunction::gamma24, "gamma24"},
                                   {SMTransferFunction::gamma26, "gamma26"},
                                   {SMTransferFunction::pq, "pq"},
                                   {SMTransferFunction::hlg, "hlg"}});
  expectTexts<SMSignalRange>({{SMSignalRange::video, "video"}, {SMSignalRange::full, "full"}});
  expectTexts<SMMatrixCoefficients>({{SMMatrixCoefficients::bt601, "bt601"},
                                     {SMMatrixCoefficients::bt709, "bt709"},
                                     {SMMatrixCoefficients::bt2020ncl, "bt2020ncl"},
                                     {SMMatrixCoefficients::bt2020cl, "bt2020cl"}});
}

// Display names are separate from wire texts: p3 is "p3" on the wire but "Display P3" here, so
// neither string can stand in for the other.
TEST(StreamDescriptionEnums, DisplayNames) {
  EXPECT_EQ(displayName(SMVideoCodec::h264), "H.264/AVC");
  EXPECT_EQ(displayName(SMVideoCodec::h265), "H.265/HEVC");
  EXPECT_EQ(displayName(SMVideoCodec::av1), "AV1");
  EXPECT_EQ(displayName(SMAudioCodec::none), "None");
  EXPECT_EQ(displayName(SMAudioCodec::pcm), "PCM (Uncompressed)");
  EXPECT_EQ(displayName(SMAudioCodec::aac), "AAC");
  EXPECT_EQ(displayName(SMAudioCodec::opus), "Opus");
  EXPECT_EQ(displayName(SMWhitePoint::d65), "D65 (6500K)");
  EXPECT_EQ(displayName(SMWhitePoint::dci), "DCI (~6300K)");
  EXPECT_EQ(displayName(SMColorPrimaries::rec709), "Rec. 709");
  EXPECT_EQ(displayName(SMColorPrimaries::rec2020), "Rec. 2020");
  EXPECT_EQ(displayName(SMColorPrimaries::p3), "Display P3");
  EXPECT_EQ(displayName(SMColorPrimaries::dciP3), "DCI-P3");
  EXPECT_EQ(displayName(SMTransferFunction::gamma22), "Gamma 2.2");
  EXPECT_EQ(displayName(SMTransferFunction::gamma24), "Gamma 2.4");
  EXPECT_EQ(displayName(SMTransferFunction::gamma26), "Gamma 2.6");
  EXPECT_EQ(displayName(SMTransferFunction::pq), "PQ (ST.2084)");
  EXPECT_EQ(displayName(SMTransferFunction::hlg), "HLG");
  EXPECT_EQ(displayName(SMSignalRange::video), "Video (Limited)");
  EXPECT_EQ(displayName(SMSignalRange::full), "Full");
  EXPECT_EQ(displayName(SMMatrixCoefficients::bt601), "BT.601");
  EXPECT_EQ(displayName(SMMatrixCoefficients::bt709), "BT.709");
  EXPECT_EQ(displayName(SMMatrixCoefficients::bt2020ncl), "BT.2020 NCL");
  EXPECT_EQ(displayName(SMMatrixCoefficients::bt2020cl), "BT.2020 CL");
}

TEST(StreamDescriptionEnums, OnlyPQAndHLGAreHDR) {
  // Looping over the full case list means a transfer function added later is expected to be
  // non-HDR until this condition names it.
  for (SMTransferFunction transfer : platform::allWireCases<SMTransferFunction>()) {
    EXPECT_EQ(isHDR(transfer), transfer == SMTransferFunction::pq || transfer == SMTransferFunction::hlg);
  }
}

TEST(StreamDescriptionEnums, ExactReadingRefusesOtherSpellings) {
  EXPECT_EQ(platform::readWireEnum<SMVideoCodec>(Json("hevc")), SMVideoCodec::h265);
  // "h265" is the enumerator's name rather than its wire text, "HEVC" differs by case and " hevc"
  // by a leading space, so this path neither folds case nor trims.
  for (const char* text : {"h265", "HEVC", "H264", " hevc", ""}) {
    auto read = platform::readWireEnum<SMVideoCodec>(Json(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, Kind::dataCorrupted);
  }
  EXPECT_FALSE(platform::readWireEnum<SMWhitePoint>(Json("D65")));
  EXPECT_FALSE(platform::readWireEnum<SMWhitePoint>(Json(" d65")));
  EXPECT_FALSE(platform::readWireEnum<SMAudioCodec>(Json("Opus")));
  EXPECT_FALSE(platform::readWireEnum<ChromaSubsampling>(Json("420")));
  // A number fails on its JSON type before any text is compared, hence the different error kind.
  EXPECT_EQ(platform::readWireEnum<SMVideoCodec>(Json(1)).error().kind, Kind::typeMismatch);
}

TEST(StreamDescriptionEnums, LenientReadingTakesAliasesInAnyCase) {
  struct Case {
    const char* text;
    SMColorPrimaries expected;
  };
  // "P3", "Display-P3" and "P3-D65" all mean p3, while "dcip3" and "DCI-P3" select the separate
  // dciP3 case; an alias attached to the wrong one would change the white point the colours are
  // read against.
  for (const Case& c : std::vector<Case>{{"bt709", SMColorPrimaries::rec709},
                                         {"Rec709", SMColorPrimaries::rec709},
                                         {"REC709", SMColorPrimaries::rec709},
                                         {"BT2020", SMColorPrimaries::rec2020},
                                         {"rec2020", SMColorPrimaries::rec2020},
                                         {"P3", SMColorPrimaries::p3},
                                         {"Display-P3", SMColorPrimaries::p3},
                                         {"P3-D65", SMColorPrimaries::p3},
                                         {"dcip3", SMColorPrimaries::dciP3},
                                         {"DCI-P3", SMColorPrimaries::dciP3}}) {
    EXPECT_EQ(readSMColorPrimaries(Json(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(readSMTransferFunction(Json("SMPTE2084")), SMTransferFunction::pq);
  EXPECT_EQ(readSMTransferFunction(Json("ARIB-STD-B67")), SMTransferFunction::hlg);
  EXPECT_EQ(readSMTransferFunction(Json("Gamma26")), SMTransferFunction::gamma26);
  EXPECT_EQ(readSMSignalRange(Json("Limited")), SMSignalRange::video);
  EXPECT_EQ(readSMSignalRange(Json("FULL")), SMSignalRange::full);
  // Separators are not stripped in general. The underscore, hyphen and joined forms are accepted
  // here as spellings of their own, as the refused texts further down show.
  for (const char* text : {"bt2020nc", "BT2020_NCL", "bt2020-ncl", "BT2020NCL"}) {
    EXPECT_EQ(readSMMatrixCoefficients(Json(text)), SMMatrixCoefficients::bt2020ncl) << text;
  }
  EXPECT_EQ(readSMMatrixCoefficients(Json("BT2020CL")), SMMatrixCoefficients::bt2020cl);
}

// Returns a default JsonError when the read unexpectedly succeeded, so error() is not called on a
// result holding a value. It uses EXPECT rather than ASSERT because a fatal assertion cannot
// return from a non-void function.
template <class E>
platform::JsonError errorOf(const platform::JsonResult<E>& read) {
  EXPECT_FALSE(read);
  return read ? platform::JsonError{} : read.error();
}

TEST(StreamDescriptionEnums, LenientReadingFailsOnUnknownTextWithItsOwnMessage) {
  struct Case {
    platform::JsonError error;
    const char* message;
  };
  // The messages quote the text after lowercasing, so "BT.709" is reported as 'bt.709', but the
  // leading space of " bt709" survives because nothing is trimmed. "bt2020" is valid for primaries
  // yet refused for matrix coefficients, where it does not choose between ncl and cl.
  const std::vector<Case> cases{
      {errorOf(readSMColorPrimaries(Json("BT.709"), "p")), "Unknown SMColorPrimaries value 'bt.709'"},
      {errorOf(readSMColorPrimaries(Json(" bt709"), "p")), "Unknown SMColorPrimaries value ' bt709'"},
      {errorOf(readSMTransferFunction(Json("smpte-st-2084"), "p")), "Unknown SMTransferFunction value 'smpte-st-2084'"},
      {errorOf(readSMTransferFunction(Json("Gamma-2.4"), "p")), "Unknown SMTransferFunction value 'gamma-2.4'"},
      {errorOf(readSMSignalRange(Json("Narrow"), "p")), "Unknown SMSignalRange value 'narrow'"},
      {errorOf(readSMMatrixCoefficients(Json("bt2020"), "p")), "Unknown SMMatrixCoefficients value 'bt2020'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind, Kind::dataCorrupted) << c.message;
    // The "p" passed as second argument to the reader must come back as the error's path.
    EXPECT_EQ(c.error.path, "p");
    EXPECT_EQ(c.error.message, c.message);
  }
  EXPECT_EQ(errorOf(readSMSignalRange(Json(true))).kind, Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::transport
