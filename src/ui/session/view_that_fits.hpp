// Shows the first of its alternatives whose needed width fits the width it
// is given (the last one when none does), laid over its whole rectangle;
// the others are hidden. It chooses again on every resize and whenever a
// child asks for a new layout.
//
// An alternative says what width it needs: its view's size hint unless it
// gives a measure of its own (alternatives that share children between
// them, moved in by willShow, measure those children instead).
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QWidget>
#include <functional>

namespace qel::ui {

class ViewThatFits : public QWidget {
  Q_OBJECT

 public:
  struct Alternative {
    QWidget* view = nullptr;
    std::function<int()> neededWidth;  // none: the view's size hint
    std::function<void()> willShow;    // runs each time the alternative becomes the shown one
  };

  explicit ViewThatFits(QWidget* parent = nullptr);

  // The view becomes a child of this one.
  void addAlternative(Alternative alternative);
  // Chooses again now (after what an alternative needs may have changed).
  void refit();

  // The shown alternative's index (-1 before any is added).
  int chosen() const { return chosen_; }
  int neededWidth(int index) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  int choose(int width) const;

  QList<Alternative> alternatives_;
  int chosen_ = -1;
  bool refitting_ = false;
};

}  // namespace qel::ui
