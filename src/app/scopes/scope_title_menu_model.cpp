/*
 * Lists the entries of a scope tile's title menu and carries out the one chosen. items() puts the
 * kinds first and then the actions the tile offers; choose() takes such an item back and sends
 * edits to the store through the intents, and floating, docking and popping out to the host's
 * actions. A function that was not supplied makes its choice do nothing.
 */
#include "app/scopes/scope_title_menu_model.hpp"

#include <array>

namespace qel::app {

namespace {

using Item = ScopeTitleMenuItem;
using Choice = ScopeTitleMenuItem::Choice;
using color::VideoScopeKind;

// The order here is the menu's order, and a kind left out could not be chosen from it.
constexpr std::array kKinds{VideoScopeKind::waveform, VideoScopeKind::parade,    VideoScopeKind::vectorscope,
                            VideoScopeKind::cie,      VideoScopeKind::histogram, VideoScopeKind::diamond};

Item offered(Choice choice, const char* title) {
  Item item;
  item.choice = choice;
  item.title = title;
  return item;
}

void callIfPresent(const std::function<void()>& action) {
  // Calling an empty std::function throws std::bad_function_call, so absent actions are skipped.
  if (action) action();
}

}  // namespace

std::vector<ScopeTitleMenuItem> ScopeTitleMenuModel::items() const {
  std::vector<Item> items;
  for (const VideoScopeKind candidate : kKinds) {
    Item item;
    item.kind = candidate;
    item.title = std::string(color::title(candidate));
    item.checked = candidate == kind;
    // The tile's own kind gets the check mark alone, even if another tile shows it too.
    if (!item.checked && others.contains(candidate)) item.secondLine = Item::shownElsewhere;
    items.push_back(std::move(item));
  }
  // Added only when at least one action follows, so the menu never ends in a divider.
  if (addable || removable || floats || docks || popsOut) items.push_back(offered(Choice::divider, ""));
  if (floats) items.push_back(offered(Choice::floatOverPicture, "Float over picture"));
  if (docks) items.push_back(offered(Choice::dock, "Dock"));
  if (popsOut) items.push_back(offered(Choice::popOut, "Pop out"));
  if (addable) items.push_back(offered(Choice::addScope, "Add scope"));
  if (removable) items.push_back(offered(Choice::removeScope, "Remove this scope"));
  return items;
}

std::string ScopeTitleMenuModel::accessibleName() const { return std::string(color::title(kind)) + " scope"; }

std::string ScopeTitleMenuModel::identifier() const { return "player.scopes.kind." + std::to_string(slot); }

void ScopeTitleMenuModel::choose(const ScopeTitleMenuItem& item, int desktopCount, const ScopeStoreIntents& intents,
                                 const ScopeTitleMenuActions& actions) const {
  switch (item.choice) {
    case Choice::kind:
      if (intents.setKind) intents.setKind(item.kind, slot);
      return;
    case Choice::floatOverPicture: callIfPresent(actions.floatOverPicture); return;
    case Choice::dock: callIfPresent(actions.dock); return;
    case Choice::popOut: callIfPresent(actions.popOut); return;
    case Choice::addScope:
      // The limit is checked again at the moment of choosing: a count of 3 asks for 4, a count of
      // 4 asks for nothing.
      if (desktopCount <= 3 && intents.setCount) intents.setCount(desktopCount + 1);
      return;
    case Choice::removeScope:
      if (intents.removeSlot) intents.removeSlot(slot);
      return;
    case Choice::divider: return;
  }
}

}  // namespace qel::app
