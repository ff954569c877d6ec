// The readout's "Reset HDR maximums" button in the scopes' reset style:
// white text in the scope text font, inset 8 by 3, an inside border of
// white at 0.3, the whole drawn at 0.6 opacity while pressed. The whole
// rectangle takes the click.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "ui/kit/kit_accessibility.hpp"

namespace qel::app {

class ScopeResetButton final : public QAbstractButton, public ui::KitAccessible {
  Q_OBJECT

 public:
  static constexpr double horizontalInset = 8;
  static constexpr double verticalInset = 3;

  explicit ScopeResetButton(const QString& title, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  ui::KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace qel::app
