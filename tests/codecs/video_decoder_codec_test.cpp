// The decoder on the real codecs: every clip of the test material decodes
// sample for sample as libavcodec's own decode does, each request answered
// with its own frame, in the pixel format the session manager asks for,
// with the stream's colour attached; damaged units end as errors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "codecs/decoder_session_manager.hpp"
#include "codecs/format_description_builder.hpp"
#include "codecs/libav_decompression_session.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/video_decoder.hpp"
#include "decoder_test_support.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"
#include "video_material.hpp"

namespace qel::codecs {
namespace {

using namespace qel::test_support;
using testing::codecOf;
using testing::decodeNow;
using testing::describeError;
using testing::inputFrame;

// The reference sample as the pixel buffer stores it.
int expectedSample(int value, int sourceDepth, int destinationDepth) {
  if (destinationDepth == 8) {
    if (sourceDepth == 8) return value;
    const int shift = sourceDepth - 8;
    return std::min((value + (1 << (shift - 1))) >> shift, 255);
  }
  if (sourceDepth <= 10) return value << (10 - sourceDepth);
  const int shift = sourceDepth - 10;
  return std::min((value + (1 << (shift - 1))) >> shift, 1023);
}

int storedSample(const platform::PixelBuffer& picture, std::size_t plane, int x, int y) {
  const std::uint8_t* row = picture.baseAddress(plane) + static_cast<std::size_t>(y) * picture.bytesPerRow(plane);
  return picture.formatInfo().bitDepth == 10 ? platform::loadHigh10(row + 2 * x) : row[x];
}

// Counts the samples that differ (and reports the first) rather than
// flooding the log with every one.
void expectSamplesEqual(const platform::PixelBuffer& picture, const ReferencePicture& reference) {
  ASSERT_EQ(picture.width(), reference.width);
  ASSERT_EQ(picture.height(), reference.height);
  const int depth = picture.formatInfo().bitDepth;
  int differences = 0;
  std::string first;
  auto check = [&](int actual, int expected, const char* plane, int x, int y) {
    if (actual == expected) return;
    if (differences++ == 0) first = fmt::format("{} ({}, {}): {} instead of {}", plane, x, y, actual, expected);
  };
  for (int y = 0; y < reference.height; ++y) {
    for (int x = 0; x < reference.width; ++x) {
      const int value = reference.planes[0][static_cast<std::size_t>(y * reference.width + x)];
      check(storedSample(picture, 0, x, y), expectedSample(value, reference.bitDepth, depth), "Y'", x, y);
    }
  }
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    for (int x = 0; x < picture.planeWidth(1); ++x) {
      int cb = depth == 8 ? 128 : 512;
      int cr = cb;
      if (reference.chroma != MaterialChroma::monochrome) {
        const auto index = static_cast<std::size_t>(y * reference.chromaWidth + x);
        cb = expectedSample(reference.planes[1][index], reference.bitDepth, depth);
        cr = expectedSample(reference.planes[2][index], reference.bitDepth, depth);
      }
      check(storedSample(picture, 1, 2 * x, y), cb, "Cb", x, y);
      check(storedSample(picture, 1, 2 * x + 1, y), cr, "Cr", x, y);
    }
  }
  EXPECT_EQ(differences, 0) << "first: " << first;
}

struct ClipCase {
  VideoMaterialSpec spec;
  platform::FourCharCode expectedFormat;
  bool lengthPrefixed = false;
};

class DecoderClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(DecoderClipTest, DecodesEveryFrameAsLibavcodecDoes) {
  const auto& clip = GetParam();
  const auto& material = videoMaterial(clip.spec);
  ASSERT_TRUE(material.error.empty()) << material.error;
  const auto& reference = referenceDecode(material);
  ASSERT_EQ(reference.size(), material.units.size());

