// Real libx264 and libx265 sessions configured the way the streamer
// configures them, read back from the libraries' own settings and from the
// streams they write.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "codecs/encoder/encoder_output_observation.hpp"
#include "codecs/encoder/h264_sps_parser.hpp"
#include "codecs/encoder/vt_encoder_session_info.hpp"
#include "codecs/encoder/vt_property_set.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "compression_session_support.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

namespace qel::codecs {
namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::EncoderBehaviorMode;
using core::RateControl;
using core::VideoCodec;
using core::VideoEncoderConfig;
using testing::OutputRecorder;

// A small, cheap picture with settings that tests override as needed. The interval of 12 matters
// to the property table test, whose 14 frames must cross exactly one further keyframe.
VideoEncoderConfig sessionTestConfig(VideoCodec codec, ChromaSubsampling chroma, BitDepth depth,
                                     EncoderBehaviorMode mode, RateControl rate) {
  VideoEncoderConfig config;
  config.codec = codec;
  config.width = 320;
  config.height = 180;
  config.frameRate = 30;
  config.bitrate = 800'000;
  config.keyframeInterval = 12;
  config.bitDepth = depth;
  config.chromaSubsampling = chroma;
  config.rateControl = rate;
  config.behaviorMode = mode;
  config.maxPendingFrames = 3;
  return config;
}

NALCodec nalCodecOfConfig(const VideoEncoderConfig& config) {
  return config.codec == VideoCodec::hevc ? NALCodec::hevc : NALCodec::h264;
}

// Room for every frame a test sends at once.
CompressionSessionOptions roomyQueue() {
  // The largest run in these tests is 16 frames, so 64 places keep encodePatternFrames from
  // meeting a full queue, which it treats as a failure.
  CompressionSessionOptions options;
  options.queueCapacity = 64;
  return options;
}

// The session is null when creation failed, so callers assert on it before they use either member.
struct PreparedStreamerSession {
  std::unique_ptr<VideoCompressionSession> session;
  VTEncoderSessionInfo info;
};

// Creation, properties, preparation and the delay check, as the streamer's
// encoder builds its sessions.
PreparedStreamerSession buildStreamerSession(const VideoEncoderConfig& config, OutputRecorder& recorder) {
  // The recorder's address goes in as the refCon. Callers declare the recorder before the returned
  // session, so the session is destroyed first and no callback can reach a dead recorder.
  auto created = VTSessionManager::createSession(
      static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
      config.codec == VideoCodec::hevc ? platform::kCMVideoCodecType_HEVC : platform::kCMVideoCodecType_H264,
      config.pixelFormat(), true, &OutputRecorder::callback, &recorder, roomyQueue());
  // ASSERT macros return void and cannot be used in a function with a result. The failure is
  // recorded here, and the empty return makes the caller's own ASSERT_TRUE stop the test.
  EXPECT_TRUE(created);
  if (!created) return {};
  auto& session = **created;
  const auto applied = VTPropertySet::apply(config, session);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().description());
  EXPECT_TRUE(VTSessionManager::prepare(session));
  const auto requested = VTPropertySet::requestedMaxFrameDelay(config);
  // H.264 with 4:4:4 is left out of the delay request, and the property table test expects an
  // effective delay of at most 0 for it.
  const bool h264With444 = config.codec == VideoCodec::h264 && config.chromaSubsampling == ChromaSubsampling::yuv444;
  if (!h264With444) EXPECT_TRUE(VTPropertySet::setMaxFrameDelay(requested, session));
  // Read after the delay request, so that the info shows the delay the session really accepted. It
  // must also come before the move in the return statement, which empties created.
  auto info = VTEncoderSessionInfo::read(session, requested);
  return {std::move(*created), std::move(info)};
}

void encodePatternFrames(VideoCompressionSession& session, const VideoEncoderConfig& config, int first, int count,
                         bool noise = false, std::optional<int> forcedAt = std::nullopt) {
  // Frame numbers are absolute, so a second call with first = 8 continues the timestamps and
  // references of a call that sent frames 0 to 7. Frame 8 is shown at 8/30 s and has reference 9.
  for (int frame = first; frame < first + count; ++frame) {
    const auto picture = testing::biPlanarPicture(config.pixelFormat(), static_cast<int>(config.width),
                                                  static_cast<int>(config.height), frame, noise);
    ASSERT_TRUE(picture);
    EncodeInfoFlags flags = 0;
    // Frame 0 is forced to be a keyframe in any run that includes it. An empty forcedAt compares
    // unequal to every frame number, so by default nothing else is forced.
    const bool forced = frame == 0 || forcedAt == frame;
    // A failed ASSERT leaves only this helper. The calling test runs on and then fails on its
    // count of outputs.
    ASSERT_EQ(session.encodeFrame(*picture, platform::MediaTime(frame, 30), platform::MediaTime(1, 30),
                                  {.forceKeyFrame = forced}, static_cast<std::uint64_t>(frame + 1), &flags),
              noErr);
    // A dropped frame also returns noErr, so the flag has to be checked separately.
    ASSERT_EQ(flags & kVTEncodeInfo_FrameDropped, 0u);
  }
}

