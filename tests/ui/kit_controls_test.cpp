// The toggle, the sliders, the collapsible section and the text field on real
// widgets: mouse and key events through QTest, probes of what is drawn, and
// what motion() was asked.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>

#include "ui/kit/collapsible_section.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/legacy_capsule_switch.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/qel_slider.hpp"
#include "ui/kit/qel_square_slider.hpp"
#include "ui/kit/qel_switch_mark.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"
#include "ui/ui.hpp"

namespace qel::ui::kit_controls_test {
namespace {

using test::colorNear;
using test::grabWidget;
using test::over;

constexpr int kExposeTimeoutMs = 10000;

class KitControlsTest : public test::UiTest {
 protected:
  // A shown container in the given look; widgets under test go inside it.
  QWidget& shown(bool angular, bool touch = false) {
    // Each call adds a new box to the same backdrop, so a test can loop over looks without opening
    // another window.
    auto* box = new QWidget(&backdrop());
    setLookValue<AngularControlsKey>(*box, angular);
    setLookValue<TouchControlsKey>(*box, touch);
    box->setGeometry(0, 0, 400, 300);
    backdrop().resize(400, 300);
    // Qt leaves a child added to a visible parent hidden until it is shown, which matters from the
    // second call on.
    box->show();
    // Only the first call in a test has to show the window and wait for it.
    if (!backdrop().isVisible()) {
      backdrop().show();
      // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
      // function that returns a reference.
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kExposeTimeoutMs));
    }
    return *box;
  }

  static QAccessibleInterface* accessible(QWidget& widget) { return QAccessible::queryAccessibleInterface(&widget); }
};

// --- square slider ---

struct SliderProbe {
  double value = 0.5;
  // One entry for each editing callback, true at the start and false at the end, so one complete
  // edit reads {true, false}.
  std::vector<bool> editing;
};

// Builds a slider whose value and editing callbacks both end up in the probe. Any onEditingChanged
// already in the options is replaced.
QELSquareSlider* squareSlider(QWidget& parent, SliderProbe& probe, QELSquareSliderOptions options = {}) {
  options.onEditingChanged = [&probe](bool editing) { probe.editing.push_back(editing); };
  return new QELSquareSlider(Binding<double>::to(probe.value), std::move(options), &parent);
}

TEST_F(KitControlsTest, SquareSliderGrabKeepsItsOffsetAndAFarPressJumps) {
  QWidget& box = shown(true);
  SliderProbe probe;
  auto* slider = squareSlider(box, probe);
  slider->setGeometry(0, 0, 110, 20);  // travel 100: the thumb's centre sits at 55 for 0.5
  slider->show();
  // The thumb is 10 long, so it travels 110 - 10 = 100. At 0.5 its leading edge is at 50 and its
  // centre at 55.
  ASSERT_DOUBLE_EQ(slider->thumbPosition(), 50);

  // 5 right of the centre: the thumb is held 5 left of the pointer.
  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(60, 10));
  // Pressed at 60 with the centre at 55, so the offset is 5 and the value does not move yet.
  EXPECT_DOUBLE_EQ(slider->grabOffset(), 5);
  EXPECT_DOUBLE_EQ(probe.value, 0.5);
  QTest::mouseMove(slider, QPoint(80, 10));
  // The centre goes to 80 - 5 = 75 and the leading edge to 70, which is 0.7 of the travel.
  EXPECT_DOUBLE_EQ(probe.value, 0.7);
  EXPECT_DOUBLE_EQ(slider->thumbPosition() + 5, 75);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(80, 10));
  EXPECT_FALSE(slider->dragging());
  // The offset belongs to one drag only; left over, it would shift the next one.
  EXPECT_DOUBLE_EQ(slider->grabOffset(), 0);
  EXPECT_EQ(probe.editing, (std::vector<bool>{true, false}));

  // 8 from the centre (now 75): the centre jumps to the pointer.
  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(83, 10));
  EXPECT_DOUBLE_EQ(slider->grabOffset(), 0);
  // With no offset the centre is at 83 and the leading edge at 78, hence 0.78.
  EXPECT_DOUBLE_EQ(probe.value, 0.78);
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(83, 10));
  EXPECT_EQ(probe.editing, (std::vector<bool>{true, false, true, false}));
}

