/*
 * Checks that stream metadata is written in one fixed form and read from several equivalent ones.
 * Most tests start from a matching pair, `baseText` and `baseValue`, and make small text edits or
 * member changes, so that one difference at a time decides the outcome. Refusals are compared down
 * to the column, and accepted variations are written out again to show that they lead back to the
 * same text.
 */
#include "contract/stream_metadata.hpp"
#include "platform/data/json_object_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qel::native::transport_core::contract {
namespace {

// What the writer produces for baseValue(): every required member, no optional one.
const std::string baseText =
    R"({"streamId":"s1","name":"Main","startTime":"2026-01-01T00:00:00Z","video":{"codec":"hevc","width":1920,)"
    R"("height":1080,"frameRateNumerator":30000,"frameRateDenominator":1001,"frameRate":29.97,"bitDepth":10,)"
    R"("chromaSubsampling":"4:2:0","allIntra":false,"intraRefresh":true,"bitrate":8000000,"color":{"primaries":)"
    R"("bt2020","transferFunction":"pq","whitePoint":"d65","signalRange":"video","matrixCoefficients":"bt2020ncl"}},)"
    R"("audio":{"codec":"opus","sampleRate":48000,"channelCount":2,"bitsPerSample":16}})";

// The value that `baseText` spells, so a change to one needs the same change in the other. Some
// enumerators are named differently from their JSON: `h265` is written `hevc`, `yuv420` is `4:2:0`
// and `rec2020` is `bt2020`. Optional members are not touched and so stay absent.
StreamMetadata baseValue() {
  StreamMetadata value;
  value.streamId = "s1";
  value.name = "Main";
  value.startTime = "2026-01-01T00:00:00Z";
  VideoConfig& video = value.video;
  video.codec = VideoCodec::h265;
  video.width = 1920;
  video.height = 1080;
  video.frameRateNumerator = 30000;
  video.frameRateDenominator = 1001;
  video.frameRate = 29.97;
  video.bitDepth = 10;
  video.chromaSubsampling = ChromaSubsampling::yuv420;
  video.allIntra = false;
  video.intraRefresh = true;
  video.bitrate = 8'000'000;
  video.color.primaries = MetadataColorPrimaries::rec2020;
  video.color.transferFunction = MetadataTransferFunction::pq;
  video.color.whitePoint = MetadataWhitePoint::d65;
  video.color.signalRange = SignalRange::video;
  video.color.matrixCoefficients = MetadataMatrixCoefficients::bt2020ncl;
  value.audio.codec = AudioCodec::opus;
  value.audio.sampleRate = 48000;
  value.audio.channelCount = 2;
  value.audio.bitsPerSample = 16;
  return value;
}

// Applies the edits in order, each to the first occurrence in the text the earlier ones left
// behind.
std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    const auto at = text.find(from);
    // A piece that is not found fails the test, since the case would otherwise run on unedited
    // text. The check below it keeps `replace` from being called with an invalid position.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Keeps line and column in the text, which the refusal tests depend on.
std::string outcome(const std::expected<StreamMetadata, JsonError>& result) {
  return result ? std::string("ok") : result.error().description();
}

// The comparison is made in both directions, so writer and reader cannot drift apart together. The
// byte form must hold the same characters as the string form.
TEST(StreamMetadataTest, WritesDeclarationOrderWithoutOptionalMembersAndReadsItBack) {
  const auto written = baseValue().to_json_string();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, baseText);
  EXPECT_EQ(StreamMetadata::from_json_str(baseText), baseValue());
  const auto bytes = baseValue().to_json_bytes();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), baseText);
}

