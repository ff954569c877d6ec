// The speaker audition controls as shown: the toggles' frames and colours in
// each look, the routes that clicks and menu items report, the menu's items
// for a stream, and what assistive technologies read.
#include <gtest/gtest.h>

#include <QtGui/QAccessible>
#include <QtTest/QTest>
#include <QtWidgets/QMenu>
#include <string>
#include <vector>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/kit/kit_paint.hpp"
#include "ui/kit/look.hpp"
#include "ui/meters/speaker_audition_controls.hpp"
#include "ui/meters/speaker_channel_strip.hpp"
#include "ui/meters/speaker_channel_toggle.hpp"
#include "ui/meters/speaker_route_menu_button.hpp"
#include "ui/support/ui_test_application.hpp"
#include "ui/support/window_probes.hpp"

namespace qel::ui::speaker_audition_controls_test {
namespace {

using audio::AudioChannelRoute;
using audio::AudioProgramLayout;
using audio::AudioRouteMode;
using test::colorNear;
using test::grabWidget;
using test::over;

// Time in real milliseconds, since exposure comes from the X server; the wait ends as soon as the
// window is exposed.
constexpr int kExposeTimeoutMs = 10000;

// Bit n of each mask stands for channel n + 1, so 0x0200 is channel 10. A test that passes {} for
// the layout gets a value-initialised layout, not the default argument written here.
AudioChannelRoute routeWith(AudioRouteMode mode, AudioProgramLayout layout = AudioProgramLayout::discrete,
                            std::uint16_t muted = 0, std::uint16_t soloed = 0) {
  return AudioChannelRoute(mode, layout, std::nullopt, muted, soloed);
}

class SpeakerAuditionControlsTest : public test::UiTest {
 protected:
  // Controls in a shown container of the given look, reporting into
  // `reported_` (and "automatic" into `events_` when `automatic`).
  SpeakerAuditionControls& shown(int channels, const AudioChannelRoute& route, std::optional<int> programme,
                                 bool angular = false, bool touch = false, bool automatic = false) {
    // The box belongs to the backdrop and dies with it in TearDown, so a case may call this
    // repeatedly; earlier boxes stay alive until then.
    auto* box = new QWidget(&backdrop());
    // The look goes on the container before the controls are created inside it, so they are under
    // that look from their construction on.
    setLookValue<AngularControlsKey>(*box, angular);
    setLookValue<TouchControlsKey>(*box, touch);
    box->setGeometry(0, 0, 1000, 400);
    backdrop().resize(1000, 400);
    auto* controls =
        new SpeakerAuditionControls(channels, route, programme, true, true, automaticHandler(automatic),
                                    changeHandler(), box);
    // The box has no layout, so the controls get their size by hand: full width and the height
    // they ask for.
    controls->resize(box->width(), controls->sizeHint().height());
    // Needed on later calls: a child added to a parent that is already visible stays hidden until
    // it is shown itself.
    box->show();
    if (!backdrop().isVisible()) {
      backdrop().show();
      // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
      // must return a reference.
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&backdrop(), kExposeTimeoutMs));
    }
    return *controls;
  }

  // Writes to both lists: `reported_` keeps the route, while `events_` keeps its place in the
  // order relative to "automatic". The report is not applied back to the controls, so their route
  // stays as given.
  SpeakerAuditionControls::ChangeHandler changeHandler() {
    return [this](const AudioChannelRoute& route) {
      reported_.push_back(route);
      events_.push_back("change");
    };
  }
  SpeakerAuditionControls::AutomaticHandler automaticHandler(bool present) {
    if (!present) return {};
    return [this] { events_.push_back("automatic"); };
  }

  static std::vector<QAction*> items(SpeakerAuditionControls& controls) {
    const auto actions = controls.menuButton().menu()->actions();
    return {actions.begin(), actions.end()};
  }
  static QAction* item(SpeakerAuditionControls& controls, const QString& title) {
    for (QAction* action : items(controls))
      if (action->text() == title) return action;
    ADD_FAILURE() << "no menu item " << title.toStdString();
    return nullptr;
  }
  // The menu as "title", "-" for the separator, "+" after a checked title
  // and "!" after a disabled one.
  static std::vector<std::string> menuText(SpeakerAuditionControls& controls) {
    // A title both checked and disabled would end in "+!", in that order.
    std::vector<std::string> text;
    for (QAction* action : items(controls)) {
      if (action->isSeparator()) {
        text.push_back("-");
        continue;
      }
      text.push_back(action->text().toStdString() + (action->isChecked() ? "+" : "") +
                     (action->isEnabled() ? "" : "!"));
    }
    return text;
  }
  // The strip lists solo then mute for each channel, and `channel` counts from 0: the solo of
  // index 9 is entry 18 and the mute of index 12 is entry 25.
  static SpeakerChannelToggle& toggle(SpeakerAuditionControls& controls, SpeakerToggleKind kind, int channel) {
    return *controls.channelStrip().toggles().at(static_cast<std::size_t>(2 * channel + (kind == SpeakerToggleKind::mute)));
  }