// What libavcodec reports for one decoded picture. The colour fields hold its enum values as plain
// integers, which lets tests compare them directly with the code points expected in the SPS.
struct ReferenceDecodedPicture {
  int format = -1;
  int primaries = 0;
  int transfer = 0;
  int matrix = 0;
  bool fullRange = false;
  std::array<double, 3> planeMeans{};  // in 8-bit code values
};

// The mean of each plane of a planar 8- or 10-bit frame, in 8-bit code values.
std::array<double, 3> planeMeansOf(const AVFrame& frame) {
  const auto* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  std::array<double, 3> means{};
  // An unknown pixel format gives means of zero, which shows up as a mismatch in the comparison
  // instead of a crash.
  if (descriptor == nullptr) return means;
  const bool ten = descriptor->comp[0].depth > 8;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up: a width of 321 with a shift of 1 gives 161 samples. Plain shifting
    // would lose the last column of an odd picture.
    const int width = plane == 0 ? frame.width : AV_CEIL_RSHIFT(frame.width, descriptor->log2_chroma_w);
    const int height = plane == 0 ? frame.height : AV_CEIL_RSHIFT(frame.height, descriptor->log2_chroma_h);
    double sum = 0;
    for (int y = 0; y < height; ++y) {
      const auto* row = frame.data[plane] + static_cast<std::ptrdiff_t>(y) * frame.linesize[plane];
      // Planar 10-bit samples sit in the low bits of little-endian words. The bytes 0x40 and 0x02
      // make 0x240, or 576, and dividing by 4 gives 144 on the 8-bit scale. The bi-planar overload
      // reads its samples with loadHigh10 instead, because there they sit in the high bits.
      for (int x = 0; x < width; ++x) sum += ten ? (row[2 * x] | (row[2 * x + 1] << 8)) / 4.0 : row[x];
    }
    means[static_cast<std::size_t>(plane)] = sum / (static_cast<double>(width) * height);
  }
  return means;
}

// The same of a bi-planar picture (Cb and Cr interleaved in plane 1).
std::array<double, 3> planeMeansOf(const platform::PixelBuffer& picture, bool ten) {
  std::array<double, 3> sums{};
  auto value = [&](const std::uint8_t* row, int index) {
    // Dividing by 4 brings 10-bit samples to the 8-bit scale without dropping the fraction, so
    // both overloads give means that can be compared directly.
    return ten ? platform::loadHigh10(row + 2 * index) / 4.0 : row[index];
  };
  for (int y = 0; y < picture.planeHeight(0); ++y) {
    const auto* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
    for (int x = 0; x < picture.planeWidth(0); ++x) sums[0] += value(row, x);
  }
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    const auto* row = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
    for (int x = 0; x < picture.planeWidth(1); ++x) {
      sums[1] += value(row, 2 * x);
      sums[2] += value(row, 2 * x + 1);
    }
  }
  const double luma = static_cast<double>(picture.planeWidth(0)) * picture.planeHeight(0);
  // This counts Cb/Cr pairs, so the same divisor serves both chroma sums.
  const double chroma = static_cast<double>(picture.planeWidth(1)) * picture.planeHeight(1);
  return {sums[0] / luma, sums[1] / chroma, sums[2] / chroma};
}

