/*
 * Pins the JSON form of a stream description and the rules for building, reading and writing one.
 * One golden text and one value built through the constructors are compared in both directions,
 * and other tests change a single member of the golden text and check the value or the error that
 * results. Constructors derive and normalise members, whereas the reader keeps what was sent, so
 * the two paths are tested apart. The last test covers the arithmetic that gives a description its
 * next revision.
 */
#include "transport/description/stream_metadata.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/iso8601.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;
using platform::Json;
using Kind = platform::JsonError::Kind;

// A complete description as we write it: keys sorted, no white space,
// "/" escaped, whole doubles without a fraction.
constexpr std::string_view kGolden =
    R"({"audio":{"aacAudioSpecificConfigBase64":"EZA\/","bitsPerSample":24,"channelCount":2,)"
    R"("channelLayout":"stereo","codec":"aac","sampleRate":48000},)"
    R"("mediaPolicy":{"allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],)"
    R"("bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000},"effectiveMaxBitrate":100000000,)"
    R"("maxBitDepth":10,"roomType":"colour","version":1},)"
    R"("name":"Grade \/ Reel 2","revision":1714566896000,"startTime":"2024-05-01T12:34:56Z",)"
    R"("streamId":"6F1C2A9E-1B9B-4C61-9A8F-3D2B1F0E7C55","timecode":"01:00:00:00",)"
    R"("video":{"allIntra":false,"bitDepth":10,"bitrate":50000000,"chromaSubsampling":"4:2:2","codec":"hevc",)"
    R"("color":{"masteringDisplayPrimaries":{"blue":[0.15,0.06],"green":[0.265,0.69],"red":[0.68,0.32],)"
    R"("white":[0.3127,0.329]},"matrixCoefficients":"bt2020ncl","maxContentLightLevel":1000,)"
    R"("maxFrameAverageLightLevel":400,"maxMasteringLuminance":1000,"minMasteringLuminance":0.0001,)"
    R"("primaries":"bt2020","signalColor":{"matrix":"bt2020-ncl","primaries":"bt2020","range":"video",)"
    R"("transfer":"smpte-st-2084"},"signalRange":"video","transferFunction":"pq","whitePoint":"d65"},)"
    R"("frameRate":29.97002997002997,"frameRateDenominator":1001,"frameRateNumerator":30000,"height":2160,)"
    R"("intraRefresh":false,"keyframeInterval":60,"maxBitrate":60000000,"profile":"main10","rateControl":"vbr",)"
    R"("vbvBufferSize":25000000,"width":3840}})";

// The same description as another sender may write it: its own key order
// and white space, colour texts in other spellings, a fractional date,
// null for absent members and members we do not know.
constexpr std::string_view kPeerForm = R"({
  "streamId": "6F1C2A9E-1B9B-4C61-9A8F-3D2B1F0E7C55", "name": "Grade / Reel 2",
  "startTime": "2024-05-01T12:34:56.750Z",
  "video": {
    "codec": "hevc", "width": 3840, "height": 2160, "frameRateNumerator": 30000, "frameRateDenominator": 1001,
    "frameRate": 29.97002997002997, "bitDepth": 10, "chromaSubsampling": "4:2:2", "profile": "main10",
    "allIntra": false, "intraRefresh": false, "bitrate": 50000000, "maxBitrate": 60000000,
    "vbvBufferSize": 25000000, "keyframeInterval": 60, "rateControl": "vbr", "lookaheadFrames": null,
    "latencyProfile": "interactive",
    "color": {
      "primaries": "Rec2020", "transferFunction": "SMPTE2084", "signalRange": "Limited",
      "matrixCoefficients": "BT2020_NCL", "maxContentLightLevel": 1000, "maxFrameAverageLightLevel": 400,
      "maxMasteringLuminance": 1000.0, "minMasteringLuminance": 0.0001,
      "signalColor": {"primaries": "bt2020", "transfer": "smpte-st-2084", "matrix": "bt2020-ncl", "range": "video"},
      "masteringDisplayPrimaries": {"red": [0.68, 0.32], "green": [0.265, 0.69], "blue": [0.15, 0.06],
                                    "white": [0.3127, 0.329]}
    }
  },
  "audio": {"codec": "aac", "sampleRate": 48000, "channelCount": 2, "bitsPerSample": 24,
            "channelLayout": "stereo", "aacAudioSpecificConfigBase64": "EZA/", "opusHeadBase64": null},
  "mediaPolicy": {"version": 1, "roomType": "colour", "maxBitDepth": 10,
                  "allowedChromaSubsampling": ["4:2:0", "4:2:2", "4:4:4"],
                  "bitrateCeilings": {"quicP2P": 400000000, "quicRelay": 100000000},
                  "effectiveMaxBitrate": 100000000},
  "timecode": "01:00:00:00", "revision": 1714566896000, "extra": [1, 2, 3]
})";

