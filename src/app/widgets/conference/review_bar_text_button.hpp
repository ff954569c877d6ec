// The square review bar's flat text button: a 12-point label in white at
// 0.95 while selected, hovered or pressed, else at 0.6; 6 points above and
// below and none at the sides, all of it clickable; a white underline mark
// 12 wide and 1 high at the label's bottom-leading corner while selected;
// drawn at 0.35 opacity and inert while disabled.
//
// Threads: the GUI thread only.
#pragma once

#include <QtWidgets/QAbstractButton>

namespace qel::app {

class ReviewBarTextButton final : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kPointSize = 12;
  static constexpr int kVerticalPadding = 6;
  static constexpr double kDisabledOpacity = 0.35;

  explicit ReviewBarTextButton(const QString& title = {}, QWidget* parent = nullptr);

  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  bool isHovering() const { return hovering_; }
  // The label's rectangle, inside the padding.
  QRect labelRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool selected_ = false;
  bool hovering_ = false;
};

}  // namespace qel::app