// Every output through libavcodec's own decoder, in order.
std::vector<ReferenceDecodedPicture> decodeWithLibavcodec(const std::vector<testing::RecordedOutput>& outputs,
                                                          NALCodec codec) {
  std::vector<ReferenceDecodedPicture> pictures;
  const AVCodec* decoder = avcodec_find_decoder(codec == NALCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  AVCodecContext* context = avcodec_alloc_context3(decoder);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // If anything could not be allocated or opened, the result is an empty list. Callers therefore
  // check the number of pictures before they index it.
  if (context && packet && frame && avcodec_open2(context, decoder, nullptr) == 0) {
    auto receive = [&] {
      // One packet may yield no picture or several, so this drains the decoder until it reports
      // that it needs input or has ended.
      while (avcodec_receive_frame(context, frame) == 0) {
        pictures.push_back({frame->format, frame->color_primaries, frame->color_trc, frame->colorspace,
                            frame->color_range == AVCOL_RANGE_JPEG, planeMeansOf(*frame)});
        av_frame_unref(frame);
      }
    };
    for (const auto& output : outputs) {
      auto annexB = testing::annexBOf(output, codec);
      // av_new_packet adds the zeroed padding that libavcodec's bitstream readers require behind
      // the data. Pointing the packet at the vector's own memory would lack it.
      if (av_new_packet(packet, static_cast<int>(annexB.size())) != 0) break;
      std::memcpy(packet->data, annexB.data(), annexB.size());
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      receive();
    }
    // A null packet starts draining. The decoder may still hold pictures for reordering or
    // threading, and without this and the second receive() the last ones would be missing from the
    // count.
    avcodec_send_packet(context, nullptr);
    receive();
  }
  // These calls accept null pointers, so the cleanup also serves the case where an allocation
  // failed.
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  return pictures;
}

bool isIDRUnit(std::span<const std::uint8_t> unit, NALCodec codec) {
  // The unit must not be empty, since its type is read from the first byte. HEVC has two IDR
  // types, with and without leading pictures, and both count.
  const auto type = nalUnitType(unit[0], codec);
  return codec == NALCodec::h264 ? type == 5 : (type == 19 || type == 20);
}

std::string libraryOption(const CompressionEffectiveSettings& settings, const std::string& key) {
  const auto found = settings.libraryOptions.find(key);
  // A missing key becomes readable text, so the comparison fails with a clear message and no
  // exception is thrown.
  return found == settings.libraryOptions.end() ? "<none>" : found->second;
}

// Runs each row through the streamer's set-up and checks it at three levels: the info read from
// the session, the settings and options the library reports, and the parameter sets in the stream.
// The rows vary codec, chroma, depth, mode and rate control together, so they are a selection and
// not every combination.
TEST(CompressionSessionTest, PropertyTableOnBothLibraries) {
  struct Case {
    VideoCodec codec;
    ChromaSubsampling chroma;
    BitDepth depth;
    EncoderBehaviorMode mode;
    RateControl rate;
    std::string profile;
    std::string preset;
  };
  using enum VideoCodec;
  // The last two columns are expected results, not inputs: the profile follows from codec, chroma
  // and depth, and the preset is the one the session should have chosen.
  const Case cases[] = {
      {h264, ChromaSubsampling::yuv420, BitDepth::bit8, EncoderBehaviorMode::lowLatency, RateControl::cbr, "high",
       "superfast"},
      {h264, ChromaSubsampling::yuv420, BitDepth::bit8, EncoderBehaviorMode::balanced, RateControl::crf, "high",
       "veryfast"},
      {h264, ChromaSubsampling::yuv444, BitDepth::bit8, EncoderBehaviorMode::fidelity, RateControl::vbr, "high444",
       "faster"},
      {hevc, ChromaSubsampling::yuv420, BitDepth::bit8, EncoderBehaviorMode::lowLatency, RateControl::vbr, "main",
       "superfast"},
      {hevc, ChromaSubsampling::yuv420, BitDepth::bit10, EncoderBehaviorMode::balanced, RateControl::cbr, "main10",
       "faster"},
      {hevc, ChromaSubsampling::yuv422, BitDepth::bit10, EncoderBehaviorMode::lowLatency, RateControl::crf,
       "main422-10", "faster"},
      {hevc, ChromaSubsampling::yuv444, BitDepth::bit8, EncoderBehaviorMode::balanced, RateControl::vbr, "main444-8",
       "faster"},
      {hevc, ChromaSubsampling::yuv444, BitDepth::bit10, EncoderBehaviorMode::fidelity, RateControl::cbr, "main444-10",
       "faster"},
  };
  for (const auto& c : cases) {
    const auto config = sessionTestConfig(c.codec, c.chroma, c.depth, c.mode, c.rate);
    SCOPED_TRACE(c.profile + " " + std::string(platform::toWire(c.mode)) + " " + std::string(platform::toWire(c.rate)));
    OutputRecorder recorder;
    auto built = buildStreamerSession(config, recorder);
    ASSERT_TRUE(built.session);
    auto& session = *built.session;
    const auto requested = VTPropertySet::requestedMaxFrameDelay(config);
    const bool h264With444 = c.codec == h264 && c.chroma == ChromaSubsampling::yuv444;
    EXPECT_EQ(built.info.encoderID, c.codec == h264 ? "qel.ffmpeg.libx264" : "qel.ffmpeg.libx265");
    EXPECT_EQ(built.info.usingHardware, false);
    EXPECT_EQ(built.info.frameDelayReadOnly, false);
    ASSERT_TRUE(built.info.effectiveMaxFrameDelay);
    // The session may settle on less delay than requested but not on more.
    EXPECT_LE(*built.info.effectiveMaxFrameDelay, h264With444 ? 0 : requested);

    // With a keyframe interval of 12, frames 0 to 13 contain a forced keyframe at 0 and one at 12
    // that the encoder has to place itself.
    encodePatternFrames(session, config, 0, 14);
    ASSERT_EQ(session.completeFrames(), noErr);
    const auto settings = session.effectiveSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->profile, c.profile);
    EXPECT_EQ(settings->preset, c.preset);
    EXPECT_EQ(settings->tune, "zerolatency");
    // The delay seen while encoding must stay within the delay the session announced before the
    // first frame.
    EXPECT_LE(settings->largestDelay, *built.info.effectiveMaxFrameDelay);
    EXPECT_EQ(settings->gopSize, 12);
    EXPECT_EQ(settings->fullRange, false);
    // CBR uses the configured bit rate as it is; the other modes take their average from
    // averageBitrate().
    const std::int64_t average = c.rate == RateControl::cbr ? config.bitrate : config.averageBitrate(config.bitrate);
    // The limits are a byte count and the seconds it covers. For example, 150,000 bytes in 1.5 s
    // would give a peak rate of 8 * 150,000 / 1.5 = 800,000 bit/s and a buffer of 8 * 150,000 =
    // 1,200,000 bits.
    const auto limits = VTPropertySet::dataRateLimits(average, config);
    if (c.rate == RateControl::crf) {
      // CRF aims at a quality, so no target bit rate may be set beside it.
      EXPECT_EQ(settings->bitRate, 0);
      EXPECT_TRUE(settings->crf);
    } else {
      EXPECT_EQ(settings->bitRate, average);
      EXPECT_EQ(settings->maxRate, std::llround(8 * limits[0] / limits[1]));
      EXPECT_EQ(settings->bufferSize, std::llround(8 * limits[0]));
    }
    // The libraries' own record of what they use.
    if (c.codec == h264) {
      EXPECT_EQ(libraryOption(*settings, "cabac"), "1");
      EXPECT_EQ(libraryOption(*settings, "8x8dct"), "1");
      EXPECT_EQ(libraryOption(*settings, "bframes"), "0");
      EXPECT_EQ(libraryOption(*settings, "keyint"), "12");
      // Checked only when the key is in the library's record, so its absence is no failure.
      if (settings->libraryOptions.contains("rc_lookahead")) {
        EXPECT_EQ(libraryOption(*settings, "rc_lookahead"), std::to_string(h264With444 ? 0 : requested));
      }
      // libx264 reports VBR under the name abr; the other two modes have the same name on both
      // sides.
      EXPECT_EQ(libraryOption(*settings, "rc"),
                std::string(platform::toWire(c.rate)) == "vbr" ? "abr" : platform::toWire(c.rate));

      if (c.rate != RateControl::crf) {
        // The library states rates in kilobits, so the integer division drops any remainder below
        // 1000 bit/s.
        EXPECT_EQ(libraryOption(*settings, "vbv_maxrate"), std::to_string(settings->maxRate / 1000));
      }
    } else {
      EXPECT_EQ(libraryOption(*settings, "bframes"), "0");
      EXPECT_EQ(libraryOption(*settings, "keyint"), "12");
      // A requested delay of 4 is the one case that expects a lookahead frame from libx265; any
      // other request expects 0.
      EXPECT_EQ(libraryOption(*settings, "rc-lookahead"), std::to_string(requested == 4 ? 1 : 0));
      if (c.rate != RateControl::crf) {
        EXPECT_EQ(libraryOption(*settings, "vbv-maxrate"), std::to_string(settings->maxRate / 1000));
      }
    }

    const auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 14u);
    int keyframes = 0;
    for (const auto& output : outputs) {
      EXPECT_EQ(output.status, noErr);
      // The parameter sets are compared at keyframes only; for other outputs the status is the
      // only check.
      if (!output.keyframe) continue;
      ++keyframes;
      ASSERT_TRUE(output.description);
      const auto sets = NALUParser::parameterSets(*output.description, nalCodecOfConfig(config));
      // Reads the real stream properties from the parameter sets, so verify() compares the
      // configuration with what was written and not with what was requested.
      const auto observation = EncoderOutputObservation::observe(sets, config, built.info);
      ASSERT_TRUE(observation);
      const auto verdict = observation->verify(config);
      EXPECT_TRUE(verdict) << (verdict ? "" : verdict.error().description());
    }
    EXPECT_EQ(keyframes, 2);  // frames 0 and 12
    VTSessionManager::invalidate(session);
  }
}

