// The texts every structure and enumeration of the stream contract puts into
// reader errors, the writer's escaping of every control byte, and the reader's
// tolerance of what it must skip, checked across all the contract's types.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "contract/color_metadata_message.hpp"
#include "contract/stream_metadata.hpp"
#include "contract/timecode_message.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::native::transport_core::contract {
namespace {

// Copies the text into a byte vector for the `from_json_bytes` readers; in the helpers below the
// copy lives until the whole read expression has ended.
std::vector<std::uint8_t> textBytes(std::string_view text) { return {text.begin(), text.end()}; }

// Reduces a read to one comparable string: the fixed word `ok` on success, otherwise the message
// alone. Line and column are left out, so a table can hold accepted and refused input side by side
// and stays valid when a text grows.
template <class T>
std::string messageOf(const std::expected<T, JsonError>& result) {
  return result ? std::string("ok") : result.error().message;
}

// Holds the required members only, without spaces. Tests cut it out of `videoText` by searching
// for this exact string, so both must keep the same spelling. It also has to be defined before
// `videoText`, because strings at namespace scope are built in order of definition within a file.
const std::string colorText =
    R"({"primaries":"bt709","transferFunction":"gamma22","whitePoint":"dci","signalRange":"full",)"
    R"("matrixCoefficients":"bt709"})";
// Ends with `colorText` embedded unchanged, which makes the colour object the last member. The
// frame rate stands as the integer 1, which the writer later spells `1.0`.
const std::string videoText =
    R"({"codec":"h264","width":1,"height":1,"frameRateNumerator":1,"frameRateDenominator":1,"frameRate":1,)"
    R"("bitDepth":8,"chromaSubsampling":"4:2:2","allIntra":false,"intraRefresh":false,"bitrate":1,"color":)" +
    colorText + "}";
const std::string audioText = R"({"codec":"pcm","sampleRate":1,"channelCount":1,"bitsPerSample":1})";

// Joins the pieces without quoting or checking them, so either argument can be any JSON text, such
// as `[]` or a quoted string. The optional timecode is left out.
std::string metadataWith(std::string_view video, std::string_view audio) {
  return std::string(R"({"streamId":"a","name":"b","startTime":"c","video":)") + std::string(video) + R"(,"audio":)" +
         std::string(audio) + "}";
}

// This and the next two helpers share one signature, string in and outcome out, so the table below
// can hold them in one `std::function` member.
std::string metadataMessage(const std::string& text) { return messageOf(StreamMetadata::from_json_str(text)); }

std::string timecodeMessage(const std::string& text) {
  return messageOf(TimecodeMessage::from_json_bytes(textBytes(text)));
}

std::string colorMessage(const std::string& text) {
  return messageOf(ColorMetadataMessage::from_json_bytes(textBytes(text)));
}

// Fills in the two nested structures of the colour message as raw JSON. The HDR text comes before
// the white point, so an error in it is the one reported when both are wrong.
std::string configurationWith(std::string_view hdr, std::string_view whitePoint) {
  return std::string(R"({"type":"t","configuration":{"primaries":"bt709","transfer":"srgb","matrix":"bt709",)") +
         R"("range":"video","hdrMetadata":)" + std::string(hdr) + R"(,"whitePoint":)" + std::string(whitePoint) + "}}";
}

// Each structure is given a value of the wrong type, a short array, or both, and must put its own
// name and element count into the message. The count in `invalid length` is the number of elements
// that were present: five elements of six give `invalid length 5`. An element of the wrong type is
// met before the length is known, so `[1]` complains about the string expected first.
TEST(ContractTextsTest, EveryStructureNamesItselfInTypeAndLengthErrors) {
  const std::string primaries = R"({"redX":0,"redY":0,"greenX":0,"greenY":0,"blueX":0,"blueY":0})";
  // Object form of the HDR structure with the primaries nested as an object too; the refused cases
  // pass arrays in the same places.
  const std::string hdrText =
      R"({"maxContentLightLevel":1,"maxFrameAverageLightLevel":1,"maxDisplayMasteringLuminance":1,)"
      R"("minDisplayMasteringLuminance":1,"displayPrimaries":)" +
      primaries + "}";
  // One row is a reader, its input and the exact outcome. Colour cases swap the text of
  // `colorText` inside a copy of `videoText`, which leaves the surrounding document well formed,
  // so that only the nested structure can fail.
  const struct {
    std::function<std::string(const std::string&)> read;
    std::string text;
    std::string message;
  } cases[] = {
      {metadataMessage, "5", "invalid type: integer `5`, expected struct StreamMetadata"},
      {metadataMessage, "[1]", "invalid type: integer `1`, expected a string"},
      {metadataMessage, R"(["a","b","c",)" + videoText + "," + audioText + "]",
       "invalid length 5, expected struct StreamMetadata with 6 elements"},
      {metadataMessage, metadataWith("[]", audioText),
       "invalid length 0, expected struct VideoConfig with 20 elements"},
      {metadataMessage, metadataWith(videoText, "[]"), "invalid length 0, expected struct AudioConfig with 7 elements"},
      {metadataMessage, metadataWith(videoText, R"("x")"), R"(invalid type: string "x", expected struct AudioConfig)"},
      {metadataMessage,
       metadataWith(std::string(videoText).replace(videoText.find(colorText), colorText.size(), "[]"), audioText),
       "invalid length 0, expected struct ColorConfig with 9 elements"},
      {metadataMessage,
       metadataWith(std::string(videoText).replace(videoText.find(colorText), colorText.size(), "1.5"), audioText),
       "invalid type: floating point `1.5`, expected struct ColorConfig"},
      {timecodeMessage, "[]", "invalid length 0, expected struct TimecodeMessage with 8 elements"},
      {timecodeMessage, R"(["timecode",1,2,3,4,false,25])",
       "invalid length 7, expected struct TimecodeMessage with 8 elements"},
      {timecodeMessage, R"("timecode")", R"(invalid type: string "timecode", expected struct TimecodeMessage)"},
      {colorMessage, R"(["t"])", "invalid length 1, expected struct ColorMetadataMessage with 2 elements"},
      {colorMessage, "false", "invalid type: boolean `false`, expected struct ColorMetadataMessage"},
      {colorMessage, R"({"type":"t","configuration":[]})",
       "invalid length 0, expected struct ColorConfiguration with 6 elements"},
      {colorMessage, R"({"type":"t","configuration":null})", "invalid type: null, expected struct ColorConfiguration"},
      {colorMessage, configurationWith("[]", "[0,0]"), "invalid length 0, expected struct HdrMetadata with 5 elements"},
      {colorMessage, configurationWith("true", "[0,0]"), "invalid type: boolean `true`, expected struct HdrMetadata"},
      {colorMessage, configurationWith(R"([1,1,1,1,[0,0,0,0,0]])", "[0,0]"),
       "invalid length 5, expected struct DisplayPrimaries with 6 elements"},
      {colorMessage, configurationWith(R"([1,1,1,1,"p"])", "[0,0]"),
       R"(invalid type: string "p", expected struct DisplayPrimaries)"},
      {colorMessage, configurationWith("null", "[0]"), "invalid length 1, expected struct WhitePoint with 2 elements"},
      {colorMessage, configurationWith("null", "0"), "invalid type: integer `0`, expected struct WhitePoint"},
      // Whole array forms, optional members given as null, read.
      {colorMessage, configurationWith(hdrText, "[0.3127,0.329]"), "ok"},
      {colorMessage, R"(["t",["bt709","srgb","bt601","full",null,[0,0]]])", "ok"},
      {timecodeMessage, R"(["x",1,2,3,4,true,30,"vitc"])", "ok"},
      // More elements than members is trailing content.
      {timecodeMessage, R"(["x",1,2,3,4,true,30,"vitc",1])", "trailing characters"},
      {colorMessage, configurationWith("null", "[0,0,0]"), "trailing characters"},
  };
  // The input is streamed into the failure text because many rows share a reader and differ in a
  // few characters only.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// A refused spelling must be answered with the complete list for its enumeration. The two messages
// use different vocabularies: stream metadata lists `p3` and `bt2020ncl`, the colour message lists
// `display-p3` and `bt2020-ncl`, and each refuses the other's spelling here.
TEST(ContractTextsTest, UnknownVariantsListEverySpellingInDeclarationOrder) {
  const auto inColor = [](std::string_view key, std::string_view value) {
    std::string color = colorText;
    // The prefix runs up to and including the opening quote of the value, so the key has to be
    // present with a string value.
    const std::string prefix = "\"" + std::string(key) + "\":\"";
    const auto at = color.find(prefix) + prefix.size();
    // Replaces what lies between the quotes. For `whitePoint` and `d50`, `at` is the `d` of `dci`
    // and the next quote is three characters on, so exactly `dci` is exchanged and both quotes
    // stay.
    color.replace(at, color.find('"', at) - at, value);
    std::string video = videoText;
    // The edited colour goes back in place of the original, which is still found by its unedited
    // text.
    video.replace(video.find(colorText), colorText.size(), color);
    return metadataWith(video, audioText);
  };
  // Edits the video object before the audio object is joined to it, so `codec` can only mean the
  // video codec.
  const auto inVideo = [](std::string_view key, std::string_view value) {
    std::string video = videoText;
    const std::string prefix = "\"" + std::string(key) + "\":\"";
    const auto at = video.find(prefix) + prefix.size();
    video.replace(at, video.find('"', at) - at, value);
    return metadataWith(video, audioText);
  };
  // Works on the finished message, with HDR given as null and an all-zero white point, so the
  // remaining quoted values are the type and the four enumerations.
  const auto inConfiguration = [](std::string_view key, std::string_view value) {
    std::string text = configurationWith("null", "[0,0]");
    const std::string prefix = "\"" + std::string(key) + "\":\"";
    const auto at = text.find(prefix) + prefix.size();
    text.replace(at, text.find('"', at) - at, value);
    return text;
  };
  // The reads run while the table is being built; the loop afterwards only compares strings. The
  // audio row gives nothing but a codec: the bad spelling is reported as soon as it is read,
  // before the members that are absent could be.
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {metadataMessage(inVideo("codec", "vp9")), "unknown variant `vp9`, expected one of `h264`, `hevc`, `av1`"},
      {metadataMessage(inVideo("chromaSubsampling", "4:0:0")),
       "unknown variant `4:0:0`, expected one of `4:2:0`, `4:2:2`, `4:4:4`"},
      {metadataMessage(metadataWith(videoText, R"({"codec":"AAC"})")),
       "unknown variant `AAC`, expected one of `none`, `pcm`, `aac`, `opus`"},
      {metadataMessage(inColor("primaries", "display-p3")),
       "unknown variant `display-p3`, expected one of `bt709`, `bt2020`, `p3`, `dci-p3`"},
      {metadataMessage(inColor("transferFunction", "srgb")),
       "unknown variant `srgb`, expected one of `gamma22`, `gamma24`, `gamma26`, `pq`, `hlg`"},
      {metadataMessage(inColor("whitePoint", "d50")), "unknown variant `d50`, expected `d65` or `dci`"},
      {metadataMessage(inColor("signalRange", "Full")), "unknown variant `Full`, expected `video` or `full`"},
      {metadataMessage(inColor("matrixCoefficients", "bt2020-ncl")),
       "unknown variant `bt2020-ncl`, expected one of `bt709`, `bt2020ncl`, `bt2020cl`"},
      {colorMessage(inConfiguration("primaries", "p3")),
       "unknown variant `p3`, expected one of `bt709`, `bt2020`, `display-p3`, `dci-p3`"},
      {colorMessage(inConfiguration("transfer", "pq")),
       "unknown variant `pq`, expected one of `srgb`, `gamma-2.4`, `gamma-2.6`, `smpte-st-2084`, `arib-std-b67`"},
      {colorMessage(inConfiguration("matrix", "bt2020ncl")),
       "unknown variant `bt2020ncl`, expected one of `bt709`, `bt2020-ncl`, `bt2020-cl`, `bt601`"},
      {colorMessage(inConfiguration("range", "limited")), "unknown variant `limited`, expected `video` or `full`"},
      {timecodeMessage(R"({"type":"t","hours":0,"minutes":0,"seconds":0,"frames":0,"dropFrame":false,)"
                       R"("frameRate":0,"source":"LTC"})"),
       "unknown variant `LTC`, expected one of `ltc`, `vitc`, `software`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// Sends a name with every byte below 0x20 through the writer and back through the reader. Quote
// and backslash are escaped as well; slash, space, 0x7f and bytes of a multi-byte character must
// come out unchanged.
TEST(ContractTextsTest, WriterEscapesEveryControlByteAndNothingElse) {
  std::string name;
  // Appends byte by byte because the first one is zero, which would end a C string literal.
  for (int byte = 0; byte < 0x20; ++byte) name.push_back(static_cast<char>(byte));
  name += "\"\\/ \x7f\xc3\xa9";
  auto value = *StreamMetadata::from_json_str(metadataWith(videoText, audioText));
  value.name = name;
  const auto text = value.to_json_string();
  ASSERT_TRUE(text.has_value());
  const std::string expected =
      R"("name":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
      R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
      "\\\"\\\\/ \x7f\xc3\xa9\"";
  EXPECT_NE(text->find(expected), std::string::npos) << *text;
  // Reading must undo every escape, the zero byte included, or the values differ.
  EXPECT_EQ(StreamMetadata::from_json_str(*text), value);
}

TEST(ContractTextsTest, UnknownMembersAreSkippedWhateverTheirValueAtEveryLevel) {
  // Brackets and an escaped quote stand inside strings, and one string ends in an escaped
  // backslash. Skipping that counted brackets without following strings and escapes would stop at
  // the wrong place. Empty containers and an empty key are covered too.
  const std::string awkward = R"([{"a":"]}\"{[","b":[[],{},[null,true,false,-1.5e-3]]},"\u00e9\\",{"":{}}])";
  std::string video = videoText;
  // Position 1 is just after the opening brace, so the unknown member comes first and brings its
  // own trailing comma.
  video.insert(1, R"("extra":)" + awkward + ",");
  std::string color = colorText;
  // Here the unknown members go in before the closing brace and start with a comma, which covers
  // the last position of an object.
  color.insert(color.size() - 1, R"(,"signalColor":)" + awkward + R"(,"masteringDisplayPrimaries":null)");
  // The earlier insertion touched only the front of `video`, so the original colour text is still
  // there to be found.
  video.replace(video.find(colorText), colorText.size(), color);
  std::string audio = audioText;
  audio.insert(audio.size() - 1, R"(,"sampleFormat":{"x":)" + awkward + R"(},"opusExtensionHeadBase64":"AA==")");
  std::string text = metadataWith(video, audio);
  // The revision is 2^64, one more than a 64-bit unsigned integer holds. A skipped number need not
  // fit any type.
  text.insert(1, R"("mediaPolicy":{"k":)" + awkward + R"(},"revision":18446744073709551616,)");
  // All four JSON whitespace characters surround the document on both sides.
  const auto read = StreamMetadata::from_json_str(" \t\r\n" + text + "\n\r\t ");
  ASSERT_TRUE(read.has_value()) << read.error().description();
  // Equality with the plain document shows that skipped members leave no trace in the value.
  EXPECT_EQ(read, StreamMetadata::from_json_str(metadataWith(videoText, audioText)));

  // Every text read is checked as UTF-8, keys included.
  for (const std::string bad : {"\xc0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\x80"}) {
    // The five sequences are an overlong zero, a code point above U+10FFFF, a lead byte UTF-8 does
    // not have, a three-byte sequence cut after two, and a continuation byte on its own. They are
    // tried first as a member's value, then as a key.
    EXPECT_EQ(metadataMessage(R"({"streamId":")" + bad + R"("})"), "invalid unicode code point") << bad;
    EXPECT_EQ(metadataMessage(R"({")" + bad + R"(":1})"), "invalid unicode code point") << bad;
  }

  // A form feed is not whitespace.
  EXPECT_EQ(metadataMessage(metadataWith(videoText, audioText) + "\f"), "trailing characters");
  // In front of the document the same byte is met where a value must start, hence the different
  // message.
  EXPECT_EQ(metadataMessage("\f" + metadataWith(videoText, audioText)), "expected value");
}

