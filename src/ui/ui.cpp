/*
 * Hands out the animation and timer services used by the widgets. Each has a default built on
 * first use, which a replacement pointer overrides until it is set back to null; replacements are
 * not owned. Motion can also be switched off for a subtree through a property on its container.
 */
#include "ui/ui.hpp"

#include <QtCore/QVariant>
#include <QtWidgets/QWidget>

#include "ui/qt_motion.hpp"
#include "ui/qt_ui_timers.hpp"

namespace qel::ui {

namespace {
// GUI thread only, as every caller.
Motion* currentMotion = nullptr;
UiTimers* currentTimers = nullptr;

constexpr const char* motionOffProperty = "qelMotionOff";

// Applies the end value at once.
class NoMotion final : public Motion {
 public:
  void animate(const MotionRequest& request, std::function<void(double)> apply) override {
    if (apply) apply(request.to);
  }
};
}  // namespace

Motion& motion() {
  static QtMotion programMotion;
  return currentMotion ? *currentMotion : programMotion;
}

void setMotion(Motion* replacement) { currentMotion = replacement; }

Motion& motionFor(const QWidget& widget) {
  static NoMotion none;
  // One ancestor with the property set is enough: a false value nearer the widget does not cancel
  // it, and an unset property reads as false.
  for (const QWidget* w = &widget; w != nullptr; w = w->parentWidget())
    if (w->property(motionOffProperty).toBool()) return none;
  return motion();
}

void setMotionOff(QWidget& container, bool off) { container.setProperty(motionOffProperty, off); }

UiTimers& uiTimers() {
  static QtUiTimers programTimers;
  return currentTimers ? *currentTimers : programTimers;
}

void setUiTimers(UiTimers* replacement) { currentTimers = replacement; }

}  // namespace qel::ui
