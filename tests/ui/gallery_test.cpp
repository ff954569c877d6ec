// Every kit view in the legacy look and in the angular look with desktop and
// touch metrics, side by side, against one golden image; and the symbols.
#include <gtest/gtest.h>

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_button.hpp"
#include "ui/kit/kit_label.hpp"
#include "ui/kit/kit_surface.hpp"
#include "ui/kit/look.hpp"
#include "ui/kit/selectable_button.hpp"
#include "ui/kit/setting_group.hpp"
#include "ui/kit/setting_row.hpp"
#include "ui/kit/status_dot.hpp"
#include "ui/kit/symbol_image.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::gallery_test {
namespace {

// Used by the gallery's symbol row and by the symbol test, so a name added here changes the golden
// image and is also checked for existence and tint.
const char* const kSymbols[] = {"chevron.right",
                                "xmark",
                                "mic",
                                "mic.slash",
                                "video",
                                "video.slash",
                                "arrow.up.left.and.arrow.down.right",
                                "arrow.down.right.and.arrow.up.left"};

// One label for each text role, stacked without outer margins.
QWidget* roleLabels() {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  const std::pair<QELTextRole, const char*> roles[] = {{QELTextRole::label, "Label text"},
                                                       {QELTextRole::emphasis, "Emphasis text"},
                                                       {QELTextRole::value, "01:02:03:04 -23.0"},
                                                       {QELTextRole::caption, "Caption text"}};
  for (const auto& [role, text] : roles) {
    auto* label = new KitLabel(text);
    // Only the role differs between the labels; the other three settings are equal, so a
    // difference in the image comes from the role.
    label->setTextRole({role, std::nullopt, 1.2, true});
    layout->addWidget(label);
  }
  return box;
}

// Three choices in one row, the first selected. The column calls it twice, for the normal and the
// compact form.
QWidget* choiceRow(bool compact) {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(new SelectableButton("Levels", true, compact, {}));
  layout->addWidget(new SelectableButton("Loudness", false, compact, {}));
  // The column is 360 wide, so this text has to give way for the three buttons to fit side by
  // side.
  layout->addWidget(new SelectableButton("A long choice that must shrink", false, compact, {}));
  return box;
}

QWidget* buttonRow() {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(new KitButton("Apply", QELButtonStyleKind::plain));
  layout->addWidget(new KitButton("Connect", QELButtonStyleKind::accent));
  layout->addWidget(new KitButton("Remove", QELButtonStyleKind::danger));
  layout->addStretch(1);
  return box;
}

// Shows the pressed and the disabled state, which are set by code so that the image needs no
// mouse.
QWidget* buttonStateRow() {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* pressed = new KitButton("Down", QELButtonStyleKind::plain);
  // Nothing releases the button again, so it is still down when the image is taken.
  pressed->setDown(true);
  layout->addWidget(pressed);
  auto* disabled = new KitButton("Off", QELButtonStyleKind::plain);
  disabled->setEnabled(false);
  layout->addWidget(disabled);
  layout->addStretch(1);
  return box;
}

// Wraps plain labels in the outline, the accent and the panel surface.
QWidget* surfaceRow() {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(outlineSurface(new QLabel("Load LUT…")));
  layout->addWidget(accentSurface(new QLabel("Start")));
  auto* panelText = new KitLabel("Panel");
  // The panel's text brings its own margins, 12 at the sides and 8 above and below, while the
  // other two surfaces are handed labels without any.
  panelText->setContentsMargins(12, 8, 12, 8);
  layout->addWidget(panelBackground(panelText));
  layout->addStretch(1);
  return box;
}

QWidget* symbolRow() {
  auto* box = new QWidget;
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  for (const char* symbol : kSymbols) {
    auto* image = new QLabel;
    // Rendered at the size shown, so no scaling blurs the symbol in the image.
    image->setPixmap(QPixmap::fromImage(SymbolImage::render(symbol, QSize(16, 16), Qt::white)));
    layout->addWidget(image);
  }
  layout->addStretch(1);
  return box;
}

// Stacks all the rows for one look and one set of metrics. The two values are set on the box
// before any row is made, and the rows take no look of their own.
QWidget* column(bool angular, bool touch) {
  auto* box = new QWidget;
  setLookValue<AngularControlsKey>(*box, angular);
  setLookValue<TouchControlsKey>(*box, touch);
  box->setFixedWidth(360);
  auto* layout = new QVBoxLayout(box);
  layout->setSpacing(10);
  layout->addWidget(roleLabels());
  // The group and its rows take functions that build their content, so the dots are created inside
  // nested calls.
  layout->addWidget(new SettingGroup("Output", [] {
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->addWidget(new SettingRow("Device", [] { return new StatusDot(true); }));
    rowsLayout->addWidget(new SettingRow("Format", [] { return new StatusDot(false, QELColors::statusError(), 8); }));
    return rows;
  }));
  layout->addWidget(choiceRow(false));
  layout->addWidget(choiceRow(true));
  layout->addWidget(buttonRow());
  layout->addWidget(buttonStateRow());
  layout->addWidget(surfaceRow());
  layout->addWidget(symbolRow());
  layout->addStretch(1);
  return box;
}

class GalleryTest : public test::UiTest {};

TEST_F(GalleryTest, EveryViewInBothLooksAndMetrics) {
  QWidget& gallery = backdrop();
  auto* layout = new QHBoxLayout(&gallery);
  // From left to right: legacy, angular with desktop metrics, angular with touch metrics. Swapping
  // the order changes the golden image.
  layout->addWidget(column(false, false));
  layout->addWidget(column(true, false));
  layout->addWidget(column(true, true));
  // Sizes the gallery to its layout before the grab; three columns of 360 need at least 1080 in
  // width, spacing and margins not counted.
  gallery.adjustSize();
  test::expectNearGolden(test::grabWidget(gallery), "kit_gallery");
}

TEST_F(GalleryTest, SymbolsAreDrawnInTheTintAndUnknownOnesAreEmpty) {
  for (const char* symbol : kSymbols) {
    SCOPED_TRACE(symbol);
    ASSERT_TRUE(SymbolImage::exists(symbol));
    const QImage image = SymbolImage::render(symbol, QSize(24, 24), QColor(255, 0, 0));
    int painted = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // A fully transparent pixel has no meaningful colour, so only pixels with some coverage
        // are counted and checked.
        if (c.alpha() == 0) continue;
        ++painted;
        // Soft edges may lower the alpha, but the colour itself must stay pure red, with nothing
        // in green or blue.
        EXPECT_EQ(c.green(), 0);
        EXPECT_EQ(c.blue(), 0);
      }
    }
    // A blank image would pass the colour checks above, so more than 20 of the 576 pixels must be
    // painted.
    EXPECT_GT(painted, 20);
  }
  // The last name leads by a path to a symbol that does exist, and must still count as unknown.
  for (const char* unknown : {"", "no.such.symbol", "../icons/xmark"}) {
    EXPECT_FALSE(SymbolImage::exists(unknown));
    const QImage image = SymbolImage::render(unknown, QSize(8, 8), Qt::white);
    // An unknown name still gives an image of the requested size, fully transparent at the middle,
    // so callers need no special case for a null image.
    EXPECT_EQ(image.size(), QSize(8, 8));
    EXPECT_EQ(image.pixelColor(4, 4).alpha(), 0);
  }
}

}  // namespace
}  // namespace qel::ui::gallery_test
