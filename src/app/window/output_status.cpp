/*
 * Maps an output's state to the colours and label of its dot and status line, and works out the
 * header of the disclosure around its settings. The dot functions do not decide whether a dot
 * appears; outputDisclosureLook does that from the state, the nesting and the open flag.
 */
#include "app/window/output_status.hpp"

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/session/qel_native_style.hpp"

namespace qel::app {

const ui::SrgbColor& outputStatusDotColor(OutputStatusState state) {
  return state == OutputStatusState::error ? ui::QELColors::statusError() : ui::QELColors::outputLive();
}

std::string_view outputStatusDotLabel(OutputStatusState state) {
  return state == OutputStatusState::error ? "Error" : "Live";
}

const ui::SrgbColor& outputStatusLineColor(OutputStatusState state) {
  return state == OutputStatusState::error ? ui::QELColors::statusError() : ui::QELNativeStyle::chromeSecondary();
}

OutputDisclosureLook outputDisclosureLook(bool nested, bool expanded, OutputStatusState state,
                                          const std::string& summary) {
  OutputDisclosureLook look;
  look.titleFont = nested ? ui::systemFont(11) : ui::systemFont(12, ui::FontWeight::semibold);
  look.titleColor = nested ? ui::QELNativeStyle::chromeSecondary() : ui::QELNativeStyle::chromePrimary();
  // False only for a nested disclosure that is open. The next two fields build on it, so it has to
  // be set first.
  look.showsStatusGroup = !(nested && expanded);
  look.showsDot = look.showsStatusGroup && state != OutputStatusState::off;
  // An empty summary does not hide the dot: a live output with no summary shows the dot alone.
  look.showsSummary = look.showsStatusGroup && !summary.empty();
  look.chevronDegrees = expanded ? 90 : 0;
  look.spacing = nested ? 12 : 14;
  look.topPadding = nested ? 4 : 8;
  look.accessibilityValue = expanded ? "Expanded" : "Collapsed";
  return look;
}

}  // namespace qel::app
