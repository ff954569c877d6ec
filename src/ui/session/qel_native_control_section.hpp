// One collapsible section of the session inspector. It keeps no open state
// of its own: every section of an inspector is bound to one text selection
// and is open exactly while the selection equals its title, so opening one
// closes the others and the selection's owner opens a section by name. The
// title is also the section's identifier, which the inspector panel scrolls
// to.
//
// The header row is one button over its whole width, at least 40 high: the
// title (13 px medium; white while open, the chrome's primary white while
// closed), a flexible space, while closed the summary (12 px, secondary
// white, one line, elided) and a "−" or "+" (15 px light, 14 wide). Below
// it, while open, the content (spacing 14, 2 above and 20 below) with
// sectionContentOnly set, so the kit's collapsible sections inside show only
// their content. A hairline of white at 8 % lies over the top of the section.
#pragma once

#include <QtCore/QList>
#include <QtWidgets/QAbstractButton>
#include <functional>
#include <optional>
#include <string>

#include "ui/core/binding.hpp"
#include "ui/kit/kit_accessibility.hpp"
#include "ui/session/inspector_selection.hpp"

class QGraphicsOpacityEffect;
class QLabel;

namespace qel::ui {

// The whole header row as one button; its children draw, it does not.
class ControlSectionHeader : public QAbstractButton, public KitAccessible {
  Q_OBJECT

 public:
  explicit ControlSectionHeader(QWidget* parent = nullptr) : QAbstractButton(parent) {}

  void setState(const QString& title, bool expanded);
  KitAccessibility accessibility() const override;

 protected:
  void paintEvent(QPaintEvent*) override {}

 private:
  QString title_;
  bool expanded_ = false;
};

// One line of text, cut with an ellipsis when short of room.
class OneLineLabel : public QWidget {
  Q_OBJECT

 public:
  explicit OneLineLabel(QWidget* parent = nullptr);

  void setText(const QString& text);
  const QString& text() const { return text_; }
  QString shownText() const;
  void setColor(const QColor& color);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class QELNativeControlSection : public QWidget, public InspectorSelectionFollower {
  Q_OBJECT

 public:
  static constexpr double toggleSeconds = 0.18;
  static constexpr int headerSpacing = 12;
  static constexpr int headerMinimumHeight = 40;
  static constexpr int signWidth = 14;
  static constexpr int contentSpacing = 14;
  static constexpr int contentTop = 2;
  static constexpr int contentBottom = 20;

  // `content` runs once, now.
  QELNativeControlSection(const QString& title, const QString& summary, Binding<std::string> selection,
                          const std::function<QList<QWidget*>()>& content, QWidget* parent = nullptr);

  bool isExpanded() const;
  // Open: empties the selection; closed: makes this section the selection.
  // The views that follow the selection are told at once.
  void toggle();
  // Shows the state the selection says; idempotent.
  void apply();
  void selectionMayHaveChanged() override { apply(); }

  const QString& title() const { return title_; }
  const QString& summary() const { return summary_->text(); }
  ControlSectionHeader& header() const { return *header_; }
  QLabel& titleLabel() const { return *titleLabel_; }
  OneLineLabel& summaryLabel() const { return *summary_; }
  QLabel& sign() const { return *sign_; }
  QWidget& contentBlock() const { return *content_; }
  QWidget& hairline() const { return *hairline_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString title_;
  Binding<std::string> selection_;
  ControlSectionHeader* header_;
  QLabel* titleLabel_;
  OneLineLabel* summary_;
  QLabel* sign_;
  QWidget* content_;
  QGraphicsOpacityEffect* fade_;
  QWidget* hairline_;
  std::optional<bool> shownExpanded_;
};

}  // namespace qel::ui