TEST(StreamMetadataTest, EveryOptionalMemberRoundTrips) {
  auto value = baseValue();
  value.timecode = "01:00:00:00";
  value.video.profile = "main10";
  // The largest 64-bit value has to come back exactly; a detour through a double would round it.
  value.video.maxBitrate = std::numeric_limits<std::uint64_t>::max();
  value.video.vbvBufferSize = 1;
  value.video.keyframeInterval = 60;
  value.video.rateControl = "cbr";
  // Zero is a present value and must not be confused with an absent member.
  value.video.lookaheadFrames = 0;
  value.video.maxPendingFrames = 3;
  value.video.maxFrameDelayCount = std::numeric_limits<std::uint32_t>::max();
  value.video.color.maxContentLightLevel = 1000;
  value.video.color.maxFrameAverageLightLevel = 400;
  value.video.color.maxMasteringLuminance = 1000.0;
  value.video.color.minMasteringLuminance = 0.0001;
  value.audio.channelLayout = "stereo";
  value.audio.aacAudioSpecificConfigBase64 = "EhA=";
  value.audio.opusHeadBase64 = "T3B1c0hlYWQ=";
  const auto text = value.to_json_string();
  ASSERT_TRUE(text.has_value());
  // The closing braces in these two fragments show that each member is the last of its object.
  EXPECT_NE(text->find(R"("maxMasteringLuminance":1000.0,"minMasteringLuminance":0.0001})"), std::string::npos);
  EXPECT_NE(text->find(R"("timecode":"01:00:00:00"})"), std::string::npos);
  EXPECT_EQ(StreamMetadata::from_json_str(*text), value);
}

// Every row changes the text but not the meaning, so each must read as the base value.
TEST(StreamMetadataTest, AcceptedVariations) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
  };
  // `16}}` occurs once, at the very end of the base text, which makes it the handle for adding a
  // last member or trailing whitespace. Among the skipped members is `1e999`, which no double can
  // hold; it passes because skipping does not convert numbers.
  const Case cases[] = {
      {"null timecode is absent", {{R"(16}})", R"(16},"timecode":null})"}}},
      {"keys in any order", {{R"("streamId":"s1","name":"Main")", R"("name":"Main","streamId":"s1")"}}},
      {"the sender's further members are skipped",
       {{R"({"streamId")", R"({"mediaPolicy":{"mode":["a",{"b":[1.5e3,-2,true,null,1e999]}],"s":"\u00e9\n"},)"
                           R"("revision":7,"streamId")"},
        {R"("bitsPerSample":16)", R"("bitsPerSample":16,"sampleFormat":"s16","opusExtensionHeadBase64":"AA==")"},
        {R"("matrixCoefficients":"bt2020ncl")",
         R"("matrixCoefficients":"bt2020ncl","signalColor":{"r":1},"masteringDisplayPrimaries":[0.68,0.32])"}}},
      {"whitespace around and between tokens",
       {{R"({"streamId":)", " \t\r\n{ \"streamId\" :\n "}, {"16}}", "16}}\n "}}},
      {"null optional members", {{R"("allIntra")", R"("profile":null,"maxBitrate":null,"allIntra")"}}},
  };
  for (const auto& c : cases) {
    const auto result = StreamMetadata::from_json_str(replaced(baseText, c.edits));
    // Google Test evaluates the streamed part only on failure, so the error is not asked for when
    // there is a value.
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().description();
    EXPECT_EQ(*result, baseValue()) << c.name;
    // Writing restores the fixed order and drops skipped members, nulls and whitespace.
    EXPECT_EQ(result->to_json_string(), baseText) << c.name;
  }
}

TEST(StreamMetadataTest, FloatMembersTakeIntegers) {
  // The integer 30 is taken for a floating point member and written back as `30.0`.
  const auto result = StreamMetadata::from_json_str(replaced(baseText, {{"29.97", "30"}}));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->video.frameRate, 30.0);
  EXPECT_NE(result->to_json_string()->find(R"("frameRate":30.0,)"), std::string::npos);
}

