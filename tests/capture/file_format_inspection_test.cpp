// The file source's reading of format descriptions: which pixel format the
// reader delivers in, the codec's display name, the bit depth and HDR, and
// the records it must read without trusting them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/file/file_format_inspection.hpp"
#include "capture/file/video_file_info.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::capture {
namespace file_format_inspection_test {

using platform::FormatDescriptionBytes;
using platform::FormatDescriptionExtensions;
using platform::fourCC;
using platform::FourCharCode;
using platform::VideoFormatDescription;

// Builds format descriptions by hand and checks what the file source concludes from them. Tags
// holds the optional facts, small helpers vary a copy of it, and described() turns it into a
// description whose extensions hold just the facts that were set. The main table runs detection
// first and feeds its depth and HDR flag into the pixel format choice, as the choice needs both. A
// direct YCbCr format is expected only when codec, record and tags all fit; otherwise the result
// is one of these two RGB formats, BGRA for 8-bit SDR and half float for deeper or HDR content.
constexpr FourCharCode kBGRA = platform::kCVPixelFormatType_32BGRA;
constexpr FourCharCode kRGhA = platform::kCVPixelFormatType_64RGBAHalf;

// An HEVC decoder configuration record of 23 bytes with no parameter-set
// arrays: chroma format in byte 16, luma and chroma depths in bytes 17-18.
FormatDescriptionBytes hvcC(int chroma, int lumaDepth, int chromaDepth) {
  FormatDescriptionBytes record(23, 0);
  record[0] = 1;
  record[16] = static_cast<std::uint8_t>(0xFC | chroma);
  record[17] = static_cast<std::uint8_t>(0xF8 | (lumaDepth - 8));
  record[18] = static_cast<std::uint8_t>(0xF8 | (chromaDepth - 8));
  return record;
}

// An AVC decoder configuration record holding one SPS and one PPS.
FormatDescriptionBytes avcC(const FormatDescriptionBytes& sps) {
  // The record's profile byte repeats the one in the SPS. An SPS too short to have one gets 100
  // here, so the one-byte case has a record that claims High with no profile in the SPS itself.
  // The low five bits of 0xE1 give the count of SPS entries, one.
  FormatDescriptionBytes record{1, sps.size() > 1 ? sps[1] : std::uint8_t{100}, 0, 30, 0xFF, 0xE1};
  // Parameter-set lengths are 16 bits, high byte first.
  record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sps.size()));
  record.insert(record.end(), sps.begin(), sps.end());
  const FormatDescriptionBytes pps{0x68, 0xEE, 0x3C, 0x80};
  // One PPS, then its length in the same two-byte form; the high byte is a plain 0 because the set
  // has four bytes.
  record.insert(record.end(), {1, 0, static_cast<std::uint8_t>(pps.size())});
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

// The second byte of an SPS is its profile, here 100 for High; the table's other cases vary that
// byte.
const FormatDescriptionBytes kHighSPS{0x67, 100, 0x00, 0x1E, 0xAC};

// The colour tags default to BT.709, so an empty initializer means a fully tagged SDR stream and
// not an untagged one. The remaining fields start unset and then leave no extension at all, which
// differs from an explicit false or zero.
struct Tags {
  std::optional<std::string> primaries = std::string(platform::kCVImageBufferColorPrimaries_ITU_R_709_2);
  std::optional<std::string> transfer = std::string(platform::kCVImageBufferTransferFunction_ITU_R_709_2);
  std::optional<std::string> matrix = std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2);
  std::optional<bool> fullRange;
  std::optional<std::int64_t> fieldCount;
  std::optional<std::int64_t> bitsPerComponent;
  std::optional<FormatDescriptionBytes> hvcC;
  std::optional<FormatDescriptionBytes> avcC;
};

