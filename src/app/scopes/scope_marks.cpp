/*
 * Picks the line role for a mark's code and puts an axis's marks in drawing order, leaving the
 * axis itself untouched.
 */
#include "app/scopes/scope_marks.hpp"

#include <algorithm>
#include <numeric>

namespace qel::app {

ScopeColourRole markRole(const color::ScopeAxis& axis, int code) {
  // Each code is tested for presence before it is read; an axis with neither gives lineFaint
  // throughout.
  const bool reference = (axis.blackCode && *axis.blackCode == code) || (axis.whiteCode && *axis.whiteCode == code);
  return reference ? ScopeColourRole::lineMid : ScopeColourRole::lineFaint;
}

std::vector<color::ScopeMark> sortedMarks(const color::ScopeAxis& axis, MarkOrder order) {
  // Sorted by (code, position): a stable order without a temporary buffer.
  std::vector<std::size_t> positions(axis.marks.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  const bool highestFirst = order == MarkOrder::highestFirst;
  // Indices are sorted, not marks, so ties can fall back on position in either order: codes 64,
  // 940, 64 with highestFirst give positions 1, 0, 2.
  std::ranges::sort(positions, [&](std::size_t a, std::size_t b) {
    const int codeA = axis.marks[a].code;
    const int codeB = axis.marks[b].code;
    if (codeA != codeB) return highestFirst ? codeA > codeB : codeA < codeB;
    return a < b;
  });
  std::vector<color::ScopeMark> marks;
  marks.reserve(positions.size());
  for (const std::size_t position : positions) marks.push_back(axis.marks[position]);
  return marks;
}

}  // namespace qel::app
