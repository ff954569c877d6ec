/*
 * Checks how an AV1 sequence header is found in a unit of OBUs and turned into a video format
 * description with its av1C record. Header writes a payload bit by bit from plain fields, obu()
 * wraps it, and describe() runs the parser, so a test changes a few fields and looks at the
 * result. Because the fields are packed without gaps, one misread field shifts all that follow,
 * and the trailing bit at the end helps to expose this. The last tests exercise VideoBitReader
 * directly, including where its offset stands after a failed read.
 */
#include "codecs/av1_sequence_header.hpp"

#include <gtest/gtest.h>

#include "bit_writer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::codecs {
namespace {

using platform::FormatDescriptionAtoms;
using test::BitWriter;
using Bytes = std::vector<std::uint8_t>;

// One operating point of the header. The tier is written only for levels above 7, so setting it on
// a lower level has no effect.
struct OperatingPoint {
  int level = 8;
  int tier = 0;
  bool decoderModel = false;
  int initialDisplayDelayMinus1 = -1;  // -1: not present for this point
};

// The fields of a sequence_header_obu() payload, written in its syntax.
struct Header {
  int profile = 0;
  bool reduced = false;
  // Used only with reduced, which replaces the whole list of operating points by this one level.
  int reducedLevel = 31;
  bool timing = false;
  int ticksZeros = -1;  // equal_picture_interval with this many leading zeros; -1: none
  bool decoderModel = false;
  // Sets the width of the two delays each operating point with a decoder model carries: 4 means
  // five bits each.
  int bufferDelayLengthMinus1 = 4;
  bool initialDisplayDelay = false;
  std::vector<OperatingPoint> points{OperatingPoint{}};
  int widthBits = 11;
  int heightBits = 10;
  int width = 640;
  int height = 360;
  bool highBitdepth = false;
  bool twelveBit = false;
  bool mono = false;
  bool colorDescription = false;
  int primaries = 1, transfer = 1, matrix = 1;
  bool fullRange = false;
  int subsamplingX = 1, subsamplingY = 1;  // profile 2 twelve-bit only
  int chromaSamplePosition = 0;
  bool trailingBit = true;
  bool separateUvBitAlways = false;  // writes separate_uv_delta_q for monochrome too

