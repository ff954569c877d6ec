// Enumerations of the stream contract travel as fixed spellings. Their texts
// are the ones the rest of the code base reads and writes them with,
// platform::WireNames (wire_enum.hpp); the contract reader adds only the
// enumeration's name, which its error texts show. An enumeration opts in by
// specialising both:
//
//   template <> struct platform::WireNames<VideoCodec> {
//     static constexpr std::array<std::string_view, 3> texts{"h264", "hevc", "av1"};
//   };
//   template <> struct Spellings<VideoCodec> {
//     static constexpr std::string_view name = "VideoCodec";
//   };
//
// Matching is exact and case-sensitive (platform::fromWire).
#pragma once

#include <string_view>

#include "platform/data/wire_enum.hpp"

namespace qel::native::transport_core::contract {

template <class E>
struct Spellings;

template <class E>
concept SpelledEnum = platform::WireEnum<E> && requires {
  Spellings<E>::name;
};

}  // namespace qel::native::transport_core::contract