// Follows each source format through encoding and decoding: the sample's structure is checked
// first, then its keyframes, then the decoded format, range and levels.
TEST(CompressionSessionTest, EveryInputFormatGivesLengthPrefixedSamplesAndForcedIDRs) {
  struct Case {
    VideoCodec codec;
    ChromaSubsampling chroma;
    BitDepth depth;
    core::SignalRange range;
    platform::FourCharCode format;  // the source's bi-planar format
    AVPixelFormat decoded;
  };
  using enum VideoCodec;
  using enum core::SignalRange;
  const Case cases[] = {
      {h264, ChromaSubsampling::yuv420, BitDepth::bit8, video, platform::fourCC("420v"), AV_PIX_FMT_YUV420P},
      {h264, ChromaSubsampling::yuv420, BitDepth::bit8, full, platform::fourCC("420f"), AV_PIX_FMT_YUV420P},
      {h264, ChromaSubsampling::yuv444, BitDepth::bit8, full, platform::fourCC("444f"), AV_PIX_FMT_YUV444P},
      {hevc, ChromaSubsampling::yuv420, BitDepth::bit8, video, platform::fourCC("420v"), AV_PIX_FMT_YUV420P},
      {hevc, ChromaSubsampling::yuv420, BitDepth::bit10, video, platform::fourCC("x420"), AV_PIX_FMT_YUV420P10LE},
      {hevc, ChromaSubsampling::yuv422, BitDepth::bit10, full, platform::fourCC("xf22"), AV_PIX_FMT_YUV422P10LE},
      {hevc, ChromaSubsampling::yuv422, BitDepth::bit10, video, platform::fourCC("x422"), AV_PIX_FMT_YUV422P10LE},
      {hevc, ChromaSubsampling::yuv444, BitDepth::bit10, video, platform::fourCC("x444"), AV_PIX_FMT_YUV444P10LE},
      {hevc, ChromaSubsampling::yuv444, BitDepth::bit8, full, platform::fourCC("444f"), AV_PIX_FMT_YUV444P},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::toWire(c.codec)) + " " + std::to_string(c.format));
    auto config = sessionTestConfig(c.codec, c.chroma, c.depth, EncoderBehaviorMode::lowLatency, RateControl::cbr);
    config.signalRange = c.range;
    // Longer than the 8 frames sent, so a keyframe at frame 5 can come only from the forced
    // request.
    config.keyframeInterval = 30;
    // The configuration derives its pixel format from chroma, depth and signal range. This makes
    // sure the row really tests the format it names.
    ASSERT_EQ(config.pixelFormat(), c.format);
    OutputRecorder recorder;
    auto built = buildStreamerSession(config, recorder);
    ASSERT_TRUE(built.session);
    encodePatternFrames(*built.session, config, 0, 8, false, 5);
    ASSERT_EQ(built.session->completeFrames(), noErr);
    const auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 8u);
    const NALCodec codec = nalCodecOfConfig(config);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto& output = outputs[i];
      // References start at 1 because encodePatternFrames sends frame + 1. Equality at each index
      // also shows that outputs arrive in the order of submission.
      EXPECT_EQ(output.reference, i + 1);
      EXPECT_EQ(output.keyframe, i == 0 || i == 5) << i;
      std::size_t walked = 0;
      bool idr = false;
      NALUParser::forEachLengthPrefixedUnit(output.data, [&](std::span<const std::uint8_t> unit) {
        // Each unit counts with its 4-byte length prefix: units of 700 and 300 bytes give 704 +
        // 304 = 1008. A total equal to the sample size shows that no bytes are left over at the
        // end.
        walked += unit.size() + 4;
        idr = idr || isIDRUnit(unit, codec);
        const auto type = nalUnitType(unit[0], codec);
        // Parameter sets belong in the format description, where the decoding helper fetches them,
        // and must not be repeated in the sample.
        EXPECT_FALSE(isParameterSetType(type, codec));
        EXPECT_FALSE(codec == NALCodec::h264 ? type == 6 : (type == 39 || type == 40)) << "SEI in the sample";
      });
      EXPECT_EQ(walked, output.data.size());
      // The keyframe mark comes from the sample's notSync flag, so this compares the session's
      // claim with the units actually in the stream.
      EXPECT_EQ(idr, output.keyframe) << i;
    }
    // Uses the forced keyframe and not the first one, which shows that a later keyframe also
    // carries a complete description.
    const auto sets = NALUParser::parameterSets(*outputs[5].description, codec);
    const auto observation = EncoderOutputObservation::observe(sets, config, built.info);
    ASSERT_TRUE(observation);
    EXPECT_TRUE(observation->verify(config));
    const auto pictures = decodeWithLibavcodec(outputs, codec);
    ASSERT_EQ(pictures.size(), 8u);
    // Full-range pictures may come back in libavcodec's older full-range formats.
    const auto decoded = pictures[0].format == AV_PIX_FMT_YUVJ420P   ? AV_PIX_FMT_YUV420P
                         : pictures[0].format == AV_PIX_FMT_YUVJ422P ? AV_PIX_FMT_YUV422P
                         : pictures[0].format == AV_PIX_FMT_YUVJ444P ? AV_PIX_FMT_YUV444P
                                                                     : pictures[0].format;
    EXPECT_EQ(decoded, c.decoded);
    // The range is taken from the decoder's own report, so it also covers the older formats mapped
    // above, which would otherwise hide the difference between full and video range.
    EXPECT_EQ(pictures[0].fullRange, c.range == full);
    // The copy into the encoder's planes keeps every plane's level and order.
    const auto source = testing::biPlanarPicture(c.format, 320, 180, 0);
    // Frame 0 is generated again from the same arguments, which gives the same pattern that was
    // encoded.
    const auto expected = planeMeansOf(*source, c.depth == BitDepth::bit10);
    for (std::size_t plane = 0; plane < 3; ++plane) {
      // The coding is lossy, so the means may differ by up to 2 code values on the 8-bit scale.
      // Planes with clearly different means would fail here if they were swapped or wrongly
      // scaled.
      EXPECT_NEAR(pictures[0].planeMeans[plane], expected[plane], 2.0) << "plane " << plane;
    }
    VTSessionManager::invalidate(*built.session);
  }
}

