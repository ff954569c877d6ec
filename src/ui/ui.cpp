#include "ui/ui.hpp"

#include "ui/qt_motion.hpp"
#include "ui/qt_ui_timers.hpp"

namespace qel::ui {

namespace {
// GUI thread only, as every caller.
Motion* currentMotion = nullptr;
UiTimers* currentTimers = nullptr;
}  // namespace

Motion& motion() {
  static QtMotion programMotion;
  return currentMotion ? *currentMotion : programMotion;
}

void setMotion(Motion* replacement) { currentMotion = replacement; }

UiTimers& uiTimers() {
  static QtUiTimers programTimers;
  return currentTimers ? *currentTimers : programTimers;
}

void setUiTimers(UiTimers* replacement) { currentTimers = replacement; }

}  // namespace qel::ui