TEST_F(KitControlsTest, SquareSliderWithoutClickToSetNeedsADragOf3) {
  QWidget& box = shown(true);
  SliderProbe probe;
  QELSquareSliderOptions options;
  // With this off, a press away from the thumb changes nothing by itself; the pointer first has to
  // travel.
  options.clickToSet = false;
  auto* slider = squareSlider(box, probe, options);
  slider->setGeometry(0, 0, 110, 20);
  slider->show();

  // With clickToSet on, this click would have set (90 - 5) / 100 = 0.85.
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(90, 10));
  EXPECT_DOUBLE_EQ(probe.value, 0.5);
  EXPECT_TRUE(probe.editing.empty());

  QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(90, 10));
  // Only 2 from the press, so the drag has not begun and no editing is reported.
  QTest::mouseMove(slider, QPoint(92, 10));
  EXPECT_DOUBLE_EQ(probe.value, 0.5);
  EXPECT_TRUE(probe.editing.empty());
  // Now 3 from the press: the drag begins and the value is written in the same move.
  QTest::mouseMove(slider, QPoint(93, 10));
  // The centre follows the pointer without an offset: (93 - 5) / 100 = 0.88.
  EXPECT_DOUBLE_EQ(probe.value, 0.88);  // pressed 35 from the centre: no grab
  EXPECT_EQ(probe.editing, std::vector<bool>{true});
  QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(93, 10));
  EXPECT_EQ(probe.editing, (std::vector<bool>{true, false}));
}

TEST_F(KitControlsTest, SquareSliderStepsByKeyAndAccessibilityAndSpeaksItsValue) {
  QWidget& box = shown(true);
  SliderProbe probe;
  auto* slider = squareSlider(box, probe);
  slider->setGeometry(0, 0, 110, 20);
  slider->show();
  slider->setFocus();
  EXPECT_EQ(accessible(*slider)->role(), QAccessible::Slider);
  // Without a text of its own the slider speaks its value with two decimals.
  EXPECT_EQ(accessible(*slider)->text(QAccessible::Value), "0.50");

  struct Step {
    Qt::Key key;
    double value;
  };
  // Each step starts from the value the one before it left, so the order matters. Arrow keys move
  // by 0.02; Home and Page Up must leave the value alone.
  for (const Step& step : {Step{Qt::Key_Right, 0.52}, Step{Qt::Key_Up, 0.54}, Step{Qt::Key_Down, 0.52},
                           Step{Qt::Key_Left, 0.50}, Step{Qt::Key_Home, 0.50}, Step{Qt::Key_PageUp, 0.50}}) {
    QTest::keyClick(slider, step.key);
    // Adding and taking away 0.02 is not exact in binary, hence the small tolerance.
    EXPECT_NEAR(probe.value, step.value, 1e-12) << step.key;
  }
  // Four pairs for the four arrow keys: each key press is a complete edit, and Home and Page Up
  // report none.
  EXPECT_EQ(probe.editing, (std::vector<bool>{true, false, true, false, true, false, true, false}));

  // The actions an assistive tool would call must step the value by the same 0.02 as the keys.
  QAccessibleActionInterface* actions = accessible(*slider)->actionInterface();
  ASSERT_NE(actions, nullptr);
  actions->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_NEAR(probe.value, 0.52, 1e-12);
  actions->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_NEAR(probe.value, 0.50, 1e-12);
  // A text set from outside replaces the spoken number; the value itself stays as it is.
  slider->setValueText(QString("Half"));
  EXPECT_EQ(accessible(*slider)->text(QAccessible::Value), "Half");

  // A value that is not a number is drawn at the start and replaced by the
  // lower bound on the next step.
  probe.value = std::nan("");
  EXPECT_DOUBLE_EQ(slider->thumbPosition(), 0);
  QTest::keyClick(slider, Qt::Key_Right);
  // The step only repairs the value: the result is the lower bound 0 and not 0.02.
  EXPECT_DOUBLE_EQ(probe.value, 0);
}