  // Both lists grow over the whole case; one that calls `shown` in a loop must clear them itself
  // before counting.
  std::vector<AudioChannelRoute> reported_;
  std::vector<std::string> events_;
};

TEST_F(SpeakerAuditionControlsTest, ThreeLooksDrawTheirToggleFramesAndColours) {
  struct Case {
    const char* name;
    bool angular, touch;
    QSize frame;
    // The legacy look has 0 here, which lets any height pass.
    int menuHeight;  // at least
    QColor soloOn, muteOn;
  };
  const QColor white(255, 255, 255);
  const QColor solo = toQColor(QELColors::soloActive());
  const Case cases[] = {
      {"angular touch", true, true, QSize(44, 44), 44, white, white},
      {"angular", true, false, QSize(26, 22), 26, solo, white},
      {"legacy", false, false, QSize(22, 16), 0, solo, toQColor(QELColors::legacyDanger())},
  };
  // Channel 1 soloed, channel 2 muted.
  const AudioChannelRoute route = routeWith(AudioRouteMode::passthrough(), {}, 0x0002, 0x0001);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeakerAuditionControls& controls = shown(8, route, std::nullopt, c.angular, c.touch);
    ASSERT_EQ(controls.channelStrip().toggles().size(), 16u);
    for (SpeakerChannelToggle* t : controls.channelStrip().toggles()) EXPECT_EQ(t->size(), c.frame);
    EXPECT_GE(controls.menuButton().height(), c.menuHeight);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1; the 6 is the least gap.
    // A menu button at y 0 and 26 high has bottom 25, so the strip may start at 32 at the
    // earliest.
    EXPECT_GE(controls.channelStrip().y(), controls.menuButton().geometry().bottom() + 1 + 6);

    // The middle of the top row samples the frame line; (3, 3) samples the fill near the corner,
    // away from the centre of the toggle.
    const QPoint edge(c.frame.width() / 2, 0);
    const QPoint inside(3, 3);
    EXPECT_TRUE(colorNear(grabWidget(toggle(controls, SpeakerToggleKind::solo, 0)), inside, c.soloOn));
    EXPECT_TRUE(colorNear(grabWidget(toggle(controls, SpeakerToggleKind::mute, 1)), inside, c.muteOn));
    // Channel 2 is muted but not soloed, so its solo toggle shows the off state. Off, the angular
    // look is a faint outline around black; the legacy look has a faint fill, and its edge is not
    // checked.
    const QImage off = grabWidget(toggle(controls, SpeakerToggleKind::solo, 1));
    if (c.angular) {
      EXPECT_TRUE(colorNear(off, edge, over(QColor(255, 255, 255, 46))));
      EXPECT_TRUE(colorNear(off, inside, Qt::black));
      EXPECT_TRUE(colorNear(grabWidget(toggle(controls, SpeakerToggleKind::solo, 0)), edge, c.soloOn));
    } else {
      EXPECT_TRUE(colorNear(off, inside, over(QColor(255, 255, 255, 20))));
    }
  }
}

