/*
 * Checks how video formats are described: the mapping between colour code points and their texts,
 * the typed extensions of a format description, the parameter sets read from avcC and hvcC
 * records, and sample buffers that carry a description with data. The records are built byte by
 * byte here, then cut short to show that the parsers refuse incomplete input. A description is
 * created first and then shared with the sample buffer, which also shares the encoded bytes.
 */
#include "platform/media/video_format_description.hpp"

#include <gtest/gtest.h>

#include "platform/media/color_code_points.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/sample_buffer.hpp"

namespace qel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ColorCodePoints, OneTableBothWays) {
  // Tries every value of one byte; code points without a text are skipped.
  for (int code = 0; code < 256; ++code) {
    if (const auto text = colorPrimariesStringForIntegerCodePoint(code)) {
      // Each primaries text belongs to one code point, so the number itself must come back. The
      // other two tables share texts between numbers, so there just the text is compared: transfer
      // function 6 gives the 709 text, which reads back as 1.
      EXPECT_EQ(colorPrimariesIntegerCodePointForString(*text), code) << code;
    }
    // Shared texts read back as the first code point with the same meaning.
    if (const auto text = transferFunctionStringForIntegerCodePoint(code)) {
      EXPECT_EQ(transferFunctionStringForIntegerCodePoint(transferFunctionIntegerCodePointForString(*text)), text);
    }
    if (const auto text = yCbCrMatrixStringForIntegerCodePoint(code)) {
      EXPECT_EQ(yCbCrMatrixStringForIntegerCodePoint(yCbCrMatrixIntegerCodePointForString(*text)), text);
    }
  }
  EXPECT_EQ(colorPrimariesStringForIntegerCodePoint(10), kCVImageBufferColorPrimaries_SMPTE_ST_428_1);
  EXPECT_EQ(colorPrimariesIntegerCodePointForString(kCVImageBufferColorPrimaries_SMPTE_ST_428_1), 10);
  EXPECT_EQ(colorPrimariesStringForIntegerCodePoint(2), std::nullopt);
  EXPECT_EQ(transferFunctionStringForIntegerCodePoint(2), std::nullopt);
  EXPECT_EQ(yCbCrMatrixStringForIntegerCodePoint(2), std::nullopt);
  EXPECT_EQ(transferFunctionStringForIntegerCodePoint(6), kCVImageBufferTransferFunction_ITU_R_709_2);
  EXPECT_EQ(transferFunctionIntegerCodePointForString(kCVImageBufferTransferFunction_ITU_R_709_2), 1);
  EXPECT_EQ(transferFunctionStringForIntegerCodePoint(18), kCVImageBufferTransferFunction_ITU_R_2100_HLG);
  EXPECT_EQ(yCbCrMatrixIntegerCodePointForString(kCVImageBufferYCbCrMatrix_ITU_R_601_4), 5);
  // An unknown text and a missing one both give 0.
  EXPECT_EQ(colorPrimariesIntegerCodePointForString("something else"), 0);
  EXPECT_EQ(colorPrimariesIntegerCodePointForString(std::nullopt), 0);
}

TEST(VideoFormatDescription, CreationAndTypedExtensions) {
  EXPECT_EQ(VideoFormatDescription::create(kCMVideoCodecType_AV1, 0, 10).error(),
            FormatDescriptionError::invalidParameter);
  EXPECT_EQ(VideoFormatDescription::create(0, 10, 10).error(), FormatDescriptionError::invalidParameter);
  FormatDescriptionExtensions extensions{
      {std::string(kCMFormatDescriptionExtension_BitsPerComponent), std::int64_t{10}},
      {std::string(kCMFormatDescriptionExtension_FullRangeVideo), true},
      {std::string(kCMFormatDescriptionExtension_ColorPrimaries), std::string(kCVImageBufferColorPrimaries_P3_D65)},
  };
  const auto description = VideoFormatDescription::create(kCMVideoCodecType_HEVC, 1920, 1080, extensions);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->dimensions(), (VideoDimensions{1920, 1080}));
  EXPECT_EQ(description->mediaSubType(), fourCC("hvc1"));
  // The typed getters do not convert: the integer 10 is no boolean, and the boolean true below is
  // not returned as 1.
  EXPECT_EQ(description->integerExtension(kCMFormatDescriptionExtension_BitsPerComponent), 10);
  EXPECT_EQ(description->booleanExtension(kCMFormatDescriptionExtension_BitsPerComponent), std::nullopt);
  EXPECT_EQ(description->booleanExtension(kCMFormatDescriptionExtension_FullRangeVideo), true);
  EXPECT_EQ(description->integerExtension(kCMFormatDescriptionExtension_FullRangeVideo), std::nullopt);
  EXPECT_EQ(description->textExtension(kCMFormatDescriptionExtension_ColorPrimaries),
            std::string(kCVImageBufferColorPrimaries_P3_D65));
  // Without an atoms extension there is no record to read, so a parameter set lookup reports that
  // nothing was found.
  EXPECT_EQ(description->atom("hvcC"), nullptr);
  EXPECT_EQ(description->hevcParameterSetAtIndex(0).error(), FormatDescriptionError::parameterSetNotFound);
  EXPECT_EQ(*description, *VideoFormatDescription::create(kCMVideoCodecType_HEVC, 1920, 1080, extensions));
}

