// A small filled circle beside a status text: the active colour when active,
// the look's inactive colour otherwise. Hidden from assistive technologies
// (the text beside it carries the meaning).
#pragma once

#include <QtWidgets/QWidget>

#include "ui/core/kit/qel_colors.hpp"
#include "ui/core/kit/setting_views.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

class StatusDot : public QWidget, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  explicit StatusDot(bool isActive = false, const SrgbColor& activeColor = QELColors::statusLive(),
                     double size = kStatusDotDefaultSize, QWidget* parent = nullptr);

  void apply(bool isActive, const SrgbColor& activeColor = QELColors::statusLive(),
             double size = kStatusDotDefaultSize);

  // The colour the dot is drawn in now.
  SrgbColor fill() const;

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool isActive_ = false;
  SrgbColor activeColor_;
  double size_ = kStatusDotDefaultSize;
};

}  // namespace qel::ui