// Tries members at the largest value of their type and one past it: 65535 and 65536 for 16 bits,
// 4294967295 and 4294967296 for 32 bits.
TEST(ContractTextsTest, IntegerMembersTakeTheirWholeWidthAndNoMore) {
  // Drops the closing brace of the colour text, adds the member and closes it again, so the
  // required members stay complete.
  const auto withColorMember = [](std::string_view member) {
    std::string video = videoText;
    video.replace(video.find(colorText), colorText.size(),
                  colorText.substr(0, colorText.size() - 1) + "," + std::string(member) + "}");
    return metadataMessage(metadataWith(video, audioText));
  };
  EXPECT_EQ(withColorMember(R"("maxContentLightLevel":65535)"), "ok");
  EXPECT_EQ(withColorMember(R"("maxContentLightLevel":65536)"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(withColorMember(R"("maxFrameAverageLightLevel":-1)"), "invalid value: integer `-1`, expected u16");
  // The luminance is a floating point member and takes an integer as well.
  EXPECT_EQ(withColorMember(R"("maxMasteringLuminance":1000)"), "ok");

  // Replaces one piece of the video text. Repeating the old piece at the start of the new one
  // keeps a required member and adds an optional one after it.
  const auto withVideoMember = [](std::string_view from, std::string_view to) {
    std::string video = videoText;
    video.replace(video.find(from), from.size(), to);
    return metadataMessage(metadataWith(video, audioText));
  };
  // This is 2^64 - 1, the largest bitrate the member can hold.
  EXPECT_EQ(withVideoMember(R"("bitrate":1)", R"("bitrate":18446744073709551615)"), "ok");
  EXPECT_EQ(withVideoMember(R"("bitrate":1)", R"("bitrate":1,"maxBitrate":18446744073709551615)"), "ok");
  EXPECT_EQ(withVideoMember(R"("bitrate":1)", R"("bitrate":1,"vbvBufferSize":4294967296)"),
            "invalid value: integer `4294967296`, expected u32");
  // Only the width of the type limits the value; a bit depth of 255 is accepted although it names
  // no usual format.
  EXPECT_EQ(withVideoMember(R"("bitDepth":8)", R"("bitDepth":255)"), "ok");

  // The error quotes the second luminance, which shows that 4294967295 just before it was taken.
  EXPECT_EQ(colorMessage(configurationWith(
                R"({"maxContentLightLevel":1,"maxFrameAverageLightLevel":1,"maxDisplayMasteringLuminance":4294967295,)"
                R"("minDisplayMasteringLuminance":4294967296,"displayPrimaries":[0,0,0,0,0,0]})",
                "[0,0]")),
            "invalid value: integer `4294967296`, expected u32");
  // The four time members accept 255, so reading gets as far as the frame rate and stops at 256.
  EXPECT_EQ(timecodeMessage(R"(["x",255,255,255,255,false,256,"ltc"])"), "invalid value: integer `256`, expected u8");
}

// Sets all sixteen optional members, compares the whole text, then turns each of them into null
// and expects the bare value again.
TEST(ContractTextsTest, EveryOptionalMemberIsLeftOutWhenAbsentAndWrittenInOrderWhenPresent) {
  auto value = *StreamMetadata::from_json_str(metadataWith(videoText, audioText));
  // The numbers differ from one another so that two members written in each other's place would
  // change the text.
  value.timecode = "01:00:00:00";
  value.video.profile = "main";
  value.video.maxBitrate = 2;
  value.video.vbvBufferSize = 3;
  value.video.keyframeInterval = 4;
  value.video.rateControl = "cbr";
  value.video.lookaheadFrames = 5;
  value.video.maxPendingFrames = 6;
  value.video.maxFrameDelayCount = 7;
  value.video.color.maxContentLightLevel = 8;
  value.video.color.maxFrameAverageLightLevel = 9;
  value.video.color.maxMasteringLuminance = 1000.5;
  value.video.color.minMasteringLuminance = 0.0001;
  value.audio.channelLayout = "stereo";
  value.audio.aacAudioSpecificConfigBase64 = "EhA=";
  value.audio.opusHeadBase64 = "T3B1cw==";
  const auto text = value.to_json_string();
  ASSERT_TRUE(text.has_value());
  // The order is that of the structures, not of the assignments above: the timecode was set first
  // and is written last, after the audio object.
  EXPECT_EQ(*text,
            R"({"streamId":"a","name":"b","startTime":"c","video":{"codec":"h264","width":1,"height":1,)"
            R"("frameRateNumerator":1,"frameRateDenominator":1,"frameRate":1.0,"bitDepth":8,)"
            R"("chromaSubsampling":"4:2:2","profile":"main","allIntra":false,"intraRefresh":false,"bitrate":1,)"
            R"("maxBitrate":2,"vbvBufferSize":3,"keyframeInterval":4,"rateControl":"cbr","lookaheadFrames":5,)"
            R"("maxPendingFrames":6,"maxFrameDelayCount":7,"color":{"primaries":"bt709","transferFunction":"gamma22",)"
            R"("whitePoint":"dci","signalRange":"full","matrixCoefficients":"bt709","maxContentLightLevel":8,)"
            R"("maxFrameAverageLightLevel":9,"maxMasteringLuminance":1000.5,"minMasteringLuminance":0.0001}},)"
            R"("audio":{"codec":"pcm","sampleRate":1,"channelCount":1,"bitsPerSample":1,"channelLayout":"stereo",)"
            R"("aacAudioSpecificConfigBase64":"EhA=","opusHeadBase64":"T3B1cw=="},"timecode":"01:00:00:00"})");
  EXPECT_EQ(StreamMetadata::from_json_str(*text), value);

  // Every optional member given as null reads as absent.
  std::string nulls = *text;
  for (const std::string_view key :
       {"profile", "maxBitrate", "vbvBufferSize", "keyframeInterval", "rateControl", "lookaheadFrames",
        "maxPendingFrames", "maxFrameDelayCount", "maxContentLightLevel", "maxFrameAverageLightLevel",
        "maxMasteringLuminance", "minMasteringLuminance", "channelLayout", "aacAudioSpecificConfigBase64",
        "opusHeadBase64", "timecode"}) {
    // The quotes and the colon are part of the search, so a key is matched whole and not as part
    // of a longer one or of a value.
    const auto at = nulls.find("\"" + std::string(key) + "\":");
    ASSERT_NE(at, std::string::npos) << key;
    // Skips the key, its two quotes and the colon. For `profile` that is 7 + 3 = 10 characters,
    // which lands on the opening quote of `"main"`.
    const auto valueAt = at + key.size() + 3;
    // Takes the value to end at the next comma or closing brace, which holds because none of the
    // values set above contains either.
    nulls.replace(valueAt, nulls.find_first_of(",}", valueAt) - valueAt, "null");
  }
  EXPECT_EQ(StreamMetadata::from_json_str(nulls), StreamMetadata::from_json_str(metadataWith(videoText, audioText)));
}

}  // namespace
}  // namespace qel::native::transport_core::contract
