// A 36 × 36 button showing a 14 px symbol: white over a white 6 % square
// while hovered, else white at 45 % when the function it toggles is off and
// 80 % when on. The title is its accessible name and help text.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <functional>

#include "ui/core/session/session_chrome_looks.hpp"
#include "ui/kit/kit_accessibility.hpp"

namespace qel::ui {

class QELNativeIconButton : public QAbstractButton, public KitAccessible {
  Q_OBJECT

 public:
  QELNativeIconButton(const QString& title, const QString& systemImage, bool off, std::function<void()> action,
                      QWidget* parent = nullptr);

  void apply(const QString& title, const QString& systemImage, bool off);
  bool hovering() const { return hovering_; }
  NativeIconButtonLook look() const { return nativeIconButtonLook(hovering_, off_); }

  QSize sizeHint() const override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString title_;
  QString systemImage_;
  bool off_ = false;
  bool hovering_ = false;
  std::function<void()> action_;
};

}  // namespace qel::ui