  // Writes the fields in bitstream order, each under the condition that makes it present. The
  // conditions must match the AV1 syntax exactly, since a reader has nothing but earlier fields to
  // tell it whether a bit is there.
  Bytes payload() const {
    BitWriter w;
    w.bits(profile, 3).flag(false).flag(reduced);
    if (reduced) {
      w.bits(reducedLevel, 5);
    } else {
      w.flag(timing);
      if (timing) {
        // The 64 zeros stand for the two 32-bit fields, display tick units and time scale.
        w.bits(0, 64).flag(ticksZeros >= 0);
        if (ticksZeros >= 0) {
          w.bits(0, ticksZeros).flag(true);
          // A variable-length number has as many value bits as leading zeros, except that from 32
          // zeros on no value bits follow the 1.
          if (ticksZeros < 32) w.bits(0, ticksZeros);
        }
        w.flag(decoderModel);
        // The 42 bits are the 32-bit decoding tick and two five-bit length fields.
        if (decoderModel) w.bits(bufferDelayLengthMinus1, 5).bits(0, 42);
      }
      w.flag(initialDisplayDelay).bits(points.size() - 1, 5);
      for (const auto& point : points) {
        // The 12 bits are the operating point's layer mask, left at 0.
        w.bits(0, 12).bits(point.level, 5);
        if (point.level > 7) w.bits(point.tier, 1);
        if (decoderModel) {
          w.flag(point.decoderModel);
          // Two delays plus the low-delay flag: with a length field of 9 that is 2 * 10 + 1 = 21
          // bits.
          if (point.decoderModel) w.bits(0, 2 * (bufferDelayLengthMinus1 + 1) + 1);
        }
        if (initialDisplayDelay) {
          w.flag(point.initialDisplayDelayMinus1 >= 0);
          if (point.initialDisplayDelayMinus1 >= 0) w.bits(point.initialDisplayDelayMinus1, 4);
        }
      }
    }
    // The sizes are stored minus one, after the number of bits each takes. 640 is written as 639
    // in 11 bits, so raising width or height may need a larger widthBits or heightBits.
    w.bits(widthBits - 1, 4).bits(heightBits - 1, 4).bits(width - 1, widthBits).bits(height - 1, heightBits);
    if (!reduced) w.flag(false);  // frame_id_numbers_present_flag
    w.bits(0, 3);
    // The last flag forces screen content tools off, and because it is 0 no integer motion vector
    // fields follow.
    if (!reduced) w.bits(0, 4).flag(false).flag(false).flag(false);  // no order hint, no screen content tools
    w.bits(0, 3);
    w.flag(highBitdepth);
    if (profile == 2 && highBitdepth) w.flag(twelveBit);
    // Profile 1 has no monochrome flag, as it always carries colour.
    if (profile != 1) w.flag(mono);
    w.flag(colorDescription);
    if (colorDescription) w.bits(primaries, 8).bits(transfer, 8).bits(matrix, 8);
    if (mono) {
      w.flag(fullRange);
    } else if (!(colorDescription && primaries == 1 && transfer == 13 && matrix == 0)) {
      w.flag(fullRange);
      // Chroma position exists only for 4:2:0. Profile 0 implies that format, while twelve-bit
      // profile 2 has to spell out its subsampling first.
      if (profile == 0) w.bits(chromaSamplePosition, 2);
      if (profile == 2 && twelveBit) {
        w.bits(subsamplingX, 1);
        if (subsamplingX) w.bits(subsamplingY, 1);
        if (subsamplingX && subsamplingY) w.bits(chromaSamplePosition, 2);
      }
    }
    if (!mono || separateUvBitAlways) w.flag(false);  // separate_uv_delta_q
    w.flag(false);                                    // film_grain_params_present
    w.flag(trailingBit);
    return w.bytes();
  }

  AV1SequenceHeader obu() const { return sequenceHeaderOBU(payload()); }

  static AV1SequenceHeader sequenceHeaderOBU(const Bytes& payload) {
    // 0x0A is OBU type 1 with a size field. The size is a single LEB128 byte, so payloads must
    // stay below 128 bytes; the payload then begins at offset 2.
    Bytes obu{0x0A, static_cast<std::uint8_t>(payload.size())};
    obu.insert(obu.end(), payload.begin(), payload.end());
    return {obu, 2};
  }
};

platform::VideoFormatDescription describe(const Header& header) {
  auto description = header.obu().makeFormatDescription();
  if (!description) ADD_FAILURE() << codecs::describe(description.error());
  return *description;
}

const Bytes& av1C(const platform::VideoFormatDescription& description) {
  // Static because the function returns a reference, which must outlive the call when there is no
  // record.
  static const Bytes none;
  const auto* record = description.atom("av1C");
  return record ? *record : none;
}

// Gives a reason only for a DecodingError. A bit reader failure gives nullopt, which lets tests
// tell a refused header from one that ran out of bits.
std::optional<std::string> invalidReason(const AV1SequenceHeaderError& error) {
  if (const auto* decoding = std::get_if<DecodingError>(&error)) return decoding->reason;
  return std::nullopt;
}

TEST(AV1SequenceHeaderFind, FindsTheHeaderAmongOtherOBUs) {
  const Header header;
  const auto obu = header.obu().obu;
  Bytes unit{0x12, 0x00};  // temporal delimiter
  unit.insert(unit.end(), obu.begin(), obu.end());
  unit.insert(unit.end(), {0x32, 0x03, 1, 2, 3});  // frame OBU
  const auto found = AV1SequenceHeader::find(unit);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->obu, obu);
  EXPECT_EQ((*found)->payloadOffset, 2u);

  const Bytes withoutHeader{0x12, 0x00, 0x32, 0x03, 1, 2, 3};
  const auto none = AV1SequenceHeader::find(withoutHeader);
  ASSERT_TRUE(none);
  // A unit without a sequence header is not an error: the call succeeds and holds an empty
  // optional. An empty unit is treated the same way.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*AV1SequenceHeader::find({}));
}