// Each case breaks the base text in one place and names the last piece of text that was read, from
// which the expected column is worked out.
TEST(StreamMetadataTest, RefusalsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> edits;
    std::string message;
    std::string stopsAfter;  // reading stopped at the last byte of the first occurrence
  };
  // Both blocks begin with their comma, so removing one leaves valid JSON behind.
  const std::string colorBlock =
      R"(,"color":{"primaries":"bt2020","transferFunction":"pq","whitePoint":"d65","signalRange":"video",)"
      R"("matrixCoefficients":"bt2020ncl"})";
  const std::string audioBlock = R"(,"audio":{"codec":"opus","sampleRate":48000,"channelCount":2,"bitsPerSample":16})";
  // Two integers count as floating point: 2^64 fits no 64-bit type, and `-0` would lose its sign.
  // Of several absent members the one declared first is named, so `startTime` is reported although
  // the audio is gone too. A duplicate is refused at its key, before its value is read. The extra
  // `"x":{` takes over the rest of the original object so that the braces still match.
  const Case cases[] = {
      {{{R"("width":1920)", R"("width":-1)"}}, "invalid value: integer `-1`, expected u32", R"("width":-1)"},
      {{{R"("width":1920)", R"("width":4294967296)"}},
       "invalid value: integer `4294967296`, expected u32",
       "4294967296"},
      {{{R"("width":1920)", R"("width":1920.0)"}}, "invalid type: floating point `1920.0`, expected u32", "1920.0"},
      {{{R"("width":1920)", R"("width":18446744073709551616)"}},
       "invalid type: floating point `1.8446744073709552e19`, expected u32",
       "18446744073709551616"},
      {{{R"("width":1920)", R"("width":-0)"}}, "invalid type: floating point `-0.0`, expected u32", R"("width":-0)"},
      {{{R"("width":1920)", R"("width":"1920")"}}, R"(invalid type: string "1920", expected u32)", R"("width":"1920")"},
      {{{R"("bitDepth":10)", R"("bitDepth":256)"}}, "invalid value: integer `256`, expected u8", "256"},
      {{{R"("bitrate":8000000)", R"("bitrate":08)"}}, "invalid number", R"("bitrate":08)"},
      {{{"29.97", "1e400"}}, "number out of range", "1e400"},
      {{{"29.97", "null"}}, "invalid type: null, expected f64", R"("frameRate":null)"},
      {{{R"("allIntra":false)", R"("allIntra":0)"}},
       "invalid type: integer `0`, expected a boolean",
       R"("allIntra":0)"},
      {{{R"("allIntra")", R"("profile":5,"allIntra")"}},
       "invalid type: integer `5`, expected a string",
       R"("profile":5)"},
      {{{R"("codec":"hevc")", R"("codec":"H264")"}},
       "unknown variant `H264`, expected one of `h264`, `hevc`, `av1`",
       R"("codec":"H264")"},
      {{{R"("signalRange":"video")", R"("signalRange":"limited")"}},
       "unknown variant `limited`, expected `video` or `full`",
       R"("limited")"},
      {{{R"("matrixCoefficients":"bt2020ncl")", R"("matrixCoefficients":"bt601")"}},
       "unknown variant `bt601`, expected one of `bt709`, `bt2020ncl`, `bt2020cl`",
       R"("bt601")"},
      {{{R"("codec":"hevc")", R"("codec":5)"}}, "invalid type: integer `5`, expected enum VideoCodec", R"("codec":5)"},
      {{{colorBlock, ""}}, "missing field `color`", R"("bitrate":8000000})"},
      {{{R"("startTime":"2026-01-01T00:00:00Z",)", ""}, {audioBlock, ""}}, "missing field `startTime`", "}}}"},
      {{{audioBlock, R"(,"video":{})" + audioBlock}}, "duplicate field `video`", R"(}},"video")"},
      {{{"16}}", R"(16},"timecode":null,"timecode":"x"})"}}, "duplicate field `timecode`", R"(null,"timecode")"},
      {{{R"("video":{)", R"("video":5,"x":{)"}},
       "invalid type: integer `5`, expected struct VideoConfig",
       R"("video":5)"},
      {{{R"("audio":{)", R"("audio":true,"x":{)"}},
       "invalid type: boolean `true`, expected struct AudioConfig",
       R"("audio":true)"},
      {{{R"("color":{)", R"("color":null,"x":{)"}},
       "invalid type: null, expected struct ColorConfig",
       R"("color":null)"},
      {{{"16}}", "16}} x"}}, "trailing characters", "16}} x"},
      {{{"16}}", "16,}}"}}, "trailing comma", "16,}"},
      {{{"16}}", "16}"}}, "EOF while parsing an object", "16}"},
  };
  for (const auto& c : cases) {
    const std::string text = replaced(baseText, c.edits);
    // Only the first occurrence counts, so the piece must not appear earlier in the edited text.
    const auto stop = text.find(c.stopsAfter);
    ASSERT_NE(stop, std::string::npos) << c.message;
    // Offsets start at 0 and columns at 1, so offset plus length is the column of the last
    // character. `"width":-1` starts at offset 90 and has 10 characters, giving column 100.
    const std::string expected = c.message + " at line 1 column " + std::to_string(stop + c.stopsAfter.size());
    EXPECT_EQ(outcome(StreamMetadata::from_json_str(text)), expected) << text;
  }
}