TEST_F(KitControlsTest, VerticalSquareSliderRunsFromTheBottom) {
  QWidget& box = shown(true);
  SliderProbe probe;
  probe.value = 0.25;
  QELSquareSliderOptions options;
  options.vertical = true;
  // The travel is again 110 - 10 = 100, now along the height.
  auto* slider = squareSlider(box, probe, options);
  slider->setGeometry(0, 0, 20, 110);
  slider->show();
  EXPECT_EQ(slider->width(), 20);
  // The thumb spans 25...35 from the bottom: rows 75...84.
  const QImage image = grabWidget(*slider);
  EXPECT_TRUE(colorNear(image, QPoint(10, 80), Qt::white));
  // The thumb is 10 wide in a slider of 20, so x = 5 is its first column. Probing there tells the
  // thumb from the narrower track.
  EXPECT_TRUE(colorNear(image, QPoint(5, 80), Qt::white));
  // The same column away from the thumb must be clearly darker, even with a tolerance of 40.
  EXPECT_FALSE(colorNear(image, QPoint(5, 30), Qt::white, 40));
  // A press 55 from the bottom sets the middle.
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(10, 55));
  // Row 55 is 55 from the bottom as well: (55 - 5) / 100 = 0.5.
  EXPECT_DOUBLE_EQ(probe.value, 0.5);
}

TEST_F(KitControlsTest, SliderShowsTheSquareSliderOrTheToolkitsPerLook) {
  for (bool angular : {true, false}) {
    SCOPED_TRACE(angular ? "angular" : "legacy");
    QWidget& box = shown(angular);
    double delay = 100;
    auto* slider = new QELSlider(
        Binding<double>::to(delay), 0, 500, 10, "Delay", [](double v) { return QString("%1 ms").arg(v); }, &box);
    slider->setGeometry(0, 0, 220, 60);
    slider->show();
    // Both sliders exist in either look and can be asked for; the look decides which one is
    // visible.
    EXPECT_EQ(slider->squareSlider().isVisible(), angular);
    EXPECT_EQ(slider->legacySlider().isVisible(), !angular);
    EXPECT_EQ(slider->readout(), "100 ms");
    if (angular) {
      // The label and the formatted readout are passed on to the inner slider, so a screen reader
      // hears "100 ms" and not a bare number.
      EXPECT_EQ(accessible(slider->squareSlider())->text(QAccessible::Name), "Delay");
      EXPECT_EQ(accessible(slider->squareSlider())->text(QAccessible::Value), "100 ms");
      slider->squareSlider().setFocus();
      QTest::keyClick(&slider->squareSlider(), Qt::Key_Right);
      // One key press moves by the slider's own step of 10.
      EXPECT_DOUBLE_EQ(delay, 110);
    } else {
      // The toolkit's slider counts in whole ticks, one for each step: 500 / 10 = 50 ticks, and a
      // delay of 100 sits at tick 10.
      EXPECT_EQ(slider->legacySlider().maximum(), 50);
      EXPECT_EQ(slider->legacySlider().value(), 10);
      slider->legacySlider().setValue(12);
      // Tick 12 times the step of 10 is 120.
      EXPECT_DOUBLE_EQ(delay, 120);
    }
    EXPECT_EQ(slider->readout(), angular ? "110 ms" : "120 ms");
    // The binding points at delay, which ends with this turn of the loop, so the slider has to go
    // first.
    delete slider;
  }
}

TEST_F(KitControlsTest, LegacySliderKeepsToStepsAndSurvivesBadRanges) {
  QWidget& box = shown(false);
  struct Case {
    const char* name;
    double lower;
    double upper;
    double step;
    int ticks;  // 0: nothing to move, nothing written
    int tick;
    double expected;
  };
  const double untouched = std::nan("");
  // A continuous slider gets 1000 ticks, so tick 250 is 0.25. With 1e9 in steps of 7 the ticks are
  // capped at 1000, each worth 1e6; tick 1 is then moved to the nearest step, 142857 * 7 = 999999.
  // In the last row the span of 2e308 overflows to infinity, so the slider cannot move.
  const Case cases[] = {
      {"continuous", 0, 1, 0, 1000, 250, 0.25},
      {"more steps than ticks: the nearest step", 0, 1e9, 7, 1000, 1, 999999},
      {"equal bounds", 3, 3, 1, 0, 0, untouched},
      {"reversed bounds", 5, 1, 1, 0, 0, untouched},
      {"a span beyond the largest double", -1e308, 1e308, 0, 0, 0, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as not a number, so that a case which must write nothing can be told from one that
    // writes 0.
    double value = std::nan("");
    auto* slider = new QELSlider(
        Binding<double>::to(value), c.lower, c.upper, c.step, "Level", [](double v) { return QString::number(v); },
        &box);
    EXPECT_EQ(slider->legacySlider().maximum(), c.ticks);
    EXPECT_EQ(slider->legacySlider().value(), 0) << "a value that is not a number sits at the start";
    // A QSlider signals only when its value changes, so going one tick too far first makes the
    // next call a real change. With a maximum of 0 both calls are clamped to 0 and nothing is
    // signalled.
    slider->legacySlider().setValue(c.tick + 1);
    slider->legacySlider().setValue(c.tick);
    // A value that is not a number is unequal to itself, so it cannot be compared with
    // EXPECT_DOUBLE_EQ.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(value));
    } else {
      EXPECT_DOUBLE_EQ(value, c.expected);
    }
    delete slider;
  }
}

