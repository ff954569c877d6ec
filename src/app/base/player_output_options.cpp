/*
 * Maps the three output choices to their labels and back. One table per enum serves both
 * directions: rawValue indexes it by the enumerator's number, and the readers search it for the
 * text and turn the position found into the enumerator. The labels must therefore stand in the
 * enum's order.
 */
#include "app/base/player_output_options.hpp"

#include <cstddef>

namespace qel::app {
namespace {

constexpr std::array<std::string_view, 2> kLUTScopeLabels{"Preview Only", "Preview + Output"};
constexpr std::array<std::string_view, 4> kColorTargetLabels{"Match Source", "Rec.709 SDR", "Rec.2020 PQ",
                                                             "Rec.2020 HLG"};
// These labels are also the stored text, so rewording one leaves values saved under the old
// wording unmatched.
constexpr std::array<std::string_view, 3> kDataLevelLabels{"Automatic", "Video", "Full"};

// Labels within one table must differ, since the first match wins. "Rec.2020 PQ" is found at index
// 2 and becomes rec2020PQ; "rec.2020 pq" gives none.
template <class Enum, std::size_t N>
std::optional<Enum> outputOptionFromLabel(const std::array<std::string_view, N>& labels, std::string_view text) {
  for (std::size_t index = 0; index < N; ++index)
    if (labels[index] == text) return static_cast<Enum>(index);
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(PlayerLUTScope scope) { return kLUTScopeLabels.at(static_cast<std::size_t>(scope)); }
std::string_view rawValue(PlayerOutputColorTarget target) {
  return kColorTargetLabels.at(static_cast<std::size_t>(target));
}
std::string_view rawValue(PlayerOutputDataLevels levels) {
  return kDataLevelLabels.at(static_cast<std::size_t>(levels));
}

std::optional<PlayerLUTScope> playerLUTScope(std::string_view text) {
  return outputOptionFromLabel<PlayerLUTScope>(kLUTScopeLabels, text);
}
std::optional<PlayerOutputColorTarget> playerOutputColorTarget(std::string_view text) {
  return outputOptionFromLabel<PlayerOutputColorTarget>(kColorTargetLabels, text);
}
std::optional<PlayerOutputDataLevels> playerOutputDataLevels(std::string_view text) {
  return outputOptionFromLabel<PlayerOutputDataLevels>(kDataLevelLabels, text);
}

}  // namespace qel::app
