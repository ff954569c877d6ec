// Where the toolbar's Guides button sits, so that the guides menu can open
// beside it: every view that may publish the bounds registers once, in the
// order of the views, and sets or clears its value as it moves, shows or
// hides. The value read is the first present one in that order; later
// publishers are not asked once one is found.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "ui/core/session/plane_geometry.hpp"

namespace qel::app {

class GuidesAnchorKey {
 public:
  // Bounds in the window content's coordinates (origin top-leading, y down).
  using Value = std::optional<ui::PlaneRect>;
  using Publisher = std::uint64_t;

  static Value defaultValue() { return std::nullopt; }
  // Keeps the accumulated value once present; otherwise takes the next.
  static void reduce(Value& value, const std::function<Value()>& nextValue);

  // A new publisher after every one registered so far; it publishes nothing yet.
  Publisher add();
  void publish(Publisher publisher, Value value);
  void remove(Publisher publisher);

  Value value() const;

 private:
  struct Entry {
    Publisher publisher;
    Value value;
  };
  std::vector<Entry> entries_;
  Publisher next_ = 1;
};

}  // namespace qel::app