// Checks each colour description twice: once through the project's own SPS parsers and once
// through libavcodec. A mistake shared by the writer and the parser would still show in the
// second.
TEST(CompressionSessionTest, ColourRowsReadBackFromTheSPSAndTheDecoder) {
  struct Case {
    VideoCodec codec;
    core::VTColorPrimaries primaries;
    core::VTTransferFunction transfer;
    core::VTMatrixCoefficients matrix;
  };
  using P = core::VTColorPrimaries;
  using T = core::VTTransferFunction;
  using M = core::VTMatrixCoefficients;
  const Case cases[] = {
      {VideoCodec::h264, P::bt709, T::bt709, M::bt709},
      {VideoCodec::h264, P::displayP3, T::srgb, M::bt601},
      {VideoCodec::h264, P::dciP3, T::gamma26, M::bt709},
      {VideoCodec::h264, P::smpteC, T::gamma24, M::bt601},  // mapped, though the encoder refuses it earlier
      {VideoCodec::hevc, P::ebu3213, T::bt709, M::bt601},
      {VideoCodec::hevc, P::bt2020, T::pq, M::bt2020nc},
      {VideoCodec::hevc, P::bt2020, T::hlg, M::bt2020nc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(platform::toWire(c.primaries)) + " " + std::string(platform::toWire(c.transfer)) + " " +
                 std::string(platform::toWire(c.matrix)));
    // HEVC rows use 10 bits, which the PQ and HLG rows call for, while the H.264 rows stay at 8.
    auto config = sessionTestConfig(c.codec, ChromaSubsampling::yuv420,
                                    c.codec == VideoCodec::hevc ? BitDepth::bit10 : BitDepth::bit8,
                                    EncoderBehaviorMode::lowLatency, RateControl::cbr);
    config.colorPrimaries = c.primaries;
    config.transferFunction = c.transfer;
    config.matrixCoefficients = c.matrix;
    OutputRecorder recorder;
    auto built = buildStreamerSession(config, recorder);
    ASSERT_TRUE(built.session);
    encodePatternFrames(*built.session, config, 0, 2);
    ASSERT_EQ(built.session->completeFrames(), noErr);
    const auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 2u);
    const auto codec = nalCodecOfConfig(config);
    const auto sets = NALUParser::parameterSets(*outputs[0].description, codec);
    // The expected functions turn the configured names into the numbers coded in the stream, and
    // the same three numbers serve both the SPS and the decoder checks.
    const int primaries = expectedColourPrimaries(c.primaries);
    const int transfer = expectedTransferCharacteristics(c.transfer);
    const int matrix = expectedMatrixCoefficients(c.matrix);
    if (codec == NALCodec::h264) {
      // The SPS comes first among the H.264 sets. In HEVC the VPS precedes it, hence index 1 in
      // the other branch. With at(), a missing set raises an exception and does not read past the
      // end.
      const auto sps = parseH264SPS(sets.at(0).data);
      ASSERT_TRUE(sps);
      EXPECT_EQ(sps->primaries, primaries);
      EXPECT_EQ(sps->transfer, transfer);
      EXPECT_EQ(sps->matrix, matrix);
      EXPECT_EQ(sps->fullRange, false);
    } else {
      const auto sps = NALUParser::parseHEVCSPS(sets.at(1).data);
      ASSERT_TRUE(sps);
      EXPECT_EQ(sps->colourPrimaries, primaries);
      EXPECT_EQ(sps->transferCharacteristics, transfer);
      EXPECT_EQ(sps->matrixCoefficients, matrix);
      EXPECT_EQ(sps->fullRangeVideo, false);
    }
    const auto pictures = decodeWithLibavcodec(outputs, codec);
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures[0].primaries, primaries);
    EXPECT_EQ(pictures[0].transfer, transfer);
    EXPECT_EQ(pictures[0].matrix, matrix);
    VTSessionManager::invalidate(*built.session);
  }
}

