// An element that assistive technologies read where a meter draws several
// things in one widget (a readout, a loudness row): it draws nothing and
// takes no clicks; its owner places it over what it names.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class MeterAccessibleElement : public QWidget, public KitAccessible {
 public:
  explicit MeterAccessibleElement(QWidget* parent);

  void setTexts(const QString& name, const QString& value);
  KitAccessibility accessibility() const override;

 private:
  QString name_;
  QString value_;
};

}  // namespace qel::ui