// --- toggle ---

TEST_F(KitControlsTest, ToggleClickFlipsAndTheLegacyKnobSlides) {
  for (bool angular : {false, true}) {
    SCOPED_TRACE(angular ? "angular" : "legacy");
    QWidget& box = shown(angular);
    bool on = false;
    auto* toggle = new QELToggle(Binding<bool>::to(on), "Speaker monitoring", &box);
    toggle->setGeometry(0, 0, 300, 30);
    toggle->show();
    // Drops whatever was requested while the toggle was built, so that the counts below belong to
    // the click.
    motion_.clear();
    // On the label, far from the switch: the whole row is the button.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(20, 15));
    EXPECT_TRUE(on);
    EXPECT_TRUE(toggle->shownOn());
    if (angular) {
      EXPECT_TRUE(motion_.requests().empty()) << "the mark jumps";
      EXPECT_TRUE(toggle->switchMark().isOn());
    } else {
      ASSERT_EQ(motion_.requests().size(), 1u);
      // The knob is moved by its offset from the middle of the switch, from -8 when off to 8 when
      // on.
      EXPECT_EQ(motion_.requests()[0], (MotionRequest{"switch knob", 0.15, MotionCurve::easeInOut, -8, 8}));
      // The end value is in place as soon as the click returns, so no waiting is needed here.
      EXPECT_DOUBLE_EQ(toggle->capsule().knobOffset(), 8);
    }
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(150, 15));
    EXPECT_FALSE(on);
    // A change of the binding from elsewhere reaches the switch on the next evaluation.
    on = true;
    // The toggle is not told about the change; apply() is what makes it read the binding again.
    toggle->apply();
    EXPECT_TRUE(toggle->shownOn());
    delete toggle;
  }
}

TEST_F(KitControlsTest, SwitchMarkSizesAndKnobOffsets) {
  struct Case {
    bool touch;
    QSize size;
    double offOffset;
    double onOffset;
    double knob;
  };
  // The knob is see-through white on a faint track, so it is composed in two layers: 179 over a
  // track of 38 gives about 190.
  const QColor offKnob = over(QColor(255, 255, 255, 179), over(QColor(255, 255, 255, 38)));
  // The knob is three quarters of the height and centred in it: for 14 that is 10.5 with 1.75
  // around it. When on, it sits as far from the other end: 28 - 10.5 - 1.75 = 15.75. The touch
  // size follows the same rule: 15, 2.5 and 40 - 15 - 2.5 = 22.5.
  for (const Case& c : {Case{false, {28, 14}, 1.75, 15.75, 10.5}, Case{true, {40, 20}, 2.5, 22.5, 15}}) {
    SCOPED_TRACE(c.touch ? "touch" : "desktop");
    QWidget& box = shown(true, c.touch);
    auto* mark = new QELSwitchMark(false, &box);
    EXPECT_EQ(mark->size(), c.size);
    const int middle = c.size.height() / 2;
    // The pixel at the knob's middle. For desktop and off this is 1.75 + 5.25 = 7, for on 15.75 +
    // 5.25 = 21.
    const auto knobCentre = [&](double offset) { return QPoint(static_cast<int>(offset + c.knob / 2), middle); };
    QImage image = grabWidget(*mark);
    EXPECT_TRUE(colorNear(image, knobCentre(c.offOffset), offKnob, 3));
    // While the mark is off, the place of the other state must show the bare track.
    EXPECT_TRUE(colorNear(image, knobCentre(c.onOffset), over(QColor(255, 255, 255, 38)), 3));
    // The knob's edges: the pixel across its leading edge is partly covered.
    EXPECT_TRUE(colorNear(image, QPoint(static_cast<int>(c.offOffset + c.knob) + 1, middle),
                          over(QColor(255, 255, 255, 38)), 3));
    mark->apply(true);
    image = grabWidget(*mark);
    // Turning on swaps the contrast: a black knob on a white track.
    EXPECT_TRUE(colorNear(image, knobCentre(c.onOffset), Qt::black));
    EXPECT_TRUE(colorNear(image, knobCentre(c.offOffset), Qt::white));
    // For desktop the knob begins at 15.75, so pixel 15 is partly covered and pixel 14 is the last
    // one that is pure track.
    EXPECT_TRUE(colorNear(image, QPoint(static_cast<int>(c.onOffset) - 1, middle), Qt::white));
    EXPECT_TRUE(accessible(*mark)->state().invisible);
    delete mark;
  }
}