  auto decoder = VideoDecoder::create(DecoderConfig{});
  const DecoderCodec codec = codecOf(clip.spec);
  // Requests of a reordered stream are answered when their picture leaves
  // the decoder: collect every answer, then compare.
  std::vector<testing::PendingAnswer> answers(material.units.size());
  for (std::size_t i = 0; i < material.units.size(); ++i) {
    const auto& unit = material.units[i];
    auto data = clip.lengthPrefixed ? annexBToLengthPrefixed(unit.data) : unit.data;
    decoder->decode(inputFrame(unit, codec, static_cast<std::uint64_t>(unit.pts), std::move(data)), {},
                    answers[i].completion());
  }
  // The last pictures of a reordered stream stay in the reorder buffer
  // until something follows them; the reset answers their requests.
  decoder->reset();
  std::size_t held = 0;
  for (std::size_t i = 0; i < material.units.size(); ++i) {
    const auto frameNumber = static_cast<std::size_t>(material.units[i].pts);
    auto result = answers[i].get();
    if (!result && clip.spec.bFrames > 0 &&
        std::get<DecodingError>(result.error()) == DecodingError::decodeFailed(frameNumber, "Decoder reset")) {
      ++held;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << "frame " << frameNumber << ": " << describeError(result.error());
    const auto& picture = **result;
    EXPECT_EQ(picture.pixelFormat(), clip.expectedFormat) << platform::fourCCText(picture.pixelFormat());
    EXPECT_EQ(readFrameNumber(picture), frameNumber);
    expectSamplesEqual(picture, reference[frameNumber]);
  }
  EXPECT_LE(held, static_cast<std::size_t>(clip.spec.bFrames) + 1);
}

using enum MaterialChroma;
using namespace platform;
INSTANTIATE_TEST_SUITE_P(
    Clips, DecoderClipTest,
    ::testing::Values(ClipCase{materials::h264(yuv420), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::h264(yuv420), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true},
                      ClipCase{materials::h264(yuv422), kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::h264(yuv444), kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::h264WithBFrames(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::hevc(yuv420, 8), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::hevc(yuv420, 8), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, true},
                      ClipCase{materials::hevc(yuv422, 10), kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::hevc(yuv444, 12), kCVPixelFormatType_444YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::hevc(monochrome, 10), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::hevcPq(), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::hevcTemporalLayers(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::aom(yuv444, 8), kCVPixelFormatType_444YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::aom(yuv422, 10), kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::aom(monochrome, 8), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange},
                      ClipCase{materials::aom(yuv420, 12), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                      ClipCase{materials::svtav1(), kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}),
    [](const auto& info) {
      std::string name = info.param.spec.name() + (info.param.lengthPrefixed ? "_avcc" : "");
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// ---- Pictures decoded straight into pooled memory ----------------------------
// A libavcodec session of 8-bit 4:2:0 decodes the luma into the pictures it
// hands out while the decoder still predicts from them; these drive one
// session directly and keep every picture it answers with.

struct HeldOutputs {
  std::mutex mutex;
  std::vector<std::tuple<std::uint64_t, OSStatus, std::shared_ptr<PixelBuffer>>> outputs;  // guarded by mutex
};

void holdOutput(void* refCon, std::uint64_t reference, OSStatus status, std::shared_ptr<PixelBuffer> picture,
                MediaTime) {
  auto& held = *static_cast<HeldOutputs*>(refCon);
  std::lock_guard lock(held.mutex);
  held.outputs.emplace_back(reference, status, std::move(picture));
}

// A session of '420v' pictures made from the clip's first parameter sets.
struct LendingSession {
  std::shared_ptr<const VideoFormatDescription> description;
  std::shared_ptr<VideoDecompressionSession> session;

  LendingSession(const VideoMaterial& material, HeldOutputs& held, LibavDecoderOptions options = {}) {
    std::vector<NALUnit> sets;
    for (const auto& unit : NALUParser::parseAnnexB(material.units[0].data, NALCodec::h264)) {
      if (unit.isParameterSet) sets.push_back(unit);
    }
    description =
        std::make_shared<const VideoFormatDescription>(*NALUParser::createFormatDescription(sets, NALCodec::h264));
    auto made = makeLibavDecompressionBackend(options)->createSession(
        description, DecoderSpecification::enableHardwareAcceleratedVideoDecoder,
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, material.spec.width, material.spec.height, true},
        {&holdOutput, &held});
    if (made) session = *made;
  }
  ~LendingSession() {
    if (session) session->invalidate();
  }

  OSStatus decode(const EncodedUnit& unit, std::uint64_t reference) {
    auto sample = SampleBuffer::create(
        std::make_shared<const std::vector<std::uint8_t>>(annexBToLengthPrefixed(unit.data)), description,
        {MediaTime(1, 30), MediaTime(unit.pts, 30), MediaTime(unit.pts, 30)});
    return sample ? session->decodeFrame(*sample, 0, reference) : kVTParameterErr;
  }
};

// Every picture of a reordered stream, then of a stream of another size in
// the same session, all held until the end: none changed while the decoder
// went on predicting from it or moved to the new size.
TEST(LumaDecodedInPlace, HeldPicturesStayIntactAcrossReferencesAndASizeChange) {
  auto larger = materials::h264();
  larger.width = 256;
  larger.height = 144;
  const VideoMaterial* clips[] = {&videoMaterial(materials::h264WithBFrames()), &videoMaterial(larger)};
  for (const auto* clip : clips) ASSERT_TRUE(clip->error.empty()) << clip->error;
  HeldOutputs held;
  LendingSession lending(*clips[0], held);
  ASSERT_TRUE(lending.session);
  // References count up across both clips: 1000 × clip + the frame number + 1.
  for (std::size_t c = 0; c < 2; ++c) {
    for (const auto& unit : clips[c]->units) {
      ASSERT_EQ(lending.decode(unit, 1000 * c + static_cast<std::uint64_t>(unit.pts) + 1), noErr);
    }
  }
  std::size_t pictures[2] = {};
  {
    std::lock_guard lock(held.mutex);
    for (const auto& [reference, status, picture] : held.outputs) {
      const std::size_t c = reference / 1000;
      const auto frameNumber = static_cast<std::size_t>(reference % 1000 - 1);
      ASSERT_EQ(status, noErr) << "clip " << c << " frame " << frameNumber;
      SCOPED_TRACE(fmt::format("clip {} frame {}", c, frameNumber));
      EXPECT_EQ(readFrameNumber(*picture), frameNumber);
      expectSamplesEqual(*picture, referenceDecode(*clips[c])[frameNumber]);
      ++pictures[c];
    }
  }
  // The reorder buffer may keep the last few of each clip (the reorder
  // delay of the first stays with the session).
  for (std::size_t c = 0; c < 2; ++c) EXPECT_GE(pictures[c] + 3, clips[c]->units.size()) << "clip " << c;
}

// A pool that runs dry fails the samples it cannot serve, and the stream
// decodes sample for sample again once pictures come back.
TEST(LumaDecodedInPlace, ADryPoolFailsSamplesCleanlyUntilPicturesComeBack) {
  auto spec = materials::h264();
  spec.frameCount = 16;
  const auto& material = videoMaterial(spec);
  ASSERT_TRUE(material.error.empty()) << material.error;
  constexpr std::size_t kPictures = 4;
  HeldOutputs held;
  LendingSession lending(material, held, {.maximumPooledPictures = kPictures});
  ASSERT_TRUE(lending.session);
  const auto taken = [&] {
    std::lock_guard lock(held.mutex);
    return std::exchange(held.outputs, {});
  };
  // Every picture held: the pool runs dry after its four.
  for (std::size_t i = 0; i < kPictures + 3; ++i) ASSERT_EQ(lending.decode(material.units[i], i + 1), noErr);
  {
    const auto outputs = taken();
    ASSERT_EQ(outputs.size(), kPictures + 3);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto& [reference, status, picture] = outputs[i];
      EXPECT_EQ(reference, i + 1);
      EXPECT_EQ(status, i < kPictures ? noErr : kVTAllocationFailedErr) << "frame " << i;
      EXPECT_EQ(picture != nullptr, i < kPictures) << "frame " << i;
    }
  }
  // Each picture dropped once checked: the decoder's references leave room.
  for (std::size_t i = kPictures + 3; i < material.units.size(); ++i) {
    ASSERT_EQ(lending.decode(material.units[i], i + 1), noErr);
    const auto outputs = taken();
    ASSERT_EQ(outputs.size(), 1U);
    const auto& [reference, status, picture] = outputs[0];
    ASSERT_EQ(status, noErr) << "frame " << i;
    expectSamplesEqual(*picture, referenceDecode(material)[static_cast<std::size_t>(material.units[i].pts)]);
  }
}

TEST(DecoderColour, PqPicturesCarryTheirSignalledColourAndHdrMetadata) {
  const auto spec = materials::hevcPq();
  const auto& material = videoMaterial(spec);
  ASSERT_TRUE(material.error.empty()) << material.error;
  auto decoder = VideoDecoder::create(DecoderConfig{});
  auto result = decodeNow(*decoder, inputFrame(material.units[0], DecoderCodec::hevc, 0, material.units[0].data));
  ASSERT_TRUE(result.has_value()) << describeError(result.error());
  const auto& attachments = (*result)->attachments();
  EXPECT_EQ(attachments.text(kCVImageBufferColorPrimariesKey), std::string(kCVImageBufferColorPrimaries_ITU_R_2020));
  EXPECT_EQ(attachments.text(kCVImageBufferTransferFunctionKey),
            std::string(kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  EXPECT_EQ(attachments.text(kCVImageBufferYCbCrMatrixKey), std::string(kCVImageBufferYCbCrMatrix_ITU_R_2020));
  EXPECT_EQ(attachments.text(kCVImageBufferChromaLocationTopFieldKey), std::string(kCVImageBufferChromaLocation_Left));
  const auto mastering = spec.hdr->masteringDisplayPayload();
  const auto light = spec.hdr->contentLightLevelPayload();
  EXPECT_EQ(attachments.bytes(kCVImageBufferMasteringDisplayColorVolumeKey),
            AttachmentBytes(mastering.begin(), mastering.end()));
  EXPECT_EQ(attachments.bytes(kCVImageBufferContentLightLevelInfoKey), AttachmentBytes(light.begin(), light.end()));
}

TEST(DecoderDiagnostics, DescribeTheRunningSessionUntilReset) {
  const auto& material = videoMaterial(materials::hevc(yuv422, 10));
  ASSERT_TRUE(material.error.empty()) << material.error;
  auto decoder = VideoDecoder::create(DecoderConfig{});
  auto diagnose = [&] {
    std::promise<std::optional<VideoDecoderRuntimeDiagnostics>> promise;
    decoder->currentRuntimeDiagnostics([&](auto answer) { promise.set_value(answer); });
    return promise.get_future().get();
  };
  EXPECT_EQ(diagnose(), std::nullopt);
  ASSERT_TRUE(decodeNow(*decoder, inputFrame(material.units[0], DecoderCodec::hevc, 0, material.units[0].data)));
  EXPECT_EQ(diagnose(),
            (VideoDecoderRuntimeDiagnostics{.codec = DecoderCodec::hevc,
                                            .width = material.spec.width,
                                            .height = material.spec.height,
                                            .outputPixelFormat = kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange,
                                            .hardwareAcceleration = true}));
  decoder->reset();
  EXPECT_EQ(diagnose(), std::nullopt);
  // After the reset the stream starts over: a non-keyframe waits.
  auto held = decodeNow(*decoder, inputFrame(material.units[1], DecoderCodec::hevc, 1, material.units[1].data));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(std::get<DecodingError>(held.error()), DecodingError::waitingForKeyframe(1));
}

// Damaged units of every codec: each request is answered (a picture when
// the decoder conceals the damage, an error otherwise), none hangs or
// crashes, and the stream decodes again from its next keyframe.
class DamagedUnitTest : public ::testing::TestWithParam<VideoMaterialSpec> {};

TEST_P(DamagedUnitTest, EndAsAnswersAndTheStreamRecovers) {
  const auto& material = videoMaterial(GetParam());
  ASSERT_TRUE(material.error.empty()) << material.error;
  const DecoderCodec codec = codecOf(GetParam());
  std::mt19937 random(7);
  auto decoder = VideoDecoder::create(DecoderConfig{});
  std::uint64_t number = 0;
  for (int round = 0; round < 24; ++round) {
    for (const auto& unit : material.units) {
      auto data = unit.data;
      if (!unit.isKeyframe || round % 3 == 1) {
        if (round % 2 == 0) {
          data.resize(std::uniform_int_distribution<std::size_t>(1, data.size())(random));
        } else {
          for (int flips = 0; flips < 4; ++flips) {
            const auto at = std::uniform_int_distribution<std::size_t>(0, data.size() - 1)(random);
            data[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
          }
        }
      }
      auto result = decodeNow(*decoder, inputFrame(unit, codec, number++, std::move(data)));
      if (!result) {
        const auto* error = std::get_if<DecodingError>(&result.error());
        if (error != nullptr && error->kind == DecodingError::Kind::decompressionSessionCreationFailed) {
          ADD_FAILURE() << describeError(result.error());
        }
      }
    }
  }
  // An intact keyframe decodes after all of that.
  decoder->reset();
  auto result = decodeNow(*decoder, inputFrame(material.units[0], codec, number, material.units[0].data));
  ASSERT_TRUE(result.has_value()) << describeError(result.error());
  EXPECT_EQ(readFrameNumber(**result), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, DamagedUnitTest,
                         ::testing::Values(materials::h264(yuv420), materials::hevc(yuv420, 10),
                                           materials::aom(yuv420, 12)),
                         [](const auto& info) {
                           std::string name = info.param.name();
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qel::codecs