TEST(AV1SequenceHeaderFind, SizeFieldsAndExtensionHeaders) {
  // 0x85 0x00 is a redundant two-byte LEB128 for 5; the extension flag
  // makes the OBU header two bytes long.
  const Bytes redundant{0x0A, 0x85, 0x00, 1, 2, 3, 4, 5};
  const auto found = AV1SequenceHeader::find(redundant);
  ASSERT_TRUE(found && *found);
  // One header byte and two size bytes put the payload at offset 3. The OBU keeps its redundant
  // size field, hence 3 + 5 = 8 bytes.
  EXPECT_EQ((*found)->payloadOffset, 3u);
  EXPECT_EQ((*found)->obu.size(), 8u);

  // 0x0E is 0x0A with the extension bit 0x04. Then come the extension byte, size 1 and a single
  // payload byte; find does not parse the payload, so 0xAA is accepted.
  const Bytes extended{0x0E, 0x00, 0x01, 0xAA};
  const auto withExtension = AV1SequenceHeader::find(extended);
  ASSERT_TRUE(withExtension && *withExtension);
  EXPECT_EQ((*withExtension)->payloadOffset, 3u);
}

TEST(AV1SequenceHeaderFind, MalformedOBUsAheadOfTheHeaderFailTheUnit) {
  const auto valid = Header().obu().obu;
  // Puts a valid header behind the broken OBU, to show that find fails instead of skipping ahead
  // to it.
  const auto prefixed = [&valid](Bytes prefix) {
    prefix.insert(prefix.end(), valid.begin(), valid.end());
    return prefix;
  };
  const Bytes cases[] = {
      prefixed({0x10, 0x00}),                                        // temporal delimiter without size field
      prefixed({0x92, 0x00}),                                        // forbidden bit
      prefixed({0x13, 0x00}),                                        // reserved bit
      {0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // eight continuation bytes
      {0x12, 0x80},                                                  // size field cut off
      {0x0A, 0x05, 1, 2},                                            // longer than the unit
      {0x0E},                                                        // extension byte missing
  };
  for (const auto& unit : cases) {
    const auto found = AV1SequenceHeader::find(unit);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().description(), "Session creation failed: Invalid AV1 sequence header");
  }
}

TEST(AV1SequenceHeaderDescription, EightBitFourTwoZeroFullRange) {
  Header header;
  header.fullRange = true;
  header.chromaSamplePosition = 1;
  const auto description = describe(header);
  EXPECT_EQ(description.mediaSubType(), platform::fourCC("av01"));
  EXPECT_EQ(description.dimensions(), (platform::VideoDimensions{640, 360}));
  EXPECT_EQ(description.integerExtension(platform::kCMFormatDescriptionExtension_BitsPerComponent), 8);
  EXPECT_EQ(description.booleanExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo), true);
  EXPECT_EQ(description.integerExtension(platform::kQELChromaFormatIdcExtension), 1);
  const auto& record = av1C(description);
  ASSERT_GE(record.size(), 4u);
  // Marker bit 0x80 together with version 1.
  EXPECT_EQ(record[0], 0x81);
  EXPECT_EQ(record[1], 8);           // profile 0, level 8
  // From the top bit down, this byte holds tier, high bit depth, twelve bit, monochrome,
  // subsampling x, subsampling y and two bits of chroma position.
  EXPECT_EQ(record[2], 0b00001101);  // subsampling x and y, chroma position 1
  // After the four fixed bytes the record carries the complete OBU, including its header and size
  // byte.
  EXPECT_EQ(Bytes(record.begin() + 4, record.end()), header.obu().obu);
  // Without a colour description, code point 2 has no text.
  EXPECT_FALSE(description.extension(platform::kCMFormatDescriptionExtension_ColorPrimaries));
  EXPECT_FALSE(description.extension(platform::kCMFormatDescriptionExtension_TransferFunction));
  EXPECT_FALSE(description.extension(platform::kCMFormatDescriptionExtension_YCbCrMatrix));
}

