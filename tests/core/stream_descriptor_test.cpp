/*
 * Pins the exact JSON text written for a stream descriptor, the names its numeric codes map to,
 * and the fixed-buffer writer underneath. Expected documents are assembled from shared fragments,
 * so a test spells out just the part it varies, and member order and number formatting count as
 * much as the values. The writing functions work in the manner of snprintf: they return or record
 * the full length even when the text is cut, which lets a caller measure first and then fill a
 * buffer of the right size. Several tests also parse the result to show that it is valid JSON.
 */
#include "core/stream_descriptor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/data/json_object_reader.hpp"

namespace qel::core {
namespace {

// Calls the writer twice, first without a buffer to learn the length and then with exactly one
// byte more for the NUL. Both calls must report the same length, so each use also checks that
// measuring and writing agree.
std::string writeJson(const stream_descriptor& descriptor) {
  const std::uint64_t length = stream_descriptor_write_json(&descriptor, nullptr, 0);
  std::string text(length + 1, '#');
  EXPECT_EQ(stream_descriptor_write_json(&descriptor, text.data(), text.size()), length);
  // The string was filled with '#', so a NUL here must have come from the writer.
  EXPECT_EQ(text[length], '\0');
  // Drops the terminator, which would otherwise count as a character in the comparisons.
  text.resize(length);
  return text;
}

// Escapes one text through a fresh writer and returns the bytes it produced. The length also
// counts what does not fit, so an input whose escaped form reaches 128 bytes would make the last
// line read past the buffer; keep the inputs short.
std::string appended(const char* text) {
  char buffer[128];
  json_writer writer{buffer, sizeof buffer, 0};
  json_writer_append_string(&writer, text);
  return std::string(buffer, writer.length);
}

// The members before and after the parts a test varies.
const std::string kHead = R"({"streamId":"1","name":"QEL OFX Direct","startTime":"1970-01-01T00:00:00Z",)";
const std::string kNoAudio =
    R"("audio":{"codec":"none","sampleRate":0,"channelCount":0,"bitsPerSample":0,"channelLayout":null})";

// Builds the video block of an otherwise empty descriptor around the given rate members, which
// must come without a leading or trailing comma. The block itself ends without a comma, so callers
// add one before the audio part.
std::string defaultVideo(std::string_view frameRate) {
  return R"("video":{"codec":"hevc","width":0,"height":0,)" + std::string(frameRate) +
         R"(,"bitDepth":0,"chromaSubsampling":"4:2:0","profile":"main8_420","allIntra":false,)"
         R"("intraRefresh":false,"bitrate":0,"color":{"primaries":"bt709","transferFunction":"gamma24",)"
         R"("whitePoint":"d65","signalRange":"video","matrixCoefficients":"bt709"},)"
         R"("latencyProfile":"interactive","qualityProfile":"main8_420"})";
}

const std::string kDefaultRate = R"("frameRateNumerator":24000,"frameRateDenominator":1000,"frameRate":24.000000)";

// Codes outside the named set fall back to a fixed text and do not fail: hevc, 4:2:0, none, video
// or unknown, depending on the function.
TEST(StreamDescriptorNames, MapCodesToTexts) {
  EXPECT_STREQ(stream_codec_name(1), "h264");
  EXPECT_STREQ(stream_codec_name(0), "hevc");
  EXPECT_STREQ(stream_codec_name(2), "hevc");
  EXPECT_STREQ(stream_chroma_name(2), "4:4:4");
  EXPECT_STREQ(stream_chroma_name(1), "4:2:2");
  EXPECT_STREQ(stream_chroma_name(-1), "4:2:0");
  EXPECT_STREQ(stream_audio_codec_name(1), "pcm");
  EXPECT_STREQ(stream_audio_codec_name(2), "aac");
  EXPECT_STREQ(stream_audio_codec_name(3), "opus");
  EXPECT_STREQ(stream_audio_codec_name(0), "none");
  EXPECT_STREQ(stream_range_name(1), "full");
  EXPECT_STREQ(stream_range_name(2), "video");
  EXPECT_STREQ(stream_room_type_name(1), "editorial");
  EXPECT_STREQ(stream_room_type_name(2), "colour");
  EXPECT_STREQ(stream_room_type_name(3), "unknown");
  EXPECT_STREQ(stream_transport_name(1), "quic-p2p");
  EXPECT_STREQ(stream_transport_name(2), "quic-relay");
  EXPECT_STREQ(stream_transport_name(0), "unknown");
}

// For the codec codes other than 1 tried here, depths 8 and 9 get the 8-bit label and depths 10
// and 12 the 10-bit one, and an unknown chroma code counts as 4:2:0. Codec 1 ignores the depth:
// chroma 2 gives avc444_8, and the other chroma codes tried give main8_420.
TEST(StreamDescriptorNames, ProfileLabels) {
  struct Case {
    std::int32_t codec, bitDepth, chroma;
    const char* label;
  };
  const std::vector<Case> cases{
      {0, 10, 1, "rext422_10"}, {0, 8, 1, "rext422_8"}, {0, 10, 2, "rext444_10"}, {0, 9, 2, "rext444_8"},
      {0, 10, 0, "main10_420"}, {0, 8, 7, "main8_420"}, {2, 12, 7, "main10_420"}, {1, 10, 2, "avc444_8"},
      {1, 10, 0, "main8_420"},  {1, 8, 1, "main8_420"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(stream_profile_name(c.codec, c.bitDepth, c.chroma), c.label)
        << c.codec << "/" << c.bitDepth << "/" << c.chroma;
  }
}

// Compares two sets of codec, bit depth, chroma, width and height and returns one bit for each
// kind of difference. Width and height share the value 8, so a changed height with a changed
// chroma gives 4 + 8 = 12, and changes in codec, depth and width give 1 + 2 + 8 = 11.
TEST(StreamDescriptorNames, ContractDiffMask) {
  EXPECT_EQ(stream_contract_diff(0, 10, 0, 1920, 1080, 0, 10, 0, 1920, 1080), 0u);
  EXPECT_EQ(stream_contract_diff(0, 10, 0, 1920, 1080, 0, 10, 2, 1920, 720), 12u);
  EXPECT_EQ(stream_contract_diff(3, 8, 0, 1920, 1080, 2, 10, 0, 1280, 1080), 11u);
  EXPECT_EQ(stream_contract_diff(1, 8, 0, 1, 2, 2, 10, 1, 2, 1), 15u);
}

// A zero-initialised descriptor has null texts and zero numbers, and still gives a complete
// document. The media policy is left out altogether, while the timecode member is written as null.
TEST(StreamDescriptorJson, AllNullDescriptorWritesTheDefaults) {
  const stream_descriptor empty{};
  EXPECT_EQ(writeJson(empty), kHead + defaultVideo(kDefaultRate) + "," + kNoAudio + R"(,"timecode":null})");
  EXPECT_TRUE(platform::parseJson(writeJson(empty)));
}

TEST(StreamDescriptorJson, FullDescriptor) {
  stream_descriptor d{};
  d.stream_id = "cam-a";
  d.name = "Grade";
  d.start_time = "2024-05-01T12:00:00Z";
  d.codec = 1;
  d.width = 3840;
  d.height = 2160;
  d.frame_rate_numerator = 30000;
  d.frame_rate_denominator = 1001;
  d.bit_depth = 8;
  d.chroma = 2;
  d.bitrate = 50'000'000;
  // Flags are C integers, and a nonzero value other than 1 must still be written as true.
  d.all_intra = 5;
  d.intra_refresh = 0;
  d.primaries = "bt2020";
  d.transfer_function = "pq";
  d.matrix_coefficients = "bt2020nc";
  d.signal_range = 1;
  d.audio_codec = 3;
  d.sample_rate = 48000;
  d.channel_count = 2;
  d.bits_per_sample = 16;
  d.channel_layout = "stereo";
  d.room_type = 2;
  // The relay path alone selects the relay ceiling of 100,000,000, even with fanout off. The
  // stream's own bitrate of 50,000,000 does not lower effectiveMaxBitrate.
  d.active_transport = 2;
  d.relay_fanout_active = 0;
  EXPECT_EQ(writeJson(d),
            R"({"streamId":"cam-a","name":"Grade","startTime":"2024-05-01T12:00:00Z",)"
            R"("video":{"codec":"h264","width":3840,"height":2160,"frameRateNumerator":30000,)"
            R"("frameRateDenominator":1001,"frameRate":29.970030,"bitDepth":8,"chromaSubsampling":"4:4:4",)"
            R"("profile":"avc444_8","allIntra":true,"intraRefresh":false,"bitrate":50000000,)"
            R"("color":{"primaries":"bt2020","transferFunction":"pq","whitePoint":"d65","signalRange":"full",)"
            R"("matrixCoefficients":"bt2020nc"},"latencyProfile":"interactive","qualityProfile":"avc444_8"},)"
            R"("audio":{"codec":"opus","sampleRate":48000,"channelCount":2,"bitsPerSample":16,)"
            R"("channelLayout":"stereo"},)"
            R"("mediaPolicy":{"version":1,"roomType":"colour","maxBitDepth":10,)"
            R"("allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],)"
            R"("bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000},"activeTransport":"quic-relay",)"
            R"("relayFanoutActive":false,"effectiveMaxBitrate":100000000},"timecode":null})");
}

