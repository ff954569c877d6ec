// The session manager's choices, and the libavcodec sessions' contract:
// hardware answers, refused creation, dropped samples answered at once,
// nothing called back after invalidation, and the one picture copy.
#include <gtest/gtest.h>

#include <future>

#include "codecs/decoded_picture_copy.hpp"
#include "codecs/decoder_session_manager.hpp"
#include "codecs/libav_decompression_session.hpp"
#include "codecs/nalu_parser.hpp"
#include "codecs/format_description_builder.hpp"
#include "fake_decompression_session.hpp"
#include "log_capture.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/sample_buffer.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "video_material.hpp"

namespace qel::codecs {
namespace {

using namespace platform;

// The size stays at 64 × 32 in all these tests, so the codec and the extensions alone vary between
// descriptions.
VideoFormatDescription describe(FourCharCode codec, FormatDescriptionExtensions extensions) {
  return *VideoFormatDescription::create(codec, 64, 32, std::move(extensions));
}

// One row of the table below. The codec is kept apart from the description because the test passes
// it as an argument of its own, and both answers, the pixel format and the hardware requirement,
// are checked from the same pair of inputs.
struct FormatCase {
  DecoderCodec codec;
  FormatDescriptionExtensions extensions;
  FourCharCode expected;
  DecoderSpecification requirement;
};

// With no depth given, HEVC gets 10 bits while H.264 and AV1 get 8. Depths of 9 and 12 both come
// out as 10, and monochrome comes out as 4:2:0. Hardware is merely enabled for 4:2:0 H.264 and
// HEVC, but required for AV1 and for the 4:2:2 and 4:4:4 streams.
TEST(DecoderSessionManager, PicksOneOutputFormatByDepthRangeAndChroma) {
  const std::string bits(kCMFormatDescriptionExtension_BitsPerComponent);
  // The values are those of chroma_format_idc: 0 is monochrome, 2 is 4:2:2 and 3 is 4:4:4. A
  // stream without the extension is taken as 4:2:0.
  const std::string chroma(kQELChromaFormatIdcExtension);
  // Full range is chosen for the boolean true and for the integer 1. The integer 2 and the text
  // "yes" leave the format at video range, so a value of an unexpected kind or size changes
  // nothing.
  const std::string range(kCMFormatDescriptionExtension_FullRangeVideo);
  using enum DecoderSpecification;
  const std::vector<FormatCase> cases{
      {DecoderCodec::hevc, {}, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264, {}, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::av1, {}, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, requireHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264,
       {{bits, std::int64_t{10}}},
       kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
       enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::hevc,
       {{bits, std::int64_t{8}}},
       kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::hevc,
       {{bits, std::int64_t{12}}, {chroma, std::int64_t{3}}, {range, true}},
       kCVPixelFormatType_444YpCbCr10BiPlanarFullRange,
       requireHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264,
       {{chroma, std::int64_t{2}}},
       kCVPixelFormatType_422YpCbCr8BiPlanarVideoRange,
       requireHardwareAcceleratedVideoDecoder},
      {DecoderCodec::hevc,
       {{bits, std::int64_t{9}}, {chroma, std::int64_t{0}}},
       kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
       enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264,
       {{range, std::int64_t{1}}},
       kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
       enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264,
       {{range, std::int64_t{2}}},
       kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       enableHardwareAcceleratedVideoDecoder},
      {DecoderCodec::h264,
       {{range, std::string("yes")}},
       kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
       enableHardwareAcceleratedVideoDecoder},
  };
  for (const auto& c : cases) {
    // Each description is built as HEVC, even for the H.264 and AV1 rows. The expected answers
    // still differ by codec, so the defaults have to come from the codec argument and not from the
    // description's own type.
    const auto description = describe(kCMVideoCodecType_HEVC, c.extensions);
    // The result is compared as a whole list, so a second, fallback format after the right one
    // would fail too.
    EXPECT_EQ(DecoderSessionManager::preferredPixelFormats(description, c.codec), std::vector<FourCharCode>{c.expected})
        << fourCCText(c.expected);
    EXPECT_EQ(DecoderSessionManager::decoderSpecification(description, c.codec), c.requirement)
        << fourCCText(c.expected);
  }
}

TEST(DecoderSessionManager, LogsTheFormatItRequests) {
  // The capture has to exist before the call, since the message is written during it. The returned
  // formats are ignored here.
  const test_support::LogCapture capture(logger("qel.codecs.decoder-session"));
  DecoderSessionManager::preferredPixelFormats(
      describe(kCMVideoCodecType_HEVC, {{std::string(kCMFormatDescriptionExtension_BitsPerComponent), std::int64_t{10}},
                                        {std::string(kQELChromaFormatIdcExtension), std::int64_t{3}},
                                        {std::string(kCMFormatDescriptionExtension_FullRangeVideo), true}}),
      DecoderCodec::hevc);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Requesting decoder pixel formats: 444v10-full"});
  EXPECT_EQ(DecoderSessionManager::pixelFormatDescription(kCVPixelFormatType_422YpCbCr8BiPlanarFullRange),
            "422v8-full");
  // A format without a name of its own is printed as its decimal code: "BGRA" is 0x42475241, which
  // is 1111970369.
  EXPECT_EQ(DecoderSessionManager::pixelFormatDescription(kCVPixelFormatType_32BGRA), "1111970369");
}

// Stands for a backend that reports success but hands over no session, a case the manager must not
// pass on as a usable handle.
class NullSessionBackend final : public VideoDecompressionBackend {
 public:
  std::expected<std::shared_ptr<VideoDecompressionSession>, OSStatus> createSession(
      std::shared_ptr<const VideoFormatDescription>, DecoderSpecification, const DestinationImageBufferAttributes&,
      DecompressionOutputCallbackRecord) override {
    // This converts to an expected that holds a value, and that value is a null pointer. Checking
    // has_value() alone would therefore let it through.
    return nullptr;
  }
  bool isHardwareDecodeSupported(FourCharCode) override { return true; }
};

TEST(DecoderSessionManager, ASuccessWithoutSessionFailsWithStatusZero) {
  // createSession takes no backend argument, so this scope object decides which backend it
  // reaches. It has to be alive before the call.
  ScopedDecompressionBackend scope(std::make_shared<NullSessionBackend>());
  const auto created = DecoderSessionManager::createSession(
      std::make_shared<VideoFormatDescription>(describe(kCMVideoCodecType_H264, {})), DecoderCodec::h264,
      {[](void*, std::uint64_t, OSStatus, std::shared_ptr<PixelBuffer>, MediaTime) {}, nullptr});
  ASSERT_FALSE(created.has_value());
  // The backend gave no error code, so the failure carries 0, the same number as noErr. Callers
  // must go by the error itself, not by a nonzero status.
  EXPECT_EQ(created.error(), DecodingError::decompressionSessionCreationFailed(0));
}

// The teardown queue is blocked first, so that the state between the call to teardown and the work
// it queues can be checked without a race.
TEST(DecoderSessionManager, TeardownReturnsAtOnceAndReleasesTheOwnerAfterInvalidation) {
  auto backend = std::make_shared<testing::FakeDecompressionBackend>();
  ScopedDecompressionBackend scope(backend);
  auto handle = DecoderSessionManager::createSession(
      std::make_shared<VideoFormatDescription>(describe(kCMVideoCodecType_H264, {})), DecoderCodec::h264,
      {[](void*, std::uint64_t, OSStatus, std::shared_ptr<PixelBuffer>, MediaTime) {}, nullptr});
  ASSERT_TRUE(handle.has_value());
  // Fetched before the handle is moved into teardown, so the session's state can still be read
  // afterwards.
  const auto fake = backend->session(0);
  std::promise<void> gate;
  // The future is shared so that the posted lambda can hold a copy and wait on it through its
  // const call operator; a plain future can only be moved.
  auto opened = gate.get_future().share();
  DecoderSessionManager::teardownQueue().post([opened] { opened.wait(); });  // holds the queue
  auto owner = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owner;
  // Both arguments are moved in, which leaves the test with just the weak pointer. Once teardown
  // lets go of the owner, nothing else keeps it alive.
  DecoderSessionManager::teardown(std::move(*handle), std::move(owner));
  // The queue is still held, so a teardown that invalidated the session on the calling thread
  // would be caught here.
  EXPECT_FALSE(fake->invalidated());
  EXPECT_FALSE(watch.expired());
  // The gate must open before the sync below. In the other order the sync would wait behind a job
  // that is itself waiting for the gate.
  gate.set_value();
  // An empty job on a serial queue returns only when the jobs posted earlier have finished, so
  // both checks that follow see the completed teardown.
  DecoderSessionManager::teardownQueue().sync([] {});
  EXPECT_TRUE(fake->invalidated());
  EXPECT_TRUE(watch.expired());
}

// ---- The libavcodec sessions ------------------------------------------------

struct Collected {
  // Taken by the callback for each append and by the test when it reads the list.
  std::mutex mutex;
  // Pairs of frame reference and status in the order they were called back; the test compares that
  // order as well.
  std::vector<std::pair<std::uint64_t, OSStatus>> outputs;  // guarded by mutex
};

// The refCon is the address of the test's Collected, which therefore has to outlive the session.
// The tests declare it first, so it is destroyed last. Picture and time are dropped, as only who
// was answered, and how, matters here.
void collect(void* refCon, std::uint64_t reference, OSStatus status, std::shared_ptr<PixelBuffer>, MediaTime) {
  auto& collected = *static_cast<Collected*>(refCon);
  std::lock_guard lock(collected.mutex);
  collected.outputs.emplace_back(reference, status);
}

// Builds the description from the parameter sets in the material's first unit, so that unit has to
// carry them. The samples themselves are sent length-prefixed, not in the Annex B form parsed
// here.
std::shared_ptr<const VideoFormatDescription> h264Description(const test_support::VideoMaterial& material) {
  const auto units = NALUParser::parseAnnexB(material.units[0].data, NALCodec::h264);
  std::vector<NALUnit> sets;
  for (const auto& unit : units) {
    if (unit.isParameterSet) sets.push_back(unit);
  }
  return std::make_shared<VideoFormatDescription>(*NALUParser::createFormatDescription(sets, NALCodec::h264));
}

// Takes the bytes over into shared, constant storage. Each sample gets the same timing, so the
// tests tell their answers apart by reference number and not by time.
SampleBuffer sampleOf(std::vector<std::uint8_t> data, std::shared_ptr<const VideoFormatDescription> description) {
  return *SampleBuffer::create(std::make_shared<const std::vector<std::uint8_t>>(std::move(data)),
                               std::move(description), {MediaTime(1, 30), MediaTime(0, 30), MediaTime(0, 30)});
}

TEST(LibavDecompressionSession, AnswersWhatItCannotDecodeAtOnceAndNothingAfterInvalidation) {
  const auto& material = test_support::videoMaterial(test_support::materials::h264());
  ASSERT_TRUE(material.error.empty()) << material.error;
  const auto description = h264Description(material);
  Collected collected;
  auto backend = makeLibavDecompressionBackend();
  auto session =
      backend->createSession(description, DecoderSpecification::enableHardwareAcceleratedVideoDecoder,
                             {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 160, 90, true}, {&collect, &collected});
  ASSERT_TRUE(session.has_value());
  auto& s = **session;
  // A backend made without options reports hardware decoding; the next test overrides that answer.
  EXPECT_EQ(s.usingHardwareAcceleratedVideoDecoder(), true);
  EXPECT_EQ(s.decodeFrame(sampleOf(test_support::annexBToLengthPrefixed(material.units[0].data), description), 0, 1),
            noErr);
  // Garbage: consumed without a picture, in a stream without reordering.
  EXPECT_EQ(s.decodeFrame(sampleOf({0, 0, 0, 3, 0x41, 0xFF, 0x00}, description), 0, 2), noErr);
  // This sample asks for no output, yet it must still be answered once under its reference, or a
  // caller counting frames in flight would wait for it forever.
  EXPECT_EQ(s.decodeFrame(sampleOf(test_support::annexBToLengthPrefixed(material.units[1].data), description),
                          kVTDecodeFrame_DoNotOutputFrame, 3),
            noErr);
  // From here on no callback may arrive, so the list is final when it is read below. The fourth
  // sample is refused through the return value alone.
  s.invalidate();
  EXPECT_EQ(s.decodeFrame(sampleOf(test_support::annexBToLengthPrefixed(material.units[2].data), description), 0, 4),
            kVTInvalidSessionErr);
  std::lock_guard lock(collected.mutex);
  // Reference 2 was accepted by decodeFrame with noErr, and its failure shows up only in the
  // callback. Reference 4 is absent because it came after invalidation.
  EXPECT_EQ(collected.outputs,
            (std::vector<std::pair<std::uint64_t, OSStatus>>{{1, noErr}, {2, kVTVideoDecoderBadDataErr}, {3, noErr}}));
}

TEST(LibavDecompressionSession, ATestSeamMakesHardwareFalseUnreportedOrRefused) {
  const auto& material = test_support::videoMaterial(test_support::materials::h264());
  const auto description = h264Description(material);
  Collected collected;
  const DestinationImageBufferAttributes attributes{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 160, 90, true};
  using Answer = LibavDecoderOptions::HardwareAnswer;
  // An empty optional means the session does not say whether it uses hardware, which is a
  // different answer from false.
  for (const auto& [answer, expected] :
       {std::pair{Answer::no, std::optional<bool>(false)}, std::pair{Answer::unreported, std::optional<bool>()}}) {
    // The backend is a temporary that the test lets go of at the end of this statement, so the
    // session has to work without the caller holding on to it.
    auto session = makeLibavDecompressionBackend({.hardware = answer})
                       ->createSession(description, DecoderSpecification::enableHardwareAcceleratedVideoDecoder,
                                       attributes, {&collect, &collected});
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->usingHardwareAcceleratedVideoDecoder(), expected);
  }
  // Refusal shows in two places: creation fails when hardware is required, and the support query
  // says no.
  auto refusing = makeLibavDecompressionBackend({.hardware = Answer::refused});
  EXPECT_EQ(refusing
                ->createSession(description, DecoderSpecification::requireHardwareAcceleratedVideoDecoder, attributes,
                                {&collect, &collected})
                .error(),
            kVTCouldNotFindVideoDecoderErr);
  EXPECT_FALSE(refusing->isHardwareDecodeSupported(kCMVideoCodecType_H264));
  // The default backend accepts this stream in the test above, so the BGRA destination is what
  // gets it refused, with a status of its own.
  EXPECT_EQ(makeLibavDecompressionBackend()
                ->createSession(description, DecoderSpecification::enableHardwareAcceleratedVideoDecoder,
                                {kCVPixelFormatType_32BGRA, 160, 90, true}, {&collect, &collected})
                .error(),
            kVTPixelTransferNotSupportedErr);
}

TEST(DecodedPictureCopy, RoundsDeepSamplesAndGivesMonochromeNeutralChroma) {
  // One 2 × 2 picture of 12-bit samples at the rounding edges.
  const std::uint16_t luma[4] = {4095, 4094, 2, 1};
  // Chroma rounds as luma does: 2049 / 4 + 0.5 is 512.75, stored as 512, and 6 / 4 + 0.5 is
  // exactly 2.
  const std::uint16_t cb[1] = {2049};
  const std::uint16_t cr[1] = {6};
  DecodedPicture picture{
      .width = 2, .height = 2, .bitDepth = 12, .monochrome = false, .chromaShiftX = 1, .chromaShiftY = 1};
  // Strides count bytes, not samples: two 16-bit luma samples make 4, one chroma sample makes 2.
  // The planes only point into the arrays above, which must stay alive for each copy.
  picture.planes = {DecodedPlane{reinterpret_cast<const std::uint8_t*>(luma), 4},
                    DecodedPlane{reinterpret_cast<const std::uint8_t*>(cb), 2},
                    DecodedPlane{reinterpret_cast<const std::uint8_t*>(cr), 2}};
  auto ten = *PixelBuffer::create(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 2, 2);
  ASSERT_TRUE(copyDecodedPicture(picture, *ten));
  EXPECT_EQ(loadHigh10(ten->baseAddress(0)), 1023);  // 4095 / 4 + 0.5 capped
  // 4094 / 4 + 0.5 is exactly 1024, one past the largest 10-bit value, so this sample needs the
  // cap too.
  EXPECT_EQ(loadHigh10(ten->baseAddress(0) + 2), 1023);
  EXPECT_EQ(loadHigh10(ten->baseAddress(0) + ten->bytesPerRow(0)), 1);      // 2 / 4 + 0.5
  EXPECT_EQ(loadHigh10(ten->baseAddress(0) + ten->bytesPerRow(0) + 2), 0);  // 1 / 4 + 0.5
  EXPECT_EQ(loadHigh10(ten->baseAddress(1)), 512);
  // Cb and Cr alternate in the second plane, so Cr starts one 16-bit sample after Cb.
  EXPECT_EQ(loadHigh10(ten->baseAddress(1) + 2), 2);

  // The chroma planes stay set, and the copy has to ignore them: 2049 and 6 must not show up in
  // the output.
  picture.monochrome = true;
  auto eight = *PixelBuffer::create(kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, 2, 2);
  ASSERT_TRUE(copyDecodedPicture(picture, *eight));
  EXPECT_EQ(eight->baseAddress(0)[0], 255);
  // A 4:4:4 chroma plane of 2 × 2 has two rows of four bytes. Index 5, for example, is byte 1 of
  // row 1, reached through bytesPerRow because rows may be padded.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(eight->baseAddress(1)[i % 4 + (i / 4) * eight->bytesPerRow(1)], 128);

  auto wrongSize = *PixelBuffer::create(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 4, 2);
  EXPECT_FALSE(copyDecodedPicture(picture, *wrongSize));
  // The size matches this time, so the refusal is due to the pixel format alone.
  auto rgb = *PixelBuffer::create(kCVPixelFormatType_32BGRA, 2, 2);
  EXPECT_FALSE(copyDecodedPicture(picture, *rgb));
}

// Bands of rows, copied in any order, make the same picture as one copy,
// whatever the chroma layout and however the rows divide.
TEST(DecodedPictureCopy, BandsMakeTheSamePictureAsOneCopy) {
  // Odd sizes make the chroma round up: 37 columns give 19, and 29 rows give 15 in 4:2:0. Nor do
  // 29 rows divide evenly into the five bands used below.
  constexpr int width = 37;
  constexpr int height = 29;
  // The chroma planes have 29 rows to suit 4:2:2; the 4:2:0 pass needs just the first 15 of them.
  std::vector<std::uint16_t> luma(width * height), cb(19 * 29), cr(19 * 29);
  // Values stay below 1024, the 10-bit limit, and neighbouring rows start differently: row 0 at 0,
  // row 1 at 37 × 37 mod 1024 = 345. A row copied to the wrong place would therefore show.
  for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<std::uint16_t>((i * 37) % 1024);
  for (std::size_t i = 0; i < cb.size(); ++i) {
    cb[i] = static_cast<std::uint16_t>((i * 11) % 1024);
    cr[i] = static_cast<std::uint16_t>((i * 5 + 3) % 1024);
  }
  for (const auto [shiftY, format] : {std::pair{1, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange},
                                      std::pair{0, kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange}}) {
    DecodedPicture picture{.width = width,
                           .height = height,
                           .bitDepth = 10,
                           .monochrome = false,
                           .chromaShiftX = 1,
                           .chromaShiftY = shiftY};
    picture.planes = {DecodedPlane{reinterpret_cast<const std::uint8_t*>(luma.data()), 2 * width},
                      DecodedPlane{reinterpret_cast<const std::uint8_t*>(cb.data()), 2 * 19},
                      DecodedPlane{reinterpret_cast<const std::uint8_t*>(cr.data()), 2 * 19}};
    auto whole = *PixelBuffer::create(format, width, height);
    ASSERT_TRUE(copyDecodedPicture(picture, *whole));
    auto banded = *PixelBuffer::create(format, width, height);
    // The bands run from last to first, so a band that relied on an earlier one having been copied
    // would fail.
    for (int band = 4; band >= 0; --band) ASSERT_TRUE(copyDecodedPicture(picture, *banded, band, 5));
    for (std::size_t plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < whole->planeHeight(plane); ++y) {
        const auto a = whole->row(plane, y);
        const auto b = banded->row(plane, y);
        ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "plane " << plane << " row " << y;
      }
    }
    // With five bands the valid indexes are 0 to 4, so index 5 is refused.
    EXPECT_FALSE(copyDecodedPicture(picture, *banded, 5, 5));
  }
}