TEST(CompressionSessionTest, HDRPayloadsBecomeExtensionsAndNoSEIIsWritten) {
  auto config = sessionTestConfig(VideoCodec::hevc, ChromaSubsampling::yuv420, BitDepth::bit10,
                                  EncoderBehaviorMode::lowLatency, RateControl::cbr);
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.transferFunction = core::VTTransferFunction::pq;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  config.hdrMetadata = core::EncoderHDRMetadata::defaultBT2020();
  // Both light levels are filled in so that the content light payload can be compared along with
  // the mastering display payload.
  config.hdrMetadata->maxContentLightLevel = 1000;
  config.hdrMetadata->maxFrameAverageLightLevel = 400;
  OutputRecorder recorder;
  auto built = buildStreamerSession(config, recorder);
  ASSERT_TRUE(built.session);
  encodePatternFrames(*built.session, config, 0, 1);
  ASSERT_EQ(built.session->completeFrames(), noErr);
  const auto outputs = recorder.outputs();
  ASSERT_EQ(outputs.size(), 1u);
  // With no description the payloads come from the configuration alone, which makes them the
  // reference for those read back from the session's description.
  const auto expected = VTPropertySet::hdrSEIPayloads(nullptr, config);
  // Without this, two absent payloads would compare equal below and the test would pass without
  // checking anything.
  ASSERT_TRUE(expected.masteringDisplay && expected.contentLightLevel);
  // What the sender inserts comes from the description the session wrote.
  EXPECT_EQ(VTPropertySet::hdrSEIPayloads(outputs[0].description.get(), config), expected);
  const auto* mastering = outputs[0].description->extension(kCMFormatDescriptionExtension_MasteringDisplayColorVolume);
  ASSERT_TRUE(mastering);
  // The stored bytes must match the payload exactly. std::get throws if the extension holds
  // another kind of value.
  EXPECT_EQ(std::get<platform::FormatDescriptionBytes>(*mastering), *expected.masteringDisplay);
  VTSessionManager::invalidate(*built.session);
}

