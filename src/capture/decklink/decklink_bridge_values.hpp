// The card API's values the output bridge passes: configuration and
// attribute items, connections, flags, timecode formats and frame metadata
// items. Four-character codes are big-endian 32-bit numbers.
#pragma once

#include <cstdint>

#include "platform/decklink/decklink_result.hpp"

namespace qel::capture::bridge_values {

using platform::decklink::fourCC;
using platform::decklink::ItemId;

// Configuration items.
inline constexpr ItemId kConfigVideoOutputConnection = fourCC("vocn");
// The first character is the top byte, so this is 0x72656332. Case and spelling are part of the
// number.
inline constexpr ItemId kConfigRec2020Output = fourCC("rec2");
inline constexpr ItemId kConfig444SDIVideoOutput = fourCC("444o");
// Takes one of the three link values below. They are character codes, not link counts, so quad is
// not 4.
inline constexpr ItemId kConfigSDIOutputLinkConfiguration = fourCC("solc");
inline constexpr std::int64_t kLinkSingle = fourCC("lcsl");
inline constexpr std::int64_t kLinkDual = fourCC("lcdl");
inline constexpr std::int64_t kLinkQuad = fourCC("lcql");

// Attribute.
inline constexpr ItemId kAttributeSupportsHighFrameRateTimecode = fourCC("HFRT");

// Video connections (bits).
inline constexpr std::int64_t kConnectionSDI = 1;
// Each connection has its own bit, so they can be joined in a mask: SDI and optical SDI together
// are 5.
inline constexpr std::int64_t kConnectionHDMI = 2;
inline constexpr std::int64_t kConnectionOpticalSDI = 4;

// Supported-mode flags.
inline constexpr std::uint32_t kSupportedModeSingleLinkSDI = 4;
// The same link widths as the `kLink` values but as bits for another argument; the two sets aren't
// interchangeable.
inline constexpr std::uint32_t kSupportedModeDualLinkSDI = 8;
inline constexpr std::uint32_t kSupportedModeQuadLinkSDI = 16;

// No conversion is a nonzero code, so a plain 0 doesn't stand for it.
inline constexpr std::uint32_t kVideoConversionNone = fourCC("none");

// Video output flags.
inline constexpr std::uint32_t kVideoOutputRP188 = 4;
// Numbers repeat between groups: 2 is VITC here and HDR metadata among the frame flags, so a flag
// has meaning only in its own field.
inline constexpr std::uint32_t kVideoOutputVITC = 2;
inline constexpr std::uint32_t kVideoOutputFlagDefault = 0;

// Frame flags.
inline constexpr std::uint32_t kFrameContainsHDRMetadata = 2;
inline constexpr std::uint32_t kFrameFlagDefault = 0;

inline constexpr std::uint32_t kFieldDominanceProgressive = fourCC("prog");

// Timecode formats and flags.
inline constexpr std::uint32_t kTimecodeRP188VITC1 = fourCC("rpv1");
// The code is 'rp12', not the 'rpv2' that the line above would suggest.
inline constexpr std::uint32_t kTimecodeRP188VITC2 = fourCC("rp12");
inline constexpr std::uint32_t kTimecodeRP188LTC = fourCC("rplt");
inline constexpr std::uint32_t kTimecodeRP188HighFrameRate = fourCC("rphr");
// Names a timecode format, unlike `kVideoOutputVITC`, which is an output flag.
inline constexpr std::uint32_t kTimecodeVITC = fourCC("vitc");
inline constexpr std::uint32_t kTimecodeVITCField2 = fourCC("vit2");
inline constexpr std::uint32_t kTimecodeFlagDropFrame = 1;
// Separate bits, so a timecode with both flags carries 3.
inline constexpr std::uint32_t kTimecodeFlagFieldMark = 2;

// Frame metadata items.
inline constexpr ItemId kMetadataEOTF = fourCC("eotf");
// Its value is one of the `kColorspace` codes below.
inline constexpr ItemId kMetadataColorspace = fourCC("cspc");
// The eight chromaticity codes are 'hd', then r, g, b or w, then x or y.
inline constexpr ItemId kMetadataRedPrimaryX = fourCC("hdrx");
inline constexpr ItemId kMetadataRedPrimaryY = fourCC("hdry");
inline constexpr ItemId kMetadataGreenPrimaryX = fourCC("hdgx");
inline constexpr ItemId kMetadataGreenPrimaryY = fourCC("hdgy");
inline constexpr ItemId kMetadataBluePrimaryX = fourCC("hdbx");
inline constexpr ItemId kMetadataBluePrimaryY = fourCC("hdby");
inline constexpr ItemId kMetadataWhitePointX = fourCC("hdwx");
inline constexpr ItemId kMetadataWhitePointY = fourCC("hdwy");
inline constexpr ItemId kMetadataMaxDisplayMasteringLuminance = fourCC("hdml");
// The letters are ordered differently from the maximum's 'hdml', so neither can be derived from
// the other.
inline constexpr ItemId kMetadataMinDisplayMasteringLuminance = fourCC("hmil");
inline constexpr ItemId kMetadataMaxCLL = fourCC("mcll");
inline constexpr ItemId kMetadataMaxFALL = fourCC("fall");

// Colourspaces.
inline constexpr std::int64_t kColorspaceRec601 = fourCC("r601");
inline constexpr std::int64_t kColorspaceRec709 = fourCC("r709");
// Four digit characters, 0x32303230, not the number 2020.
inline constexpr std::int64_t kColorspaceRec2020 = fourCC("2020");

// Output pixel formats.
inline constexpr std::uint32_t kPixelFormat8BitYUV = fourCC("2vuy");
inline constexpr std::uint32_t kPixelFormat10BitYUV = fourCC("v210");
// One character away from 'v210' but with longer rows: 1920 pixels take 7680 bytes against 5120.
inline constexpr std::uint32_t kPixelFormat10BitRGB = fourCC("r210");

// Audio: 32-bit integer samples in a timestamped stream.
inline constexpr std::uint32_t kAudioSampleType32Bit = 32;
inline constexpr std::uint32_t kAudioOutputStreamTimestamped = fourCC("stmp");

}  // namespace qel::capture::bridge_values
