// The extent of the statistics panel in its overlay's coordinates (the
// bottom-right corner of the panel): the audio meters keep clear of it.
// Where several panels report, the values combine component by component.
#pragma once

namespace qel::ui {

struct StatsPanelSize {
  double width = 0;
  double height = 0;

  bool operator==(const StatsPanelSize&) const = default;
};

struct QELNativeStatsSizePreferenceKey {
  using Value = StatsPanelSize;
  static constexpr Value defaultValue{};

  // A component-wise maximum in which an equal component replaces the one held.
  static constexpr void reduce(Value& value, const Value& next) {
    if (next.width >= value.width) value.width = next.width;
    if (next.height >= value.height) value.height = next.height;
  }
};

}  // namespace qel::ui
