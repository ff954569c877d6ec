// A menu-style picker drawn in the kit's look: a 140-wide box with the
// chosen option's label centred and a chevron, whose click opens the list of
// options. Its own label is hidden: the row beside it names it.
//
// The choice belongs to the caller, as a binding to an option's index: the
// picker shows what the binding reads, and a user's choice of another option
// is written through it once and then read back, so a caller that refuses
// (or has not yet answered) leaves the picker showing its value. Choosing
// the option already shown writes nothing.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QComboBox>
#include <span>
#include <string_view>
#include <vector>

#include "app/window/colour_settings_rules.hpp"
#include "ui/core/binding.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::app {

class MenuPicker : public QComboBox, public ui::LookAware, public ui::KitAccessible {
  Q_OBJECT

 public:
  MenuPicker(const QString& name, std::vector<QString> labels, ui::Binding<int> selection, QWidget* parent = nullptr);

  template <class Value>
  static MenuPicker* over(const QString& name, std::span<const PickerOption<Value>> options,
                          ui::Binding<Value> selection, QWidget* parent = nullptr) {
    std::vector<QString> labels;
    for (const auto& option : options)
      labels.push_back(QString::fromUtf8(option.label.data(), static_cast<qsizetype>(option.label.size())));
    std::vector<Value> values;
    for (const auto& option : options) values.push_back(option.value);
    return new MenuPicker(
        name, std::move(labels),
        ui::Binding<int>([selection, options] { return pickerIndex(options, selection.get()); },
                         [selection, values](int index) { selection.set(values.at(static_cast<std::size_t>(index))); }),
        parent);
  }

  // Re-reads the binding.
  void apply();
  // What a click on the option at `index` does.
  void choose(int index);
  QString shownLabel() const { return currentText(); }

  void lookChanged() override;
  ui::KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  ui::Binding<int> selection_;
};

}  // namespace qel::app