// For literals known to parse: the result is dereferenced without a check.
platform::SystemTime at(std::string_view iso) { return *platform::parseIso8601(iso); }

// The golden description built through the constructors.
StreamMetadata goldenValue() {
  // The white point is passed as std::nullopt, yet the golden text has "d65", so this value also
  // checks that the constructor fills it in.
  ColorConfig color(SMColorPrimaries::rec2020, SMTransferFunction::pq, std::nullopt, SMSignalRange::video,
                    SMMatrixCoefficients::bt2020ncl, 1000, 400, 1000.0, 0.0001,
                    core::VideoColorContract{core::VTColorPrimaries::bt2020, core::VTTransferFunction::pq,
                                             core::VTMatrixCoefficients::bt2020nc, core::SignalRange::video},
                    MasteringDisplayPrimaries::make(color::DisplayPrimaries::displayP3, color::WhitePoint::d65));
  // The frame rate is not passed: the constructor divides 30000 by 1001, which gives the
  // 29.97002997002997 of the golden text. The members set below are optional ones that this
  // constructor call leaves out.
  VideoConfig video(SMVideoCodec::h265, 3840, 2160, 30000, 1001, 10, ChromaSubsampling::yuv422, false, false,
                    50'000'000, color);
  video.profile = "main10";
  video.maxBitrate = 60'000'000;
  video.vbvBufferSize = 25'000'000;
  video.keyframeInterval = 60;
  video.rateControl = "vbr";
  // The allowed chroma formats, the bit depth and the two ceilings of the golden text come from
  // the standard policy for a colour room, so a change to that policy breaks the golden tests. The
  // effective maximum is set by hand.
  core::MediaPolicy policy = core::MediaPolicy::standard(core::SessionType::colour);
  policy.effectiveMaxBitrate = 100'000'000;
  // The audio layout is left out as well, and "stereo" in the golden text follows from the two
  // channels. The name holds a plain "/", which becomes "\/" only in the encoded text.
  return StreamMetadata{
      .streamId = "6F1C2A9E-1B9B-4C61-9A8F-3D2B1F0E7C55",
      .name = "Grade / Reel 2",
      .startTime = at("2024-05-01T12:34:56Z"),
      .video = video,
      .audio = AudioConfig(SMAudioCodec::aac, 48000, 2, 24, std::nullopt, "EZA/"),
      .mediaPolicy = policy,
      .timecode = "01:00:00:00",
      .revision = 1714566896000,
  };
}

// A failed encoding is recorded as a test failure and an empty string is returned, so the caller's
// comparison still runs instead of dereferencing an error.
std::string encoded(const StreamMetadata& metadata) {
  auto text = metadata.encodedText();
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// As with encoded(), a failure does not stop the test: the reader's description of the error is
// printed and a default value is returned, so later expectations in the same test may fail as a
// consequence.
StreamMetadata decoded(std::string_view text) {
  auto metadata = StreamMetadata::decode(text);
  EXPECT_TRUE(metadata) << (metadata ? "" : metadata.error().description());
  return metadata ? *metadata : StreamMetadata{};
}

// Comparing with goldenValue() as well as with the text matters: a member that reader and writer
// both got wrong in the same way would survive a round trip through text alone.
TEST(StreamMetadata, GoldenRoundTrip) {
  const StreamMetadata metadata = decoded(kGolden);
  EXPECT_EQ(metadata, goldenValue());
  EXPECT_EQ(encoded(metadata), kGolden);
  auto payload = metadata.encodedPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->end()), kGolden);
}

