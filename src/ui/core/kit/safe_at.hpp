// Bounds-checked element access: an index that names no element gives no
// element, never a fault. Any integral index type, signed or unsigned, over
// any sized random-access collection (vectors, spans, arrays, strings).
#pragma once

#include <concepts>
#include <optional>
#include <ranges>
#include <utility>

namespace qel::ui {

template <std::ranges::random_access_range Collection, std::integral Index>
requires std::ranges::sized_range<Collection>
auto safeAt(const Collection& collection, Index index) -> std::optional<std::ranges::range_value_t<Collection>> {
  // cmp_* compare a negative signed index with an unsigned size correctly.
  if (std::cmp_less(index, 0) || !std::cmp_less(index, std::ranges::size(collection))) return std::nullopt;
  return std::ranges::begin(collection)[static_cast<std::ranges::range_difference_t<Collection>>(index)];
}

}  // namespace qel::ui
