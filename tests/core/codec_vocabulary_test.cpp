/*
 * Fixes the texts, numbers and packed codes by which codec and colour choices leave the program.
 * The enum tests go through the generic wire functions, first as bare text and then as JSON, while
 * bit depth is the exception that travels as a number. The colour contract combines four of these
 * enums and has two outside forms: a JSON object of texts and a 32-bit word of codes. Both forms
 * are checked in each direction, including the inputs that reading must refuse.
 */
#include "core/codec_vocabulary.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::core {
namespace {

using platform::fromWire;
using platform::Json;
using platform::JsonError;
using platform::toWire;
using Kind = JsonError::Kind;

// Collects the texts in the order allWireCases yields them, so one comparison checks spelling,
// order and completeness together. The views are kept after each toWire call, so the texts they
// point to must outlive it.
template <platform::WireEnum E>
std::vector<std::string_view> textsOfAllCases() {
  std::vector<std::string_view> texts;
  for (E value : platform::allWireCases<E>()) texts.push_back(toWire(value));
  return texts;
}

// Order matters beyond this list: packed() stores a case by its zero-based position. In the
// packing test below, dci-p3 is 3 and smpte-st-2084 is 4, their places here. Reordering or
// inserting a case would therefore change the meaning of packed values.
TEST(CodecVocabulary, CasesCarryTheirWireTextsInCodeOrder) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(textsOfAllCases<VideoCodec>(), (V{"h264", "hevc"}));
  EXPECT_EQ(textsOfAllCases<AudioCodec>(), (V{"aac", "opus", "pcm"}));
  EXPECT_EQ(textsOfAllCases<ChromaSubsampling>(), (V{"4:2:0", "4:2:2", "4:4:4"}));
  EXPECT_EQ(textsOfAllCases<GOPStructure>(), (V{"all-intra", "long-gop"}));
  EXPECT_EQ(textsOfAllCases<SignalRange>(), (V{"video", "full"}));
  EXPECT_EQ(textsOfAllCases<VTColorPrimaries>(), (V{"bt709", "bt2020", "display-p3", "dci-p3", "smpte-c", "ebu-3213"}));
  EXPECT_EQ(textsOfAllCases<VTTransferFunction>(),
            (V{"bt709", "srgb", "gamma-2.4", "gamma-2.6", "smpte-st-2084", "arib-std-b67"}));
  EXPECT_EQ(textsOfAllCases<VTMatrixCoefficients>(), (V{"bt709", "bt2020-ncl", "bt601"}));
  EXPECT_EQ(textsOfAllCases<ColorPreset>(),
            (V{"sdr-rec709", "sdr-display-p3", "hdr-pq", "hdr-hlg", "dci-p3", "custom"}));
  EXPECT_EQ(platform::allWireCases<VTTransferFunction>().back(), VTTransferFunction::hlg);
}

// Nothing is trimmed, folded or aliased: a trailing space, a capital letter or the C++ case name
// each gives no value.
TEST(CodecVocabulary, ReadingIsExactAndCaseSensitive) {
  EXPECT_EQ(fromWire<VTTransferFunction>("gamma-2.4"), VTTransferFunction::gamma24);
  EXPECT_EQ(fromWire<VTTransferFunction>("gamma24"), std::nullopt);  // the transport module's text
  EXPECT_EQ(fromWire<VTTransferFunction>("pq"), std::nullopt);
  EXPECT_EQ(fromWire<SignalRange>("full"), SignalRange::full);
  EXPECT_EQ(fromWire<SignalRange>("Full"), std::nullopt);
  EXPECT_EQ(fromWire<VTMatrixCoefficients>("bt2020nc"), std::nullopt);  // the case name, not its text
  EXPECT_EQ(fromWire<ChromaSubsampling>("4:2:0 "), std::nullopt);
}

