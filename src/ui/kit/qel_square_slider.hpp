// The angular look's slider: a thin track, its filled part and a square
// thumb, 20 (desktop) or 44 (touch) thick across the track.
//
// A press within 7 (touch 11) of the thumb's centre grabs the thumb where it
// was pressed; a press elsewhere makes the centre jump to the pointer. With
// clickToSet a press already sets the value; without it a drag must travel 3
// before anything changes. Arrow keys and the accessibility actions step by
// one nudge. onEditingChanged(true) and (false) bracket every interaction.
// The arithmetic is SquareSliderModel's (ui/core/kit/square_slider_math.hpp).
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <optional>

#include "ui/core/binding.hpp"
#include "ui/core/kit/square_slider_math.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

namespace qel::ui {

struct QELSquareSliderOptions {
  double lower = 0;
  double upper = 1;
  double step = 0;  // 0 or less: continuous
  std::optional<QString> valueText;
  bool vertical = false;
  bool clickToSet = true;
  std::optional<double> keyboardStep;
  std::function<void(bool)> onEditingChanged;
};

class QELSquareSlider : public QWidget, public LookAware, public KitAccessible {
  Q_OBJECT

 public:
  QELSquareSlider(Binding<double> value, QELSquareSliderOptions options, QWidget* parent = nullptr);

  // Re-reads the binding and redraws.
  void apply();
  void setValueText(std::optional<QString> valueText);
  void setAccessibleLabel(const QString& label) { accessibleLabel_ = label; }

  SquareSliderModel model() const;
  double thumbSize() const { return model().thumbSize(); }
  double trackLength() const;
  double travel() const { return model().travel(trackLength()); }
  // Writes the value a pointer at `position` along the track sets.
  void setValue(double position, double travel);
  // One step up (+1) or down (-1), bracketed by onEditingChanged.
  void nudge(int direction);
  // The thumb's distance from the track's start as drawn now.
  double thumbPosition() const;
  bool dragging() const { return dragging_; }
  double grabOffset() const { return grabOffset_; }

  void lookChanged() override;
  KitAccessibility accessibility() const override;
  void accessibilityAdjust(int direction) override { nudge(direction); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // A pointer's distance along the track from its start (from the bottom when vertical).
  double along(const QPointF& point) const;
  void beginDrag(double start);
  void write(double value);
  void editingChanged(bool editing);

  Binding<double> value_;
  QELSquareSliderOptions options_;
  QString accessibleLabel_;
  // Gesture state, for the life of the view.
  bool pressed_ = false;
  QPointF pressPoint_;
  bool dragging_ = false;
  double grabOffset_ = 0;
};

}  // namespace qel::ui