// A usable rate sets frameRate, and a complete fraction is written as given even when the two
// disagree, as with 25 and 30000/1001. Without a complete fraction the rate is written in
// thousandths, so 29.97 becomes 29970/1000; a zero denominator makes the fraction incomplete.
// Without a usable rate, the fraction supplies frameRate, and with neither the default of 24
// applies.
TEST(StreamDescriptorJson, FrameRate) {
  struct Case {
    double rate;
    std::uint32_t numerator, denominator;
    std::string expected;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The limit lies where the rate in thousandths passes 4,294,967,295: 4294967.2 gives
  // 4,294,967,200 and fits, while 4294967.3 gives 4,294,967,300 and falls back to the default.
  const std::vector<Case> cases{
      {29.97, 0, 0, R"("frameRateNumerator":29970,"frameRateDenominator":1000,"frameRate":29.970000)"},
      {0, 30000, 1001, R"("frameRateNumerator":30000,"frameRateDenominator":1001,"frameRate":29.970030)"},
      {25, 30000, 1001, R"("frameRateNumerator":30000,"frameRateDenominator":1001,"frameRate":25.000000)"},
      {59.94, 60000, 0, R"("frameRateNumerator":59940,"frameRateDenominator":1000,"frameRate":59.940000)"},
      {-1, 0, 0, kDefaultRate},
      // Rates that cannot become a 32-bit numerator count as no rate.
      {inf, 0, 0, kDefaultRate},
      {std::nan(""), 0, 0, kDefaultRate},
      {1e300, 0, 0, kDefaultRate},
      {4294967.3, 0, 0, kDefaultRate},
      {inf, 50, 1, R"("frameRateNumerator":50,"frameRateDenominator":1,"frameRate":50.000000)"},
      {4294967.2, 0, 0, R"("frameRateNumerator":4294967200,"frameRateDenominator":1000,"frameRate":4294967.200000)"},
  };
  for (const Case& c : cases) {
    stream_descriptor d{};
    d.frame_rate = c.rate;
    d.frame_rate_numerator = c.numerator;
    d.frame_rate_denominator = c.denominator;
    const std::string json = writeJson(d);
    EXPECT_EQ(json, kHead + defaultVideo(c.expected) + "," + kNoAudio + R"(,"timecode":null})") << c.rate;
    EXPECT_TRUE(platform::parseJson(json)) << json;
  }
}

// The higher ceiling of 400,000,000 needs a colour room, the direct path and no relay fanout
// together; with fanout on or no known path, the relay ceiling applies. An editorial room lists
// just a relay ceiling, and that one holds on the direct path too. Room codes 0 and 3 give no
// policy block.
TEST(StreamDescriptorJson, MediaPolicyByRoomAndPath) {
  struct Case {
    std::int32_t room, transport, fanout;
    std::string policy;
  };
  const std::string colourHead = R"(,"mediaPolicy":{"version":1,"roomType":"colour","maxBitDepth":10,)"
                                 R"("allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],)"
                                 R"("bitrateCeilings":{"quicP2P":400000000,"quicRelay":100000000})";
  const std::string editorialHead =
      R"(,"mediaPolicy":{"version":1,"roomType":"editorial","maxBitDepth":10,)"
      R"("allowedChromaSubsampling":["4:2:0","4:2:2","4:4:4"],"bitrateCeilings":{"quicRelay":25000000})";
  const std::vector<Case> cases{
      {2, 1, 0,
       colourHead + R"(,"activeTransport":"quic-p2p","relayFanoutActive":false,"effectiveMaxBitrate":400000000})"},
      {2, 1, 1,
       colourHead + R"(,"activeTransport":"quic-p2p","relayFanoutActive":true,"effectiveMaxBitrate":100000000})"},
      {2, 0, 0, colourHead + R"(,"relayFanoutActive":false,"effectiveMaxBitrate":100000000})"},
      {1, 1, 0,
       editorialHead + R"(,"activeTransport":"quic-p2p","relayFanoutActive":false,"effectiveMaxBitrate":25000000})"},
      {3, 1, 1, ""},
      {0, 2, 0, ""},
  };
  for (const Case& c : cases) {
    stream_descriptor d{};
    d.room_type = c.room;
    d.active_transport = c.transport;
    d.relay_fanout_active = c.fanout;
    EXPECT_EQ(writeJson(d), kHead + defaultVideo(kDefaultRate) + "," + kNoAudio + c.policy + R"(,"timecode":null})")
        << c.room << "/" << c.transport << "/" << c.fanout;
  }
}

