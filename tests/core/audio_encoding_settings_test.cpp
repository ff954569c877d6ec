/*
 * Exercises the audio encoder settings as a JSON value and the error type that can carry them. One
 * stereo Opus sample is written, compared with a literal document, read back, and later reused as
 * an error payload. Format and channel layout travel as numbers, so the tests also pin which
 * numbers name a case. Reading and writing both report failure through their result, which is why
 * each result is tested before its value or error is used.
 */
#include "core/audio_encoding_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/audio_encoding_error.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {
namespace {

using platform::Json;
using platform::JsonError;

const AudioEncodingSettings kOpusStereo{AudioFormat::opus, AudioChannelLayout::stereo, 48000, 128000, 0.75};

TEST(AudioFormatTest, OnlyTheThreeNumbersNameAFormat) {
  EXPECT_EQ(audioFormatFromRaw(1), AudioFormat::pcm);
  EXPECT_EQ(audioFormatFromRaw(2), AudioFormat::aac);
  EXPECT_EQ(audioFormatFromRaw(6), AudioFormat::opus);
  // The gaps between the valid numbers are probed as well as both ends, since 3, 4 and 5 lie
  // between aac and opus. The cast to int makes a failure print a number; a uint8_t would be
  // streamed as a character.
  for (std::uint8_t raw : {0, 3, 4, 5, 7, 255}) EXPECT_EQ(audioFormatFromRaw(raw), std::nullopt) << int(raw);
  EXPECT_EQ(rawValue(AudioFormat::opus), 6);
}

TEST(AudioEncodingSettingsTest, WritesFormatAndLayoutAsNumbers) {
  const auto json = kOpusStereo.toJson();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Json::parse(R"({"format":6,"channelLayout":2,"sampleRate":48000,"bitrate":128000,"quality":0.75})"));
  // Comparing the result itself with the sample also fails if reading failed, so no separate check
  // is needed.
  EXPECT_EQ(AudioEncodingSettings::fromJson(*json), kOpusStereo);
}

// JSON has no number for NaN or infinity, so writing has to fail as a whole instead of producing a
// document that cannot be read back.
TEST(AudioEncodingSettingsTest, RefusesToWriteAQualityJsonCannotCarry) {
  for (double quality : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto settings = kOpusStereo;
    settings.quality = quality;
    EXPECT_FALSE(settings.toJson());
  }
}

TEST(AudioEncodingSettingsTest, ReadingFailsOnEveryMissingOrWrongMember) {
  struct Case {
    const char* text;
    JsonError::Kind kind;
  };
  // The kinds separate four situations. A value of the right JSON type but no usable meaning, such
  // as format 3 or the rate 48000.5, is dataCorrupted. A wrong type is typeMismatch, and true does
  // not pass for the number 1. An absent member is keyNotFound, while one that is present but null
  // is valueNotFound.
  for (const auto& c : {
           Case{R"({"format":3,"channelLayout":2,"sampleRate":48000,"bitrate":1,"quality":1})",
                JsonError::Kind::dataCorrupted},
           Case{R"({"format":6,"channelLayout":17,"sampleRate":48000,"bitrate":1,"quality":1})",
                JsonError::Kind::dataCorrupted},
           Case{R"({"format":"opus","channelLayout":2,"sampleRate":48000,"bitrate":1,"quality":1})",
                JsonError::Kind::typeMismatch},
           Case{R"({"format":6,"channelLayout":2,"sampleRate":48000.5,"bitrate":1,"quality":1})",
                JsonError::Kind::dataCorrupted},
           Case{R"({"format":6,"channelLayout":2,"sampleRate":48000,"bitrate":true,"quality":1})",
                JsonError::Kind::typeMismatch},
           Case{R"({"format":6,"channelLayout":2,"sampleRate":48000,"bitrate":1,"quality":"1"})",
                JsonError::Kind::typeMismatch},
           Case{R"({"format":6,"channelLayout":2,"sampleRate":48000,"bitrate":1})", JsonError::Kind::keyNotFound},
           Case{R"({"format":6,"channelLayout":null,"sampleRate":48000,"bitrate":1,"quality":1})",
                JsonError::Kind::valueNotFound},
           Case{R"([6,2,48000,1,1])", JsonError::Kind::typeMismatch},
       }) {
    const auto read = AudioEncodingSettings::fromJson(Json::parse(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().kind, c.kind) << c.text << ": " << read.error().description();
  }
}

TEST(AudioEncodingSettingsTest, ReadingIgnoresUnknownMembers) {
  const auto read = AudioEncodingSettings::fromJson(
      Json::parse(R"({"format":1,"channelLayout":0,"sampleRate":44100,"bitrate":0,"quality":1,"extra":[]})"));
  ASSERT_TRUE(read);
  // Zero is a legal layout number (custom) and a legal bitrate, and the integer 1 is accepted for
  // the floating-point quality. The extra parentheses keep the macro from splitting the braces at
  // their commas.
  EXPECT_EQ(*read, (AudioEncodingSettings{AudioFormat::pcm, AudioChannelLayout::custom, 44100, 0, 1.0}));
}

TEST(AudioEncodingErrorTest, CarriesThePayloadOfItsKind) {
  const auto failed = AudioEncodingError::encodingFailed("queue full");
  EXPECT_EQ(failed.kind, AudioEncodingError::Kind::encodingFailed);
  EXPECT_EQ(failed.reason, "queue full");
  // The same reason under another kind must compare unequal, so equality covers the kind as well
  // as the payload.
  EXPECT_NE(failed, AudioEncodingError::initializationFailed("queue full"));

  const auto unsupported = AudioEncodingError::unsupportedFormat(AudioFormat::pcm);
  EXPECT_EQ(unsupported.format, AudioFormat::pcm);
  EXPECT_EQ(AudioEncodingError::invalidSettings(kOpusStereo).settings, kOpusStereo);
  EXPECT_EQ(AudioEncodingError::bufferOverflow().kind, AudioEncodingError::Kind::bufferOverflow);
}

}  // namespace
}  // namespace qel::core
