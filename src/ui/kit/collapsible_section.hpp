// The kit's titled group: a header row (title, space, chevron) over content
// the user folds away or opens by clicking anywhere on the header.
//
// The open state is the caller's (a Binding<bool>); the section keeps none.
// The look switches decide what the section is: sectionContentOnly shows the
// content alone, expandedSections keeps it open under a static header that
// never writes the binding, and angularControls and touchControls pick the
// header's look. A click flips the binding and animates the chevron's turn
// and the content's fade over 0.2 s ease-in-out (through motion()).
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QAbstractButton>
#include <functional>

#include "ui/core/binding.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/kit/look.hpp"

class QVBoxLayout;

namespace qel::ui {

class KitLabel;
class SectionContentTransition;

// The header row: a plain button while the section can fold, a static
// heading while sections are kept open.
class SectionHeader : public QAbstractButton, public KitAccessible {
  Q_OBJECT

 public:
  // A button's children would otherwise draw in the button text colour, not their own.
  explicit SectionHeader(QWidget* parent = nullptr) : QAbstractButton(parent) { setBackgroundRole(QPalette::Window); }

  void setInteractive(bool interactive);
  bool isInteractive() const { return interactive_; }
  void setTitle(const QString& title) { title_ = title; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent*) override {}
  void mousePressEvent(QMouseEvent* event) override;

 private:
  bool interactive_ = true;
  QString title_;
};

// The "chevron.right" symbol, turned by `angle` degrees about its centre.
class SectionChevron : public QWidget, public KitAccessible {
  Q_OBJECT

 public:
  explicit SectionChevron(QWidget* parent = nullptr);

  void setAngle(double degrees);
  double angle() const { return angle_; }

  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double angle_ = 0;
};

class CollapsibleSection : public QWidget, public LookAware {
  Q_OBJECT

 public:
  // `content` runs once, now; its widgets are stacked 8 apart.
  CollapsibleSection(const QString& title, Binding<bool> isExpanded, const std::function<QList<QWidget*>()>& content,
                     QWidget* parent = nullptr);

  // Re-reads the binding: opens or closes at once.
  void apply();

  SectionHeader& header() { return *header_; }
  KitLabel& title() { return *title_; }
  SectionChevron& chevron() { return *chevron_; }
  QWidget& contentBlock() { return *contentBlock_; }
  QWidget& separator() { return *separator_; }

  void lookChanged() override;

 private:
  void headerClicked();
  // Shows the open state `progress` of the way (0 closed, 1 open).
  void showProgress(double progress);

  Binding<bool> isExpanded_;
  bool shownExpanded_ = false;
  double progress_ = 0;
  QVBoxLayout* layout_;
  SectionHeader* header_;
  KitLabel* title_;
  SectionChevron* chevron_;
  QWidget* contentBlock_;
  QVBoxLayout* contentLayout_;
  SectionContentTransition* transition_;
  QWidget* separator_;
};

}  // namespace qel::ui