// Code 0 means no audio, so the other audio fields are ignored and written as zeros and null. Any
// change to that rule must keep it tied to the code and not to the name, as the next case shows.
TEST(StreamDescriptorJson, AudioFieldsFollowTheCodecCode) {
  stream_descriptor d{};
  d.sample_rate = 48000;
  d.channel_count = 2;
  d.bits_per_sample = 24;
  d.channel_layout = "5.1";
  EXPECT_NE(writeJson(d).find(kNoAudio), std::string::npos);

  d.audio_codec = 9;  // names no codec, yet its numbers are written
  EXPECT_NE(writeJson(d).find(R"("audio":{"codec":"none","sampleRate":48000,"channelCount":2,)"
                              R"("bitsPerSample":24,"channelLayout":"5.1"})"),
            std::string::npos);

  d.audio_codec = 2;
  // An empty layout is written as null, not as an empty JSON string.
  d.channel_layout = "";
  EXPECT_NE(writeJson(d).find(R"("codec":"aac","sampleRate":48000,"channelCount":2,"bitsPerSample":24,)"
                              R"("channelLayout":null})"),
            std::string::npos);
}

TEST(StreamDescriptorJson, EmptyTextsTakeTheDefaults) {
  stream_descriptor d{};
  d.stream_id = "";
  d.name = "";
  d.start_time = "";
  d.primaries = "";
  EXPECT_EQ(writeJson(d), writeJson(stream_descriptor{}));
}