TEST(StreamMetadataTest, ArrayFormHoldsEveryMemberInDeclarationOrder) {
  // Cuts the video object out of the base text, from its first brace up to the comma before the
  // audio key.
  const std::string video = baseText.substr(baseText.find(R"({"codec":"hevc")"),
                                            baseText.find(R"(,"audio")") - baseText.find(R"({"codec":"hevc")"));
  const std::string audio = R"({"codec":"opus","sampleRate":48000,"channelCount":2,"bitsPerSample":16})";
  // Deliberately left without its closing bracket, so that each check below can end the array
  // differently.
  const std::string five = R"(["s1","Main","2026-01-01T00:00:00Z",)" + video + "," + audio;

  // In an array the optional timecode cannot be left out; its place must hold null or a value.
  EXPECT_EQ(StreamMetadata::from_json_str(five + ",null]"), baseValue());
  auto withTimecode = baseValue();
  withTimecode.timecode = "10:00:00:00";
  EXPECT_EQ(StreamMetadata::from_json_str(five + R"(,"10:00:00:00"])"), withTimecode);

  // The length is judged at the closing bracket, one character after the five elements.
  EXPECT_EQ(outcome(StreamMetadata::from_json_str(five + "]")),
            "invalid length 5, expected struct StreamMetadata with 6 elements at line 1 column " +
                std::to_string(five.size() + 1));
  // The comma, `null` and the second comma take six characters, so the 7 is the seventh. A bracket
  // in the same place gives `trailing comma` instead.
  EXPECT_EQ(outcome(StreamMetadata::from_json_str(five + ",null,7]")),
            "trailing characters at line 1 column " + std::to_string(five.size() + 7));
  EXPECT_EQ(outcome(StreamMetadata::from_json_str(five + ",null,]")),
            "trailing comma at line 1 column " + std::to_string(five.size() + 7));
  EXPECT_EQ(outcome(StreamMetadata::from_json_str("[]")),
            "invalid length 0, expected struct StreamMetadata with 6 elements at line 1 column 2");
  // Nested structures may use the array form too.
  const std::string colorArray = R"(["bt709","gamma22","dci","full","bt709",null,null,1000,0.005])";
  // Replaces the colour object by an array. The first `}},` closes the colour and then the video;
  // adding 1 takes in only the colour's own brace. The array has nine places, and its two nulls
  // stand for the light levels.
  const auto nested = StreamMetadata::from_json_str(replaced(
      baseText,
      {{baseText.substr(baseText.find(R"({"primaries")"), baseText.find("}},") + 1 - baseText.find(R"({"primaries")")),
        colorArray}}));
  ASSERT_TRUE(nested.has_value()) << nested.error().description();
  EXPECT_EQ(nested->video.color.transferFunction, MetadataTransferFunction::gamma22);
  EXPECT_EQ(nested->video.color.maxMasteringLuminance, 1000.0);
  EXPECT_FALSE(nested->video.color.maxContentLightLevel.has_value());
}

// Writing does not fail on such values, but the result is not a document the reader accepts.
TEST(StreamMetadataTest, NotFiniteFloatsAreWrittenAsNullWhichDoesNotReadBack) {
  auto value = baseValue();
  value.video.frameRate = std::numeric_limits<double>::quiet_NaN();
  value.video.color.maxMasteringLuminance = std::numeric_limits<double>::infinity();
  const auto text = value.to_json_string();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("frameRate":null,)"), std::string::npos);
  EXPECT_NE(text->find(R"("maxMasteringLuminance":null})"), std::string::npos);
  const auto again = StreamMetadata::from_json_str(*text);
  // The frame rate is required, and null is no number for it. The luminance would pass, because
  // null in an optional member means absent.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "invalid type: null, expected f64");
}

