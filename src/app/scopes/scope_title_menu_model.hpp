// The scope title menu without a toolkit: what a tile's title menu lists,
// when two menus are the same, and what choosing an item asks for.
//
// Two menus are equal when they act on the same store and show the same
// slot, kind, other kinds, offers and action presences; the actions
// themselves are never compared, so a host that hands in a new action of
// the same presence does not cause the menu to be built again.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/scopes/scope_store_intents.hpp"
#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

struct ScopeTitleMenuItem {
  enum class Choice { kind, divider, floatOverPicture, dock, popOut, addScope, removeScope };

  static constexpr const char* shownElsewhere = "Shown \u00b7 swaps places";

  Choice choice = Choice::kind;
  color::VideoScopeKind kind = color::VideoScopeKind::waveform;  // for Choice::kind
  std::string title;
  std::string secondLine;  // empty, or `shownElsewhere`
  bool checked = false;    // the slot's own kind

  friend bool operator==(const ScopeTitleMenuItem&, const ScopeTitleMenuItem&) = default;
};

// The host's actions behind the menu's "Float over picture", "Dock" and
// "Pop out"; an empty function is an action the host does not offer.
struct ScopeTitleMenuActions {
  std::function<void()> floatOverPicture;
  std::function<void()> dock;
  std::function<void()> popOut;
};

struct ScopeTitleMenuModel {
  const void* store = nullptr;  // identity of the store the choices act on
  int slot = 0;
  color::VideoScopeKind kind = color::VideoScopeKind::waveform;
  std::set<color::VideoScopeKind> others;  // kinds of the other shown slots
  bool addable = false;
  bool removable = false;
  bool floats = false;
  bool docks = false;
  bool popsOut = false;

  // The six kinds in their order, then, when anything follows, a divider
  // and the offered items.
  std::vector<ScopeTitleMenuItem> items() const;

  // "<title> scope".
  std::string accessibleName() const;
  static constexpr const char* accessibleDescription = "Choose the scope shown here";
  // "player.scopes.kind.<slot>".
  std::string identifier() const;

  // What choosing `item` asks for. "Add scope" reads the count in use now
  // (`desktopCount`) and asks for one more while it is at most 3.
  void choose(const ScopeTitleMenuItem& item, int desktopCount, const ScopeStoreIntents& intents,
              const ScopeTitleMenuActions& actions) const;

  friend bool operator==(const ScopeTitleMenuModel&, const ScopeTitleMenuModel&) = default;
};

}  // namespace qel::app