VideoFormatDescription described(FourCharCode subtype, const Tags& tags) {
  FormatDescriptionExtensions extensions;
  if (tags.primaries) extensions.emplace(platform::kCMFormatDescriptionExtension_ColorPrimaries, *tags.primaries);
  if (tags.transfer) extensions.emplace(platform::kCMFormatDescriptionExtension_TransferFunction, *tags.transfer);
  if (tags.matrix) extensions.emplace(platform::kCMFormatDescriptionExtension_YCbCrMatrix, *tags.matrix);
  if (tags.fullRange) extensions.emplace(platform::kCMFormatDescriptionExtension_FullRangeVideo, *tags.fullRange);
  if (tags.fieldCount) extensions.emplace(platform::kCMFormatDescriptionExtension_FieldCount, *tags.fieldCount);
  if (tags.bitsPerComponent) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_BitsPerComponent, *tags.bitsPerComponent);
  }
  platform::FormatDescriptionAtoms atoms;
  if (tags.hvcC) atoms.emplace("hvcC", *tags.hvcC);
  if (tags.avcC) atoms.emplace("avcC", *tags.avcC);
  // The atoms entry is added only when a record exists, so a case without one has no atoms
  // dictionary, rather than an empty one.
  if (!atoms.empty()) {
    extensions.emplace(platform::kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms, std::move(atoms));
  }
  // Dereferenced without a check, so create() has to succeed for every subtype and extension set
  // used here. The 160 by 90 size is the same throughout and plays no part in the cases.
  return *VideoFormatDescription::create(subtype, 160, 90, std::move(extensions));
}

// Takes the tags by value and returns the changed copy, so calls nest, as in withHvcC(pq({}),
// record), and a shared base such as hevc8 stays as it was.
Tags withHvcC(Tags tags, FormatDescriptionBytes record) {
  tags.hvcC = std::move(record);
  return tags;
}

Tags withAvcC(Tags tags, const FormatDescriptionBytes& sps) {
  tags.avcC = avcC(sps);
  return tags;
}

// Clears only the three colour tags; records, range and depth stay, so a case that changes its
// result does so for want of colour alone.
Tags untagged(Tags tags) {
  tags.primaries.reset();
  tags.transfer.reset();
  tags.matrix.reset();
  return tags;
}

// Sets no depth, so a case can be HDR without stating more than 8 bits.
Tags pq(Tags tags) {
  tags.primaries = std::string(platform::kCVImageBufferColorPrimaries_ITU_R_2020);
  tags.transfer = std::string(platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
  tags.matrix = std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_2020);
  return tags;
}

struct ChoiceCase {
  std::string name;
  FourCharCode subtype;
  Tags tags;
  FourCharCode expected;
};

