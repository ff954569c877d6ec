// The look switches carried down the widget tree.
//
// A container sets a switch on itself; every widget below it reads that
// value until a nearer container overrides it (a widget resolves through its
// parent chain; where nobody sets a switch it has the key's default). A
// change restyles the container's subtree at once, and so does re-parenting
// a widget (an application-wide filter watches for it once a kit widget
// exists).
//
// Threads: the GUI thread only.
#pragma once

#include <optional>
#include <string_view>

#include "ui/core/kit/look_switches.hpp"

class QWidget;

namespace qel::ui {

// A widget whose drawing depends on the look: told when it may have changed.
class LookAware {
 public:
  virtual ~LookAware() = default;
  // Re-evaluates the look (lookContext(widget)) and restyles. Idempotent.
  virtual void lookChanged() = 0;
};

// The switch `key` as set on `widget` itself, if it is.
std::optional<bool> ownLookValue(const QWidget& widget, std::string_view key);
// Sets (or with nullopt clears) the switch on `container` and restyles its subtree.
void setOwnLookValue(QWidget& container, std::string_view key, std::optional<bool> value);
// The switch as `widget` sees it: its own value, else its nearest ancestor's, else `fallback`.
bool resolvedLookValue(const QWidget& widget, std::string_view key, bool fallback);

template <class Key>
void setLookValue(QWidget& container, bool value) {
  setOwnLookValue(container, Key::name, value);
}
template <class Key>
void clearLookValue(QWidget& container) {
  setOwnLookValue(container, Key::name, std::nullopt);
}
template <class Key>
bool lookValue(const QWidget& widget) {
  return resolvedLookValue(widget, Key::name, Key::defaultValue);
}

// All four switches as `widget` sees them.
LookContext lookContext(const QWidget& widget);

// Tells every LookAware widget in `root`'s subtree (root included, parents
// before children) that the look may have changed.
void restyleTree(QWidget& root);

// Installs, once, what every kit widget relies on: the re-parenting watch and
// the kit's accessibility. Kit widgets call it when they are made.
void ensureKitInstalled();

}  // namespace qel::ui
