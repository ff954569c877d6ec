/*
 * Holds constant tables that tie player channels to AAC speakers, and hands them out as spans over
 * static storage, so callers never own or free anything. A codec first turns its channel count
 * into a configuration number, uses that number to get the speaker order, and uses the count again
 * to get the mix terms. The terms name speakers rather than planes, so the decoder looks up each
 * term's plane in the frame's layout. Unsupported values give an empty result instead of an error.
 */
#include "codecs/aac_channel_map.hpp"

#include <array>

namespace qel::codecs {
namespace {

using S = AacSpeaker;
// Its square is 0.5, so a channel split over two speakers keeps its total power.
constexpr float kHalfPower = 0.70710678f;  // −3 dB

// Array sizes are deduced from the entries, and appendFrame() rejects a frame whose channel count
// differs from them.
constexpr std::array kSpeakers1{S::centre};
constexpr std::array kSpeakers2{S::left, S::right};
constexpr std::array kSpeakers3{S::left, S::right, S::centre};
constexpr std::array kSpeakers4{S::left, S::right, S::centre, S::centreSurround};
constexpr std::array kSpeakers5{S::left, S::right, S::centre, S::leftSurround, S::rightSurround};
constexpr std::array kSpeakers6{S::left, S::right, S::centre, S::lfe, S::leftSurround, S::rightSurround};
constexpr std::array kSpeakers7{S::left,         S::right,         S::centre,     S::lfe,
                                S::leftSurround, S::rightSurround, S::leftCentre, S::rightCentre};

// One term per channel with a gain of exactly 1 lets appendFrame() interleave without mixing. Keep
// each declared size equal to its entries: a spare slot would become a default term, channel 0
// from centre at gain 1.
constexpr std::array<AacChannelRoute, 1> kMono{{{0, S::centre, 1}}};
constexpr std::array<AacChannelRoute, 2> kStereo{{{0, S::left, 1}, {1, S::right, 1}}};
constexpr std::array<AacChannelRoute, 3> kThree{{{0, S::left, 1}, {1, S::right, 1}, {2, S::centre, 1}}};
constexpr std::array<AacChannelRoute, 5> kFive{
    {{0, S::left, 1}, {1, S::right, 1}, {2, S::centre, 1}, {3, S::leftSurround, 1}, {4, S::rightSurround, 1}}};
constexpr std::array<AacChannelRoute, 6> kSix{{{0, S::left, 1},
                                               {1, S::right, 1},
                                               {2, S::centre, 1},
                                               {3, S::lfe, 1},
                                               {4, S::leftSurround, 1},
                                               {5, S::rightSurround, 1}}};

// appendFrame() accepts at most two terms per channel.
constexpr std::array<AacChannelRoute, 6> kQuadDecode{{{0, S::left, 1},
                                                      {1, S::right, 1},
                                                      {0, S::centre, kHalfPower},
                                                      {1, S::centre, kHalfPower},
                                                      {2, S::centreSurround, kHalfPower},
                                                      {3, S::centreSurround, kHalfPower}}};
// Has no centre terms: with them, left 1 and right 0 would decode as 1.5 and 0.5.
constexpr std::array<AacChannelRoute, 4> kQuadEncode{
    {{0, S::left, 1}, {1, S::right, 1}, {2, S::centreSurround, kHalfPower}, {3, S::centreSurround, kHalfPower}}};
// After encoding, left 1 is 0.7071 in both L and Lc, and decodes to 0.5 + 0.5 = 1.
constexpr std::array<AacChannelRoute, 10> kEightDecode{{{0, S::left, kHalfPower},
                                                        {0, S::leftCentre, kHalfPower},
                                                        {1, S::right, kHalfPower},
                                                        {1, S::rightCentre, kHalfPower},
                                                        {2, S::centre, 1},
                                                        {3, S::lfe, 1},
                                                        {4, S::leftSurround, kHalfPower},
                                                        {5, S::rightSurround, kHalfPower},
                                                        {6, S::leftSurround, kHalfPower},
                                                        {7, S::rightSurround, kHalfPower}}};
// The same terms read the other way: one player channel feeds two speakers
// (L, R) or two fold into one (Ls + Lb, Rs + Rb).
constexpr std::array<AacChannelRoute, 10> kEightEncode = kEightDecode;

}  // namespace

std::optional<int> aacChannelConfigurationFor(std::int64_t channelCount) {
  if (channelCount >= 1 && channelCount <= 6) return static_cast<int>(channelCount);
  if (channelCount == 8) return 7;
  return std::nullopt;
}

// Takes the configuration, not the channel count: 7 gives eight speakers.
std::span<const AacSpeaker> aacSpeakers(int configuration) {
  switch (configuration) {
    case 1: return kSpeakers1;
    case 2: return kSpeakers2;
    case 3: return kSpeakers3;
    case 4: return kSpeakers4;
    case 5: return kSpeakers5;
    case 6: return kSpeakers6;
    case 7: return kSpeakers7;
    default: return {};
  }
}

// Takes the channel count, so 8 selects the 7.1 terms and 7 gives none.
std::span<const AacChannelRoute> aacDecodeRoutes(std::int64_t channelCount) {
  switch (channelCount) {
    case 1: return kMono;
    case 2: return kStereo;
    case 3: return kThree;
    case 4: return kQuadDecode;
    case 5: return kFive;
    case 6: return kSix;
    case 8: return kEightDecode;
    default: return {};
  }
}

std::span<const AacChannelRoute> aacEncodeRoutes(std::int64_t channelCount) {
  switch (channelCount) {
    case 1: return kMono;
    case 2: return kStereo;
    case 3: return kThree;
    case 4: return kQuadEncode;
    case 5: return kFive;
    case 6: return kSix;
    case 8: return kEightEncode;
    default: return {};
  }
}

}  // namespace qel::codecs