// Does without the reader, so a difference here points to the constructors or the writer.
TEST(StreamMetadata, ConstructedValueWritesTheGolden) { EXPECT_EQ(encoded(goldenValue()), kGolden); }

// The value keeps the 750 ms, but the text has whole seconds and drops the fraction rather than
// rounding it: 12:34:56.750 is written as 12:34:56. The colour spellings come back in our own
// form, for example "Rec2020" as "bt2020" and "Limited" as "video", and the unknown members are
// not written back.
TEST(StreamMetadata, PeerFormReadsAsTheGoldenWithItsFraction) {
  StreamMetadata metadata = decoded(kPeerForm);
  EXPECT_EQ(metadata.startTime, at("2024-05-01T12:34:56Z") + 750ms);
  EXPECT_EQ(metadata.video.lookaheadFrames, std::nullopt);
  EXPECT_EQ(metadata.audio.opusHeadBase64, std::nullopt);
  // Written back with whole seconds, it is the golden text.
  EXPECT_EQ(encoded(metadata), kGolden);
}

TEST(StreamMetadata, OptionalTopLevelMembersMayBeAbsent) {
  Json json = *platform::parseJson(kGolden);
  json.erase("mediaPolicy");
  json.erase("timecode");
  json.erase("revision");
  const StreamMetadata metadata = decoded(json.dump());
  EXPECT_FALSE(metadata.mediaPolicy);
  EXPECT_FALSE(metadata.timecode);
  EXPECT_FALSE(metadata.revision);
  // Absent members must be left out of the text, not written as null, so the written text is
  // parsed again and searched for the keys.
  const Json written = *platform::parseJson(encoded(metadata));
  EXPECT_FALSE(written.contains("mediaPolicy"));
  EXPECT_FALSE(written.contains("timecode"));
  EXPECT_FALSE(written.contains("revision"));

  // Zero is a revision that was sent and must stay distinct from no revision at all.
  json["revision"] = 0;
  EXPECT_EQ(decoded(json.dump()).revision, 0u);
}

TEST(StreamMetadata, AcceptedDateForms) {
  struct Case {
    const char* text;
    platform::SystemTime expected;
  };
  // The offset is subtracted to reach UTC, with or without a colon: 13:34:56 at +01:00 is
  // 12:34:56Z. A fraction may have one digit, so .5 means 500 ms and not 5 ms.
  const std::vector<Case> cases{
      {"2024-05-01T12:34:56Z", at("2024-05-01T12:34:56Z")},
      {"2024-05-01T12:34:56.250Z", at("2024-05-01T12:34:56Z") + 250ms},
      {"2024-05-01T13:34:56+0100", at("2024-05-01T12:34:56Z")},
      {"2024-05-01T13:34:56.5+01:00", at("2024-05-01T12:34:56Z") + 500ms},
  };
  for (const Case& c : cases) {
    Json json = *platform::parseJson(kGolden);
    json["startTime"] = c.text;
    EXPECT_EQ(decoded(json.dump()).startTime, c.expected) << c.text;
  }
}

