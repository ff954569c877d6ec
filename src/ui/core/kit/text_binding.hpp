// The text field's binding across threads.
//
// The window's text bindings reach the view model on its own executor, and
// its values come back to the GUI thread later. A value that left before the
// user's latest keystroke would undo it when it arrives. So every edit of a
// field carries an edit number (rising per field), every value coming back
// carries the number of the last edit it includes, and the field shows a
// value only when it includes the field's latest edit. A value the model
// changed on its own carries the last edit number the model has seen, so it
// is shown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/core/binding.hpp"

namespace qel::ui {

struct EditedText {
  std::string text;
  std::uint64_t edit = 0;  // the last edit of the field this value includes; 0: none yet

  bool operator==(const EditedText&) const = default;
};

using TextBinding = Binding<EditedText>;

// One field's side of the rule.
class TextEditGate {
 public:
  // The number of a new edit.
  std::uint64_t nextEdit() { return ++lastEdit_; }
  std::uint64_t lastEdit() const { return lastEdit_; }

  // Whether `value` replaces what the field shows: it includes the latest
  // edit and differs from the shown text (an equal text is left alone, so
  // the caret stays where it is).
  bool accepts(const EditedText& value, std::string_view shown) const {
    return value.edit >= lastEdit_ && value.text != shown;
  }

 private:
  std::uint64_t lastEdit_ = 0;
};

}  // namespace qel::ui