TEST_F(KitControlsTest, ToggleRowPaddingHeightAndBackgroundPerLook) {
  struct Case {
    bool angular;
    bool touch;
    int minimumHeight;
    QMargins padding;
    QColor top;  // the background inside the border, at the top and the bottom
    QColor bottom;
  };
  // Touch changes nothing in the legacy look, so its two rows are equal. In the angular look it
  // only raises the minimum height to 44; the padding stays.
  const Case cases[] = {
      {false, false, 0, {8, 4, 8, 4}, QColor(26, 26, 26), QColor(15, 15, 15)},
      {false, true, 0, {8, 4, 8, 4}, QColor(26, 26, 26), QColor(15, 15, 15)},
      {true, false, 0, {0, 6, 0, 6}, Qt::black, Qt::black},
      {true, true, 44, {0, 6, 0, 6}, Qt::black, Qt::black},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "angular " << c.angular << ", touch " << c.touch);
    QWidget& box = shown(c.angular, c.touch);
    bool on = false;
    auto* toggle = new QELToggle(Binding<bool>::to(on), "Output", &box);
    toggle->adjustSize();
    EXPECT_EQ(toggle->minimumHeight(), c.minimumHeight);
    EXPECT_EQ(toggle->layout()->contentsMargins(), c.padding);
    // A fixed size for the probes: in a height of 40, rows 2 and 37 are just inside the top and
    // the bottom border, where a gradient differs most.
    toggle->setGeometry(0, 0, 200, 40);
    const QImage image = grabWidget(*toggle);
    EXPECT_TRUE(colorNear(image, QPoint(100, 2), c.top, 3));
    EXPECT_TRUE(colorNear(image, QPoint(100, 37), c.bottom, 3));
    // Legacy corners are rounded (radius 8): the very corner stays dark.
    if (!c.angular) EXPECT_TRUE(colorNear(image, QPoint(0, 0), Qt::black, 3));
    delete toggle;
  }
}

TEST_F(KitControlsTest, ToggleAccessibilityPerLook) {
  for (bool angular : {true, false}) {
    SCOPED_TRACE(angular ? "angular" : "legacy");
    QWidget& box = shown(angular);
    bool on = true;
    auto* toggle = new QELToggle(Binding<bool>::to(on), "Scopes", &box);
    QAccessibleInterface* a = accessible(*toggle);
    EXPECT_EQ(a->role(), QAccessible::Button);
    EXPECT_EQ(a->text(QAccessible::Name), "Scopes");
    // The angular toggle tells its state as a check mark and leaves the value empty. The legacy
    // one is a plain button that speaks "On" or "Off" as its value.
    EXPECT_EQ(a->state().checkable, angular);
    EXPECT_EQ(a->state().checked, angular);
    EXPECT_EQ(a->text(QAccessible::Value), angular ? "" : "On");
    // The press action must change the binding just as a click does.
    a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_FALSE(on);
    // False in both looks: the angular toggle is now off, and the legacy one does not report a
    // check mark at all.
    EXPECT_EQ(a->state().checked, false);
    EXPECT_EQ(a->text(QAccessible::Value), angular ? "" : "Off");
    delete toggle;
  }
}