TEST(FileFormatInspection, ChoosesTheDecodedPixelFormat) {
  const Tags hevc8 = withHvcC({}, hvcC(1, 8, 8));
  Tags full = hevc8;
  full.fullRange = true;
  Tags interlaced = hevc8;
  interlaced.fieldCount = 2;
  Tags deepProRes = {};
  deepProRes.bitsPerComponent = 10;
  Tags fullProRes = deepProRes;
  fullProRes.fullRange = true;
  const Tags h264 = withAvcC({}, kHighSPS);
  Tags h264Full = h264;
  h264Full.fullRange = true;
  Tags h264Interlaced = h264;
  h264Interlaced.fieldCount = 2;
  Tags h264BT601 = h264;
  h264BT601.matrix = std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4);
  // Only the transfer function is tagged. That alone must mark the stream as HDR, which leads to
  // half float although no depth is given.
  Tags hlgOnly = untagged({});
  hlgOnly.transfer = std::string(platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG);

  const std::vector<ChoiceCase> cases{
      {"HEVC 8-bit 4:2:0 video range", fourCC("hvc1"), hevc8, fourCC("420v")},
      {"HEVC 8-bit 4:2:0 full range", fourCC("hvc1"), full, fourCC("420f")},
      {"HEVC 10-bit 4:2:2", fourCC("hvc1"), withHvcC({}, hvcC(2, 10, 10)), fourCC("x422")},
      {"HEVC 8-bit 4:4:4 full range", fourCC("hvc1"),
       [&] {
         Tags t = withHvcC({}, hvcC(3, 8, 8));
         t.fullRange = true;
         return t;
       }(),
       fourCC("444f")},
      {"HEVC 10-bit PQ keeps the direct path", fourCC("hvc1"), withHvcC(pq({}), hvcC(1, 10, 10)), fourCC("x420")},
      {"HEVC as hev1", fourCC("hev1"), hevc8, kBGRA},
      {"HEVC 10-bit as hev1", fourCC("hev1"),
       [&] {
         // The depth is stated as an extension as well as in the record, because the RGB fallback
         // is chosen by the detected depth: above 8 bits it is half float, not BGRA.
         Tags t = withHvcC({}, hvcC(1, 10, 10));
         t.bitsPerComponent = 10;
         return t;
       }(),
       kRGhA},
      {"HEVC without colour tags", fourCC("hvc1"), untagged(hevc8), kBGRA},
      {"HEVC interlaced", fourCC("hvc1"), interlaced, kBGRA},
      {"HEVC with a short record", fourCC("hvc1"), withHvcC({}, FormatDescriptionBytes(22, 0)), kBGRA},
      {"HEVC with unequal depths", fourCC("hvc1"), withHvcC({}, hvcC(1, 10, 8)), kBGRA},
      {"HEVC 12-bit", fourCC("hvc1"),
       [&] {
         // The record is well formed and its depths agree, but no bi-planar format is mapped for
         // 12 bits, so even hvc1 falls back.
         Tags t = withHvcC({}, hvcC(1, 12, 12));
         t.bitsPerComponent = 12;
         return t;
       }(),
       kRGhA},
      {"HEVC monochrome", fourCC("hvc1"), withHvcC({}, hvcC(0, 8, 8)), kBGRA},
      {"ProRes 422 HQ tagged", fourCC("apch"), deepProRes, fourCC("x422")},
      {"ProRes 422 LT tagged", fourCC("apcs"), {}, fourCC("x422")},
      {"ProRes 422 HQ full range", fourCC("apch"), fullProRes, kRGhA},
      {"ProRes 422 HQ untagged", fourCC("apch"), untagged(deepProRes), kRGhA},
      {"ProRes 4444 is never direct", fourCC("ap4h"), deepProRes, kRGhA},
      {"H.264 High progressive BT.709", fourCC("avc1"), h264, fourCC("420v")},
      {"H.264 Main", fourCC("avc1"), withAvcC({}, {0x67, 77, 0x00, 0x1E}), fourCC("420v")},
      {"H.264 Baseline", fourCC("avc1"), withAvcC({}, {0x67, 66, 0x00, 0x1E}), fourCC("420v")},
      {"H.264 full range", fourCC("avc1"), h264Full, kBGRA},
      {"H.264 interlaced", fourCC("avc1"), h264Interlaced, kBGRA},
      {"H.264 BT.601", fourCC("avc1"), h264BT601, kBGRA},
      {"H.264 profile 110 at 8 bits", fourCC("avc1"), withAvcC({}, {0x67, 110, 0x00, 0x1E}), kBGRA},
      {"H.264 one-byte SPS", fourCC("avc1"), withAvcC({}, {0x67}), kBGRA},
      {"H.264 without parameter sets", fourCC("avc1"), {}, kBGRA},
      {"HLG without a depth", fourCC("avc1"), hlgOnly, kRGhA},
      {"unknown codec", fourCC("mp4v"), {}, kBGRA},
  };
  for (const auto& c : cases) {
    const VideoFormatDescriptions descriptions{described(c.subtype, c.tags)};
    // Depth and HDR come from detection instead of the table, so a case covers both steps as they
    // work together.
    const auto [bitDepth, isHDR] = detectBitDepthAndHDR(descriptions);
    // Compared as text so that a failure prints readable codes instead of integers.
    EXPECT_EQ(platform::fourCCText(chooseDecodedPixelFormat(bitDepth, isHDR, descriptions)),
              platform::fourCCText(c.expected))
        << c.name;
  }
}

