/*
 * Checks how the video and audio metadata of a stream are written to JSON, read back, compared and
 * derived from an encoder configuration. The JSON tests start from one fully filled value, either
 * sending it through a round trip or damaging one member to see which error comes back. Optional
 * members are left out when absent, and reading accepts null for them. The encoder tests change a
 * common configuration to show when peak bitrate and buffer size are present and how large they
 * are.
 */
#include "core/stream_metadata.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/video_encoder_config.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {
namespace {

using platform::Json;
using platform::JsonError;

// Fills both blocks by position, so the values must follow the declared order of the members. One
// optional audio member stays empty, which lets the round trip show that an absent member is left
// out of the JSON.
StreamMetadata fullMetadata() {
  StreamMetadata metadata;
  metadata.video = {"hevc", 3840, 2160, 50.0, 60'000'000, 10, "4:2:2", 240'000'000, 3'000'000, 100, "vbr", 2, 3, 2};
  metadata.audio = {"opus", 48000, 2, "stereo", 128'000, std::nullopt, "T3B1c0hlYWQBAjgBgLsAAAAAAA=="};
  return metadata;
}

TEST(StreamMetadataJson, RoundTripsWithEveryMember) {
  const StreamMetadata metadata = fullMetadata();
  const Json json = metadata.toJson();
  EXPECT_EQ(json["video"]["maxBitrate"], 240'000'000);
  EXPECT_EQ(json["audio"]["opusHeadBase64"], "T3B1c0hlYWQBAjgBgLsAAAAAAA==");
  EXPECT_FALSE(json["audio"].contains("aacAudioSpecificConfigBase64"));  // absent, not null
  auto read = StreamMetadata::fromJson(json);
  // A fatal check, because the next line dereferences the result, which holds no value after a
  // failed read.
  ASSERT_TRUE(read) << read.error().description();
  EXPECT_EQ(*read, metadata);
}

// Members the reader does not know, "future" and "extra", are ignored. Writing the value again
// gives just the required members, seven for video and four for audio, so neither they nor the
// null rateControl come back.
TEST(StreamMetadataJson, MinimalBlocksReadAndWriteNoOptionals) {
  const auto text = R"({"video":{"codec":"h264","width":1280,"height":720,"frameRate":29.97,"bitrate":4000000,
    "bitDepth":8,"chromaSubsampling":"4:2:0","rateControl":null,"future":1},
    "audio":{"codec":"aac","sampleRate":48000,"channelCount":2,"bitrate":192000},"extra":[]})";
  auto json = platform::parseJson(text);
  ASSERT_TRUE(json);
  auto read = StreamMetadata::fromJson(*json);
  ASSERT_TRUE(read) << read.error().description();
  EXPECT_EQ(read->video.codec, "h264");
  EXPECT_EQ(read->video.frameRate, 29.97);
  EXPECT_FALSE(read->video.rateControl);  // null reads as absent
  EXPECT_FALSE(read->audio.channelLayout);

  const Json written = read->toJson();
  EXPECT_EQ(written["video"].size(), 7u);
  EXPECT_EQ(written["audio"].size(), 4u);
}

// Each way of failing has its own kind: a missing key, null for a required member, a wrong JSON
// type, and a number that is not whole where an integer is needed. The path joins the names with
// dots and stops at the block when the block itself is at fault.
TEST(StreamMetadataJson, FailuresNameTheMember) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; one that captured a
    // variable would not convert.
    void (*change)(Json&);
    JsonError::Kind kind;
    const char* path;
  };
  const Case cases[] = {
      {"missing chroma", [](Json& j) { j["video"].erase("chromaSubsampling"); }, JsonError::Kind::keyNotFound,
       "video.chromaSubsampling"},
      {"null codec", [](Json& j) { j["audio"]["codec"] = nullptr; }, JsonError::Kind::valueNotFound, "audio.codec"},
      {"width as text", [](Json& j) { j["video"]["width"] = "1920"; }, JsonError::Kind::typeMismatch, "video.width"},
      {"fractional bitrate", [](Json& j) { j["video"]["bitrate"] = 1.5; }, JsonError::Kind::dataCorrupted,
       "video.bitrate"},
      {"optional of wrong type", [](Json& j) { j["video"]["maxBitrate"] = true; }, JsonError::Kind::typeMismatch,
       "video.maxBitrate"},
      {"layout as number", [](Json& j) { j["audio"]["channelLayout"] = 2; }, JsonError::Kind::typeMismatch,
       "audio.channelLayout"},
      {"missing audio", [](Json& j) { j.erase("audio"); }, JsonError::Kind::keyNotFound, "audio"},
      {"video not an object", [](Json& j) { j["video"] = Json::array(); }, JsonError::Kind::typeMismatch, "video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for every case, so one case's damage does not carry over into the next.
    Json json = fullMetadata().toJson();
    c.change(json);
    auto read = StreamMetadata::fromJson(json);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().path, c.path);
  }
  EXPECT_FALSE(StreamMetadata::fromJson(Json("video")));
}