// --- collapsible section ---

TEST_F(KitControlsTest, SectionPartsPerLookAndSwitches) {
  struct Case {
    bool contentOnly;
    bool expanded;
    bool angular;
    bool touch;
    bool header;
    bool chevron;
    bool separator;
    int minimumHeight;
    // Whether a click on the header writes to the binding.
    bool clickable;
    // Whether the header is announced as a heading instead of a button.
    bool headerTrait;
  };
  // Content only removes the header with all its parts and wins over expanded. Expanded keeps the
  // header, but as a heading without a chevron that ignores clicks. The separator belongs to the
  // legacy look, and the height of 44 to a visible header in the angular look with touch.
  const Case cases[] = {
      {false, false, false, false, true, true, true, 0, true, false},
      {false, false, false, true, true, true, true, 0, true, false},
      {false, false, true, false, true, true, false, 0, true, false},
      {false, false, true, true, true, true, false, 44, true, false},
      {false, true, false, false, true, false, true, 0, false, true},
      {false, true, true, true, true, false, false, 44, false, true},
      {true, false, false, false, false, false, false, 0, false, false},
      {true, true, true, true, false, false, false, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content only " << c.contentOnly << ", expanded " << c.expanded << ", angular "
                                    << c.angular << ", touch " << c.touch);
    QWidget& box = shown(c.angular, c.touch);
    // Both switches are set on the box before the section is made, as the look is.
    setLookValue<ExpandedSectionsKey>(box, c.expanded);
    setLookValue<SectionContentOnlyKey>(box, c.contentOnly);
    bool open = false;
    // Counts the writes, so a header that must ignore clicks is caught even if it writes back the
    // same value.
    int writes = 0;
    // Filled in by the section's content function. It is used below for closed sections too, so
    // the content has to be built by then even when it is not visible.
    QLabel* body = nullptr;
    auto* section = new CollapsibleSection(
        "Stream info",
        Binding<bool>([&] { return open; },
                      [&](bool v) {
                        ++writes;
                        open = v;
                      }),
        [&] { return QList<QWidget*>{body = new QLabel("Codec")}; }, &box);
    section->setGeometry(0, 0, 300, 200);
    section->show();
    EXPECT_EQ(section->header().isVisible(), c.header);
    EXPECT_EQ(section->chevron().isVisible(), c.chevron);
    EXPECT_EQ(section->separator().isVisible(), c.separator);
    EXPECT_EQ(section->header().minimumHeight(), c.minimumHeight);
    // The binding is still false here, so only the two switches can make the content visible.
    EXPECT_EQ(body->isVisible(), c.expanded || c.contentOnly);
    if (c.header) {
      EXPECT_EQ(accessible(section->header())->role(), c.headerTrait ? QAccessible::Heading : QAccessible::Button);
      // Verbatim, or upper-cased as it is drawn.
      EXPECT_EQ(section->title().text(), "Stream info");
      // The upper case is a matter of the font alone; the text keeps its spelling for whoever
      // reads it.
      EXPECT_EQ(section->title().font().capitalization(), c.angular ? QFont::MixedCase : QFont::AllUppercase);
      QTest::mouseClick(&section->header(), Qt::LeftButton, {}, QPoint(150, section->header().height() / 2));
      EXPECT_EQ(writes, c.clickable ? 1 : 0);
      // The binding began as false, so one accepted click opens the section, and an expanded one
      // stays open regardless.
      EXPECT_EQ(body->isVisible(), c.clickable || c.expanded);
    }
    delete section;
  }
}