// Decoders draw pictures whose samples were never cleared: the copy must
// write every sample byte of every row, whatever the depths, the chroma
// layouts and the bands. Copied into one buffer full of 0x00 and one full
// of 0xFF, the rows come out the same only if no byte was left as it was.
TEST(DecodedPictureCopy, WritesEverySampleByteWhateverTheBufferHeld) {
  struct Case {
    int bitDepth;
    bool monochrome;
    int shiftX, shiftY;  // the picture's chroma layout
    platform::FourCharCode format;
    int bands;
  };
  // Shifts of 1 and 1 mean 4:2:0, 1 and 0 mean 4:2:2, and 0 and 0 mean 4:4:4. Where they differ
  // from the layout of the target format, the chroma has to be resampled and not just copied.
  const Case cases[] = {
      {8, false, 1, 1, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 1},
      {8, false, 1, 1, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 3},  // widened
      {10, false, 1, 1, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 4},
      {12, false, 1, 0, kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 2},
      {9, false, 0, 0, kCVPixelFormatType_444YpCbCr8BiPlanarFullRange, 1},
      {10, false, 1, 0, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 5},  // resampled chroma
      {8, false, 0, 0, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 1},  // resampled chroma
      {8, true, 1, 1, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 2},    // neutral chroma
      {10, true, 1, 1, kCVPixelFormatType_422YpCbCr10BiPlanarVideoRange, 1},
  };
  constexpr int width = 37;
  constexpr int height = 23;
  std::vector<std::uint16_t> samples(width * height);
  // Values below 256 are valid at every depth in the table, so one array serves all cases. The
  // 8-bit cases read its memory byte by byte and need only half of it.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>((i * 7) % 256);
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::fourCCText(c.format) + " from " + std::to_string(c.bitDepth) + " bits, shifts " +
                 std::to_string(c.shiftX) + std::to_string(c.shiftY) + (c.monochrome ? ", monochrome" : ""));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    // A row is 37 bytes at 8 bits, and 74 when each sample takes two bytes.
    const std::ptrdiff_t stride = c.bitDepth == 8 ? width : 2 * width;
    DecodedPicture picture{.width = width,
                           .height = height,
                           .bitDepth = c.bitDepth,
                           .monochrome = c.monochrome,
                           .chromaShiftX = c.shiftX,
                           .chromaShiftY = c.shiftY};
    // Chroma planes read the same samples; their rows are shorter.
    picture.planes = {DecodedPlane{bytes, stride}, DecodedPlane{bytes, stride}, DecodedPlane{bytes, stride}};
    std::vector<std::vector<std::uint8_t>> rowsByFill[2];
    // One fill would not be enough: the first luma sample is 0, so if it were never written, a
    // buffer cleared to 0x00 would still look right.
    for (const int fill : {0x00, 0xFF}) {
      auto buffer = *PixelBuffer::create(c.format, width, height);
      for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane)
        std::ranges::fill(buffer->planeBytes(plane), fill);
      // All bands have to be copied before the rows are read, since each call writes only its own
      // share.
      for (int band = 0; band < c.bands; ++band) ASSERT_TRUE(copyDecodedPicture(picture, *buffer, band, c.bands));
      for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        for (int y = 0; y < buffer->planeHeight(plane); ++y) {
          const auto row = buffer->row(plane, y);
          // The bytes are copied out because the buffer is gone by the next pass.
          rowsByFill[fill ? 1 : 0].emplace_back(row.begin(), row.end());
        }
      }
    }
    // Checked first so that the loop below can index both lists with one row number.
    ASSERT_EQ(rowsByFill[0].size(), rowsByFill[1].size());
    for (std::size_t row = 0; row < rowsByFill[0].size(); ++row)
      ASSERT_EQ(rowsByFill[0][row], rowsByFill[1][row]) << row;
  }
}

}  // namespace
}  // namespace qel::codecs
