// A MenuPicker whose entries carry values of their own (item data) rather
// than standing for their position, with dividers between groups: the output
// panes' device, format, pixel-format and connection menus, whose lists come
// from the card and change while the pane is open.
//
// The picker shows the entry whose tag the binding reads (none when no entry
// has it); choosing an entry writes its tag. Dividers cannot be chosen.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QString>
#include <cstdint>
#include <vector>

#include "app/window/output_pane_status.hpp"
#include "ui/core/binding.hpp"

namespace qel::app {

class MenuPicker;

MenuPicker* taggedMenuPicker(const QString& name, ui::Binding<std::int64_t> tag);

// Replaces the entries when they differ from `items` (an unchanged list is
// left as it is, open or not), then re-reads the binding.
void setTaggedItems(MenuPicker& picker, const std::vector<TaggedMenuItem>& items);

// The entries as the picker holds them.
std::vector<TaggedMenuItem> taggedItems(const MenuPicker& picker);

// The row of the entry tagged `tag`; -1 when there is none.
int taggedRow(const MenuPicker& picker, std::int64_t tag);

}  // namespace qel::app