TEST(AV1SequenceHeaderDescription, ChromaFormatsAndDepths) {
  struct Case {
    const char* name;
    Header header;
    std::int64_t bits;
    std::int64_t chroma;
    std::uint8_t configByte2;
    bool fullRange;
  };
  Header mono;
  mono.mono = true;
  // fullRange stays false here because this combination writes no range bit. The expected full
  // range must come from the parser's own rule.
  Header srgb;
  srgb.profile = 1;
  srgb.colorDescription = true;
  srgb.primaries = 1;
  srgb.transfer = 13;
  srgb.matrix = 0;
  Header twelve;
  twelve.profile = 2;
  twelve.highBitdepth = true;
  twelve.twelveBit = true;
  twelve.chromaSamplePosition = 2;
  Header twelve444 = twelve;
  // Without horizontal subsampling neither the vertical bit nor the chroma position is written, so
  // the position 2 copied from twelve does not reach the record.
  twelve444.subsamplingX = 0;
  // Ten-bit profile 2 implies 4:2:2, so the default subsamplingY of 1 is not written and the
  // record shows x = 1, y = 0.
  Header tenBit422;
  tenBit422.profile = 2;
  tenBit422.highBitdepth = true;
  Header tenBit444;
  tenBit444.profile = 1;
  tenBit444.highBitdepth = true;
  const Case cases[] = {
      {"monochrome", mono, 8, 0, 0b00011100, false},
      {"sRGB 4:4:4 without a range bit", srgb, 8, 3, 0b00000000, true},
      {"12-bit 4:2:0", twelve, 12, 1, 0b01101110, false},
      {"12-bit 4:4:4", twelve444, 12, 3, 0b01100000, false},
      {"10-bit 4:2:2", tenBit422, 10, 2, 0b01001000, false},
      {"10-bit 4:4:4", tenBit444, 10, 3, 0b01000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto description = describe(c.header);
    EXPECT_EQ(description.integerExtension(platform::kCMFormatDescriptionExtension_BitsPerComponent), c.bits);
    EXPECT_EQ(description.integerExtension(platform::kQELChromaFormatIdcExtension), c.chroma);
    EXPECT_EQ(description.booleanExtension(platform::kCMFormatDescriptionExtension_FullRangeVideo), c.fullRange);
    ASSERT_GE(av1C(description).size(), 4u);
    EXPECT_EQ(av1C(description)[2], c.configByte2);
  }
}

TEST(AV1SequenceHeaderDescription, MonochromeHasNoSeparateUvBit) {
  // Written with the separate_uv_delta_q bit of colour streams, a
  // monochrome header has film grain's 0 where its trailing bit belongs.
  Header mono;
  mono.mono = true;
  EXPECT_TRUE(mono.obu().makeFormatDescription());
  mono.separateUvBitAlways = true;
  const auto refused = mono.obu().makeFormatDescription();
  ASSERT_FALSE(refused);
  EXPECT_EQ(invalidReason(refused.error()), std::string(kInvalidAV1SequenceHeader));
}

TEST(AV1SequenceHeaderDescription, ColourCodePoints) {
  Header header;
  header.colorDescription = true;
  header.primaries = 9;
  header.transfer = 16;
  header.matrix = 9;
  auto description = describe(header);
  EXPECT_EQ(description.textExtension(platform::kCMFormatDescriptionExtension_ColorPrimaries),
            std::string(platform::kCVImageBufferColorPrimaries_ITU_R_2020));
  EXPECT_EQ(description.textExtension(platform::kCMFormatDescriptionExtension_TransferFunction),
            std::string(platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ));
  EXPECT_EQ(description.textExtension(platform::kCMFormatDescriptionExtension_YCbCrMatrix),
            std::string(platform::kCVImageBufferYCbCrMatrix_ITU_R_2020));

  header.primaries = 10;  // XYZ: a text, so the decoder can refuse it
  header.transfer = 200;  // unknown: left out
  description = describe(header);
  EXPECT_EQ(description.textExtension(platform::kCMFormatDescriptionExtension_ColorPrimaries),
            std::string(platform::kCVImageBufferColorPrimaries_SMPTE_ST_428_1));
  // An unknown code point drops just its own extension; the description is still made.
  EXPECT_FALSE(description.extension(platform::kCMFormatDescriptionExtension_TransferFunction));
}

TEST(AV1SequenceHeaderDescription, OperatingPointZeroSetsLevelTierAndDelay) {
  Header header;
  header.initialDisplayDelay = true;
  // The second point has other values, so a parser that took the last point instead of the first
  // would fail. Its level 4 also has no tier bit, which the parser must allow for.
  header.points = {{.level = 12, .tier = 1, .initialDisplayDelayMinus1 = 9},
                   {.level = 4, .initialDisplayDelayMinus1 = 3}};
  // Plain auto copies the bytes. A reference would dangle, since the description is a temporary
  // that ends with this statement.
  auto record = av1C(describe(header));
  ASSERT_GE(record.size(), 4u);
  EXPECT_EQ(record[1], 12);
  EXPECT_EQ(record[2] & 0x80, 0x80);
  // 0x10 marks the delay as present and the low four bits hold the 9.
  EXPECT_EQ(record[3], 0x19);

  Header reduced;
  reduced.profile = 1;
  reduced.reduced = true;
  reduced.reducedLevel = 31;
  record = av1C(describe(reduced));
  ASSERT_GE(record.size(), 4u);
  // Profile 1 sits in the top three bits: 32 + 31 = 63. The reduced header has no display delay,
  // so the next check expects 0.
  EXPECT_EQ(record[1], (1 << 5) | 31);
  EXPECT_EQ(record[3], 0);
}

TEST(AV1SequenceHeaderDescription, TimingAndDecoderModel) {
  Header header;
  header.timing = true;
  header.decoderModel = true;
  header.bufferDelayLengthMinus1 = 9;
  header.points = {{.level = 9, .decoderModel = true}, {.level = 2, .decoderModel = true}};
  // Covers no value bits, a few, the largest count that still has value bits, and 32, where they
  // are absent.
  for (const int zeros : {0, 5, 31, 32}) {
    SCOPED_TRACE(zeros);
    header.ticksZeros = zeros;
    EXPECT_EQ(av1C(describe(header))[1], 9);
  }
  // A 33rd leading zero of num_ticks_per_picture_minus_1 is refused.
  BitWriter w;
  // The 40 zeros at the end leave enough data to read on, so the failure must come from the 33
  // leading zeros and not from truncation.
  w.bits(0, 3).flag(false).flag(false).flag(true).bits(0, 64).flag(true).bits(0, 33).flag(true).bits(0, 40);
  const auto refused = Header::sequenceHeaderOBU(w.bytes()).makeFormatDescription();
  ASSERT_FALSE(refused);
  EXPECT_EQ(invalidReason(refused.error()), std::string(kInvalidAV1SequenceHeader));
}

TEST(AV1SequenceHeaderDescription, RefusalsAndTruncation) {
  Header badTrailing;
  badTrailing.trailingBit = false;
  Bytes profile3 = Header().payload();
  // 0x60 is 011 in the three profile bits. The rest of the byte was 0 already, so nothing but the
  // profile changes.
  profile3[0] = 0x60;
  Bytes profile2 = Header().payload();
  // 0x5F is 010 1 1 111: profile 2, but also the still picture and reduced flags and the first
  // level bits. The later fields are then read under another layout, so the test accepts either
  // outcome, as long as a failure is a refusal and not a truncation.
  profile2[0] = 0x5F;  // passes the profile test, then fails elsewhere or succeeds
  const auto refusedTrailing = badTrailing.obu().makeFormatDescription();
  ASSERT_FALSE(refusedTrailing);
  EXPECT_EQ(invalidReason(refusedTrailing.error()), std::string(kInvalidAV1SequenceHeader));
  const auto refusedProfile = Header::sequenceHeaderOBU(profile3).makeFormatDescription();
  ASSERT_FALSE(refusedProfile);
  EXPECT_EQ(invalidReason(refusedProfile.error()), std::string(kInvalidAV1SequenceHeader));
  const auto passed = Header::sequenceHeaderOBU(profile2).makeFormatDescription();
  if (!passed) EXPECT_NE(invalidReason(passed.error()), std::nullopt);

  // Every cut of a valid payload ends as truncated (or, where the cut leaves
  // a 0 in the trailing bit's place, as a refusal), never as a description.
  const auto payload = Header().payload();
  for (std::size_t length = 0; length < payload.size(); ++length) {
    const Bytes cut(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
    const auto result = Header::sequenceHeaderOBU(cut).makeFormatDescription();
    ASSERT_FALSE(result) << length;
    // With no bytes the very first read fails, so the kind of error is certain here.
    if (length == 0) EXPECT_TRUE(std::holds_alternative<VideoBitReader::Failure>(result.error()));
  }
  // A payload offset past the end leaves nothing: truncated.
  const auto empty = AV1SequenceHeader{{0x0A, 0x00}, 5}.makeFormatDescription();
  ASSERT_FALSE(empty);
  EXPECT_EQ(std::get<VideoBitReader::Failure>(empty.error()), VideoBitReader::Failure::truncated);
}

TEST(VideoBitReader, ReadsAndRefusals) {
  VideoBitReader reader(Bytes{0b10110000, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(reader.readBits(0), 0u);
  EXPECT_EQ(reader.readBits(3), 0b101u);
  EXPECT_EQ(reader.bitOffset(), 3u);
  // 37 bits remain, so the refusal comes from the limit of 31 bits per read. The offset stays at
  // 3, and the same position can be read again with a smaller count.
  EXPECT_EQ(reader.readBits(32), std::unexpected(VideoBitReader::Failure::truncated));
  EXPECT_EQ(reader.bitOffset(), 3u);
  // The five bits 10000 left in the first byte, followed by 26 ones.
  EXPECT_EQ(reader.readBits(31), 0b1000011111111111111111111111111u);
  // 3 + 31 = 34 bits are used and six of the 40 remain, so seven are refused without consuming
  // those six.
  EXPECT_FALSE(reader.readBits(7));
  EXPECT_EQ(reader.bitOffset(), 34u);
  EXPECT_EQ(reader.readBits(6), 0b111111u);
  EXPECT_EQ(reader.readBits(0), 0u);  // at the very end
  EXPECT_FALSE(reader.readFlag());
  EXPECT_FALSE(reader.skipBits(1));

  VideoBitReader exact(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(exact.readBits(32));  // 32 bits are there, but never read at once
}

TEST(VideoBitReader, ExpGolomb) {
  const auto ue = [](const BitWriter& w) { return VideoBitReader(w.bytes()).readUE(); };
  EXPECT_EQ(ue(BitWriter().bits(1, 1)), 0u);
  // Two leading zeros, the 1, then two value bits of 0: 2^2 - 1 + 0 = 3.
  EXPECT_EQ(ue(BitWriter().bits(0b00100, 5)), 3u);
  EXPECT_EQ(ue(BitWriter().ue(16777214)), 16777214u);  // 23 leading zeros
  // 33554430 + 1 is 2^25 - 1, which has 25 bits and so 24 leading zeros. This is the longest code
  // accepted.
  EXPECT_EQ(ue(BitWriter().ue(33554430)), 33554430u);  // 24 leading zeros
  // One zero more is refused although enough bits follow.
  EXPECT_FALSE(ue(BitWriter().bits(0, 25).flag(true).bits(0, 30)));
  // 32 zeros and no 1 at all: the search for the 1 has to end in a failure.
  EXPECT_FALSE(ue(BitWriter().bits(0, 24).bits(0, 8)));
  VideoBitReader cut(Bytes{0x00, 0x80});  // 8 zeros, the 1, and fewer than 8 value bits
  EXPECT_FALSE(cut.readUE());
  // A failed readUE returns to where it began, not to the point after the zeros it had already
  // passed.
  EXPECT_EQ(cut.bitOffset(), 0u);
}

}  // namespace
}  // namespace qel::codecs
