// Stand-in for the live drawing toolbar until the drawing's views arrive:
// the same constructor, with "Undo", "Clear" (only when the caller may
// clear) and a dismiss button, each calling its action.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>

#include "conference/drawing_style.hpp"
#include "ui/core/binding.hpp"

class QAbstractButton;

namespace qel::app {

class DrawingToolbar final : public QWidget {
  Q_OBJECT

 public:
  DrawingToolbar(ui::Binding<conference::StrokeColor> color, ui::Binding<float> width,
                 ui::Binding<conference::DrawingTool> tool, bool canClear, std::function<void()> onClear,
                 std::function<void()> onUndo, std::function<void()> onDismiss, QWidget* parent = nullptr);

  void setCanClear(bool canClear);
  QAbstractButton& undoButton() const { return *undo_; }
  QAbstractButton& clearButton() const { return *clear_; }
  QAbstractButton& dismissButton() const { return *dismiss_; }

 Q_SIGNALS:
  // The toolbar moved or changed size within its parent.
  void frameChanged();

 protected:
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  ui::Binding<conference::StrokeColor> color_;
  ui::Binding<float> width_;
  ui::Binding<conference::DrawingTool> tool_;
  QAbstractButton* undo_;
  QAbstractButton* clear_;
  QAbstractButton* dismiss_;
};

}  // namespace qel::app