TEST(CodecVocabulary, JsonReadingReportsUnknownTextAndWrongType) {
  struct Case {
    Json value;
    Kind kind;
  };
  // A string that names no case is dataCorrupted, and anything that is not a string is
  // typeMismatch. The number 4 is refused even though it is the packed code of pq. Null counts as
  // a wrong type here because a bare value is read, not a member of an object.
  const std::vector<Case> cases{
      {Json("pq"), Kind::dataCorrupted},   {Json("gamma24"), Kind::dataCorrupted},    {Json(4), Kind::typeMismatch},
      {Json(nullptr), Kind::typeMismatch}, {Json::array({"pq"}), Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    auto read = platform::readWireEnum<VTTransferFunction>(c.value);
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error().kind, c.kind) << c.value.dump();
  }
  EXPECT_EQ(platform::readWireEnum<VTTransferFunction>(Json("arib-std-b67")), VTTransferFunction::hlg);
}

TEST(BitDepth, TravelsAsTheNumberEightOrTen) {
  EXPECT_EQ(bitDepthFromRaw(8), BitDepth::bit8);
  EXPECT_EQ(bitDepthFromRaw(10), BitDepth::bit10);
  EXPECT_EQ(bitDepthFromRaw(12), std::nullopt);
  EXPECT_EQ(readBitDepth(Json(10)), BitDepth::bit10);
  // A floating-point JSON number is accepted when its value is whole, so 8.0 reads as 8, whereas
  // 10.5 is refused below.
  EXPECT_EQ(readBitDepth(Json(8.0)), BitDepth::bit8);
  EXPECT_EQ(platform::toJson(BitDepth::bit10), Json(10));
  EXPECT_EQ(platform::dumpJson(platform::toJson(*readBitDepth(Json(10)))), "10");
}

TEST(BitDepth, JsonRejectsOtherNumbersAndTypes) {
  struct Case {
    Json value;
    Kind kind;
  };
  // Each number fails as dataCorrupted, whatever its size or sign. 1e300 and 2^64 - 1 lie outside
  // the signed 64-bit range and must be refused without wrapping into some other number.
  const std::vector<Case> cases{
      {Json(12), Kind::dataCorrupted},
      {Json(-8), Kind::dataCorrupted},
      {Json(10.5), Kind::dataCorrupted},
      {Json(1e300), Kind::dataCorrupted},
      {Json(18446744073709551615ull), Kind::dataCorrupted},
      {Json("10"), Kind::typeMismatch},
      {Json(true), Kind::typeMismatch},
  };
  for (const Case& c : cases) {
    auto read = readBitDepth(c.value, "video.bitDepth");
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error().kind, c.kind) << c.value.dump();
    // The caller's path has to come back in the error unchanged, so that a failure deep in a
    // document can be located.
    EXPECT_EQ(read.error().path, "video.bitDepth");
  }
}

constexpr VideoColorContract kHDR10{VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                    SignalRange::video};

