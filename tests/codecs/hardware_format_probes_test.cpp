// The hardware format probes on libavcodec (which counts as the
// accelerated path) and on sessions that decline to be.
#include <gtest/gtest.h>

#include "codecs/h264_low_latency_sps.hpp"
#include "codecs/hardware_format_probes.hpp"
#include "codecs/libav_decompression_session.hpp"
#include "codecs/video_format_sps.hpp"
#include "fake_decompression_session.hpp"

namespace qel::codecs {
namespace {

// Finds the built-in sample by format and throws if there is none, which fails the test. The
// result refers into the list, so tests that alter a sample first copy it with auto.
const VideoFormatProbeSample& sampleOf(const HardwareVideoFormat& format) {
  for (const auto& sample : HardwareVideoFormats::probeSamples()) {
    if (sample.format == format) return sample;
  }
  throw std::logic_error("no sample");
}

TEST(HardwareFormatProbes, EveryCandidateDecodesAndEncodesOnceAndForAll) {
  EXPECT_EQ(HardwareVideoFormatProbes::decodable(), HardwareVideoFormats::candidates());
  // Equal addresses show that the second call hands back the same stored list.
  EXPECT_EQ(&HardwareVideoFormatProbes::decodable(), &HardwareVideoFormatProbes::decodable());
  EXPECT_EQ(HardwareVideoFormatProbes::encodable(), HardwareVideoFormats::candidates());
}

// What the encode probe makes, the decode probe takes: the SPS says the
// format, and for H.264 it declares no reordering.
TEST(HardwareFormatProbes, EncodedSamplesDecodeAsTheirFormat) {
  for (const auto& format : HardwareVideoFormats::candidates()) {
    const auto sample = HardwareVideoFormatProbes::probeEncode(format);
    ASSERT_TRUE(sample.has_value()) << format.codec << " " << format.chroma << " " << format.bitDepth;
    // H.264 carries SPS and PPS, HEVC carries VPS, SPS and PPS. The SPS is therefore at index 0 or
    // 1, which the next check relies on.
    ASSERT_EQ(sample->parameterSets.size(), format.codec == "h264" ? 2u : 3u);
    EXPECT_TRUE(format.matches(sample->parameterSets[format.codec == "h264" ? 0 : 1]));
    EXPECT_TRUE(HardwareVideoFormatProbes::probeDecode(*sample)) << format.codec << " " << format.chroma;
    if (format.codec == "h264") {
      // Already rewritten: a second rewrite changes nothing.
      EXPECT_EQ(H264LowLatencySPS::rewrite(sample->parameterSets[0]), sample->parameterSets[0]);
    }
  }
}

TEST(HardwareFormatProbes, MalformedSamplesAreRefusedBeforeAnySession) {
  auto backend = std::make_shared<testing::FakeDecompressionBackend>();
  // The fake backend is in place until the scope ends, so its counter sees the sessions that the
  // probes below open.
  ScopedDecompressionBackend scope(backend);
  auto notCandidate = sampleOf({"hevc", "4:2:2", 10});
  // The parameter sets stay those of a valid 10-bit sample; just the label changes, to a format
  // outside the candidate list.
  notCandidate.format = {"hevc", "4:2:2", 8};
  EXPECT_FALSE(HardwareVideoFormatProbes::probeDecode(notCandidate));
  auto extraSet = sampleOf({"h264", "4:2:0", 8});
  // Three sets are one too many for H.264, even though the added one is a valid PPS.
  extraSet.parameterSets.push_back(extraSet.parameterSets[1]);
  EXPECT_FALSE(HardwareVideoFormatProbes::probeDecode(extraSet));
  auto missingSet = sampleOf({"hevc", "4:2:0", 8});
  // Dropping the last set leaves two where HEVC needs three.
  missingSet.parameterSets.pop_back();
  EXPECT_FALSE(HardwareVideoFormatProbes::probeDecode(missingSet));
  // A count of zero proves that the three refusals came from checks on the sample, not from a
  // session that failed.
  EXPECT_EQ(backend->sessionCount(), 0u);
  // The encode probe applies the same candidate list.
  EXPECT_EQ(HardwareVideoFormatProbes::probeEncode({"hevc", "4:2:2", 8}), std::nullopt);
}

TEST(HardwareFormatProbes, AWrongPixelFormatOrASoftwareDecoderMakesAFormatAbsent) {
  {
    // The fake delivers '420v' whatever is asked for.
    ScopedDecompressionBackend scope(std::make_shared<testing::FakeDecompressionBackend>());
    // '420v' is the right output for 8-bit 4:2:0, so this probe passes. The 10-bit probe below
    // gets the same pixel format and has to fail, even though the session itself decodes.
    EXPECT_TRUE(HardwareVideoFormatProbes::probeDecode(sampleOf({"h264", "4:2:0", 8})));
    EXPECT_FALSE(HardwareVideoFormatProbes::probeDecode(sampleOf({"hevc", "4:2:0", 10})));
  }
  using Answer = LibavDecoderOptions::HardwareAnswer;
  // Anything short of a clear yes counts as no hardware: a plain no, no report at all, or a
  // refused query.
  for (const auto answer : {Answer::no, Answer::unreported, Answer::refused}) {
    ScopedDecompressionBackend scope(makeLibavDecompressionBackend({.hardware = answer}));
    EXPECT_FALSE(HardwareVideoFormatProbes::probeDecode(sampleOf({"h264", "4:2:0", 8})));
  }
  using EncoderAnswer = CompressionSessionOptions::HardwareAnswer;
  for (const auto answer : {EncoderAnswer::no, EncoderAnswer::unreported, EncoderAnswer::refused}) {
    // The encode probe takes the answer through its options, so no backend has to be swapped in
    // here.
    EXPECT_EQ(HardwareVideoFormatProbes::probeEncode({"h264", "4:2:0", 8}, {.hardware = answer}), std::nullopt);
  }
}

}  // namespace
}  // namespace qel::codecs
