/*
 * Joins a picker that works in rows to a binding that holds tags. A read looks the bound tag up
 * among the rows, and a choice writes back the data of the chosen row. The picker itself is the
 * only record of the entries: setTaggedItems() reads them back through taggedItems() to see
 * whether anything changed.
 */
#include "app/widgets/tagged_menu.hpp"

#include <QtCore/QSignalBlocker>
#include <QtCore/QVariant>
#include <memory>

#include "app/widgets/menu_picker.hpp"

namespace qel::app {

namespace {

// Dividers hold no data, so no tag finds them.
bool isSeparator(const MenuPicker& picker, int row) {
  // Qt's combo box marks the rows made by insertSeparator() with this text in this role.
  return picker.itemData(row, Qt::AccessibleDescriptionRole).toString() == QStringLiteral("separator");
}

}  // namespace

MenuPicker* taggedMenuPicker(const QString& name, ui::Binding<std::int64_t> tag) {
  // The binding needs the picker, which exists only once it is made.
  auto made = std::make_shared<MenuPicker*>(nullptr);
  // Both functions share ownership of the slot, so it lasts as long as they do. While it still
  // holds null, a read gives -1 and a write does nothing, which covers calls made during the
  // picker's construction.
  auto* picker = new MenuPicker(name, {},
                                ui::Binding<int>([made, tag] { return *made ? taggedRow(**made, tag.get()) : -1; },
                                                 [made, tag](int row) {
                                                   if (!*made || row < 0 || row >= (*made)->count()) return;
                                                   const QVariant value = (*made)->itemData(row);
                                                   if (value.isValid()) tag.set(value.toLongLong());
                                                 }));
  *made = picker;
  return picker;
}

void setTaggedItems(MenuPicker& picker, const std::vector<TaggedMenuItem>& items) {
  if (taggedItems(picker) != items) {
    // Clearing and filling move the current row; unblocked, those signals could be taken for a
    // choice and overwrite the bound tag.
    const QSignalBlocker quiet(&picker);
    picker.clear();
    for (const auto& item : items) {
      if (item.separator) {
        picker.insertSeparator(picker.count());
      } else {
        picker.addItem(QString::fromStdString(item.label), QVariant::fromValue<qlonglong>(item.tag));
      }
    }
    // The list sets its own current row as it fills; the binding decides.
    picker.setCurrentIndex(-1);
  }
  // Runs for an unchanged list as well, since the tag may have changed on its own.
  picker.apply();
}

std::vector<TaggedMenuItem> taggedItems(const MenuPicker& picker) {
  std::vector<TaggedMenuItem> items;
  for (int row = 0; row < picker.count(); ++row) {
    if (isSeparator(picker, row)) {
      items.push_back({{}, 0, true});
    } else {
      items.push_back({picker.itemText(row).toStdString(), picker.itemData(row).toLongLong(), false});
    }
  }
  return items;
}

// Dividers count as rows: with entries 7, divider, 9, tag 9 is at row 2. If two entries share a
// tag, the first is found.
int taggedRow(const MenuPicker& picker, std::int64_t tag) {
  for (int row = 0; row < picker.count(); ++row) {
    if (isSeparator(picker, row)) continue;
    const QVariant value = picker.itemData(row);
    if (value.isValid() && value.toLongLong() == tag) return row;
  }
  return -1;
}

}  // namespace qel::app