TEST_F(KitControlsTest, SectionClickAnimatesAndFlipsAndAnEmptyTitleSpansTheWidth) {
  QWidget& box = shown(false);
  bool open = false;
  auto* section = new CollapsibleSection(
      "", Binding<bool>::to(open), [] { return QList<QWidget*>{new QLabel("body")}; }, &box);
  section->setGeometry(0, 0, 300, 200);
  section->show();
  EXPECT_EQ(section->header().width(), 300);
  // QRect::right() is the last column inside, so 299 means the chevron touches the edge of a
  // header 300 wide even without a title to push it there.
  EXPECT_EQ(section->chevron().geometry().right(), 299);
  EXPECT_DOUBLE_EQ(section->chevron().angle(), 0);
  motion_.clear();
  // The empty middle of the row counts.
  QTest::mouseClick(&section->header(), Qt::LeftButton, {}, QPoint(150, section->header().height() / 2));
  EXPECT_TRUE(open);
  ASSERT_EQ(motion_.requests().size(), 1u);
  // The animation runs over a progress from 0, closed, to 1, open; closing runs it backwards from
  // 1 to 0.
  EXPECT_EQ(motion_.requests()[0], (MotionRequest{"section", 0.2, MotionCurve::easeInOut, 0, 1}));
  // The angle is the progress times 90, so a finished opening gives 90.
  EXPECT_DOUBLE_EQ(section->chevron().angle(), 90);
  EXPECT_TRUE(section->contentBlock().isVisible());
  QTest::mouseClick(&section->header(), Qt::LeftButton, {}, QPoint(150, section->header().height() / 2));
  EXPECT_FALSE(open);
  EXPECT_EQ(motion_.requests().back(), (MotionRequest{"section", 0.2, MotionCurve::easeInOut, 1, 0}));
  EXPECT_FALSE(section->contentBlock().isVisible());
  // Halfway through the opening: the chevron half turned, the content on its way in.
  struct HalfwayMotion final : Motion {
    // Reports the halfway point once and then stops, which freezes the section in the middle of
    // its opening.
    void animate(const MotionRequest&, std::function<void(double)> apply) override { apply(0.5); }
  } halfway;
  setMotion(&halfway);
  QTest::mouseClick(&section->header(), Qt::LeftButton, {}, QPoint(150, section->header().height() / 2));
  // Put back right after the click, since halfway is a local object and later animations must be
  // recorded again.
  setMotion(&motion_);
  EXPECT_TRUE(open);
  // 0.5 * 90 = 45, although the binding already says open: it flips with the click and does not
  // wait for the animation.
  EXPECT_DOUBLE_EQ(section->chevron().angle(), 45);
  EXPECT_TRUE(section->contentBlock().isVisible());
  // The content is drawn through an effect as long as the opening is incomplete.
  EXPECT_TRUE(section->contentBlock().graphicsEffect()->isEnabled());
  open = false;
  // Closing from the half-open state through the binding must hide the content as well, not only
  // closing from fully open.
  section->apply();
  EXPECT_FALSE(section->contentBlock().isVisible());

  // Set from elsewhere: opens on the next evaluation.
  open = true;
  section->apply();
  EXPECT_TRUE(section->contentBlock().isVisible());
  EXPECT_DOUBLE_EQ(section->chevron().angle(), 90);
}

// --- text field ---

struct TextModel {
  EditedText value;
  std::vector<EditedText> writes;

  // Reads give the current value and writes are recorded and then stored, so the field sees its
  // own edits come back. The functions hold this object's address, so it must not move.
  TextBinding binding() {
    return TextBinding([this] { return value; },
                       [this](EditedText v) {
                         // Recorded before the move below, which would leave nothing to copy.
                         writes.push_back(v);
                         value = std::move(v);
                       });
  }
};