TEST(StreamMetadataEquality, AbsentAndPresentDiffer) {
  StreamMetadata a = fullMetadata();
  StreamMetadata b = fullMetadata();
  b.audio.channelLayout.reset();
  EXPECT_NE(a, b);
  // Equal texts built differently are equal.
  b.audio.channelLayout = std::string("ste") + "reo";
  EXPECT_EQ(a, b);
}

// The average works out as 10,000,000 x 1.5 = 15,000,000 bit/s. That stays below the cap of
// 20,000,000, so changing the bitrate, gain or cap also changes the peak and buffer size expected
// below.
VideoEncoderConfig encoderConfig(RateControl rateControl) {
  VideoEncoderConfig config;
  config.codec = VideoCodec::hevc;
  config.width = 3840;
  config.height = 2160;
  config.frameRate = 50.0;
  config.bitrate = 10'000'000;
  config.keyframeInterval = 100;
  config.bitDepth = BitDepth::bit10;
  config.chromaSubsampling = ChromaSubsampling::yuv422;
  config.rateControl = rateControl;
  config.behaviorMode = EncoderBehaviorMode::fidelity;
  config.maxPendingFrames = 2;
  config.averageBitrateGain = 1.5;
  config.averageBitrateCap = 20'000'000;
  return config;
}

// Peak and buffer start from different numbers: the peak from the cap, 2.0 x 20,000,000, and the
// buffer from the uncapped average, 0.2 x 2.0 x 15,000,000 / 8 = 750,000 bytes.
TEST(StreamMetadataFromEncoder, VbrCarriesPeakAndBuffer) {
  const auto video = StreamMetadata::VideoMetadata::fromEncoderConfig(encoderConfig(RateControl::vbr));
  const StreamMetadata::VideoMetadata expected{"hevc",     3840,  2160, 50.0, 10'000'000, 10, "4:2:2",
                                               40'000'000,  // burst 2.0 x peak 20 Mbit/s (the cap)
                                               750'000,     // 0.2 s x 2.0 x 15 Mbit/s average / 8
                                               100,        "vbr", 4,    2,    4};
  EXPECT_EQ(video, expected);
}

TEST(StreamMetadataFromEncoder, PeakBeyondInt64Saturates) {
  VideoEncoderConfig config = encoderConfig(RateControl::vbr);
  config.bitrate = std::numeric_limits<std::int64_t>::max();
  // The cap has to go, since it would hold the peak far below the 64-bit limit and the saturation
  // would not be reached.
  config.averageBitrateCap.reset();
  const auto video = StreamMetadata::VideoMetadata::fromEncoderConfig(config);
  EXPECT_EQ(video.maxBitrate, std::numeric_limits<std::int64_t>::max());
}

// Constant-quality encoding has no peak to report, so both members are absent from the struct and
// from the JSON, while the lookahead is still written.
TEST(StreamMetadataFromEncoder, CrfLeavesOutPeakAndBuffer) {
  const auto video = StreamMetadata::VideoMetadata::fromEncoderConfig(encoderConfig(RateControl::crf));
  EXPECT_FALSE(video.maxBitrate);
  EXPECT_FALSE(video.vbvBufferSize);
  EXPECT_EQ(video.rateControl, "crf");
  const Json json = video.toJson();
  EXPECT_FALSE(json.contains("maxBitrate"));
  EXPECT_FALSE(json.contains("vbvBufferSize"));
  EXPECT_EQ(json["lookaheadFrames"], 4);
}

}  // namespace
}  // namespace qel::core
