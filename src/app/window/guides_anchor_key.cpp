/*
 * Keeps optional bounds in registration order and reads them by folding with reduce, so the first
 * present entry wins.
 */
#include "app/window/guides_anchor_key.hpp"

#include <algorithm>

namespace qel::app {

void GuidesAnchorKey::reduce(Value& value, const std::function<Value()>& nextValue) {
  if (!value) value = nextValue();
}

// Ids count up and are not reused, so a removed publisher's id cannot reach a later entry;
// publishing under it changes nothing.
GuidesAnchorKey::Publisher GuidesAnchorKey::add() {
  entries_.push_back({next_, defaultValue()});
  return next_++;
}

void GuidesAnchorKey::publish(Publisher publisher, Value value) {
  for (Entry& entry : entries_)
    if (entry.publisher == publisher) entry.value = value;
}

void GuidesAnchorKey::remove(Publisher publisher) {
  std::erase_if(entries_, [publisher](const Entry& entry) { return entry.publisher == publisher; });
}

GuidesAnchorKey::Value GuidesAnchorKey::value() const {
  Value value = defaultValue();
  for (const Entry& entry : entries_) reduce(value, [&entry] { return entry.value; });
  return value;
}

}  // namespace qel::app
