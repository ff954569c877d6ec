// The session chrome's rules as values: the header's status colour, the live
// signal, the text control's and icon button's looks, the readout's texts and
// the centred layout's arithmetic.
#include "ui/core/session/session_chrome_looks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/session/centred_readout_sizing.hpp"
#include "ui/core/session/qel_native_style.hpp"
#include "ui/core/session/qel_session_navigation.hpp"

namespace qel::ui {
namespace {

// Checks the session chrome's rules as plain values, without drawing anything: colours, the live
// signal, control looks, readout texts and the centred layout. The functions under test take
// simple inputs and return a colour, a look or a rectangle, so the tests are mostly tables with
// one row per rule. In this first table the success colour is matched by its components, and a
// change of opacity alone is enough to lose the match.
TEST(SessionChromeLooksTest, HeaderStatusIsWhiteOnlyBesideTheSuccessColour) {
  struct Case {
    const char* what;
    SrgbColor status;
    SrgbColor text;
  };
  const Case cases[] = {
      {"success", QELColors::success(), srgbWhite(1)},
      {"success rebuilt from its components", {0.15, 0.65, 0.30, 1}, srgbWhite(1)},
      {"status live", QELColors::statusLive(), srgbWhite(0.7)},
      {"output live", QELColors::outputLive(), srgbWhite(0.7)},
      {"status error", QELColors::statusError(), srgbWhite(0.7)},
      {"success at another opacity", QELColors::success().withOpacity(0.5), srgbWhite(0.7)},
  };
  for (const Case& c : cases) EXPECT_EQ(headerStatusTextColor(c.status), c.text) << c.what;
}

TEST(SessionChromeLooksTest, ChromeColoursAndLiveSignal) {
  EXPECT_EQ(QELNativeStyle::chromePrimary(), srgbWhite(0.92));
  EXPECT_EQ(QELNativeStyle::chromeSecondary(), srgbWhite(0.66));
  EXPECT_EQ(QELNativeStyle::chromeDivider(), srgbWhite(0.18));
  // The colour is made once: two calls return the same object.
  EXPECT_EQ(&QELNativeStyle::chromePrimary(), &QELNativeStyle::chromePrimary());

  // Goes through all four combinations of idle and pinned. Without a live source neither has an
  // effect: the header shows and the dot does not.
  for (bool idle : {false, true}) {
    for (bool pinned : {false, true}) {
      const QELNativeLiveSignal notLive(false, idle, pinned);
      EXPECT_TRUE(notLive.showsHeader);
      EXPECT_FALSE(notLive.showsTimecodeDot);
      const QELNativeLiveSignal live(true, idle, pinned);
      EXPECT_EQ(live.showsTimecodeDot, idle && !pinned);
      // While live, exactly one of the two is shown, so the dot stands in for the header when it
      // is hidden.
      EXPECT_NE(live.showsHeader, live.showsTimecodeDot);
    }
  }
  EXPECT_EQ(QELNativeLiveSignal(true, true, false), QELNativeLiveSignal(true, true, false));
  // A new navigation starts with no pane chosen.
  EXPECT_FALSE(QELSessionNavigation().pane.value().has_value());
}

TEST(SessionChromeLooksTest, TextControlAndIconButtonLooks) {
  struct TextCase {
    bool selected, hovering, enabled, pressed;
    double white, opacity, underline;
  };
  // White is 1 when selected, or when hovered while enabled; otherwise it is 0.55. The opacity
  // multiplies 0.35 for disabled by 0.7 for pressed, so the last row gives 0.245. The underline
  // follows the selection alone.
  const TextCase textCases[] = {
      {false, false, true, false, 0.55, 1, 0},     {true, false, true, false, 1, 1, 1},
      {false, true, true, false, 1, 1, 0},         {false, true, false, false, 0.55, 0.35, 0},
      {true, false, false, false, 1, 0.35, 1},     {false, false, true, true, 0.55, 0.7, 0},
      {true, true, false, true, 1, 0.7 * 0.35, 1},
  };
  for (const TextCase& c : textCases) {
    const NativeTextControlLook look = nativeTextControlLook(c.selected, c.hovering, c.enabled, c.pressed);
    const auto what = testing::Message() << "selected " << c.selected << " hovering " << c.hovering << " enabled "
                                         << c.enabled << " pressed " << c.pressed;
    EXPECT_EQ(look.foreground, srgbWhite(c.white)) << what;
    // The opacity may be a product of two factors, so it is compared with a few units of rounding
    // allowed, unlike the single table values around it.
    EXPECT_DOUBLE_EQ(look.opacity, c.opacity) << what;
    EXPECT_EQ(look.underlineOpacity, c.underline) << what;
    EXPECT_EQ(look.font, systemFont(11, FontWeight::medium));
  }

  EXPECT_EQ(nativeIconButtonLook(false, true).symbol, srgbWhite(0.45));
  EXPECT_EQ(nativeIconButtonLook(false, false).symbol, srgbWhite(0.80));
  EXPECT_EQ(nativeIconButtonLook(false, true).background, srgbClear());
  // With the first argument true the second makes no difference; it dims the symbol only when the
  // first is false.
  for (bool off : {false, true}) {
    EXPECT_EQ(nativeIconButtonLook(true, off).symbol, srgbWhite(1));
    EXPECT_EQ(nativeIconButtonLook(true, off).background, srgbWhite(0.06));
  }
}

TEST(SessionChromeLooksTest, TimecodeReadoutTexts) {
  struct Case {
    std::optional<std::string> timecode, unit;
    bool dot;
    const char *shown, *unitShown, *help, *label;
    double opacity;
  };
  // Without a timecode the unit is dropped even when one is given, and dashes take the digits'
  // place. The dot changes the help to "Live" and puts "Live, " before the accessibility label,
  // whether or not there is a timecode.
  const Case cases[] = {
      {"01:02:03:04", "fps", false, "01:02:03:04", "fps", "Source timecode", "source timecode 01:02:03:04", 1},
      {"01:02:03:04", std::nullopt, false, "01:02:03:04", "", "Source timecode", "source timecode 01:02:03:04", 1},
      {"01:02:03:04", "df", true, "01:02:03:04", "df", "Live", "Live, source timecode 01:02:03:04", 1},
      {std::nullopt, "fps", false, "--:--:--:--", "", "This source sends no timecode", "no source timecode", 0.2},
      {std::nullopt, std::nullopt, true, "--:--:--:--", "", "Live", "Live, no source timecode", 0.2},
  };
  for (const Case& c : cases) {
    const NativeTimecodeReadoutText text = nativeTimecodeReadoutText(c.timecode, c.unit, c.dot);
    EXPECT_EQ(text.timecode, c.shown);
    EXPECT_EQ(text.unit, c.unitShown);
    EXPECT_EQ(text.help, c.help);
    EXPECT_EQ(text.accessibilityLabel, c.label);
    // The missing timecode is told apart by opacity as well as text: 0.2 against 1.
    EXPECT_EQ(text.timecodeColor, srgbWhite(c.opacity));
  }
  EXPECT_EQ(timecodeUnitColor(), srgbWhite(0.35));
}

TEST(CentredReadoutSizingTest, ReservesTheWiderSideOnBothSides) {
  // The order is left side, readout, right side. The height is that of the tallest, 44.
  const std::vector<FloatingSize> three{{100, 20}, {60, 30}, {40, 44}};
  // N = 2 × 28 + 60 + 2 × 100 = 316.
  EXPECT_EQ(centredReadoutSize(28, three, std::nullopt, std::nullopt), (FloatingSize{316, 44}));
  // The height offered is used as it is, 50 over the needed 44, but the width does not go below
  // what the content needs.
  EXPECT_EQ(centredReadoutSize(28, three, 200, 50), (FloatingSize{316, 50}));  // offered less: still N
  EXPECT_EQ(centredReadoutSize(28, three, 500, std::nullopt), (FloatingSize{500, 44}));
  // The layout is defined for exactly three children. Two or four give a zero size and no
  // placement, whatever space is offered.
  for (const std::vector<FloatingSize>& other :
       {std::vector<FloatingSize>{{100, 20}, {60, 30}}, std::vector<FloatingSize>{{1, 1}, {2, 2}, {3, 3}, {4, 4}}}) {
    EXPECT_EQ(centredReadoutSize(28, other, 500, 50), (FloatingSize{0, 0}));
    EXPECT_FALSE(centredReadoutPlacement({0, 0, 500, 50}, other));
  }

  const auto placed = centredReadoutPlacement({10, 0, 500, 50}, three);
  ASSERT_TRUE(placed);
  // Each child is centred in the height: (50 − 20) / 2 = 15, then 10 and 3 for the others. This
  // one starts at the left edge of the bounds, x = 10.
  EXPECT_EQ((*placed)[0], (FloatingRect{10, 15, 100, 20}));
  EXPECT_EQ((*placed)[1], (FloatingRect{230, 10, 60, 30}));  // centre 260 = midX
  // The right child ends at the right edge of the bounds: 10 + 500 − 40 = 470. Its width does not
  // move the readout off the centre.
  EXPECT_EQ((*placed)[2], (FloatingRect{470, 3, 40, 44}));
}

}  // namespace
}  // namespace qel::ui
