// Hand-written H.264 and HEVC sequence parameter sets for the parser tests.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "bit_writer.hpp"

namespace qel::codecs::test {

// Values go into the bit stream as they stand, without validation, so a test can write an SPS that
// breaks the standard.
struct HevcSpsFields {
  int maxSubLayersMinus1 = 0;
  int profileIdc = 1;
  int chromaFormatIdc = 1;
  int width = 640;
  int height = 368;
  // Left, right, top, bottom in chroma units: in 4:2:0 a bottom offset of 4 removes 8 rows, so 368
  // becomes 360.
  std::optional<std::array<int, 4>> confWindow = std::array<int, 4>{0, 0, 0, 4};
  int bitDepthLumaMinus8 = 0;
  int bitDepthChromaMinus8 = 0;
  // Ends the payload right after the bit depths, for readers that need nothing later or must cope
  // with a short SPS.
  bool endAfterBitDepths = false;
  std::uint32_t log2MaxPocLsbMinus4 = 4;
  // Writes num_short_term_ref_pic_sets and the sets; default: none.
  std::function<void(BitWriter&)> shortTermSets = [](BitWriter& w) { w.ue(0); };
  std::optional<std::uint32_t> longTermPictures;
  bool vui = false;
  // Also decides whether the video signal type is written. The colour codes nest inside it, so
  // colour has no effect unless fullRange is set, and neither has any without vui.
  std::optional<bool> fullRange;
  std::optional<std::array<int, 3>> colour;
  std::optional<std::array<std::uint32_t, 2>> chromaLocation;

  std::vector<std::uint8_t> unit() const {
    BitWriter w;
    w.bits(0, 4).bits(maxSubLayersMinus1, 3).flag(true);
    w.bits(0, 2).flag(false).bits(profileIdc, 5).bits(0x60000000, 32).bits(0x900000000000ull, 48).bits(93, 8);
    // Two presence flags per sub-layer, then padding up to eight pairs: with 2 sub-layers above
    // the base, 4 flag bits and 12 padding bits make 16.
    for (int i = 0; i < maxSubLayersMinus1; ++i) w.flag(false).flag(false);
    if (maxSubLayersMinus1 > 0) w.bits(0, 2 * (8 - maxSubLayersMinus1));
    w.ue(0).ue(chromaFormatIdc);
    if (chromaFormatIdc == 3) w.flag(false);
    w.ue(width).ue(height).flag(confWindow.has_value());
    if (confWindow) {
      for (const int offset : *confWindow) w.ue(offset);
    }
    w.ue(bitDepthLumaMinus8).ue(bitDepthChromaMinus8);
    if (!endAfterBitDepths) {
      // The false flag says that ordering values are sent once for all sub-layers, so a single
      // triple (4, 0, 0) is enough whatever maxSubLayersMinus1 is.
      w.ue(log2MaxPocLsbMinus4).flag(false).ue(4).ue(0).ue(0);
      w.ue(0).ue(3).ue(0).ue(3).ue(0).ue(0);             // block sizes and depths
      w.flag(false).flag(false).flag(true).flag(false);  // scaling lists, amp, sao, pcm
      shortTermSets(w);
      w.flag(longTermPictures.has_value());
      if (longTermPictures) {
        w.ue(*longTermPictures);
        // The count is written in full but the entries stop at 64, so a test can claim an absurd
        // number without building a huge unit. Each entry's width must match the coded POC length:
        // 4 + 4 = 8 bits by default.
        for (std::uint32_t i = 0; i < *longTermPictures && i < 64; ++i)
          w.bits(0, static_cast<int>(log2MaxPocLsbMinus4) + 4).flag(false);
      }
      w.flag(true).flag(false).flag(vui);
      if (vui) {
        w.flag(false).flag(false).flag(fullRange.has_value());
        if (fullRange) {
          w.bits(5, 3).flag(*fullRange).flag(colour.has_value());
          if (colour) w.bits((*colour)[0], 8).bits((*colour)[1], 8).bits((*colour)[2], 8);
        }
        w.flag(chromaLocation.has_value());
        if (chromaLocation) w.ue((*chromaLocation)[0]).ue((*chromaLocation)[1]);
        w.flag(false).flag(false).flag(false).flag(false).flag(false).flag(false);  // rest of the VUI, none present
      }
      w.flag(false);  // sps_extension_present_flag
    }
    w.trailing();
    // The two header bytes give NAL type 33, an SPS: 0x42 >> 1 = 33. The profile bytes hold long
    // zero runs, so the payload is escaped before the header is added.
    return withHeader({0x42, 0x01}, escaped(w.bytes()));
  }
};

struct H264SpsFields {
  int profileIdc = 100;
  int chromaFormatIdc = 1;
  int bitDepthLumaMinus8 = 0;
  int bitDepthChromaMinus8 = 0;
  std::function<void(BitWriter&)> scalingMatrix;  // writes the flag and lists; default: flag 0
  int pocType = 0;
  int maxNumRefFrames = 1;
  int widthMbs = 40;
  int heightMapUnits = 23;
  // When false, a map unit covers two macroblock rows: 23 units give 736 lines instead of 368, and
  // the crop offset of 4 then removes 16 instead of 8.
  bool frameMbsOnly = true;
  std::optional<std::array<int, 4>> crop = std::array<int, 4>{0, 0, 0, 4};
  bool vui = false;
  std::optional<bool> fullRange;
  std::optional<std::array<int, 3>> colour;
  std::optional<std::array<std::uint32_t, 2>> chromaLocation;
  bool timing = false;
  // bitstream_restriction values (motion flag, then six codes), when present.
  std::optional<std::array<std::uint32_t, 7>> restriction;
  std::uint8_t header = 0x67;
  // Written after the stop bit's place: the usual "1 then zeros".
  std::function<void(BitWriter&)> trailing = [](BitWriter& w) { w.trailing(); };

