// The compact strip of drawing controls over the picture: the tools, the
// five colours, the stroke width, undo, clear (only for those who may
// clear) and, when the window gives one, dismiss. It writes the window's
// colour, width and tool bindings and runs the window's actions; it keeps
// no state of its own and sends nothing.
//
// The whole strip takes the mouse: a drag that starts on it, padding
// included, never reaches the drawing canvas beneath.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "conference/drawing/drawing_style.hpp"
#include "ui/core/binding.hpp"

class QAbstractButton;
class QSlider;

namespace qel::app {

class DrawingToolbar final : public QWidget {
  Q_OBJECT

 public:
  // The tools offered, in order; the line is not (others' lines are still
  // drawn).
  static constexpr std::array<conference::DrawingTool, 7> toolOrder{
      conference::DrawingTool::pointer, conference::DrawingTool::laser,     conference::DrawingTool::pen,
      conference::DrawingTool::arrow,   conference::DrawingTool::rectangle, conference::DrawingTool::circle,
      conference::DrawingTool::eraser};
  // The colours offered; the labels only name the swatches.
  static constexpr std::array<std::pair<std::string_view, conference::StrokeColor>, 5> palette{{
      {"Red", conference::StrokeColor::red},
      {"Green", conference::StrokeColor::green},
      {"Blue", conference::StrokeColor::blue},
      {"White", conference::StrokeColor::white},
      {"Yellow", conference::StrokeColor::yellow},
  }};
  static constexpr int kMinimumWidth = 1;
  static constexpr int kMaximumWidth = 20;

  // Without `onDismiss` there is neither dismiss button nor its divider.
  DrawingToolbar(ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                 ui::Binding<conference::DrawingTool> tool, bool canClear, std::function<void()> onClear,
                 std::function<void()> onUndo, std::function<void()> onDismiss, QWidget* parent = nullptr);

  void setCanClear(bool canClear);
  // Reads the bindings again (the window changed one elsewhere).
  void refresh();

  // The symbol of each tool.
  static std::string_view toolSymbol(conference::DrawingTool tool);

  QAbstractButton& toolButton(conference::DrawingTool tool) const;
  QAbstractButton& swatch(std::size_t index) const { return *swatches_.at(index); }
  QSlider& widthSlider() const { return *slider_; }
  QAbstractButton& undoButton() const { return *undo_; }
  QAbstractButton& clearButton() const { return *clear_; }
  // None without a dismiss action.
  QAbstractButton* dismissButton() const { return dismiss_; }
  // The strip's items left to right, as shown (dividers included).
  std::vector<QWidget*> shownItems() const;

  // The ring of a swatch: red, green and blue compared, never alpha.
  static bool swatchIsSelected(const conference::StrokeColor& swatch, const conference::StrokeColor& selected);

 Q_SIGNALS:
  // The toolbar moved or changed size within its parent.
  void frameChanged();
  // The tool (or colour, or width) was set by a control.
  void selectionChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  ui::Binding<conference::StrokeColor> color_;
  ui::Binding<float> width_;
  ui::Binding<conference::DrawingTool> tool_;
  std::vector<QAbstractButton*> toolButtons_;
  std::vector<QAbstractButton*> swatches_;
  QSlider* slider_;
  QAbstractButton* undo_;
  QAbstractButton* clear_;
  QWidget* dismissDivider_ = nullptr;
  QAbstractButton* dismiss_ = nullptr;
};

}  // namespace qel::app