// Shows the queue's limit without relying on timing: frame 1 is held in its callback, frame 2
// fills the only place in the queue, and frame 3 finds no room.
TEST(CompressionSessionTest, TheWorkerAnswersAndAFullQueueDropsTheFrame) {
  auto config = sessionTestConfig(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8,
                                  EncoderBehaviorMode::lowLatency, RateControl::cbr);
  OutputRecorder recorder;
  CompressionSessionOptions options;
  // One waiting frame is the limit here; the frame the worker is already handling does not count
  // towards it.
  options.queueCapacity = 1;
  auto created = VTSessionManager::createSession(320, 180, platform::kCMVideoCodecType_H264, config.pixelFormat(), true,
                                                 &OutputRecorder::callback, &recorder, options);
  ASSERT_TRUE(created);
  auto& session = **created;
  ASSERT_TRUE(VTPropertySet::apply(config, session));
  ASSERT_TRUE(VTSessionManager::prepare(session));
  const auto picture = testing::biPlanarPicture(config.pixelFormat(), 320, 180, 0);
  // Set before frame 1 is submitted, since the worker may reach the callback straight away.
  recorder.holdAt(1);
  EncodeInfoFlags flags = 0;
  ASSERT_EQ(session.encodeFrame(*picture, platform::MediaTime(0, 30), platform::MediaTime(1, 30), {}, 1, &flags),
            noErr);
  EXPECT_EQ(flags, kVTEncodeInfo_Asynchronous);
  recorder.waitUntilHeld();  // the worker sits in the callback of frame 1
  // This frame fits only because the worker has already taken frame 1 out. Without the wait above,
  // frame 1 might still occupy the single place and this one would be dropped.
  ASSERT_EQ(session.encodeFrame(*picture, platform::MediaTime(1, 30), platform::MediaTime(1, 30), {}, 2, &flags),
            noErr);
  EXPECT_EQ(flags, kVTEncodeInfo_Asynchronous);
  // The call still returns noErr when the queue is full; only the flag tells the caller that the
  // frame was not taken.
  ASSERT_EQ(session.encodeFrame(*picture, platform::MediaTime(2, 30), platform::MediaTime(1, 30), {}, 3, &flags),
            noErr);
  EXPECT_EQ(flags, kVTEncodeInfo_FrameDropped);
  // Must come before completeFrames(), which waits for the frames in flight and could not return
  // while the callback is held.
  recorder.release();
  ASSERT_EQ(session.completeFrames(), noErr);
  const auto outputs = recorder.outputs();
  // The dropped frame gets no callback at all, so references 1 and 2 are the whole record.
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].reference, 1u);
  EXPECT_EQ(outputs[1].reference, 2u);
  // Callbacks run on the session's worker and not on the submitting thread, and both come from the
  // same worker.
  EXPECT_NE(outputs[0].thread, std::this_thread::get_id());
  EXPECT_EQ(outputs[0].thread, outputs[1].thread);
  VTSessionManager::invalidate(session);
}

TEST(CompressionSessionTest, InvalidationAnswersFramesInFlightAndNothingAfterwards) {
  for (const auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
    auto config = sessionTestConfig(codec, ChromaSubsampling::yuv420, BitDepth::bit8, EncoderBehaviorMode::fidelity,
                                    RateControl::vbr);
    OutputRecorder recorder;
    auto built = buildStreamerSession(config, recorder);
    ASSERT_TRUE(built.session);
    encodePatternFrames(*built.session, config, 0, 6);
    // No completeFrames() comes before this, so frames may still be queued or inside the encoder.
    // The count taken right afterwards shows that all six were answered before invalidate()
    // returned.
    built.session->invalidate();
    const auto answered = recorder.count();
    EXPECT_EQ(answered, 6u);
    const auto picture = testing::biPlanarPicture(config.pixelFormat(), 320, 180, 7);
    EXPECT_EQ(built.session->encodeFrame(*picture, platform::MediaTime(7, 30), platform::MediaTime(1, 30)),
              kVTInvalidSessionErr);
    EXPECT_EQ(built.session->completeFrames(), kVTInvalidSessionErr);
    // Leaves time for a stray late callback to arrive, so the unchanged count means more than it
    // would directly after the calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.count(), answered);
  }
}

