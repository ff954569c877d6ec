// The inspector panel laid over the trailing side of the session video:
// black at 90 % with a 1-pixel divider down its leading edge, text in the
// chrome's primary white; a title row (the title at 17 px, then "Done",
// 12 px medium in the secondary white, at least 36 × 26, help "Close
// controls (Esc)"), inset 22 above and at the sides and 18 below; under it
// a vertical scroll area over the caller's content (inset 22 at the sides
// and below), whose items the panel scrolls to by identifier.
#pragma once

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "ui/kit/kit_accessibility.hpp"
#include "ui/session/scroll_view_reader.hpp"

class QLabel;
class QScrollArea;

namespace qel::ui {

class InspectorDoneButton : public QAbstractButton, public KitAccessible {
  Q_OBJECT

 public:
  static constexpr int minimumWidth = 36;
  static constexpr int minimumHeight = 26;

  explicit InspectorDoneButton(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

class SessionInspectorPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int titleInsetTop = 22;
  static constexpr int titleInsetBottom = 18;
  static constexpr int sideInset = 22;
  static constexpr int contentInsetBottom = 22;
  static constexpr double scrollSeconds = 0.15;

  explicit SessionInspectorPanel(QWidget* content, QWidget* parent = nullptr);

  void apply(const QString& title);
  // Brings the item of that identifier to the top (0.15 s ease-out).
  bool scrollTo(const QString& identifier);

  QLabel& titleLabel() const { return *title_; }
  InspectorDoneButton& doneButton() const { return *done_; }
  QScrollArea& scrollArea() const { return *scrollArea_; }

 Q_SIGNALS:
  void doneClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_;
  InspectorDoneButton* done_;
  QScrollArea* scrollArea_;
  ScrollViewReader reader_;
};

}  // namespace qel::ui