TEST(FileFormatInspection, EveryDescriptionMustAgree) {
  const VideoFormatDescription eight = described(fourCC("hvc1"), withHvcC({}, hvcC(1, 8, 8)));
  const VideoFormatDescription ten = described(fourCC("hvc1"), withHvcC({}, hvcC(1, 10, 10)));
  EXPECT_EQ(chooseDecodedPixelFormat(8, false, {eight, eight}), fourCC("420v"));
  // Each record maps to a direct format, 420v for one and x420 for the other, but one reader
  // delivers a single format, so a mix falls back. The fallback is BGRA because the caller passes
  // a depth of 8, whatever the second record says.
  EXPECT_EQ(chooseDecodedPixelFormat(8, false, {eight, ten}), kBGRA);
  const VideoFormatDescription h264 = described(fourCC("avc1"), withAvcC({}, kHighSPS));
  // The second description has no avcC record, and one that cannot be confirmed is enough to rule
  // out the direct path for all.
  EXPECT_EQ(chooseDecodedPixelFormat(8, false, {h264, described(fourCC("avc1"), {})}), kBGRA);
  // Without descriptions only the depth and HDR decide.
  EXPECT_EQ(chooseDecodedPixelFormat(8, false, {}), kBGRA);
  EXPECT_EQ(chooseDecodedPixelFormat(10, false, {}), kRGhA);
  EXPECT_EQ(chooseDecodedPixelFormat(8, true, {}), kRGhA);
}

TEST(FileFormatInspection, DetectsBitDepthAndHDR) {
  EXPECT_EQ(detectBitDepthAndHDR({}), (BitDepthAndHDR{8, false}));
  // PQ without a stated depth keeps the default of 8, so the HDR flag must be looked at separately
  // from the depth.
  EXPECT_EQ(detectBitDepthAndHDR({described(fourCC("hvc1"), pq({}))}), (BitDepthAndHDR{8, true}));
  Tags deep;
  deep.bitsPerComponent = 12;
  EXPECT_EQ(detectBitDepthAndHDR({described(fourCC("apch"), deep)}), (BitDepthAndHDR{12, false}));
  // No depth extension here: the 10 comes from the subtype, which is itself a 10-bit pixel format
  // code.
  EXPECT_EQ(detectBitDepthAndHDR({described(fourCC("x422"), {})}), (BitDepthAndHDR{10, false}));
  // Only the first description counts.
  EXPECT_EQ(detectBitDepthAndHDR({described(fourCC("avc1"), {}), described(fourCC("hvc1"), pq(deep))}),
            (BitDepthAndHDR{8, false}));
}

TEST(FileFormatInspection, NamesCodecs) {
  const std::vector<std::pair<FourCharCode, std::string>> cases{
      {fourCC("ap4h"), "ProRes 4444"},  {fourCC("apch"), "ProRes 422 HQ"}, {fourCC("apcn"), "ProRes 422"},
      {fourCC("apco"), "ProRes Proxy"}, {fourCC("apcs"), "ProRes 422 LT"}, {fourCC("aprn"), "ProRes RAW"},
      {fourCC("avc1"), "H.264"},        {fourCC("hvc1"), "HEVC"},          {fourCC("ap4x"), "0x61703478"},
      {fourCC("hev1"), "0x68657631"},
  };
  // A code without a name is shown as its four characters in hexadecimal: ap4x is 61 70 34 78. The
  // code hev1 takes that path too, although hvc1 is named HEVC.
  for (const auto& [code, name] : cases) EXPECT_EQ(codecName({described(code, {})}), name);
  EXPECT_EQ(codecName({}), "Unknown");
}

