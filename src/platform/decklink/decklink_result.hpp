// Results and codes shared by every call of the DeckLink port.
//
// Calls answer a 32-bit result as the card's API does (0 success, anything
// else a failure code the caller may log); four-character codes are
// big-endian 32-bit numbers, the first character in the most significant
// byte.
#pragma once

#include <cstdint>

namespace qel::platform::decklink {

using DeckLinkResult = std::int32_t;

inline constexpr DeckLinkResult kResultOk = 0;
inline constexpr DeckLinkResult kResultFalse = 1;  // "no more" from an iterator
inline constexpr DeckLinkResult kResultFail = static_cast<DeckLinkResult>(0x80004005u);
inline constexpr DeckLinkResult kResultNoInterface = static_cast<DeckLinkResult>(0x80004002u);
inline constexpr DeckLinkResult kResultInvalidArgument = static_cast<DeckLinkResult>(0x80070057u);
inline constexpr DeckLinkResult kResultOutOfMemory = static_cast<DeckLinkResult>(0x8007000Eu);

consteval std::uint32_t fourCC(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// Attribute, configuration and metadata items are all named by code.
using ItemId = std::uint32_t;

// Field dominance of a display mode.
inline constexpr std::uint32_t kFieldDominanceProgressive = fourCC("prog");
inline constexpr std::uint32_t kFieldDominanceProgressiveSegmented = fourCC("psf ");
inline constexpr std::uint32_t kFieldDominanceLowerFirst = fourCC("lowr");
inline constexpr std::uint32_t kFieldDominanceUpperFirst = fourCC("uppr");

// Duplex mode value of an inactive sub-device.
inline constexpr std::int64_t kDuplexInactive = fourCC("dxin");

// Frame completion results.
inline constexpr std::uint32_t kFrameCompleted = 0;
inline constexpr std::uint32_t kFrameDisplayedLate = 1;
inline constexpr std::uint32_t kFrameDropped = 2;
inline constexpr std::uint32_t kFrameFlushed = 3;

// Video buffer access.
inline constexpr std::uint32_t kBufferAccessRead = 1;
inline constexpr std::uint32_t kBufferAccessWrite = 2;

}  // namespace qel::platform::decklink
