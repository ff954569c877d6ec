// The title-and-status strip across the top of the session window, 48 high:
// the title (12 px medium, white, one line, elided at its tail, the full
// title as help text), then the status group (a 6 × 6 dot in the status
// colour and an 11 px status text, held at its ideal size, one accessible
// element), both at the leading end; a gradient from black 70 % to clear
// behind them, and the window drag area behind everything.
//
// The status group is one accessible element that assistive tools read as
// static text: Qt has no "updates frequently" trait to add to it.
#pragma once

#include <QtWidgets/QWidget>

#include "ui/core/kit/srgb_color.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/session/native_window_drag_area.hpp"

namespace qel::ui {

inline constexpr int kNativeSessionHeaderHeight = 48;

class NativeSessionHeader : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  NativeSessionHeader(const QString& title, const QString& status, const SrgbColor& statusColor, double leadingInset,
                      QWidget* parent = nullptr);

  void apply(const QString& title, const QString& status, const SrgbColor& statusColor, double leadingInset);

  const QString& title() const { return title_; }
  // The title as drawn now (elided when the header is narrow).
  QString shownTitle() const;
  SrgbColor statusTextColor() const;
  QWidget& titleView() const { return *titleView_; }
  QWidget& statusGroup() const { return *statusGroup_; }
  NativeWindowDragArea::DragView& dragArea() const { return *dragArea_; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Presses on the title and status, which take none themselves, drag too.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString title_;
  QWidget* titleView_;
  QWidget* statusGroup_;
  NativeWindowDragArea::DragView* dragArea_;
};

}  // namespace qel::ui
