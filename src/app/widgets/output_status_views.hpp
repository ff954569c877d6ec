// The status views of the output panes: the dot, the status line and the
// disclosure whose header carries an output's state and summary. Plain
// views over their owner's values; the disclosure's open state is the
// owner's binding (the outputs persist theirs).
//
// OutputDisclosure: a header button over its whole row (title, space, the
// status group of dot and summary, a chevron turned 90° while open) at
// least 24 high, then, while open, the content 12 apart. A click flips the
// binding; the chevron turns and the content fades over 0.15 s ease-out.
// Nested disclosures take a quieter title and drop the status group while
// open.
//
// Threads: the GUI thread only.
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>
#include <functional>
#include <string>

#include "app/window/output_status.hpp"
#include "ui/core/binding.hpp"
#include "ui/kit/kit_accessibility.hpp"

class QGraphicsOpacityEffect;
class QVBoxLayout;

namespace qel::app {

class OutputStatusDot : public QWidget, public ui::KitAccessible {
  Q_OBJECT

 public:
  explicit OutputStatusDot(OutputStatusState state = OutputStatusState::live, QWidget* parent = nullptr);

  void apply(OutputStatusState state);
  OutputStatusState state() const { return state_; }
  QColor fill() const;

  ui::KitAccessibility accessibility() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  OutputStatusState state_;
};

// The text in 11 px, wrapping over the full width, in the error colour
// only for `error`.
class OutputStatusLine : public QLabel {
  Q_OBJECT

 public:
  OutputStatusLine(const QString& text, OutputStatusState state, QWidget* parent = nullptr);

  void apply(const QString& text, OutputStatusState state);
  QColor color() const;

 private:
  OutputStatusState state_ = OutputStatusState::off;
};

class OutputDisclosureChevron : public QWidget {
  Q_OBJECT

 public:
  explicit OutputDisclosureChevron(QWidget* parent = nullptr);
  void setAngle(double degrees);
  double angle() const { return angle_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double angle_ = 0;
};

class OutputDisclosureHeader : public QAbstractButton, public ui::KitAccessible {
  Q_OBJECT

 public:
  explicit OutputDisclosureHeader(QWidget* parent = nullptr) : QAbstractButton(parent) {}
  void setState(const QString& title, const QString& value);
  ui::KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent*) override {}

 private:
  QString title_;
  QString value_;
};

class OutputDisclosure : public QWidget {
  Q_OBJECT

 public:
  // `content` runs once, now.
  OutputDisclosure(const QString& title, ui::Binding<bool> isExpanded, const QString& summary, OutputStatusState state,
                   bool nested, const std::function<QList<QWidget*>()>& content, QWidget* parent = nullptr);

  // Takes the owner's summary and state and re-reads the binding.
  void apply(const QString& summary, OutputStatusState state);

  bool isExpanded() const { return shownExpanded_; }
  OutputDisclosureHeader& header() const { return *header_; }
  QLabel& titleLabel() const { return *title_; }
  OutputStatusDot& dot() const { return *dot_; }
  QLabel& summaryLabel() const { return *summary_; }
  OutputDisclosureChevron& chevron() const { return *chevron_; }
  QWidget& contentBlock() const { return *content_; }

 Q_SIGNALS:
  // Each time the disclosure comes into view.
  void appeared();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void toggle();
  void restyle();
  void showProgress(double progress);

  QString titleText_;
  ui::Binding<bool> isExpanded_;
  QString summaryText_;
  OutputStatusState state_;
  bool nested_;
  bool shownExpanded_ = false;
  double progress_ = 0;
  QVBoxLayout* layout_;
  OutputDisclosureHeader* header_;
  QLabel* title_;
  QWidget* statusGroup_;
  OutputStatusDot* dot_;
  QLabel* summary_;
  OutputDisclosureChevron* chevron_;
  QWidget* content_;
  QGraphicsOpacityEffect* fade_;
};

}  // namespace qel::app