TEST(VideoFormatDescription, ParameterSetsFromConfigurationRecords) {
  // In 0xFF the low two bits are 3, giving a NAL length size of 4, and in 0xE1 the low five bits
  // count one SPS. Two-byte lengths precede each set: 3 for the SPS, then, after a PPS count of 1,
  // 2 for the PPS. The last four bytes follow the PPS.
  const Bytes avcC{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 0x64, 0, 1, 0, 2, 0x68, 0xEE, 0xFD, 0xF8, 0xF8, 0};
  FormatDescriptionExtensions extensions{{std::string(kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms),
                                          FormatDescriptionAtoms{{"avcC", avcC}}}};
  const auto description = VideoFormatDescription::create(kCMVideoCodecType_H264, 64, 64, extensions);
  ASSERT_TRUE(description);
  const auto sps = description->h264ParameterSetAtIndex(0);
  ASSERT_TRUE(sps);
  EXPECT_EQ(Bytes(sps->bytes.begin(), sps->bytes.end()), (Bytes{0x67, 0x64, 0}));
  EXPECT_EQ(sps->parameterSetCount, 2u);
  EXPECT_EQ(sps->nalUnitHeaderLength, 4);
  // One index runs over both kinds: the SPS come first, then the PPS, so index 1 is the PPS and 2
  // is past the end.
  const auto pps = description->h264ParameterSetAtIndex(1);
  ASSERT_TRUE(pps);
  EXPECT_EQ(Bytes(pps->bytes.begin(), pps->bytes.end()), (Bytes{0x68, 0xEE}));
  EXPECT_EQ(description->h264ParameterSetAtIndex(2).error(), FormatDescriptionError::parameterSetNotFound);

  // Every cut of the record short of its PPS is malformed, never read past.
  for (std::size_t length = 0; length < 16; ++length) {
    const Bytes cut(avcC.begin(), avcC.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(parseAVCConfigurationRecord(cut)) << length;
  }

  Bytes hvcC(22, 0);
  hvcC[0] = 1;
  hvcC[21] = 0x0F;  // length size 4
  // Two arrays follow the 22-byte header. The first holds one set of 2 bytes, the second two sets
  // of 2 bytes each, so three sets come out in record order and the last is {0x42, 2}.
  hvcC.insert(hvcC.end(), {2, 0xA0, 0, 1, 0, 2, 0x40, 1, 0xA1, 0, 2, 0, 2, 0x42, 1, 0, 2, 0x42, 2});
  const auto sets = parseHEVCConfigurationRecord(hvcC);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->parameterSets.size(), 3u);
  EXPECT_EQ(sets->parameterSets[2][1], 2);
  EXPECT_EQ(sets->nalUnitHeaderLength, 4);
  // The last set still states a length of 2 but has one byte left.
  hvcC.pop_back();
  EXPECT_FALSE(parseHEVCConfigurationRecord(hvcC));
}

TEST(SampleBuffer, SharesItsBytesAndRefusesEmptyData) {
  auto bytes = std::make_shared<const Bytes>(Bytes{0, 0, 0, 1, 0x65});
  auto description =
      std::make_shared<const VideoFormatDescription>(*VideoFormatDescription::create(kCMVideoCodecType_H264, 16, 16));
  // The order is duration, presentation time, decode time. 90/30 must compare equal to 3/1 below,
  // so times are compared by value and not by their fields.
  const SampleTimingInfo timing{MediaTime(1, 30), MediaTime(90, 30), MediaTime(90, 30)};
  const auto sample = SampleBuffer::create(bytes, description, timing);
  ASSERT_TRUE(sample);
  // The same address shows that the buffer shares the bytes instead of copying them.
  EXPECT_EQ(sample->data().data(), bytes->data());
  EXPECT_EQ(sample->totalSampleSize(), 5u);
  EXPECT_EQ(sample->formatDescription(), description);
  EXPECT_EQ(sample->presentationTimeStamp(), MediaTime(3, 1));
  EXPECT_EQ(sample->duration(), MediaTime(1, 30));
  EXPECT_FALSE(SampleBuffer::create(std::make_shared<const Bytes>(), description, timing));
  EXPECT_FALSE(SampleBuffer::create(nullptr, description, timing));
}

}  // namespace
}  // namespace qel::platform