TEST(StreamMetadataTest, StringsMustBeUtf8AndAreWrittenWithMinimalEscapes) {
  auto value = baseValue();
  value.name = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x8e\xac");
  const auto text = value.to_json_string();
  ASSERT_TRUE(text.has_value());
  // The first piece is raw, so its backslashes are literal; the second is an ordinary literal
  // because it has to hold the real bytes.
  EXPECT_NE(text->find(R"("name":"q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                       "\x7f caf\xc3\xa9 \xf0\x9f\x8e\xac\""),
            std::string::npos);
  EXPECT_EQ(StreamMetadata::from_json_str(*text), value);

  // Escapes that spell the same text read the same.
  EXPECT_EQ(StreamMetadata::from_json_str(replaced(baseText, {{R"("Main")", R"("\u004Da\u0069n")"}})), baseValue());
  const auto pair = StreamMetadata::from_json_str(replaced(baseText, {{R"("Main")", R"("\ud83c\udfac")"}}));
  ASSERT_TRUE(pair.has_value());
  // The two halves combine to one code point: 0xD83C gives 0x3C, 0xDFAC gives 0x3AC, and 0x10000 +
  // 0x3C * 0x400 + 0x3AC is 0x1F3AC, which takes four bytes in UTF-8.
  EXPECT_EQ(pair->name, "\xf0\x9f\x8e\xac");

  struct Case {
    std::string name;
    std::string message;
    std::size_t column;
  };
  const std::size_t nameAt = baseText.find(R"("Main")") + 1;  // column of the opening quote
  const Case cases[] = {
      {"\"M\xc3\"", "invalid unicode code point", nameAt + 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", nameAt + 4},
      {R"("\ud83c")", "unexpected end of hex escape", nameAt + 7},
      {R"("\udfac")", "lone leading surrogate in hex escape", nameAt + 6},
      {R"("\ud83c\u0041")", "lone leading surrogate in hex escape", nameAt + 12},
      {R"("\x")", "invalid escape", nameAt + 2},
      {R"("\u00g0")", "invalid escape", nameAt + 6},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 0},
  };
  for (const auto& c : cases) {
    const auto result = StreamMetadata::from_json_str(replaced(baseText, {{R"("Main")", c.name}}));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    if (c.column != 0) {
      EXPECT_EQ(result.error().column, c.column) << c.name;
    }
  }
  // A raw line feed inside a string is refused where it stands: line 2, column 0.
  const auto lineFeed = StreamMetadata::from_json_str(replaced(baseText, {{R"("Main")", "\"a\nb\""}}));
  ASSERT_FALSE(lineFeed.has_value());
  // The line feed itself moves the position to the next line, before any character of that line
  // has been counted.
  EXPECT_EQ(lineFeed.error().line, 2u);
  EXPECT_EQ(lineFeed.error().column, 0u);
}

TEST(StreamMetadataTest, BytesAndTextReadTheSame) {
  const std::vector<std::uint8_t> bytes(baseText.begin(), baseText.end());
  EXPECT_EQ(StreamMetadata::from_json_bytes(bytes), baseValue());
  // The byte 0xff does not occur in UTF-8, so both ways in must refuse the name.
  const std::string bad = replaced(baseText, {{R"("s1")", "\"s\xff\""}});
  const std::vector<std::uint8_t> badBytes(bad.begin(), bad.end());
  ASSERT_FALSE(StreamMetadata::from_json_bytes(badBytes).has_value());
  // Compares the whole error, so message and position must agree whichever way the text came in.
  EXPECT_EQ(StreamMetadata::from_json_bytes(badBytes).error(), StreamMetadata::from_json_str(bad).error());
}

}  // namespace
}  // namespace qel::native::transport_core::contract
