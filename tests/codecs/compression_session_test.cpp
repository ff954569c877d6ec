// Real libx264 and libx265 sessions configured the way the streamer
// configures them, read back from the libraries' own settings and from the
// streams they write.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codecs/encoder/encoder_output_observation.hpp"
#include "codecs/encoder/h264_sps_parser.hpp"
#include "codecs/encoder/vt_encoder_session_info.hpp"
#include "codecs/encoder/vt_property_set.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "codecs/hevc_sps_parser.hpp"
#include "compression_session_support.hpp"
#include "platform/media/video_format_description.hpp"

namespace qel::codecs {
namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::EncoderBehaviorMode;
using core::RateControl;
using core::VideoCodec;
using core::VideoEncoderConfig;
using testing::OutputRecorder;

VideoEncoderConfig configOf(VideoCodec codec, ChromaSubsampling chroma, BitDepth depth, EncoderBehaviorMode mode,
                            RateControl rate) {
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

NALCodec nalCodecOf(const VideoEncoderConfig& config) {
  return config.codec == VideoCodec::hevc ? NALCodec::hevc : NALCodec::h264;
}

struct PreparedSession {
  std::unique_ptr<VideoCompressionSession> session;
  VTEncoderSessionInfo info;
};

// Creation, properties, preparation and the delay check, as the streamer's
// encoder builds its sessions.
PreparedSession build(const VideoEncoderConfig& config, OutputRecorder& recorder) {
  auto created = VTSessionManager::createSession(
      static_cast<std::int32_t>(config.width), static_cast<std::int32_t>(config.height),
      config.codec == VideoCodec::hevc ? platform::kCMVideoCodecType_HEVC : platform::kCMVideoCodecType_H264,
      config.pixelFormat(), true, &OutputRecorder::callback, &recorder, {.queueCapacity = 64});
  EXPECT_TRUE(created);
  if (!created) return {};
  auto& session = **created;
  const auto applied = VTPropertySet::apply(config, session);
  EXPECT_TRUE(applied) << (applied ? "" : applied.error().description());
  EXPECT_TRUE(VTSessionManager::prepare(session));
  const auto requested = VTPropertySet::requestedMaxFrameDelay(config);
  const bool h264With444 =
      config.codec == VideoCodec::h264 && config.chromaSubsampling == ChromaSubsampling::yuv444;
  if (!h264With444) EXPECT_TRUE(VTPropertySet::setMaxFrameDelay(requested, session));
  auto info = VTEncoderSessionInfo::read(session, requested);
  return {std::move(*created), std::move(info)};
}

void encodeFrames(VideoCompressionSession& session, const VideoEncoderConfig& config, int first, int count,
                  bool noise = false, std::optional<int> forcedAt = std::nullopt) {
  for (int frame = first; frame < first + count; ++frame) {
    const auto picture = testing::biPlanarPicture(config.pixelFormat(), static_cast<int>(config.width),
                                                  static_cast<int>(config.height), frame, noise);
    ASSERT_TRUE(picture);
    EncodeInfoFlags flags = 0;
    const bool forced = frame == 0 || forcedAt == frame;
    ASSERT_EQ(session.encodeFrame(*picture, platform::MediaTime(frame, 30), platform::MediaTime(1, 30),
                                  {.forceKeyFrame = forced}, static_cast<std::uint64_t>(frame + 1), &flags),
              noErr);
    ASSERT_EQ(flags & kVTEncodeInfo_FrameDropped, 0u);
  }
}

std::string optionOf(const CompressionEffectiveSettings& settings, const std::string& key) {
  const auto found = settings.libraryOptions.find(key);
  return found == settings.libraryOptions.end() ? "<none>" : found->second;
}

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
      {hevc, ChromaSubsampling::yuv444, BitDepth::bit10, EncoderBehaviorMode::fidelity, RateControl::cbr,
       "main444-10", "faster"},
  };
  for (const auto& c : cases) {
    const auto config = configOf(c.codec, c.chroma, c.depth, c.mode, c.rate);
    SCOPED_TRACE(c.profile + " " + std::string(platform::toWire(c.mode)) + " " + std::string(platform::toWire(c.rate)));
    OutputRecorder recorder;
    auto built = build(config, recorder);
    ASSERT_TRUE(built.session);
    auto& session = *built.session;
    const auto requested = VTPropertySet::requestedMaxFrameDelay(config);
    const bool h264With444 = c.codec == h264 && c.chroma == ChromaSubsampling::yuv444;
    EXPECT_EQ(built.info.encoderID, c.codec == h264 ? "qel.ffmpeg.libx264" : "qel.ffmpeg.libx265");
    EXPECT_EQ(built.info.usingHardware, false);
    EXPECT_EQ(built.info.frameDelayReadOnly, false);
    ASSERT_TRUE(built.info.effectiveMaxFrameDelay);
    EXPECT_LE(*built.info.effectiveMaxFrameDelay, h264With444 ? 0 : requested);

    encodeFrames(session, config, 0, 14);
    ASSERT_EQ(session.completeFrames(), noErr);
    const auto settings = session.effectiveSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->profile, c.profile);
    EXPECT_EQ(settings->preset, c.preset);
    EXPECT_EQ(settings->tune, "zerolatency");
    EXPECT_LE(settings->largestDelay, *built.info.effectiveMaxFrameDelay);
    EXPECT_EQ(settings->gopSize, 12);
    EXPECT_EQ(settings->fullRange, false);
    const std::int64_t average = c.rate == RateControl::cbr ? config.bitrate : config.averageBitrate(config.bitrate);
    const auto limits = VTPropertySet::dataRateLimits(average, config);
    if (c.rate == RateControl::crf) {
      EXPECT_EQ(settings->bitRate, 0);
      EXPECT_TRUE(settings->crf);
    } else {
      EXPECT_EQ(settings->bitRate, average);
      EXPECT_EQ(settings->maxRate, std::llround(8 * limits[0] / limits[1]));
      EXPECT_EQ(settings->bufferSize, std::llround(8 * limits[0]));
    }
    // The libraries' own record of what they use.
    if (c.codec == h264) {
      EXPECT_EQ(optionOf(*settings, "cabac"), "1");
      EXPECT_EQ(optionOf(*settings, "8x8dct"), "1");
      EXPECT_EQ(optionOf(*settings, "bframes"), "0");
      EXPECT_EQ(optionOf(*settings, "keyint"), "12");
      if (settings->libraryOptions.contains("rc_lookahead")) {
        EXPECT_EQ(optionOf(*settings, "rc_lookahead"), std::to_string(h264With444 ? 0 : requested));
      }
      EXPECT_EQ(optionOf(*settings, "rc"), std::string(platform::toWire(c.rate)) == "vbr" ? "abr" : platform::toWire(c.rate));

      if (c.rate != RateControl::crf) {
        EXPECT_EQ(optionOf(*settings, "vbv_maxrate"), std::to_string(settings->maxRate / 1000));
      }
    } else {
      EXPECT_EQ(optionOf(*settings, "bframes"), "0");
      EXPECT_EQ(optionOf(*settings, "keyint"), "12");
      EXPECT_EQ(optionOf(*settings, "rc-lookahead"), std::to_string(requested == 4 ? 1 : 0));
      if (c.rate != RateControl::crf) {
        EXPECT_EQ(optionOf(*settings, "vbv-maxrate"), std::to_string(settings->maxRate / 1000));
      }
    }

    const auto outputs = recorder.outputs();
    ASSERT_EQ(outputs.size(), 14u);
    int keyframes = 0;
    for (const auto& output : outputs) {
      EXPECT_EQ(output.status, noErr);
      if (!output.keyframe) continue;
      ++keyframes;
      ASSERT_TRUE(output.description);
      const auto sets = NALUParser::parameterSets(*output.description, nalCodecOf(config));
      const auto observation = EncoderOutputObservation::observe(sets, config, built.info);
      ASSERT_TRUE(observation);
      const auto verdict = observation->verify(config);
      EXPECT_TRUE(verdict) << (verdict ? "" : verdict.error().description());
    }
    EXPECT_EQ(keyframes, 2);  // frames 0 and 12
    VTSessionManager::invalidate(session);
  }
}

}  // namespace
}  // namespace qel::codecs
