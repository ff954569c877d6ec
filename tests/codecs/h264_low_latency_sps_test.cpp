/*
 * Checks that rewriting an H.264 SPS gives one whose VUI restriction declares no frame reordering,
 * with the other fields unchanged. A test fills an H264SpsFields, serialises it with unit(),
 * passes the bytes to H264LowLatencySPS::rewrite and compares the result with a second
 * serialisation made by expectedRewrite. The expected bytes thus come from the builder, not from
 * the code under test. Input that the rewrite does not accept has to give nullopt.
 */
#include "codecs/h264_low_latency_sps.hpp"

#include <gtest/gtest.h>

#include "sps_builders.hpp"

namespace qel::codecs {
namespace {

using test::BitWriter;
using test::H264SpsFields;
using Bytes = std::vector<std::uint8_t>;

// What the rewrite of `fields` must give: the same SPS whose VUI carries a
// restriction with max_num_reorder_frames 0.
Bytes expectedRewrite(H264SpsFields fields, std::array<std::uint32_t, 7> restriction) {
  // fields is a copy, so a test can go on editing its own description after this call.
  fields.vui = true;
  // Entry 5 is forced to 0 whatever the caller passes; entry 6, the decoder buffering, is taken as
  // given.
  restriction[5] = 0;
  fields.restriction = restriction;
  return fields.unit();
}

TEST(H264LowLatencySPS, BaselineWithoutVuiGainsOne) {
  H264SpsFields fields;
  fields.profileIdc = 66;
  fields.maxNumRefFrames = 1;
  const auto rewritten = H264LowLatencySPS::rewrite(fields.unit());
  ASSERT_TRUE(rewritten);
  // The last entry follows maxNumRefFrames: 1 here, and 3 in the test below where three reference
  // frames are declared.
  EXPECT_EQ(*rewritten, expectedRewrite(fields, {1, 0, 0, 16, 16, 0, 1}));
}

TEST(H264LowLatencySPS, ExistingRestrictionKeepsEverythingButTheReorderCount) {
  H264SpsFields fields;
  fields.vui = true;
  fields.fullRange = false;
  fields.colour = std::array<int, 3>{1, 1, 1};
  fields.chromaLocation = std::array<std::uint32_t, 2>{1, 1};
  fields.timing = true;
  fields.maxNumRefFrames = 3;
  fields.restriction = std::array<std::uint32_t, 7>{0, 2, 1, 15, 14, 2, 4};
  const auto rewritten = H264LowLatencySPS::rewrite(fields.unit());
  ASSERT_TRUE(rewritten);
  // Only the reorder count goes from 2 to 0. The buffering of 4 stays, although 3 reference frames
  // would need less.
  EXPECT_EQ(*rewritten, expectedRewrite(fields, {0, 2, 1, 15, 14, 0, 4}));

  // A VUI without a restriction gets the defaults.
  fields.restriction.reset();
  EXPECT_EQ(H264LowLatencySPS::rewrite(fields.unit()), expectedRewrite(fields, {1, 0, 0, 16, 16, 0, 3}));
}

TEST(H264LowLatencySPS, EscapesAreUndoneAndRedone) {
  // A huge picture width codes as a long run of zero bits: the payload
  // holds 00 00 0x sequences, escaped in the input and again in the output.
  H264SpsFields fields;
  fields.widthMbs = 1 << 20;
  fields.crop.reset();
  const auto unit = fields.unit();
  const Bytes escape{0, 0, 3};
  // Whether the zero run covers two whole bytes depends on where it starts within a byte. This
  // makes sure the input really holds an escape, since otherwise the comparison would prove
  // nothing about escaping.
  ASSERT_NE(std::search(unit.begin(), unit.end(), escape.begin(), escape.end()), unit.end());
  EXPECT_EQ(H264LowLatencySPS::rewrite(unit), expectedRewrite(fields, {1, 0, 0, 16, 16, 0, 1}));
}

TEST(H264LowLatencySPS, ScalingListThatEndsAtOnce) {
  H264SpsFields fields;
  fields.scalingMatrix = [](BitWriter& w) {
    // The scale starts at 8, so a delta of -8 gives 0 and no more deltas are coded for this list.
    // A reader that still expected 16 of them would eat the seven flags that follow.
    w.flag(true).flag(true).se(-8);  // nextScale 0 after one delta
    for (int i = 1; i < 8; ++i) w.flag(false);
  };
  EXPECT_EQ(H264LowLatencySPS::rewrite(fields.unit()), expectedRewrite(fields, {1, 0, 0, 16, 16, 0, 1}));
}

TEST(H264LowLatencySPS, KeepsTheHeaderByte) {
  H264SpsFields fields;
  // 0x27 has nal_ref_idc 1 where 0x67 has 3; both are type 7.
  fields.header = 0x27;
  const auto rewritten = H264LowLatencySPS::rewrite(fields.unit());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->front(), 0x27);
}

TEST(H264LowLatencySPS, Refusals) {
  struct Case {
    const char* name;
    std::function<void(H264SpsFields&)> edit;
  };
  // Each edit changes the default fields in one respect, so a refusal points to its cause. A
  // buffering of 3 is below 4 reference frames, 17 exceeds the limit of 16, and a luma value of 7
  // means 15 bits where H.264 ends at 14.
  const Case cases[] = {
      {"decoder buffering below the reference frames",
       [](H264SpsFields& f) {
         f.vui = true;
         f.maxNumRefFrames = 4;
         f.restriction = std::array<std::uint32_t, 7>{1, 0, 0, 16, 16, 0, 3};
       }},
      {"decoder buffering of 17",
       [](H264SpsFields& f) {
         f.vui = true;
         f.restriction = std::array<std::uint32_t, 7>{1, 0, 0, 16, 16, 0, 17};
       }},
      {"interlaced", [](H264SpsFields& f) { f.frameMbsOnly = false; }},
      {"POC type 3", [](H264SpsFields& f) { f.pocType = 3; }},
      {"extension data after the stop bit",
       [](H264SpsFields& f) { f.trailing = [](BitWriter& w) { w.flag(true).bits(0, 3).flag(true).bits(0, 3); }; }},
      {"no stop bit", [](H264SpsFields& f) { f.trailing = [](BitWriter& w) { w.bits(0, 8); }; }},
      {"17 reference frames", [](H264SpsFields& f) { f.maxNumRefFrames = 17; }},
      {"bit depth 15", [](H264SpsFields& f) { f.bitDepthLumaMinus8 = 7; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H264SpsFields fields;
    c.edit(fields);
    EXPECT_EQ(H264LowLatencySPS::rewrite(fields.unit()), std::nullopt);
  }
  // The data ends right after the level byte, before the first Exp-Golomb field.
  EXPECT_EQ(H264LowLatencySPS::rewrite(Bytes{0x67, 0x42, 0, 0x1E}), std::nullopt);
  Bytes long4097(4097, 0xFF);
  // With a valid SPS header, the NAL unit type cannot be the reason for the refusal.
  long4097[0] = 0x67;
  EXPECT_EQ(H264LowLatencySPS::rewrite(long4097), std::nullopt);
  // 0x68 is type 8, a PPS.
  EXPECT_EQ(H264LowLatencySPS::rewrite(Bytes{0x68, 0xCE, 0x38, 0x80, 0x00}), std::nullopt);
  // 00 00 03 must be followed by 00 to 03.
  EXPECT_EQ(H264LowLatencySPS::rewrite(Bytes{0x67, 0x42, 0, 0, 3, 4, 0xFF, 0x80}), std::nullopt);
}

TEST(H264LowLatencySPS, Helpers) {
  EXPECT_EQ(H264LowLatencySPS::ueBits(0), (Bytes{1}));
  EXPECT_EQ(H264LowLatencySPS::ueBits(1), (Bytes{0, 1, 0}));
  // The helper gives one vector entry per bit. For 16 it codes 17, binary 10001, after four zeros,
  // hence nine entries.
  EXPECT_EQ(H264LowLatencySPS::ueBits(16), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(H264LowLatencySPS::leadingBits(10, Bytes{0xA5, 0xC0}), (Bytes{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}));
  // Asking for more bits than there are gives just those present, here 8 of 20.
  EXPECT_EQ(H264LowLatencySPS::leadingBits(20, Bytes{0xFF}).size(), 8u);
}

}  // namespace
}  // namespace qel::codecs