TEST_F(SpeakerAuditionControlsTest, TogglesReportTheOwnersRouteWithOneBitFlipped) {
  // 8 of 16 channels with channel 10 soloed: the pair 9-10 plays, yet the
  // toggles change the owner's route.
  const AudioChannelRoute route = routeWith(AudioRouteMode::stereoPair(0), {}, 0x0000, 0x0200);
  SpeakerAuditionControls& controls = shown(16, route, 8, true);
  // The name tells the pair that plays, although the mode in the owner's route is the pair
  // starting at channel 1.
  EXPECT_EQ(controls.menuButton().accessibleName(), QStringLiteral("Speaker audition Ch 9\u201310"));

  QTest::mouseClick(&toggle(controls, SpeakerToggleKind::solo, 9), Qt::LeftButton);
  // The whole rectangle takes the click in the angular look.
  QTest::mouseClick(&toggle(controls, SpeakerToggleKind::mute, 2), Qt::LeftButton, {}, QPoint(1, 1));
  // Nothing was applied between the clicks, so each report starts from the original route: the
  // first clears 0x0200, and the second adds 0x0004 with 0x0200 still set.
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0], routeWith(AudioRouteMode::stereoPair(0), {}, 0x0000, 0x0000));
  EXPECT_EQ(reported_[1], routeWith(AudioRouteMode::stereoPair(0), {}, 0x0004, 0x0200));

  // An owner that applies each report at once, fewer channels included: the
  // clicked toggle goes away inside its own click.
  int channels = 16;
  // Calls `apply` from within the change handler, and that call also replaces the handler with an
  // empty one. Neither the clicked toggle nor the running handler can be counted on to outlive the
  // report.
  auto owner = [&](const AudioChannelRoute& next) {
    reported_.push_back(next);
    channels = 4;
    controls.apply(channels, next, 8, true, true, {}, {});
  };
  controls.apply(16, route, 8, true, true, {}, owner);
  QTest::mouseClick(&toggle(controls, SpeakerToggleKind::mute, 12), Qt::LeftButton);
  // Widgets given to deleteLater go away here, so the checks below see the strip after the old
  // toggles are really gone.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(reported_.size(), 3u);
  // The mask still carries channel 13, although the strip now ends at channel 4.
  EXPECT_EQ(reported_[2].muted, 1u << 12);
  EXPECT_EQ(controls.channelStrip().toggles().size(), 8u);
  // Asks whether the toggle would show if the controls did, so a new toggle that was never shown
  // fails here.
  EXPECT_TRUE(toggle(controls, SpeakerToggleKind::mute, 0).isVisibleTo(&controls));
}

TEST_F(SpeakerAuditionControlsTest, MenuItemsReportTheirRoutesAndDisabledOnesNothing) {
  const AudioChannelRoute route = routeWith(AudioRouteMode::passthrough(), {}, 0x0001, 0x0202);
  SpeakerAuditionControls& controls = shown(16, route, 8);
  // The route's mode is passthrough, yet the check is on 9–10: the mode alone does not decide the
  // selected item. With a programme of 8 channels the 5.1 item is disabled and the 7.1 item
  // enabled.
  EXPECT_EQ(menuText(controls),
            (std::vector<std::string>{"Channels 1\u20138", "5.1 Lo/Ro \u00B7 LFE omitted!",
                                      "7.1 Lo/Ro \u00B7 LFE omitted", "-", "Ch 1\u20132", "Ch 3\u20134", "Ch 5\u20136",
                                      "Ch 7\u20138", "Ch 9\u201310+", "Ch 11\u201312", "Ch 13\u201314",
                                      "Ch 15\u201316"}));
  EXPECT_EQ(controls.menuButton().accessibleName(), QStringLiteral("Speaker audition Ch 9\u201310"));
  EXPECT_EQ(controls.menuButton().popupMode(), QToolButton::InstantPopup);

  // Every choice drops the solo of channel 10, past the programme.
  item(controls, "Ch 3\u20134")->trigger();
  // The selected item reports too, and keeps its check mark.
  item(controls, "Ch 9\u201310")->trigger();
  // Triggering a checkable QAction flips its check, so choosing the selected item could otherwise
  // leave the menu with none.
  EXPECT_TRUE(item(controls, "Ch 9\u201310")->isChecked());
  item(controls, "5.1 Lo/Ro \u00B7 LFE omitted")->trigger();
  // Two reports from three triggers: a disabled QAction ignores trigger().
  ASSERT_EQ(reported_.size(), 2u);
  // stereoPair takes the pair's first channel counted from 0, so 3–4 is 2 and 9–10 is 8. The solo
  // mask goes from 0x0202 to 0x0002, keeping channel 2, and the mute mask is untouched.
  EXPECT_EQ(reported_[0], routeWith(AudioRouteMode::stereoPair(2), {}, 0x0001, 0x0002));
  EXPECT_EQ(reported_[1], routeWith(AudioRouteMode::stereoPair(8), {}, 0x0001, 0x0002));

  // In the open menu: a click on the disabled item does nothing, one on an
  // enabled item reports its route.
  QMenu& menu = *controls.menuButton().menu();
  // popup() returns at once, where exec() would block the test until the menu closed.
  menu.popup(controls.mapToGlobal(QPoint(0, controls.height())));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu, kExposeTimeoutMs));
  // Menu items are not widgets, so the click goes to the menu at the centre of the item's
  // rectangle.
  QTest::mouseClick(&menu, Qt::LeftButton, {},
                    menu.actionGeometry(item(controls, "5.1 Lo/Ro \u00B7 LFE omitted")).center());
  EXPECT_EQ(reported_.size(), 2u);
  QTest::mouseClick(&menu, Qt::LeftButton, {},
                    menu.actionGeometry(item(controls, "7.1 Lo/Ro \u00B7 LFE omitted")).center());
  ASSERT_EQ(reported_.size(), 3u);
  EXPECT_EQ(reported_[2], routeWith(AudioRouteMode::downmixLoRo(), AudioProgramLayout::surround71, 0x0001, 0x0002));
  menu.close();
}

