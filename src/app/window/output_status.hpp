// How a professional output's state reads in the window: the dot and the
// status line beside it, and the header of the disclosure that holds an
// output's settings. Plain values; the widgets only draw them.
//
// Only an error changes a colour or a label: an output that is off reads as
// live, because the dot appears only for outputs that run (the disclosure
// header leaves it out for `off`).
#pragma once

#include <string>
#include <string_view>

#include "ui/core/kit/kit_font.hpp"
#include "ui/core/kit/srgb_color.hpp"

namespace qel::app {

enum class OutputStatusState { off, live, error };

inline constexpr double kOutputStatusDotSize = 6;
inline constexpr int kOutputStatusLinePixelSize = 11;

const ui::SrgbColor& outputStatusDotColor(OutputStatusState state);
std::string_view outputStatusDotLabel(OutputStatusState state);
const ui::SrgbColor& outputStatusLineColor(OutputStatusState state);

// The disclosure's header and spacing for one moment of its state.
struct OutputDisclosureLook {
  ui::KitFont titleFont;
  ui::SrgbColor titleColor;
  // The dot and the summary together; left out while nested and open.
  bool showsStatusGroup = true;
  bool showsDot = false;
  bool showsSummary = false;
  double chevronDegrees = 0;
  int spacing = 14;
  int topPadding = 8;
  std::string_view accessibilityValue;
};

inline constexpr double kOutputDisclosureToggleSeconds = 0.15;
inline constexpr int kOutputDisclosureHeaderSpacing = 8;
inline constexpr int kOutputDisclosureHeaderMinimumHeight = 24;
inline constexpr int kOutputDisclosureContentSpacing = 12;
inline constexpr int kOutputDisclosureSummaryPixelSize = 11;
inline constexpr int kOutputDisclosureChevronPixelSize = 8;

OutputDisclosureLook outputDisclosureLook(bool nested, bool expanded, OutputStatusState state,
                                          const std::string& summary);

}  // namespace qel::app
