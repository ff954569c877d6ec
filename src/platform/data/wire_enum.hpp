// Enumerations whose cases travel as fixed texts.
//
// An enumeration opts in by specialising WireNames with the texts of its
// cases in code order (code 0 first):
//
//   enum class VideoCodec : std::uint8_t { h264, hevc };
//   template <> struct platform::WireNames<VideoCodec> {
//     static constexpr std::array<std::string_view, 2> texts{"h264", "hevc"};
//   };
//
// toWire(e) gives the text, fromWire<E>(text) the case (exact and
// case-sensitive, no value for anything else). Reading and writing them as
// JSON is in wire_enum_json.hpp, which brings the full JSON library; this
// half brings none, so the many headers that only name their cases stay
// light.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qel::platform {

template <class E>
struct WireNames;  // specialise with: static constexpr std::array<std::string_view, N> texts

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  WireNames<E>::texts;
};

template <WireEnum E>
constexpr std::string_view toWire(E value) {
  const auto code = static_cast<std::size_t>(std::to_underlying(value));
  return code < WireNames<E>::texts.size() ? WireNames<E>::texts[code] : std::string_view{};
}

template <WireEnum E>
constexpr std::optional<E> fromWire(std::string_view text) {
  const auto& texts = WireNames<E>::texts;
  for (std::size_t code = 0; code < texts.size(); ++code) {
    if (texts[code] == text) return static_cast<E>(code);
  }
  return std::nullopt;
}

// Every case in code order.
template <WireEnum E>
constexpr auto allWireCases() {
  std::array<E, WireNames<E>::texts.size()> cases{};
  for (std::size_t code = 0; code < cases.size(); ++code) cases[code] = static_cast<E>(code);
  return cases;
}

}  // namespace qel::platform