  // Only these profiles code chroma format and bit depths. For others, such as 66, those fields
  // and scalingMatrix are ignored and a reader must infer 8-bit 4:2:0.
  static bool isHighProfile(int profile) {
    for (const int high : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135}) {
      if (high == profile) return true;
    }
    return false;
  }

  // Returns the payload without NAL header or escaping, which unit() adds.
  std::vector<std::uint8_t> rbsp() const {
    BitWriter w;
    w.bits(profileIdc, 8).bits(0, 8).bits(30, 8).ue(0);
    if (isHighProfile(profileIdc)) {
      w.ue(chromaFormatIdc);
      if (chromaFormatIdc == 3) w.flag(false);
      w.ue(bitDepthLumaMinus8).ue(bitDepthChromaMinus8).flag(false);
      if (scalingMatrix) {
        scalingMatrix(w);
      } else {
        w.flag(false);
      }
    }
    w.ue(0).ue(pocType);
    if (pocType == 0) w.ue(2);
    // Type 1 sends a cycle length followed by that many offsets, so the 1 must stay in step with
    // the single se(3). Type 2 sends nothing.
    if (pocType == 1) w.flag(false).se(-1).se(2).ue(1).se(3);
    w.ue(maxNumRefFrames).flag(false).ue(widthMbs - 1).ue(heightMapUnits - 1).flag(frameMbsOnly);
    if (!frameMbsOnly) w.flag(false);
    w.flag(true).flag(crop.has_value());
    if (crop) {
      for (const int offset : *crop) w.ue(offset);
    }
    w.flag(vui);
    if (vui) {
      w.flag(false).flag(false).flag(fullRange.has_value());
      if (fullRange) {
        w.bits(5, 3).flag(*fullRange).flag(colour.has_value());
        if (colour) w.bits((*colour)[0], 8).bits((*colour)[1], 8).bits((*colour)[2], 8);
      }
      w.flag(chromaLocation.has_value());
      if (chromaLocation) w.ue((*chromaLocation)[0]).ue((*chromaLocation)[1]);
      w.flag(timing);
      // A frame lasts two ticks, so 60000 / (2 × 1001) is about 29.97 frames per second.
      if (timing) w.bits(1001, 32).bits(60000, 32).flag(true);
      // With both HRD flags at 0 the low-delay flag must be left out; writing it would shift every
      // later bit.
      w.flag(false).flag(false).flag(false);  // no HRD, pic_struct_present_flag
      w.flag(restriction.has_value());
      if (restriction) {
        w.bits((*restriction)[0], 1);
        // The last two codes are the reorder depth and the decoded picture buffer size, the ones
        // that decide how long a decoder holds pictures.
        for (int i = 1; i < 7; ++i) w.ue((*restriction)[static_cast<std::size_t>(i)]);
      }
    }
    trailing(w);
    return w.bytes();
  }

  std::vector<std::uint8_t> unit() const { return withHeader({header}, escaped(rbsp())); }
};

}  // namespace qel::codecs::test