// One bad member, however deep, makes the whole decoding fail, and the error names it by a path
// with dots between the levels. A missing required member gives keyNotFound, a wrong JSON type
// typeMismatch, and a value of the right type that cannot be accepted dataCorrupted.
TEST(StreamMetadata, DecodingFailsAsAWhole) {
  struct Case {
    const char* pointer;  // the member to change, as a JSON pointer
    Json value;           // its new value; null removes the member
    Kind kind;
    const char* path;
  };
  // Some rows look alike but differ in kind. A numeric startTime has the wrong type, while a badly
  // formed date string is corrupted data. A revision of -1 or 1.5 is a number, so it is corrupted
  // rather than mismatched. The height 1e19 lies above the largest signed 64-bit integer, about
  // 9.22e18. The codec "h265" is refused because the text for that enumerator is "hevc".
  const std::vector<Case> cases{
      {"/streamId", Json(), Kind::keyNotFound, "streamId"},
      {"/startTime", "2024-05-01 12:34:56", Kind::dataCorrupted, "startTime"},
      {"/startTime", "2024-13-01T12:34:56Z", Kind::dataCorrupted, "startTime"},
      {"/startTime", 1714566896, Kind::typeMismatch, "startTime"},
      {"/revision", -1, Kind::dataCorrupted, "revision"},
      {"/revision", 1.5, Kind::dataCorrupted, "revision"},
      {"/video/width", 1920.5, Kind::dataCorrupted, "video.width"},
      {"/video/height", 1e19, Kind::dataCorrupted, "video.height"},
      {"/video/frameRate", "29.97", Kind::typeMismatch, "video.frameRate"},
      {"/video/codec", "h265", Kind::dataCorrupted, "video.codec"},
      {"/video/chromaSubsampling", "422", Kind::dataCorrupted, "video.chromaSubsampling"},
      {"/video/allIntra", 0, Kind::typeMismatch, "video.allIntra"},
      {"/video/color", Json(), Kind::keyNotFound, "video.color"},
      {"/video/color/transferFunction", "linear", Kind::dataCorrupted, "video.color.transferFunction"},
      {"/audio/codec", "mp3", Kind::dataCorrupted, "audio.codec"},
      {"/audio/bitsPerSample", Json(), Kind::keyNotFound, "audio.bitsPerSample"},
      {"/mediaPolicy/roomType", "studio", Kind::dataCorrupted, "mediaPolicy.roomType"},
      {"/timecode", 1, Kind::typeMismatch, "timecode"},
  };
  const Json golden = *platform::parseJson(kGolden);
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's damage cannot cause the next one's error.
    Json json = golden;
    const Json::json_pointer pointer(c.pointer);
    // Null marks removal in this table, so a row cannot test a member that is present with the
    // value null.
    if (c.value.is_null()) {
      // Erasing needs the containing object: for "/video/color" the parent is "/video" and the key
      // "color"; for "/streamId" the parent is the document itself.
      json[pointer.parent_pointer()].erase(pointer.back());
    } else {
      json[pointer] = c.value;
    }
    auto metadata = StreamMetadata::decode(json.dump());
    // Stops the test here, because the lines below may read error() only from a failed result.
    ASSERT_FALSE(metadata) << c.pointer;
    EXPECT_EQ(metadata.error().kind, c.kind) << c.pointer;
    EXPECT_EQ(metadata.error().path, c.path) << c.pointer;
  }
  // Valid JSON whose top level is not an object is a type error; text that breaks off is a syntax
  // error.
  EXPECT_EQ(StreamMetadata::decode(std::string_view("[1]")).error().kind, Kind::typeMismatch);
  EXPECT_EQ(StreamMetadata::decode(std::string_view("{\"streamId\":")).error().kind, Kind::invalidJson);
}