TEST(StreamDescriptorJson, ShortBufferGetsAPrefixAndTheFullLength) {
  const stream_descriptor d{};
  const std::string full = writeJson(d);

  char buffer[16];
  // Filled so that the comparison below works only if the writer puts its own NUL in the last
  // byte.
  std::fill(std::begin(buffer), std::end(buffer), '#');
  EXPECT_EQ(stream_descriptor_write_json(&d, buffer, sizeof buffer), full.size());
  EXPECT_EQ(std::string(buffer), full.substr(0, 15));

  EXPECT_EQ(stream_descriptor_write_json(&d, nullptr, 0), full.size());
  EXPECT_EQ(stream_descriptor_write_json(&d, nullptr, 100), full.size());
  // With a capacity of zero not even a terminator may be written, although the pointer is valid.
  char untouched = '#';
  EXPECT_EQ(stream_descriptor_write_json(&d, &untouched, 0), full.size());
  EXPECT_EQ(untouched, '#');

  char one = '#';
  EXPECT_EQ(stream_descriptor_write_json(&d, &one, 1), full.size());
  EXPECT_EQ(one, '\0');

  // Exactly the length: the last character gives way to the NUL.
  std::string exact(full.size(), '#');
  EXPECT_EQ(stream_descriptor_write_json(&d, exact.data(), exact.size()), full.size());
  EXPECT_EQ(exact.substr(0, full.size() - 1), full.substr(0, full.size() - 1));
  EXPECT_EQ(exact.back(), '\0');

  EXPECT_EQ(stream_descriptor_write_json(nullptr, buffer, sizeof buffer), 0u);
}