TEST_F(KitControlsTest, TextFieldLookFontAndSecureMask) {
  QWidget& box = shown(true);
  TextModel model;
  // Without a font of its own the field falls back to a monospaced one of 10 pixels.
  auto* plain = new DesktopTextField(model.binding(), "Room key", false, std::nullopt, &box);
  EXPECT_EQ(plain->font().pixelSize(), 10);
  // Which font is found depends on the machine, so either the fixed-pitch flag or the family name
  // will do.
  EXPECT_TRUE(plain->font().fixedPitch() || plain->font().family().contains("Mono"));
  EXPECT_EQ(plain->font().weight(), QFont::Normal);
  EXPECT_FALSE(plain->hasFrame());
  EXPECT_EQ(plain->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(plain->placeholderText(), "Room key");
  auto* secure = new DesktopTextField(model.binding(), "Password", true, monospacedFont(12), &box);
  EXPECT_EQ(secure->echoMode(), QLineEdit::Password);
  EXPECT_EQ(secure->font().pixelSize(), 12);
  secure->setText("secret");
  // The mask character depends on the style, so the test only asks that the text is not shown as
  // typed.
  EXPECT_NE(secure->displayText(), "secret");
}

TEST_F(KitControlsTest, TextFieldWritesEveryEditWithARisingNumber) {
  QWidget& box = shown(true);
  TextModel model;
  model.value = {"ab", 0};
  auto* field = new DesktopTextField(model.binding(), "", false, std::nullopt, &box);
  field->setGeometry(0, 0, 200, 20);
  field->show();
  field->setFocus();
  // The caret goes behind "ab", so the key typed next is appended.
  field->setCursorPosition(2);
  QTest::keyClick(field, Qt::Key_C);
  ASSERT_EQ(model.writes.size(), 1u);
  // The model's text came with number 0, so the first edit is number 1. Deleting counts as an edit
  // too, which makes the next one 2.
  EXPECT_EQ(model.writes[0], (EditedText{"abc", 1}));
  QTest::keyClick(field, Qt::Key_Backspace);
  EXPECT_EQ(model.writes.back(), (EditedText{"ab", 2}));
  QTest::keyClicks(field, " x ");
  // Three keys are three edits, numbers 3 to 5, and the spaces at the end are kept.
  EXPECT_EQ(model.writes.back(), (EditedText{"ab x ", 5})) << "no trimming";

  // The binding answering with what the field shows leaves the caret alone.
  field->setCursorPosition(1);
  field->apply();
  // Setting a QLineEdit's text moves its caret to the end, here to 5; a caret still at 1 shows
  // that equal text is not set again.
  EXPECT_EQ(field->cursorPosition(), 1);
}

TEST_F(KitControlsTest, TextFieldIgnoresLateEchoesAndShowsModelChanges) {
  QWidget& box = shown(true);
  EditedText model;
  std::vector<EditedText> sent;
  // Writes go only to the list and not to the model, so the test decides when an answer reaches
  // the field and which one.
  auto* field = new DesktopTextField(TextBinding([&] { return model; }, [&](EditedText v) { sent.push_back(v); }), "",
                                     false, std::nullopt, &box);
  field->setGeometry(0, 0, 200, 20);
  field->show();
  field->setFocus();
  // The model runs elsewhere: nothing comes back while the user types.
  QTest::keyClicks(field, "abc");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back(), (EditedText{"abc", 3}));
  // Late echoes of "a" and "ab" arrive after "abc" was typed.
  for (const EditedText& late : {EditedText{"a", 1}, EditedText{"ab", 2}}) {
    model = late;
    // Numbers 1 and 2 are behind the field's last edit, 3, so these texts are old news; showing
    // them would wipe out what was typed since.
    field->apply();
    EXPECT_EQ(field->text(), "abc");
  }
  model = {"abc", 3};
  field->apply();
  EXPECT_EQ(field->text(), "abc");
  // The model changes the text itself, having seen edit 3: shown.
  model = {"ABC", 3};
  // Number 3 is level with the field's last edit, so the differing text is a change made by the
  // model and not an echo.
  field->apply();
  EXPECT_EQ(field->text(), "ABC");
  QTest::keyClick(field, Qt::Key_D);
  // Counting goes on from 3, and the new letter lands behind the text the model supplied.
  EXPECT_EQ(sent.back(), (EditedText{"ABCd", 4}));
}

TEST_F(KitControlsTest, TextFieldLongTextStaysOnOneLine) {
  QWidget& box = shown(true);
  TextModel model;
  model.value = {std::string(400, 'w'), 0};
  auto* field = new DesktopTextField(model.binding(), "", false, std::nullopt, &box);
  field->setGeometry(0, 0, 120, 20);
  field->show();
  EXPECT_EQ(field->text().size(), 400);
  EXPECT_EQ(field->displayText(), field->text()) << "nothing elided";
  // Compared again after the caret has moved to the far end, where the text scrolls sideways: the
  // field must not ask for more height.
  const int height = field->sizeHint().height();
  field->end(false);
  EXPECT_EQ(field->sizeHint().height(), height);
  // This is QLineEdit's own default, so the field sets no tighter limit.
  EXPECT_EQ(field->maxLength(), 32767);
}

}  // namespace
}  // namespace qel::ui::kit_controls_test