TEST(StreamMetadata, NonFiniteNumbersCannotBeEncoded) {
  StreamMetadata metadata = goldenValue();
  // The constructor accepts a frame rate of 30 over 0, and the trouble shows only on encoding.
  // Both payload forms have to refuse it, since JSON has no number for it.
  metadata.video = VideoConfig(SMVideoCodec::h264, 1920, 1080, 30, 0, 8, ChromaSubsampling::yuv420, false, false,
                               10'000'000, ColorConfig::rec709());
  EXPECT_EQ(metadata.encodedPayload().error(), StreamMetadataEncodingError::invalidValue);
  EXPECT_FALSE(metadata.bitrateNeutralPayload());
  metadata.video.frameRate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(metadata.encodedText());
  // A frame rate that overflows is refused on reading, never carried as infinity.
  EXPECT_FALSE(StreamMetadata::decode(std::string(kGolden).replace(kGolden.find("29.97002997002997"), 17, "1e999")));
  Json json = *platform::parseJson(kGolden);
  // JSON text cannot hold infinity, so the tree is handed to fromJson directly to reach the
  // reader's own check.
  json["video"]["frameRate"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(StreamMetadata::fromJson(json).error().path, "video.frameRate");
}

TEST(VideoConfig, FrameRateFromTheFractionButAsTransmittedWhenRead) {
  const VideoConfig video(SMVideoCodec::h264, 1920, 1080, 30000, 1001, 8, ChromaSubsampling::yuv420, false, true,
                          8'000'000, ColorConfig());
  EXPECT_EQ(video.frameRate, 29.97002997002997);
  Json json = *platform::parseJson(kGolden);
  // The fraction in the text is still 30000 over 1001, which disagrees with 25. The reader keeps
  // the transmitted 25 and does not divide again, and it takes a whole number for a double member.
  json["video"]["frameRate"] = 25;
  EXPECT_EQ(decoded(json.dump()).video.frameRate, 25.0);
}

TEST(AudioConfig, DefaultChannelLayouts) {
  struct Case {
    std::int64_t count;
    std::optional<std::string> layout;
  };
  // Counts below 1 have no layout. Four counts have names of their own, 6 giving "5.1" and 8
  // giving "7.1"; the other positive counts here become the number followed by "ch".
  const std::vector<Case> cases{{-2, std::nullopt}, {0, std::nullopt}, {1, "mono"}, {2, "stereo"}, {3, "3ch"},
                                {6, "5.1"},         {7, "7ch"},        {8, "7.1"},  {9, "9ch"},    {16, "16ch"}};
  for (const Case& c : cases) EXPECT_EQ(AudioConfig::defaultChannelLayout(c.count), c.layout) << c.count;
}

TEST(AudioConfig, ConstructorNormalises) {
  // Two rules at once: a missing layout is filled in from the channel count, and a sample format
  // given for AAC is dropped, though PCM keeps it below.
  const AudioConfig aac(SMAudioCodec::aac, 48000, 2, 24, std::nullopt, std::nullopt, std::nullopt, "f32le");
  EXPECT_EQ(aac.channelLayout, "stereo");
  EXPECT_EQ(aac.sampleFormat, std::nullopt);

  // A layout that is given wins over the default, which would be "3ch" for three channels.
  const AudioConfig pcm(SMAudioCodec::pcm, 48000, 3, 24, "source-discrete", std::nullopt, std::nullopt, "s24le");
  EXPECT_EQ(pcm.channelLayout, "source-discrete");
  EXPECT_EQ(pcm.sampleFormat, "s24le");

  // With no codec, the constructor clears the numbers, the layout and the sample format whatever
  // the caller passed, so leftover audio settings do not make two silent descriptions differ in
  // those members.
  const AudioConfig none(SMAudioCodec::none, 48000, 2, 24, "stereo", "EZA=", "T3B1", "s16le", "T3B2");
  EXPECT_EQ(none.sampleRate, 0);
  EXPECT_EQ(none.channelCount, 0);
  EXPECT_EQ(none.bitsPerSample, 0);
  EXPECT_EQ(none.channelLayout, std::nullopt);
  EXPECT_EQ(none.sampleFormat, std::nullopt);
  EXPECT_EQ(none.aacAudioSpecificConfigBase64, "EZA=");  // Base64 texts are kept for every codec
  EXPECT_EQ(none.opusExtensionHeadBase64, "T3B2");

  EXPECT_EQ(AudioConfig::none(), AudioConfig());
  EXPECT_EQ(AudioConfig::none().codec, SMAudioCodec::none);
}

// The result is 16 only when Opus, 8 channels and an extension head come together, 8 in each of
// two heads. Without the extension head it stays 8, and with 6 channels the extension head changes
// nothing.
TEST(AudioConfig, EffectiveChannelCount) {
  EXPECT_EQ(AudioConfig(SMAudioCodec::opus, 48000, 8, 24, std::nullopt, std::nullopt, "T3B1", std::nullopt, "T3B2")
                .effectiveChannelCount(),
            16);
  EXPECT_EQ(AudioConfig(SMAudioCodec::opus, 48000, 8, 24, std::nullopt, std::nullopt, "T3B1").effectiveChannelCount(),
            8);
  EXPECT_EQ(AudioConfig(SMAudioCodec::opus, 48000, 6, 24, std::nullopt, std::nullopt, "T3B1", std::nullopt, "T3B2")
                .effectiveChannelCount(),
            6);
  EXPECT_EQ(AudioConfig(SMAudioCodec::aac, 48000, 6, 24).effectiveChannelCount(), 6);
}

TEST(AudioConfig, ReadAsTransmitted) {
  Json json = *platform::parseJson(kGolden);
  // The list of key and value pairs becomes a JSON object that replaces the whole audio member, so
  // the golden layout and AAC configuration are gone. The constructor would have dropped the
  // sample format and filled in "stereo" for the same input.
  json["audio"] = {
      {"codec", "aac"}, {"sampleRate", 44100}, {"channelCount", 2}, {"bitsPerSample", 16}, {"sampleFormat", "s16le"}};
  const AudioConfig audio = decoded(json.dump()).audio;
  EXPECT_EQ(audio.sampleFormat, "s16le");  // the reader does not normalise
  EXPECT_EQ(audio.channelLayout, std::nullopt);
}

TEST(StreamMetadata, BitrateNeutralPayloadDropsOnlyRateControl) {
  StreamMetadata a = goldenValue();
  StreamMetadata b = goldenValue();
  // The three rate members differ in different ways, one of them by being absent, so equal
  // payloads show that the keys are left out and not merely set to a common value.
  b.video.bitrate = 20'000'000;
  b.video.maxBitrate.reset();
  b.video.vbvBufferSize = 1;
  auto neutralA = a.bitrateNeutralPayload();
  auto neutralB = b.bitrateNeutralPayload();
  ASSERT_TRUE(neutralA && neutralB);
  EXPECT_EQ(*neutralA, *neutralB);

  const std::string text(neutralA->begin(), neutralA->end());
  const Json json = *platform::parseJson(text);
  EXPECT_FALSE(json["video"].contains("bitrate"));
  EXPECT_FALSE(json["video"].contains("maxBitrate"));
  EXPECT_FALSE(json["video"].contains("vbvBufferSize"));
  EXPECT_EQ(json["video"]["keyframeInterval"], 60);
  EXPECT_NE(text.find(R"("name":"Grade \/ Reel 2")"), std::string::npos);
  // The neutral payload serves for comparison and is no description: the bitrate is a required
  // member, so the reader refuses the text.
  EXPECT_EQ(StreamMetadata::decode(text).error().path, "video.bitrate");

  // The keyframe interval is not a rate member, so a change to it must still show.
  b.video.keyframeInterval = 120;
  EXPECT_NE(*b.bitrateNeutralPayload(), *neutralA);
}

TEST(StreamMetadata, NextRevision) {
  struct Case {
    std::uint64_t after;
    platform::SystemTime at;
    std::uint64_t expected;
  };
  const platform::SystemTime epoch{};
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The result is the higher of the clock's whole milliseconds and after plus one. The 999'999 us
  // are cut to 999 ms; with after at 1714566896999 and an earlier clock the result is
  // 1714566897000. At or before 1970 the count still moves, so 0 leads to 1 and is never itself a
  // result. At the largest value it stays put, because adding one would wrap to 0.
  const std::vector<Case> cases{
      {0, at("2024-05-01T12:34:56Z"), 1714566896000},
      {0, at("2024-05-01T12:34:56Z") + 999'999us, 1714566896999},
      {1714566896999, at("2024-05-01T12:34:56Z"), 1714566897000},
      {5, epoch - 10s, 6},
      {0, epoch - 1ns, 1},
      {0, epoch, 1},
      {max - 1, epoch, max},
      {max, epoch, max},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamMetadata::nextRevision(c.after, c.at), c.expected) << c.after;
}

}  // namespace
}  // namespace qel::transport
