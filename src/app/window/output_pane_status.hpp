// What an output pane says about its output: the short summary its
// disclosure row shows while closed, the longer detail of the pane's status
// line, and the state that colours both.
#pragma once

#include <cstdint>
#include <string>

#include "app/window/output_status.hpp"

namespace qel::app {

struct OutputPaneStatus {
  std::string summary;
  std::string detail;
  OutputStatusState state = OutputStatusState::off;

  bool operator==(const OutputPaneStatus&) const = default;
};

// One entry of a tagged menu: a label with its value, or a divider.
struct TaggedMenuItem {
  std::string label;
  std::int64_t tag = 0;
  bool separator = false;

  bool operator==(const TaggedMenuItem&) const = default;
};

}  // namespace qel::app
