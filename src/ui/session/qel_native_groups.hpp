// Rows of session menu-bar controls, items centred vertically: the toolbar
// group (spacing 22) and the end controls (spacing 18).
#pragma once

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

namespace qel::ui {

inline constexpr int kNativeToolbarGroupSpacing = 22;
inline constexpr int kNativeEndControlsSpacing = 18;

class QELNativeToolbarGroup : public QWidget {
  Q_OBJECT

 public:
  explicit QELNativeToolbarGroup(QWidget* parent = nullptr);
  // Appends `item`, centred vertically.
  void add(QWidget* item) { row_->addWidget(item, 0, Qt::AlignVCenter); }

 private:
  QHBoxLayout* row_;
};

class QELNativeEndControls : public QWidget {
  Q_OBJECT

 public:
  explicit QELNativeEndControls(QWidget* parent = nullptr);
  // Appends `item`, centred vertically.
  void add(QWidget* item) { row_->addWidget(item, 0, Qt::AlignVCenter); }

 private:
  QHBoxLayout* row_;
};

}  // namespace qel::ui
