// Enumerations of the stream contract travel as fixed spellings. An
// enumeration opts in by specialising Spellings with its name (as error texts
// show it) and its spellings in case order (case 0 first):
//
//   template <> struct Spellings<VideoCodec> {
//     static constexpr std::string_view name = "VideoCodec";
//     static constexpr std::array<std::string_view, 3> texts{"h264", "hevc", "av1"};
//   };
//
// Matching is exact and case-sensitive.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel::native::transport_core::contract {

template <class E>
struct Spellings;

template <class E>
concept SpelledEnum = std::is_enum_v<E> && requires {
  Spellings<E>::name;
  Spellings<E>::texts;
};

template <SpelledEnum E>
constexpr std::string_view spelling(E value) {
  const auto code = static_cast<std::size_t>(std::to_underlying(value));
  return code < Spellings<E>::texts.size() ? Spellings<E>::texts[code] : std::string_view{};
}

template <SpelledEnum E>
constexpr std::optional<E> fromSpelling(std::string_view text) {
  const auto& texts = Spellings<E>::texts;
  for (std::size_t code = 0; code < texts.size(); ++code) {
    if (texts[code] == text) return static_cast<E>(code);
  }
  return std::nullopt;
}

}  // namespace qel::native::transport_core::contract
