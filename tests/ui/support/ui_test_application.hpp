// The QApplication of a GUI suite and the fixture its cases derive from.
//
// The application is made once per process, on a display that
// scripts/lib/with-xvfb provides (a suite run without one fails at once
// with a message saying so). It draws with fixed fonts so that goldens
// match across machines: a private fontconfig file offers only the four
// DejaVu faces of fonts-dejavu-core, mapping the desktop's general family to
// DejaVu Sans and its fixed family to DejaVu Sans Mono; the device pixel
// ratio is 1 and the style Fusion.
#pragma once

#include <gtest/gtest.h>

#include <QtWidgets/QWidget>
#include <memory>

#include "ui/core/manual_ui_timers.hpp"
#include "ui/core/motion.hpp"

class QApplication;

namespace qel::ui::test {

QApplication& uiTestApplication();

// Each case runs with instant motion (recording what was asked) and manual
// timers, both fresh.
class UiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { uiTestApplication(); }
  void SetUp() override;
  void TearDown() override;

  // A top-level window with a black background, owned by the case; widgets
  // under test go inside it. Not shown until the case shows it.
  QWidget& backdrop();

  InstantMotion motion_;
  ManualUiTimers timers_;

 private:
  std::unique_ptr<QWidget> backdrop_;
};

}  // namespace qel::ui::test
