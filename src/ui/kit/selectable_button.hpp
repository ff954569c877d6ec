// A button that shows a selected or unselected state, for rows of mutually
// exclusive choices. The selection belongs to the caller: it passes it in
// with apply() and changes it in the action, which runs on every click, also
// when the button is already selected.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <functional>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class SelectableButton : public QAbstractButton, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  SelectableButton(const QString& label, bool isSelected, bool compact, std::function<void()> action,
                   QWidget* parent = nullptr);

  void apply(const QString& label, bool isSelected, bool compact);

  const QString& label() const { return label_; }
  bool isSelected() const { return isSelected_; }
  // The pixel size the label is drawn at in the current width (the angular
  // look shrinks a long label to 70 % before eliding it).
  int drawnPixelSize() const;

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
  bool isSelected_ = false;
  bool compact_ = false;
  std::function<void()> action_;
};

}  // namespace qel::ui