TEST(JsonWriter, AppendStringEscapes) {
  EXPECT_EQ(appended(nullptr), R"("")");
  EXPECT_EQ(appended(""), R"("")");
  // The literal is split because a hex escape takes every hex digit that follows it; joined,
  // "\x01e" would be read as a single escape.
  EXPECT_EQ(appended("a\"b\\c\td\x01"
                     "e"),
            R"("a\"b\\c\td\u0001e")");
  EXPECT_EQ(appended("\n\r\x1f\x7f"), "\"\\n\\r\\u001f\x7f\"");
  EXPECT_EQ(appended("caf\xc3\xa9"), "\"caf\xc3\xa9\"");

  stream_descriptor d{};
  d.name = "Q\"\\\t\x01\xc3\xa9";
  EXPECT_NE(writeJson(d).find(R"("name":"Q\"\\\t\u0001)"
                              "\xc3\xa9\""),
            std::string::npos);
}

TEST(JsonWriter, AppendfCountsWhatDoesNotFit) {
  char buffer[8];
  json_writer writer{buffer, sizeof buffer, 0};
  // The text needs eight characters plus a NUL, but the buffer has eight bytes in all, so the
  // final b is cut while the full count is still returned.
  EXPECT_EQ(json_writer_appendf(&writer, "%d-%s", 12345, "ab"), 8);
  EXPECT_EQ(writer.length, 8u);
  EXPECT_STREQ(buffer, "12345-a");

  // Once full, later appends only count.
  EXPECT_EQ(json_writer_appendf(&writer, "%u", 42u), 2);
  EXPECT_EQ(writer.length, 10u);
  EXPECT_STREQ(buffer, "12345-a");

  // Without a buffer the writer just measures. It starts at 3 to show that appends add to the
  // existing length: 1.500000 has 8 characters, which makes 11.
  json_writer measuring{nullptr, 0, 3};
  EXPECT_EQ(json_writer_appendf(&measuring, "%.6f", 1.5), 8);
  EXPECT_EQ(measuring.length, 11u);

  // A null writer or a null format returns -1 and leaves the length as it was.
  EXPECT_EQ(json_writer_appendf(nullptr, "%d", 1), -1);
  EXPECT_EQ(json_writer_appendf(&measuring, nullptr), -1);
  EXPECT_EQ(measuring.length, 11u);
}

TEST(JsonWriter, AppendStringTruncatesLikeAppendf) {
  char buffer[6];
  json_writer writer{buffer, sizeof buffer, 0};
  json_writer_append_string(&writer, "ab\x01z");
  EXPECT_EQ(writer.length, 11u);  // "ab\u0001z" with its quotes
  EXPECT_STREQ(buffer, "\"ab\\u");
}

}  // namespace
}  // namespace qel::core