TEST(CompressionSessionTest, ALiveRateChangeTakesEffect) {
  for (const auto codec : {VideoCodec::h264, VideoCodec::hevc}) {
    SCOPED_TRACE(platform::toWire(codec));
    auto config = sessionTestConfig(codec, ChromaSubsampling::yuv420, BitDepth::bit8, EncoderBehaviorMode::lowLatency,
                                    RateControl::cbr);
    // The change from 150,000 to 3,000,000 bit/s is twentyfold, which makes the effect plain over
    // a few frames. The keyframe interval of 60 keeps regular keyframes out of the 16 frames.
    config.bitrate = 150'000;
    config.keyframeInterval = 60;
    OutputRecorder recorder;
    auto built = buildStreamerSession(config, recorder);
    ASSERT_TRUE(built.session);
    auto& session = *built.session;
    // Noise is used because its coded size follows the bit rate; the plain pattern might be too
    // easy to code to use up the higher rate.
    encodePatternFrames(session, config, 0, 8, true);
    // Called without completing the first 8 frames, as in a running stream. The new rate applies
    // from frame 8, which the keyframe check below relies on.
    ASSERT_TRUE(VTPropertySet::updateRateControl(3'000'000, config, session));
    // Only the rate changes live.
    EXPECT_EQ(session.setProperty(kVTCompressionPropertyKey_MaxKeyFrameInterval, std::int64_t{5}), kVTParameterErr);
    encodePatternFrames(session, config, 8, 8, true);
    ASSERT_EQ(session.completeFrames(), noErr);
    const auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 16u);
    auto bytes = [&](std::size_t from, std::size_t to) {
      std::size_t total = 0;
      for (std::size_t i = from; i < to; ++i) total += outputs[i].data.size();
      return total;
    };
    // Compares frames 2 to 7 with frames 10 to 15, six on each side. Skipping the first two of
    // each run keeps the opening keyframe and the settling of the rate control out of the sums. A
    // factor of 3 leaves a wide margin below the twentyfold rate.
    EXPECT_GT(bytes(10, 16), 3 * bytes(2, 8));
    // libx265 restarts at an IDR picture; libx264 carries on.
    EXPECT_EQ(outputs[8].keyframe, codec == VideoCodec::hevc);
    const auto settings = session.effectiveSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->bitRate, 3'000'000);
    // libx265 keeps its rate in kilobits, so 3,000,000 bit/s reads back as 3000.
    if (codec == VideoCodec::hevc) EXPECT_EQ(libraryOption(*settings, "bitrate"), "3000");
    VTSessionManager::invalidate(session);
  }
}

// Bad sizes and formats must fail at creation with the exact status and a single log line. The
// last part covers a session that is created properly but refuses a property.
TEST(CompressionSessionTest, UnsupportedGeometryOrFormatFailsCreation) {
  struct Case {
    std::int32_t width, height;
    platform::FourCharCode codec, format;
    OSStatus status;
  };
  // The rows cover a picture that is too small, odd sizes that subsampled chroma cannot halve, an
  // excessive width, a source format that is not bi-planar, and a codec without an encoder. Only
  // the last has a different status. The 4:2:2 row is odd in width alone, the one direction in
  // which that format halves chroma.
  const Case cases[] = {
      {8, 8, platform::fourCC("avc1"), platform::fourCC("420v"), kVTParameterErr},
      {321, 180, platform::fourCC("avc1"), platform::fourCC("420v"), kVTParameterErr},
      {320, 181, platform::fourCC("hvc1"), platform::fourCC("x420"), kVTParameterErr},
      {321, 180, platform::fourCC("hvc1"), platform::fourCC("x422"), kVTParameterErr},
      {16385, 64, platform::fourCC("avc1"), platform::fourCC("420v"), kVTParameterErr},
      {320, 180, platform::fourCC("avc1"), platform::fourCC("BGRA"), kVTParameterErr},
      {320, 180, platform::fourCC("av01"), platform::fourCC("420v"), kVTCouldNotFindVideoEncoderErr},
  };
  for (const auto& c : cases) {
    // Created afresh for each row and before the call, so it holds only that row's message and the
    // comparison can demand exactly one.
    const test_support::LogCapture capture(platform::logger("qel.codecs.vt-session"));
    // No callback or refCon is needed, since no frame is ever sent to these sessions.
    const auto created = VTSessionManager::createSession(c.width, c.height, c.codec, c.format, true, nullptr, nullptr);
    ASSERT_FALSE(created) << c.width << "x" << c.height;
    EXPECT_EQ(created.error(), VTSessionError::sessionCreationFailed(c.status));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{fmt::format("VT session creation failed: {}", c.status)});
  }
  // 321 × 181 is fine for 4:4:4.
  EXPECT_TRUE(VTSessionManager::createSession(321, 181, platform::kCMVideoCodecType_HEVC, platform::fourCC("x444"),
                                              true, nullptr, nullptr));
  OutputRecorder recorder;
  auto config = sessionTestConfig(VideoCodec::h264, ChromaSubsampling::yuv420, BitDepth::bit8,
                                  EncoderBehaviorMode::lowLatency, RateControl::cbr);
  auto session = VTSessionManager::createSession(320, 180, platform::kCMVideoCodecType_H264, config.pixelFormat(), true,
                                                 &OutputRecorder::callback, &recorder);
  ASSERT_TRUE(session);
  // Changed only after the session exists, so creation succeeds and the failure comes from the
  // property.
  config.frameRate = 0;
  // Applies just the latency group and not the whole set, so the error must name the frame rate
  // property and carry the status the session returned.
  const auto applied = VTPropertySet::applyLatencyProperties(config, **session);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), VTSessionError::propertyRejected("ExpectedFrameRate", kVTParameterErr));
}

}  // namespace
}  // namespace qel::codecs