TEST(FileFormatInspection, ReadsHEVCRecordsWithoutTrustingThem) {
  EXPECT_EQ(parseHEVCConfiguration(hvcC(2, 10, 10)), (HEVCConfiguration{2, 10}));
  // One byte short of the 23 needed. With every byte 0xFF the two depth fields agree, so a
  // mismatch cannot be what rejects the record.
  EXPECT_EQ(parseHEVCConfiguration(FormatDescriptionBytes(22, 0xFF)), std::nullopt);
  // The result holds a single depth for luma and chroma, so a record in which they differ has no
  // valid reading.
  EXPECT_EQ(parseHEVCConfiguration(hvcC(1, 10, 9)), std::nullopt);
  EXPECT_EQ(parseHEVCConfiguration({}), std::nullopt);
}

// Chroma 1, 2 and 3 stand for 4:2:0, 4:2:2 and 4:4:4, each at 8 or 10 bits in video or full range,
// which makes twelve formats. Monochrome, a chroma value past 3 and any other depth have to give
// no format rather than a near match.
TEST(FileFormatInspection, MapsChromaAndDepthToBiPlanarFormats) {
  const std::vector<std::tuple<int, int, bool, std::optional<FourCharCode>>> cases{
      {1, 8, false, fourCC("420v")},  {1, 8, true, fourCC("420f")},   {2, 8, false, fourCC("422v")},
      {2, 8, true, fourCC("422f")},   {3, 8, false, fourCC("444v")},  {3, 8, true, fourCC("444f")},
      {1, 10, false, fourCC("x420")}, {1, 10, true, fourCC("xf20")},  {2, 10, false, fourCC("x422")},
      {2, 10, true, fourCC("xf22")},  {3, 10, false, fourCC("x444")}, {3, 10, true, fourCC("xf44")},
      {0, 8, false, std::nullopt},    {1, 12, false, std::nullopt},   {4, 8, false, std::nullopt},
  };
  for (const auto& [chroma, depth, fullRange, expected] : cases) {
    EXPECT_EQ(yCbCrPixelFormat(chroma, depth, fullRange), expected) << chroma << " " << depth << " " << fullRange;
  }
}

// This is the depth of the delivered buffer, not of the source: a 12-bit file delivered as half
// float counts as 16.
TEST(FileFormatInspection, StorageDepthOfDeliveredFormats) {
  EXPECT_EQ(storageBitDepth(kRGhA), 16);
  for (const FourCharCode code :
       {fourCC("x420"), fourCC("x422"), fourCC("x444"), fourCC("xf20"), fourCC("xf22"), fourCC("xf44")}) {
    EXPECT_EQ(storageBitDepth(code), 10) << platform::fourCCText(code);
  }
  EXPECT_EQ(storageBitDepth(fourCC("420v")), 8);
  EXPECT_EQ(storageBitDepth(kBGRA), 8);
}

// Seconds are cut, not rounded: 599/10 is 59.9 s and reads 0:59. The hour part appears from 3600 s
// on, and minutes then take two digits; 5025 s is 3600 + 23 * 60 + 45, so 1:23:45. Negative,
// infinite and invalid times all read as zero, so a caller can show the text without checking the
// duration first.
TEST(VideoFileInfo, DurationText) {
  const std::vector<std::pair<platform::MediaTime, std::string>> cases{
      {platform::MediaTime(599, 10), "0:59"},    {platform::MediaTime(3600, 1), "1:00:00"},
      {platform::MediaTime(5025, 1), "1:23:45"}, {platform::MediaTime(90, 1), "1:30"},
      {platform::MediaTime::zero(), "0:00"},     {platform::MediaTime::positiveInfinity(), "0:00"},
      {platform::MediaTime::invalid(), "0:00"},  {platform::MediaTime(-5, 1), "0:00"},
  };
  for (const auto& [duration, text] : cases) {
    VideoFileInfo info;
    info.duration = duration;
    EXPECT_EQ(info.durationText(), text);
  }
}

}  // namespace file_format_inspection_test
}  // namespace qel::capture