// The order matters as much as the content: the cleaned route must be reported before the
// automatic handler runs, and no route at all when the solos are all within the programme.
TEST_F(SpeakerAuditionControlsTest, AutomaticClearsUnheardSolosFirst) {
  struct Case {
    const char* name;
    std::uint16_t soloed;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"solo past the programme", 0x0202, {"change", "automatic"}},
      {"nothing to clear", 0x0002, {"automatic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reported_.clear();
    events_.clear();
    SpeakerAuditionControls& controls =
        shown(16, routeWith(AudioRouteMode::passthrough(), {}, 0, c.soloed), 8, false, false, true);
    const auto text = menuText(controls);
    ASSERT_EQ(text.size(), 10u);
    EXPECT_EQ(text[0], "Automatic");
    EXPECT_EQ(text[1], "-");
    item(controls, "Automatic")->trigger();
    EXPECT_EQ(events_, c.events);
    // Only the first case reports a route: 0x0202 loses bit 9, channel 10, and keeps channel 2.
    if (!reported_.empty()) EXPECT_EQ(reported_[0].soloed, 0x0002);
  }
}

TEST_F(SpeakerAuditionControlsTest, ChannelCountsShapeTheMenuAndTheStrip) {
  struct Case {
    int channels;
    bool showsToggles, showsMenu;
    std::size_t menuItems;  // separator included
    bool strip;
    std::size_t columns;
  };
  // Where `strip` or `showsMenu` is false, the matching count is not checked. 17 channels are one
  // more than the 16-bit masks can hold, and the strip is hidden for them as it is for 0.
  const Case cases[] = {
      {1, true, true, 3, true, 1},  {3, true, true, 5, true, 3},    {17, true, true, 12, false, 0},
      {0, true, true, 3, false, 0}, {8, false, true, 8, false, 0},  {8, true, false, 0, true, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + (c.showsToggles ? " toggles" : "") + (c.showsMenu ? " menu" : ""));
    // Starts from two channels and lets `apply` reshape the controls, so the cases test the update
    // of existing controls rather than their construction.
    SpeakerAuditionControls& controls = shown(2, AudioChannelRoute(), std::nullopt);
    controls.apply(c.channels, AudioChannelRoute(), std::nullopt, c.showsToggles, c.showsMenu, {}, {});
    EXPECT_EQ(controls.menuButton().isVisibleTo(&controls), c.showsMenu);
    if (c.showsMenu) EXPECT_EQ(items(controls).size(), c.menuItems);
    EXPECT_EQ(controls.channelStrip().isVisibleTo(&controls), c.strip);
    // One solo and one mute toggle per column.
    if (c.strip) EXPECT_EQ(controls.channelStrip().toggles().size(), 2 * c.columns);
  }
}

TEST_F(SpeakerAuditionControlsTest, AssistiveTechnologiesReadNamesValuesAndStates) {
  const AudioChannelRoute route = routeWith(AudioRouteMode::passthrough(), {}, 0x0080, 0x0001);
  SpeakerAuditionControls& controls = shown(8, route, std::nullopt, true);
  EXPECT_EQ(controls.menuButton().accessibleName(), QStringLiteral("Speaker audition Passthrough"));
  for (SpeakerChannelToggle* t : controls.channelStrip().toggles()) {
    const bool solo = t->kind() == SpeakerToggleKind::solo;
    // Mask 0x0001 solos index 0 and 0x0080 mutes index 7; every other toggle must read as off.
    const bool on = solo ? t->channel() == 0 : t->channel() == 7;
    // Qt's accessibility cache owns the interface, so the test must not delete it.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(t);
    ASSERT_NE(a, nullptr);
    // Spoken names count channels from 1, while channel() counts from 0.
    const QString name = (solo ? QStringLiteral("Solo channel ") : QStringLiteral("Mute channel ")) +
                         QString::number(t->channel() + 1);
    SCOPED_TRACE(name.toStdString());
    EXPECT_EQ(a->text(QAccessible::Name), name);
    EXPECT_EQ(a->text(QAccessible::Value), on ? QStringLiteral("On") : QStringLiteral("Off"));
    EXPECT_EQ(a->state().checked, on);
    ASSERT_NE(a->actionInterface(), nullptr);
    // The press action is what lets an assistive tool work the toggle without a pointer.
    EXPECT_TRUE(a->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  }
}

}  // namespace
}  // namespace qel::ui::speaker_audition_controls_test
