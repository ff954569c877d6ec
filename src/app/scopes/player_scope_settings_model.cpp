/*
 * Works out the Scale row from the signal's transfer tag and turns the scope settings into the
 * text the pane shows. Both scale functions defer to color::effective and hold no state, so a
 * caller asks again whenever the tag changes.
 */
#include "app/scopes/player_scope_settings_model.hpp"

namespace qel::app {

std::vector<color::VideoScopeScale> PlayerScopeSettingsModel::scaleChoices(std::optional<color::ScopeTransferTag> tag) {
  std::vector<color::VideoScopeScale> choices;
  // A scale is offered only if color::effective hands it back unchanged. If nits became percent
  // for some tag, the row would hold percent and code, still in this order.
  for (const auto scale : {color::VideoScopeScale::nits, color::VideoScopeScale::percent, color::VideoScopeScale::code})
    if (color::effective(scale, tag) == scale) choices.push_back(scale);
  return choices;
}

color::VideoScopeScale PlayerScopeSettingsModel::selectedScale(color::VideoScopeScale stored,
                                                               std::optional<color::ScopeTransferTag> tag) {
  return color::effective(stored, tag);
}

std::string PlayerScopeSettingsModel::label(color::VideoScopeScale scale) {
  switch (scale) {
    case color::VideoScopeScale::nits: return "Nits";
    case color::VideoScopeScale::percent: return "%";
    case color::VideoScopeScale::code: return "Code";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // here when a scale is added.
  return {};
}

std::string PlayerScopeSettingsModel::label(color::VideoScopeDetail detail) {
  switch (detail) {
    case color::VideoScopeDetail::normal: return "Normal";
    case color::VideoScopeDetail::high: return "High";
  }
  return {};
}

std::string PlayerScopeSettingsModel::label(color::VideoScopeTrace trace) {
  switch (trace) {
    case color::VideoScopeTrace::low: return "Low";
    case color::VideoScopeTrace::normal: return "Normal";
    case color::VideoScopeTrace::high: return "High";
  }
  return {};
}

std::string PlayerScopeSettingsModel::label(color::VideoScopeGamut gamut) {
  switch (gamut) {
    case color::VideoScopeGamut::rec709: return "Rec.709";
    case color::VideoScopeGamut::p3: return "P3";
    case color::VideoScopeGamut::rec2020: return "Rec.2020";
  }
  return {};
}

}  // namespace qel::app
