// The toggle, sliders, collapsible sections and text fields in the legacy and
// the angular look, on and off, open and closed, one slider mid-drag,
// against one golden image.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QBoxLayout>

#include "ui/kit/collapsible_section.hpp"
#include "ui/kit/desktop_text_field.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/qel_slider.hpp"
#include "ui/kit/qel_square_slider.hpp"
#include "ui/kit/qel_toggle.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::controls_gallery_test {
namespace {

// Values the bindings of one column point at; they outlive its widgets.
struct ColumnState {
  bool off = false;
  bool on = true;
  double delay = 120;
  double gain = 0.3;
  double dragged = 0.2;
  bool closed = false;
  bool open = true;
  EditedText name{"QEL Output", 0};
  EditedText empty{"", 0};
  EditedText password{"secret", 0};
};

// What the test needs back from a column: the box to lay out, and the lone slider it must press
// and hold.
struct Column {
  QWidget* box = nullptr;
  QELSquareSlider* dragged = nullptr;
};

// Builds one column of controls in one look. The layout is installed on the box, so each addWidget
// also makes the control a child of the box.
Column column(bool angular, ColumnState& s) {
  Column c;
  c.box = new QWidget;
  // The look is set on the box, not on the controls, and before any of them exist, so one value
  // covers the column.
  setLookValue<AngularControlsKey>(*c.box, angular);
  c.box->setFixedWidth(300);
  auto* layout = new QVBoxLayout(c.box);
  layout->setSpacing(8);
  layout->addWidget(new QELToggle(Binding<bool>::to(s.off), "Send test signal"));
  layout->addWidget(new QELToggle(Binding<bool>::to(s.on), "HDR metadata (HDMI)"));
  layout->addWidget(new QELSlider(Binding<double>::to(s.delay), 0, 500, 10, "Delay",
                                  [](double v) { return QString("%1 ms").arg(v); }));
  // A step of 0 makes this slider continuous, while the delay slider above moves in steps of 10.
  layout->addWidget(
      new QELSlider(Binding<double>::to(s.gain), 0, 1, 0, "Gain", [](double v) { return QString::number(v, 'f', 2); }));
  QELSquareSliderOptions options;
  c.dragged = new QELSquareSlider(Binding<double>::to(s.dragged), options);
  layout->addWidget(c.dragged);
  // The label reading "hidden" must not appear in the image, as this section starts closed.
  layout->addWidget(new CollapsibleSection("Colour grading", Binding<bool>::to(s.closed),
                                           [] { return QList<QWidget*>{new KitLabel("hidden")}; }));
  layout->addWidget(new CollapsibleSection("Stream info", Binding<bool>::to(s.open), [] {
    return QList<QWidget*>{new KitLabel("Codec HEVC"), new KitLabel("Size 3840 x 2160")};
  }));
  layout->addWidget(new DesktopTextField(TextBinding::to(s.name), "Source name"));
  layout->addWidget(new DesktopTextField(TextBinding::to(s.empty), "Room key"));
  layout->addWidget(new DesktopTextField(TextBinding::to(s.password), "Password", true));
  // The stretch takes up spare height, so the controls stay packed at the top when the other
  // column is taller.
  layout->addStretch(1);
  return c;
}

class ControlsGalleryTest : public test::UiTest {};

TEST_F(ControlsGalleryTest, ControlsInBothLooksOnOffAndMidDrag) {
  QWidget& gallery = backdrop();
  ColumnState legacyState;
  ColumnState angularState;
  auto* layout = new QHBoxLayout(&gallery);
  const Column legacy = column(false, legacyState);
  const Column angular = column(true, angularState);
  layout->addWidget(legacy.box);
  layout->addWidget(angular.box);
  gallery.adjustSize();
  gallery.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&gallery, 10000));

  // Each lone slider grabbed on its thumb and held halfway along.
  for (QELSquareSlider* slider : {legacy.dragged, angular.dragged}) {
    const int y = slider->height() / 2;
    // thumbPosition() is the thumb's leading edge, so half the thumb is added. Pressing 2 beyond
    // the centre still lands on the thumb, which makes this a grab and not a jump.
    const int thumbCentre = static_cast<int>(slider->thumbPosition() + slider->model().thumbSize() / 2);
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(thumbCentre + 2, y));
    QTest::mouseMove(slider, QPoint(slider->width() / 2, y));
    // Without this check a missed grab would show up only as a puzzling difference in the image.
    ASSERT_TRUE(slider->dragging());
  }
  // The image is taken while the button is still down, since releasing it would end the drag.
  test::expectNearGolden(test::grabWidget(gallery), "kit_controls");
  for (QELSquareSlider* slider : {legacy.dragged, angular.dragged})
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
}

}  // namespace
}  // namespace qel::ui::controls_gallery_test
