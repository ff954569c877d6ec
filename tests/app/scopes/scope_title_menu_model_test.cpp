// The title menu's items for the hosts that show it, what choosing them asks
// of a real store, and when two menus count as the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/scopes/scope_title_menu_model.hpp"
#include "scope_store_test_support.hpp"

namespace qel::app::test {
namespace {

using color::VideoScopeKind;
using Choice = ScopeTitleMenuItem::Choice;

// Each item as its title, "-" for the divider, "✓" after the checked one and
// the second line after " / ".
std::vector<std::string> texts(const ScopeTitleMenuModel& menu) {
  std::vector<std::string> out;
  for (const ScopeTitleMenuItem& item : menu.items()) {
    if (item.choice == Choice::divider) {
      out.push_back("-");
      continue;
    }
    std::string text = item.title + (item.checked ? " \u2713" : "");
    if (!item.secondLine.empty()) text += " / " + item.secondLine;
    out.push_back(text);
  }
  return out;
}

// The cases below leave the menu's kind unset and expect the check mark on Waveform, so they also
// rely on waveform being the default kind.
const std::vector<std::string> kKinds{"Waveform \u2713", "Parade",    "Vectorscope / Shown \u00b7 swaps places",
                                      "CIE xy",          "Histogram", "Diamond"};

TEST(ScopeTitleMenuModelTest, ItemsFollowTheHostsOffers) {
  struct Case {
    const char* host;
    ScopeTitleMenuModel menu;
    std::vector<std::string> tail;  // after the six kinds
  };
  // Vectorscope is shown in another slot, which is what gives its row the second line about
  // swapping.
  const std::set others{VideoScopeKind::vectorscope};
  const Case cases[] = {
      {"main window, two slots",
       {.others = others, .addable = true, .removable = true, .floats = true, .popsOut = true},
       {"-", "Float over picture", "Pop out", "Add scope", "Remove this scope"}},
      {"scopes window, one slot", {.others = others, .addable = true}, {"-", "Add scope"}},
      {"scopes window, four slots", {.others = others, .removable = true}, {"-", "Remove this scope"}},
      {"floating scope", {.others = others, .docks = true}, {"-", "Dock"}},
      {"nothing offered", {.others = others}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::vector<std::string> expected = kKinds;
    // The divider belongs to the tail because it appears just when something is offered: with no
    // flag set the list ends after the kinds.
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(texts(c.menu), expected);
  }
}

TEST(ScopeTitleMenuModelTest, ChoicesActOnTheStore) {
  ScopeStoreRig rig;
  auto store = rig.make();
  // The intents are made from the store itself, so each choice below is judged by the store's own
  // slots, count and saved writes rather than by a mock.
  const ScopeStoreIntents intents = ScopeStoreIntents::on(*store);
  int floated = 0;
  // The menu offers neither docking nor popping out, so those two actions can stay empty here.
  const ScopeTitleMenuActions actions{.floatOverPicture = [&] { ++floated; }, .dock = {}, .popOut = {}};
  ScopeTitleMenuModel menu{.store = store.get(),
                           .slot = 0,
                           .kind = VideoScopeKind::waveform,
                           .others = {VideoScopeKind::vectorscope},
                           .addable = true,
                           .removable = true,
                           .floats = true};
  // The items are taken once, before the first choice, and the menu is not updated afterwards.
  // Later choices therefore run from a menu that still says waveform in slot 0, and must work from
  // the store's present state.
  const std::vector<ScopeTitleMenuItem> items = menu.items();
  const auto item = [&](const std::string& title) {
    for (const auto& candidate : items) {
      if (candidate.title == title) return candidate;
    }
    // A missing title is recorded as a failure without stopping the test; the default item exists
    // just so that the lambda can return something.
    ADD_FAILURE() << "no item " << title;
    return ScopeTitleMenuItem{};
  };
  // Copies the first two slots, so the store's slot list must hold at least two entries.
  const auto slots = [&] { return std::vector(store->slots().value().begin(), store->slots().value().begin() + 2); };

  // The own kind: nothing changes and nothing is saved.
  menu.choose(item("Waveform"), 2, intents, actions);
  // make() has already moved the writes done while loading into loadWrites, so a write found here
  // could come from nothing but the choice.
  EXPECT_TRUE(rig.defaults->writes.empty());
  // The other shown kind swaps places.
  menu.choose(item("Vectorscope"), 2, intents, actions);
  EXPECT_EQ(slots(), (std::vector{VideoScopeKind::vectorscope, VideoScopeKind::waveform}));

  // The count is passed in at the moment of choosing; it is 2 here, and 3 for the removal below.
  menu.choose(item("Add scope"), store->desktopCount().value(), intents, actions);
  EXPECT_EQ(store->desktopCount().value(), 3);
  menu.choose(item("Remove this scope"), store->desktopCount().value(), intents, actions);
  EXPECT_EQ(store->desktopCount().value(), 2);
  // Before the removal the slots start with vectorscope, waveform. Taking out slot 0 moves the
  // later ones up, so waveform comes first and parade follows it.
  EXPECT_EQ(slots(), (std::vector{VideoScopeKind::waveform, VideoScopeKind::parade}));
  menu.choose(item("Float over picture"), 2, intents, actions);
  EXPECT_EQ(floated, 1);

  // "Add scope" asks nothing once four are in use, whatever the menu offers.
  store->setCount(4);
  // setCount may have saved something itself; clearing here leaves just what the next choice
  // writes.
  rig.defaults->writes.clear();
  menu.choose(item("Add scope"), 4, intents, actions);
  EXPECT_TRUE(rig.defaults->writes.empty());
}

TEST(ScopeTitleMenuModelTest, EqualityComparesStoreSlotKindOthersAndFlags) {
  // Both ints hold the same value, so the two stores can be told apart by address alone.
  const int storeA = 0;
  const int storeB = 0;
  const ScopeTitleMenuModel base{.store = &storeA,
                                 .slot = 1,
                                 .kind = VideoScopeKind::cie,
                                 .others = {VideoScopeKind::waveform},
                                 .addable = true,
                                 .floats = true};
  EXPECT_EQ(base, base);
  // Each copy departs from base in a single field, so an inequality below can have just that one
  // cause, and the index in the message names it.
  std::vector<ScopeTitleMenuModel> changed(8, base);
  changed[0].store = &storeB;
  changed[1].slot = 2;
  changed[2].kind = VideoScopeKind::diamond;
  changed[3].others = {};
  changed[4].addable = false;
  changed[5].removable = true;
  changed[6].docks = true;
  changed[7].popsOut = true;
  for (std::size_t i = 0; i < changed.size(); ++i) EXPECT_NE(changed[i], base) << "change " << i;
  // The spoken name is the kind's menu label, "CIE xy", followed by "scope".
  EXPECT_EQ(base.accessibleName(), "CIE xy scope");
}

}  // namespace
}  // namespace qel::app::test