// The second and third rows separate the transfer from the primaries: hlg with bt709 primaries is
// HDR, while bt2020 primaries with a bt709 transfer are not.
TEST(VideoColorContract, IsHDRFollowsTheTransferAlone) {
  struct Case {
    VideoColorContract contract;
    bool hdr;
  };
  const std::vector<Case> cases{
      {kHDR10, true},
      {{VTColorPrimaries::bt709, VTTransferFunction::hlg, VTMatrixCoefficients::bt709, SignalRange::video}, true},
      {{VTColorPrimaries::bt2020, VTTransferFunction::bt709, VTMatrixCoefficients::bt2020nc, SignalRange::full}, false},
      {{VTColorPrimaries::displayP3, VTTransferFunction::gamma26, VTMatrixCoefficients::bt709, SignalRange::full},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.contract.isHDR(), c.hdr) << c.contract.packed();
}

TEST(VideoColorContract, EqualityAndTheWeakerComparison) {
  const VideoColorContract a{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                             SignalRange::video};
  const VideoColorContract b{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt601,
                             SignalRange::full};
  EXPECT_NE(a, b);
  // Matrix and range both differ between a and b, yet this comparison holds because it looks at
  // neither.
  EXPECT_TRUE(a.sharesPrimariesAndTransfer(b));

  VideoColorContract otherTransfer = a;
  otherTransfer.transfer = VTTransferFunction::srgb;
  EXPECT_FALSE(a.sharesPrimariesAndTransfer(otherTransfer));

  VideoColorContract otherRange = a;
  otherRange.range = SignalRange::full;
  EXPECT_NE(a, otherRange);
  // XOR leaves only the bits that differ. Video is code 0 and full is code 1, so changing the
  // range flips bit 24 and must disturb no other field.
  EXPECT_EQ(a.packed() ^ otherRange.packed(), 1u << 24);
}

TEST(VideoColorContract, PackedFormPlacesEachCodeInItsByte) {
  const VideoColorContract contract{VTColorPrimaries::dciP3, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc,
                                    SignalRange::full};
  // Primaries sit in the lowest byte, then transfer, matrix and range. Here that is 3 + 1024 +
  // 65536 + 16777216 = 16843779.
  EXPECT_EQ(contract.packed(), 3u | 4u << 8 | 1u << 16 | 1u << 24);
  EXPECT_EQ(VideoColorContract::fromPacked(contract.packed()), contract);

  // Every contract survives the round trip; codes beyond a table and the
  // unused top bits are rejected.
  for (auto p : platform::allWireCases<VTColorPrimaries>())
    for (auto t : platform::allWireCases<VTTransferFunction>())
      for (auto m : platform::allWireCases<VTMatrixCoefficients>())
        for (auto r : platform::allWireCases<SignalRange>()) {
          // The loops cover 6 x 6 x 3 x 2 = 216 contracts. Range needs a single bit, so bit 24 is
          // the highest one ever set.
          const VideoColorContract c{p, t, m, r};
          EXPECT_EQ(VideoColorContract::fromPacked(c.packed()), c);
          EXPECT_EQ(c.packed() >> 25, 0u);
        }
  // Each word is one step past a field's last code: primaries and transfer end at 5, matrix at 2.
  // The other fields are zero and thus valid, so the refusal can only come from the field under
  // test.
  EXPECT_EQ(VideoColorContract::fromPacked(6), std::nullopt);
  EXPECT_EQ(VideoColorContract::fromPacked(6u << 8), std::nullopt);
  EXPECT_EQ(VideoColorContract::fromPacked(3u << 16), std::nullopt);
  EXPECT_EQ(VideoColorContract::fromPacked(1u << 25), std::nullopt);
}

TEST(VideoColorContract, JsonUsesTheRawTexts) {
  const auto json =
      platform::parseJson(R"({"primaries":"bt2020","transfer":"smpte-st-2084","matrix":"bt2020-ncl","range":"video"})");
  ASSERT_TRUE(json);
  EXPECT_EQ(VideoColorContract::fromJson(*json), kHDR10);
  EXPECT_EQ(kHDR10.toJson(), *json);
}

TEST(VideoColorContract, JsonReadingNeedsAllFourAndIgnoresTheRest) {
  auto extra = platform::parseJson(
      R"({"primaries":"bt709","transfer":"gamma-2.4","matrix":"bt709","range":"full","whitePoint":"d65"})");
  auto read = VideoColorContract::fromJson(*extra);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transfer, VTTransferFunction::gamma24);

  auto noRange = VideoColorContract::fromJson(
      *platform::parseJson(R"({"primaries":"bt709","transfer":"bt709","matrix":"bt709"})"), "color.signalColor");
  ASSERT_FALSE(noRange);
  EXPECT_EQ(noRange.error().kind, Kind::keyNotFound);
  // The reader appends a dot and the member's name to the path it was given.
  EXPECT_EQ(noRange.error().path, "color.signalColor.range");

  auto badTransfer = VideoColorContract::fromJson(
      *platform::parseJson(R"({"primaries":"bt709","transfer":"gamma24","matrix":"bt709","range":"video"})"));
  ASSERT_FALSE(badTransfer);
  EXPECT_EQ(badTransfer.error().kind, Kind::dataCorrupted);

  auto notObject = VideoColorContract::fromJson(Json::array());
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().kind, Kind::typeMismatch);
}

}  // namespace
}  // namespace qel::core
